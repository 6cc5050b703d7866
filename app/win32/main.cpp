// Start-up and shut-down of the Windows tool.
#include "app/HostCommands.h"
#include "app/win32/Boxes.h"
#include "app/win32/Unit1.h"
#include "host/com/ComHost.h"
#include "transfer/HostReferences.h"
#include "version/Version.h"

#include <windows.h>
#include <objbase.h>

#include <cstdlib>
#include <cstring>
#include <exception>
#include <string>

namespace {

// A GUI program has no console of its own: the text goes to the standard
// output it was given (a pipe or a file), else to the console of the
// command line that started it, else nowhere.
void PrintToStarter(const std::string& text) {
    HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
    bool attached = false;
    if (out == nullptr || out == INVALID_HANDLE_VALUE || GetFileType(out) == FILE_TYPE_UNKNOWN) {
        if (!AttachConsole(ATTACH_PARENT_PROCESS)) return;
        attached = true;
        out = CreateFileW(L"CONOUT$", GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0,
                          nullptr);
        if (out == INVALID_HANDLE_VALUE) return;
    }
    DWORD written = 0;
    WriteFile(out, text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
    if (attached) CloseHandle(out);
}

// Tests shorten the host's deadline.
void ReadHostCallTimeout() {
    const char* text = std::getenv("MSK74_HOST_CALL_TIMEOUT_MS");
    if (!text) return;
    const int ms = std::atoi(text);
    if (ms > 0) tavrel::SetHostCallTimeout(ms);
}

int Run() {
    const char32_t decimalSeparator = win32::ReadDecimalSeparator();
    ReadHostCallTimeout();
    // The host link has an apartment of its own; this one is the window's.
    if (FAILED(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED))) return 1;
    {
        TForm1 form(decimalSeparator, HostCommands(EarlierLink::Kept));
        Form1 = &form;
        form.Show();
        form.RunMessageLoop();
        Form1 = nullptr;
    }  // the window is destroyed here, if closing has not done it
    // Host references go while COM, which they came through, still runs.
    transfer::ReleaseHostReferences();
    // A host that stopped answering gets the put-back of an unfinished shape
    // once it answers again; the window is gone, and the wait is bounded.
    tavrel::FinishHostLinks(tavrel::HostCallTimeout());
    CoUninitialize();
    return 0;
}

}  // namespace

int main(int argc, char* argv[]) {
    // Answered before anything starts: no window, no COM.
    for (int i = 1; i < argc; ++i)
        if (std::strcmp(argv[i], "--version") == 0) {
            PrintToStarter(std::string("msk74 ") + version::kVersion + "\n");
            return 0;
        }
    try {
        return Run();
    } catch (const std::exception& error) {
        win32::ShowErrorBox(nullptr, error.what());
        return 1;
    }
}
