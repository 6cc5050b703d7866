// Looks at the modal box that a call opens and closes it the way a user would
// (Qt windows: the tool's own tests and those that click it against a host).
#pragma once

#include "testing/QStringPrint.h"

#include <QApplication>
#include <QMessageBox>
#include <QPushButton>
#include <QScreen>
#include <QTimer>
#include <QWindow>
#include <QtTest/QTest>

#include <algorithm>
#include <functional>
#include <ostream>

struct SeenBox {
    bool opened = false;
    QString title;
    QString text;
    QMessageBox::Icon icon = QMessageBox::NoIcon;
    QStringList buttons;  // left to right
    QString defaultButton;
    QString escapeButton;
    QPoint centreOffset;        // box centre minus screen centre
    bool exposed = false;       // the display has the box's window on screen
    bool shownAsDrawn = false;  // what the screen holds of it is the box's own picture
};

// How the test closes the box.
using BoxAnswer = std::function<void(QMessageBox&)>;

inline BoxAnswer PressKey(Qt::Key key) {
    return [key](QMessageBox& box) {
        QWidget* target = box.focusWidget() ? box.focusWidget() : &box;
        QTest::keyClick(target, key);
    };
}

inline BoxAnswer ClickButton(const QString& text) {
    return [text](QMessageBox& box) {
        for (QAbstractButton* button : box.buttons())
            if (button->text() == text) button->click();
    };
}

// The screen's copy of the box against a fresh rendering of it: a box whose
// window is on screen but was never drawn (or drawn and never flushed) fails.
inline bool ShownAsDrawn(QMessageBox& box) {
    const QImage shown = box.screen()->grabWindow(box.winId()).toImage().convertToFormat(QImage::Format_RGB32);
    const QImage drawn = box.grab().toImage().convertToFormat(QImage::Format_RGB32);
    return !shown.isNull() && shown == drawn;
}

inline SeenBox Probe(QMessageBox& box) {
    SeenBox seen;
    seen.opened = true;
    seen.title = box.windowTitle();
    seen.text = box.text();
    seen.icon = box.icon();
    QList<QAbstractButton*> buttons = box.buttons();
    std::sort(buttons.begin(), buttons.end(), [](QAbstractButton* a, QAbstractButton* b) {
        return a->mapToGlobal(QPoint()).x() < b->mapToGlobal(QPoint()).x();
    });
    for (QAbstractButton* button : buttons) seen.buttons << button->text();
    if (box.defaultButton()) seen.defaultButton = box.defaultButton()->text();
    if (box.escapeButton()) seen.escapeButton = box.escapeButton()->text();
    seen.centreOffset = box.frameGeometry().center() - box.screen()->geometry().center();
    seen.exposed = box.windowHandle() && box.windowHandle()->isExposed();
    seen.shownAsDrawn = ShownAsDrawn(box);
    return seen;
}

// Runs `open`; when a message box appears, records it and answers it.
inline SeenBox WithBox(const std::function<void()>& open, const BoxAnswer& answer) {
    SeenBox seen;
    QTimer poll;
    poll.setInterval(0);  // the first chance anything gets to run with the box open
    QObject::connect(&poll, &QTimer::timeout, [&] {
        auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
        if (!box || !box->isVisible()) return;
        poll.stop();
        seen = Probe(*box);
        answer(*box);
    });
    poll.start();
    open();
    return seen;
}
