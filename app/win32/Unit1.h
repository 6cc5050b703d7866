// The main window of the Windows build: the same inputs, command buttons,
// log and progress bars as the Qt window, in plain Win32.
#pragma once

#include "app/CommandRunner.h"
#include "app/LineStore.h"
#include "transfer/CommandWindow.h"

#include <windows.h>

#include <functional>
#include <string>
#include <string_view>

class TForm1 : public CommandWindow, public CommandRunner {
public:
    // Creates the window and its controls, hidden; Show() puts it on screen.
    explicit TForm1(char32_t decimalSeparator, WindowCommands commands = {});
    ~TForm1() override;
    TForm1(const TForm1&) = delete;
    TForm1& operator=(const TForm1&) = delete;

    void Show();
    HWND Handle() const { return handle_; }  // null once destroyed
    HFONT Font() const { return font_; }
    const LineStore& Log() const { return log_; }

    // The message loop until the window is gone; returns WM_QUIT's code.
    int RunMessageLoop();

    void Button1Click();
    void Button4Click();
    void SpeedButton1Click();
    void CheckBox1Click();
    void N1Click();
    void Button2Click();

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

    HWND Button1 = nullptr;
    HWND ListBox1 = nullptr;
    HWND ProgressBar1 = nullptr;
    HWND ProgressBar2 = nullptr;
    HWND Label1 = nullptr;
    HWND Edit1 = nullptr;
    HWND Label2 = nullptr;
    HWND ComboBox1 = nullptr;
    HWND Button4 = nullptr;
    HWND SpeedButton1 = nullptr;
    HWND CheckBox1 = nullptr;
    HMENU MainMenu1 = nullptr;
    HWND Button2 = nullptr;
    HWND CheckBox2 = nullptr;

private:
    static LRESULT CALLBACK WindowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam);
    static LRESULT CALLBACK SpeedButtonProc(HWND button, UINT message, WPARAM wParam, LPARAM lParam, UINT_PTR id,
                                            DWORD_PTR self);
    LRESULT OnMessage(UINT message, WPARAM wParam, LPARAM lParam);
    LRESULT SpeedButtonMouse(UINT message, WPARAM wParam, LPARAM lParam);

    void CreateControls();
    HWND& Field(int id);
    void SetUpControls();
    void OnCommand(int id, int code);
    void OnActivate(bool active);
    void OnClose();
    void DrawLogLine(const DRAWITEMSTRUCT& item);
    void SyncLog();
    void Dispatch(MSG& message);

    void RunCommand(const WindowCommand& body);
    void RunStarting() override;
    void RunEnded() override;
    void SetCommandsEnabled(bool enabled) override;
    void ShowRunError(std::string_view message) override;
    void CloseAfterRun() override;

    char32_t decimalSeparator_;
    WindowCommands commands_;
    HWND handle_ = nullptr;
    HFONT font_ = nullptr;
    LineStore log_;
    static constexpr UINT_PTR LogSyncTimer = 1;
    static constexpr UINT LogSyncMs = 50;
    ULONGLONG lastLogSync_ = 0;
    bool logSyncTimer_ = false;
    HWND lastFocus_ = nullptr;  // given back when the window is activated again
    bool speedButtonTracking_ = false;
    HWND runFocus_ = nullptr;  // the focus when the run started
};

extern TForm1* Form1;
