#include "app/Unit1.h"

#include "app/Boxes.h"
#include "app/BoxTexts.h"
#include "app/LogModel.h"
#include "app/PacedBar.h"
#include "geodesy/Geodesy.h"

#include <QCloseEvent>
#include <QCoreApplication>
#include <QWindow>

#include <exception>
#include <limits>

TForm1* Form1 = nullptr;

namespace {

constexpr QPoint DesignPosition(279, 114);
constexpr QSize DesignOuterSize(498, 345);

QString FromUtf8(std::string_view text) { return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())); }

}  // namespace

TForm1::TForm1(char32_t decimalSeparator, WindowCommands commands, QWidget* parent)
    : QMainWindow(parent),
      decimalSeparator_(decimalSeparator),
      commands_(std::move(commands)),
      log_(new LogModel(std::numeric_limits<int>::max(), this)) {
    setupUi(this);
    setFont(WindowFont());
    move(DesignPosition);

    vertexBar_ = new PacedBar(*ProgressBar1);
    shapeBar_ = new PacedBar(*ProgressBar2);
    ListBox1->setModel(log_);
    Edit1->setMaxLength(std::numeric_limits<int>::max());
    for (const geodesy::ZoneRow& zone : geodesy::Msk74Zones) ComboBox1->addItem(FromUtf8(zone.text));
    ComboBox1->lineEdit()->setMaxLength(std::numeric_limits<int>::max());
    ComboBox1->setCompleter(nullptr);
    Button1->setFocus();
    ConnectHandlers();
}

void TForm1::ConnectHandlers() {
    connect(Button1, &QPushButton::clicked, this, &TForm1::Button1Click);
    connect(Button4, &QPushButton::clicked, this, &TForm1::Button4Click);
    connect(SpeedButton1, &QToolButton::clicked, this, &TForm1::SpeedButton1Click);
    connect(CheckBox1, &QCheckBox::toggled, this, &TForm1::CheckBox1Click);
    connect(N1, &QAction::triggered, this, &TForm1::N1Click);
    connect(Button2, &QPushButton::clicked, this, &TForm1::Button2Click);
}

void TForm1::Button1Click() { RunCommand(commands_.transferSelected); }
void TForm1::Button4Click() { RunCommand(commands_.transferAll); }
void TForm1::SpeedButton1Click() { RunCommand(commands_.transferByVisibility); }
void TForm1::Button2Click() { RunCommand(commands_.transferInsideView); }

void TForm1::CheckBox1Click() {
    const bool visible = CheckBox1->isChecked();
    CheckBox1->setText(visible ? QStringLiteral("Видимые карты") : QStringLiteral("Скрытые карты"));
    SpeedButton1->setText(visible ? QStringLiteral("Перенос видимых") : QStringLiteral("Перенос скрытых"));
}

void TForm1::N1Click() { ShowMessageBox(FromUtf8(HelpText)); }

void TForm1::RunCommand(const WindowCommand& body) { CommandRunner::RunCommand(body, *this); }

void TForm1::SetCommandsEnabled(bool enabled) {
    Button1->setEnabled(enabled);
    Button4->setEnabled(enabled);
    Button2->setEnabled(enabled);
    SpeedButton1->setEnabled(enabled);
}

void TForm1::ShowRunError(std::string_view message) { ShowErrorBox(message); }

void TForm1::CloseAfterRun() { close(); }

std::string TForm1::MeridianText() { return Edit1->text().toStdString(); }
std::string TForm1::ZoneText() { return ComboBox1->currentText().toStdString(); }
bool TForm1::VisibleMapsChecked() { return CheckBox1->isChecked(); }
bool TForm1::WhollyInsideChecked() { return CheckBox2->isChecked(); }
char32_t TForm1::DecimalSeparator() { return decimalSeparator_; }

void TForm1::AppendLog(std::string_view line) { log_->Append(line); }
void TForm1::SetVertexProgress(int position) { vertexBar_->Set(position); }
void TForm1::SetShapeProgress(int position) { shapeBar_->Set(position); }
void TForm1::ProcessMessages() { QCoreApplication::processEvents(); }

void TForm1::ShowMessage(std::string_view text) {
    if (!ClosePending()) ShowMessageBox(FromUtf8(text));
}

bool TForm1::Confirm(std::string_view question) { return !ClosePending() && ConfirmBox(FromUtf8(question)); }

void TForm1::showEvent(QShowEvent* event) {
    QMainWindow::showEvent(event);
    FitOuterSize();
}

// The design gives the outer size; the frame is known only once shown.
void TForm1::FitOuterSize() {
    const QMargins frame = windowHandle() ? windowHandle()->frameMargins() : QMargins();
    resize(DesignOuterSize.shrunkBy(frame));
}

void TForm1::closeEvent(QCloseEvent* event) {
    if (!MayClose()) {
        event->ignore();
        return;
    }
    QMainWindow::closeEvent(event);
}

void TForm1::changeEvent(QEvent* event) {
    if (event->type() == QEvent::LocaleChange) decimalSeparator_ = ReadDecimalSeparator();
    QMainWindow::changeEvent(event);
}
