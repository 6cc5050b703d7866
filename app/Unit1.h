// The main window: inputs, command buttons, the log and the progress bars.
#pragma once

#include "app/CommandRunner.h"
#include "app/ui_Unit1.h"
#include "transfer/CommandWindow.h"

#include <QMainWindow>

#include <functional>
#include <string>
#include <string_view>

class LogModel;
class PacedBar;

class TForm1 : public QMainWindow, public CommandWindow, public CommandRunner, public Ui::TForm1 {
    Q_OBJECT
public:
    explicit TForm1(char32_t decimalSeparator, WindowCommands commands = {}, QWidget* parent = nullptr);

    void Button1Click();
    void Button4Click();
    void SpeedButton1Click();
    void CheckBox1Click();
    void N1Click();
    void Button2Click();

    LogModel& Log() { return *log_; }

    std::string MeridianText() override;
    std::string ZoneText() override;
    bool VisibleMapsChecked() override;
    bool WhollyInsideChecked() override;
    char32_t DecimalSeparator() override;
    void AppendLog(std::string_view line) override;
    void SetVertexProgress(int position) override;
    void SetShapeProgress(int position) override;
    void ProcessMessages() override;
    void ShowMessage(std::string_view text) override;
    bool Confirm(std::string_view question) override;

protected:
    void showEvent(QShowEvent* event) override;
    void closeEvent(QCloseEvent* event) override;
    void changeEvent(QEvent* event) override;

private:
    void ConnectHandlers();
    void RunCommand(const WindowCommand& body);
    void SetCommandsEnabled(bool enabled) override;
    void ShowRunError(std::string_view message) override;
    void CloseAfterRun() override;
    void FitOuterSize();

    char32_t decimalSeparator_;
    WindowCommands commands_;
    LogModel* log_;
    PacedBar* vertexBar_;
    PacedBar* shapeBar_;
};

extern TForm1* Form1;
