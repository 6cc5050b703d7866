// msk74.exe itself: it opens its window as designed and ends with code 0
// when the window is closed.
#include "Win32Probe.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

std::wstring BesideThisProgram(const wchar_t* name) {
    std::vector<wchar_t> path(32768);
    const DWORD length = GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
    std::wstring result(path.data(), length);
    return result.substr(0, result.find_last_of(L"\\/") + 1) + name;
}

struct Process {
    PROCESS_INFORMATION info{};
    ~Process() {
        if (!info.hProcess) return;
        if (WaitForSingleObject(info.hProcess, 0) == WAIT_TIMEOUT) TerminateProcess(info.hProcess, 99);
        CloseHandle(info.hProcess);
        CloseHandle(info.hThread);
    }
};

HWND FindMainWindow(DWORD processId) {
    struct Search {
        DWORD processId;
        HWND found;
    } search{processId, nullptr};
    EnumWindows(
        [](HWND window, LPARAM data) {
            auto& s = *reinterpret_cast<Search*>(data);
            DWORD owner = 0;
            GetWindowThreadProcessId(window, &owner);
            if (owner != s.processId || ClassOf(window) != L"TForm1" || !IsWindowVisible(window)) return TRUE;
            s.found = window;
            return FALSE;
        },
        reinterpret_cast<LPARAM>(&search));
    return search.found;
}

}  // namespace

TEST(Program, OpensItsWindowAndExitsWithZeroWhenItIsClosed) {
    std::wstring command = L"\"" + BesideThisProgram(L"msk74.exe") + L"\"";
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    Process program;
    ASSERT_TRUE(CreateProcessW(nullptr, command.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup,
                               &program.info))
        << GetLastError();

    HWND window = nullptr;
    for (int i = 0; i < 300 && !window; ++i) {
        Sleep(50);
        window = FindMainWindow(program.info.dwProcessId);
    }
    ASSERT_NE(window, nullptr) << "no window within 15 s";
    EXPECT_EQ(TextOf(window), L"Версия 20.04.10");
    RECT outer;
    GetWindowRect(window, &outer);
    EXPECT_TRUE(Equal(outer, {279, 114, 777, 459})) << Show(outer);

    PostMessageW(window, WM_CLOSE, 0, 0);
    ASSERT_EQ(WaitForSingleObject(program.info.hProcess, 15000), WAIT_OBJECT_0) << "still running after the close";
    DWORD code = 1;
    GetExitCodeProcess(program.info.hProcess, &code);
    EXPECT_EQ(code, 0u);
}
