// Start-up and shut-down of the Windows tool.
#include "app/HostCommands.h"
#include "app/win32/Boxes.h"
#include "app/win32/Unit1.h"
#include "host/com/ComHost.h"
#include "transfer/HostReferences.h"

#include <objbase.h>

#include <cstdlib>
#include <exception>

namespace {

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

int main() {
    try {
        return Run();
    } catch (const std::exception& error) {
        win32::ShowErrorBox(nullptr, error.what());
        return 1;
    }
}
