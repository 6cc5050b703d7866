// Start-up and shut-down of the Windows tool.
#include "HostReferences.h"
#include "win32/Boxes.h"
#include "win32/HostCommands.h"
#include "win32/Unit1.h"

#include <objbase.h>

#include <exception>

namespace {

int Run() {
    const char32_t decimalSeparator = win32::ReadDecimalSeparator();
    // The host link's COM calls need the apartment before the window exists.
    if (FAILED(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED))) return 1;
    {
        TForm1 form(decimalSeparator, win32::HostCommands());
        Form1 = &form;
        form.Show();
        form.RunMessageLoop();
        Form1 = nullptr;
    }  // the window is destroyed here, if closing has not done it
    // Host references go while COM, which they came through, still runs.
    transfer::ReleaseHostReferences();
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
