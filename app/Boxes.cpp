#include "Boxes.h"

#include <QCoreApplication>
#include <QFileInfo>
#include <QLocale>
#include <QMessageBox>
#include <QPushButton>

QString TitleFromExecutable(const QString& path) {
    const QString name = QFileInfo(path).fileName();
    const QString stem = name.left(name.indexOf(u'.'));
    if (stem.isEmpty()) return stem;
    return stem.left(1).toUpper() + stem.mid(1).toLower();
}

QString ApplicationTitle() { return TitleFromExecutable(QCoreApplication::applicationFilePath()); }

char32_t ReadDecimalSeparator() {
    const QList<uint> point = QLocale::system().decimalPoint().toUcs4();
    return point.isEmpty() ? U'.' : static_cast<char32_t>(point.front());
}

std::string ErrorBoxText(std::string_view message) {
    std::string text(message);
    // In UTF-8 the last byte of a multi-byte character is above "." too,
    // so the last byte decides as the last character would.
    if (!text.empty() && static_cast<unsigned char>(text.back()) > '.') text += '.';
    return text;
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

void ShowOkBox(QMessageBox::Icon icon, const QString& text) {
    QMessageBox box;
    PrepareBox(box, ApplicationTitle(), icon, text);
    QPushButton* ok = box.addButton(QStringLiteral("OK"), QMessageBox::AcceptRole);
    box.setDefaultButton(ok);
    box.setEscapeButton(ok);
    box.exec();
}

}  // namespace

void ShowMessageBox(const QString& text) { ShowOkBox(QMessageBox::NoIcon, text); }

bool ConfirmBox(const QString& question) {
    QMessageBox box;
    PrepareBox(box, QStringLiteral("Confirm"), QMessageBox::Question, question);
    // One role for both keeps "&Yes" before "&No" whatever the platform's
    // button order is.
    QPushButton* yes = box.addButton(QStringLiteral("&Yes"), QMessageBox::ActionRole);
    QPushButton* no = box.addButton(QStringLiteral("&No"), QMessageBox::ActionRole);
    box.setDefaultButton(yes);
    box.setEscapeButton(no);
    box.exec();
    return box.clickedButton() == yes;
}

void ShowErrorBox(std::string_view message) {
    const std::string text = ErrorBoxText(message);
    ShowOkBox(QMessageBox::Critical, QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())));
}
