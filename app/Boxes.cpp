#include "app/Boxes.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QLocale>
#include <QMessageBox>
#include <QPushButton>
#include <QThread>
#include <QWindow>

QString TitleFromExecutable(const QString& path) {
    return QString::fromStdString(TitleFromExecutable(std::string_view(path.toStdString())));
}

QString ApplicationTitle() { return TitleFromExecutable(QCoreApplication::applicationFilePath()); }

char32_t ReadDecimalSeparator() {
    const QList<uint> point = QLocale::system().decimalPoint().toUcs4();
    return point.isEmpty() ? U'.' : static_cast<char32_t>(point.front());
}

QFont WindowFont() {
    QFont font(QStringLiteral("DejaVu Sans Condensed"));
    font.setPixelSize(11);
    font.setHintingPreference(QFont::PreferFullHinting);
    return font;
}

namespace {

// Parentless, so the box opens centred on the screen and blocks the whole
// application while open.
void PrepareBox(QMessageBox& box, const QString& title, QMessageBox::Icon icon, const QString& text) {
    box.setFont(WindowFont());
    box.setWindowTitle(title);
    box.setIcon(icon);
    box.setText(text);
    box.setTextFormat(Qt::PlainText);
}

constexpr int ExposureWaitMs = 1000;

bool IsExposed(const QWidget& box) { return box.windowHandle() && box.windowHandle()->isExposed(); }

// Neither input nor timers run meanwhile, so nothing reaches the box, or runs
// behind it, before it can be seen. A display that never shows it costs a
// second, then the box runs as it is.
void WaitUntilExposed(const QWidget& box) {
    const QDeadlineTimer deadline(ExposureWaitMs);
    const auto flags = QEventLoop::ExcludeUserInputEvents | QEventLoop::X11ExcludeTimers;
    while (box.isVisible() && !IsExposed(box) && !deadline.hasExpired()) {
        QCoreApplication::processEvents(flags);
        if (!IsExposed(box)) QThread::msleep(2);
    }
}

// exec() alone opens the box's loop at once: the box takes keys, and the
// application's timers run, while the display has not shown it yet, and its
// only picture is the one its first expose event brings. Here the box is on
// screen and drawn whole before its loop starts.
void RunBox(QMessageBox& box) {
    box.setWindowModality(Qt::ApplicationModal);
    box.show();
    WaitUntilExposed(box);
    box.repaint();
    if (box.isVisible()) box.exec();
}

void ShowOkBox(QMessageBox::Icon icon, const QString& text) {
    QMessageBox box;
    PrepareBox(box, ApplicationTitle(), icon, text);
    QPushButton* ok = box.addButton(QStringLiteral("OK"), QMessageBox::AcceptRole);
    box.setDefaultButton(ok);
    box.setEscapeButton(ok);
    RunBox(box);
}

}  // namespace

void ShowMessageBox(const QString& text) { ShowOkBox(QMessageBox::NoIcon, text); }

bool ConfirmBox(const QString& question) {
    QMessageBox box;
    PrepareBox(box, QString::fromUtf8(ConfirmTitle.data(), ConfirmTitle.size()), QMessageBox::Question, question);
    // One role for both keeps "&Yes" before "&No" whatever the platform's
    // button order is.
    QPushButton* yes = box.addButton(QStringLiteral("&Yes"), QMessageBox::ActionRole);
    QPushButton* no = box.addButton(QStringLiteral("&No"), QMessageBox::ActionRole);
    box.setDefaultButton(yes);
    box.setEscapeButton(no);
    RunBox(box);
    return box.clickedButton() == yes;
}

void ShowErrorBox(std::string_view message) {
    const std::string text = ErrorBoxText(message);
    ShowOkBox(QMessageBox::Critical, QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())));
}
