// Looks at the modal box that a call opens and closes it the way a user would.
#pragma once

#include <QApplication>
#include <QMessageBox>
#include <QPushButton>
#include <QScreen>
#include <QTimer>
#include <QtTest/QTest>

#include <algorithm>
#include <functional>
#include <ostream>

inline void PrintTo(const QString& text, std::ostream* out) { *out << '"' << text.toStdString() << '"'; }

struct SeenBox {
    bool opened = false;
    QString title;
    QString text;
    QMessageBox::Icon icon = QMessageBox::NoIcon;
    QStringList buttons;  // left to right
    QString defaultButton;
    QString escapeButton;
    QPoint centreOffset;  // box centre minus screen centre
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
    return seen;
}

// Runs `open`; when a message box appears, records it and answers it.
inline SeenBox WithBox(const std::function<void()>& open, const BoxAnswer& answer) {
    SeenBox seen;
    QTimer poll;
    poll.setInterval(5);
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
