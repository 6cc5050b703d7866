// msk74.exe itself: it opens its window as designed and ends with code 0
// when the window is closed; against a host that stops answering, it shows
// the link's timeout in time and stays usable.
#include "app/win32/Layout.h"
#include "app/win32/tests/Win32Probe.h"
#include "testing/ComServer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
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

// A visible top-level window of the process with the given class.
HWND FindWindowOf(DWORD processId, const wchar_t* className) {
    struct Search {
        DWORD processId;
        const wchar_t* className;
        HWND found;
    } search{processId, className, nullptr};
    EnumWindows(
        [](HWND window, LPARAM data) {
            auto& s = *reinterpret_cast<Search*>(data);
            DWORD owner = 0;
            GetWindowThreadProcessId(window, &owner);
            if (owner != s.processId || ClassOf(window) != s.className || !IsWindowVisible(window)) return TRUE;
            s.found = window;
            return FALSE;
        },
        reinterpret_cast<LPARAM>(&search));
    return search.found;
}

HWND FindMainWindow(DWORD processId) { return FindWindowOf(processId, L"TForm1"); }

// The DLLs an image imports, read from it mapped as an image but not run.
struct Image {
    HMODULE module;
    explicit Image(const std::wstring& path)
        : module(LoadLibraryExW(path.c_str(), nullptr, DONT_RESOLVE_DLL_REFERENCES)) {}
    ~Image() {
        if (module) FreeLibrary(module);
    }
    const BYTE* At(DWORD rva) const { return reinterpret_cast<const BYTE*>(module) + rva; }
    const IMAGE_NT_HEADERS64& Headers() const {
        const auto& dos = *reinterpret_cast<const IMAGE_DOS_HEADER*>(module);
        return *reinterpret_cast<const IMAGE_NT_HEADERS64*>(At(static_cast<DWORD>(dos.e_lfanew)));
    }
    std::vector<std::string> Imports() const {
        std::vector<std::string> names;
        const IMAGE_DATA_DIRECTORY& dir = Headers().OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_IMPORT];
        for (auto* entry = reinterpret_cast<const IMAGE_IMPORT_DESCRIPTOR*>(At(dir.VirtualAddress)); entry->Name;
             ++entry) {
            std::string name = reinterpret_cast<const char*>(At(entry->Name));
            std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
            names.push_back(name);
        }
        return names;
    }
};

}  // namespace

// Nothing to ship beside it: every DLL it needs comes with the system.
TEST(Program, IsAGuiProgramThatNeedsOnlySystemDlls) {
    const Image image(BesideThisProgram(L"msk74.exe"));
    ASSERT_NE(image.module, nullptr) << GetLastError();
    EXPECT_EQ(image.Headers().OptionalHeader.Subsystem, IMAGE_SUBSYSTEM_WINDOWS_GUI);
    const std::vector<std::string> system = {"comctl32.dll", "gdi32.dll",    "kernel32.dll", "msvcrt.dll",
                                             "ole32.dll",    "oleaut32.dll", "user32.dll",   "advapi32.dll"};
    const std::vector<std::string> imports = image.Imports();
    EXPECT_NE(std::find(imports.begin(), imports.end(), "user32.dll"), imports.end()) << "imports not read";
    for (const std::string& name : imports)
        EXPECT_NE(std::find(system.begin(), system.end(), name), system.end()) << name << " is not a system DLL";
}

TEST(Program, OpensItsWindowAndExitsWithZeroWhenItIsClosed) {
    std::wstring command = L"\"" + BesideThisProgram(L"msk74.exe") + L"\"";
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    Process program;
    ASSERT_TRUE(
        CreateProcessW(nullptr, command.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &program.info))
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

namespace {

// The server's path as Wine sees it: the build's path on drive Z:.
std::wstring ServerProgram() {
    std::wstring path = L"Z:" + std::wstring(GISHOST_COM_EXE);
    std::replace(path.begin(), path.end(), L'/', L'\\');
    return path;
}

HWND FindBox(DWORD processId) { return FindWindowOf(processId, L"#32770"); }

// msk74.exe with a 2 s deadline against gishost-com on the sample, which a
// test makes stall.
class StalledHost : public ::testing::Test {
protected:
    comtest::ComServer server{L"--sample", ServerProgram()};
    Process program;
    HWND window = nullptr;

    void Start() {
        std::wstring command = L"\"" + BesideThisProgram(L"msk74.exe") + L"\"";
        STARTUPINFOW startup{};
        startup.cb = sizeof startup;
        SetEnvironmentVariableW(L"MSK74_HOST_CALL_TIMEOUT_MS", L"2000");
        const BOOL started = CreateProcessW(nullptr, command.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                                            &startup, &program.info);
        SetEnvironmentVariableW(L"MSK74_HOST_CALL_TIMEOUT_MS", nullptr);
        ASSERT_TRUE(started) << GetLastError();
        for (int i = 0; i < 300 && !window; ++i) {
            Sleep(50);
            window = FindMainWindow(program.info.dwProcessId);
        }
        ASSERT_NE(window, nullptr) << "no window within 15 s";
    }
    void Click(int id) {
        PostMessageW(window, WM_COMMAND, MAKEWPARAM(id, BN_CLICKED), reinterpret_cast<LPARAM>(GetDlgItem(window, id)));
    }
    // The text of the next box the program opens within the time ("" when
    // none does); it is answered with the button and waited out.
    std::wstring AnswerBox(int button, int waitMs = 60000) {
        HWND box = nullptr;
        for (int waited = 0; !box && waited < waitMs; waited += 50) {
            Sleep(50);
            box = FindBox(program.info.dwProcessId);
        }
        if (!box) return {};
        const std::wstring text = TextOf(GetDlgItem(box, 0xFFFF));
        PostMessageW(box, WM_COMMAND, MAKEWPARAM(button, BN_CLICKED), reinterpret_cast<LPARAM>(GetDlgItem(box, button)));
        for (int i = 0; i < 200 && IsWindow(box); ++i) Sleep(50);
        return text;
    }
    DWORD CloseAndWait(DWORD waitMs) {
        PostMessageW(window, WM_CLOSE, 0, 0);
        if (WaitForSingleObject(program.info.hProcess, waitMs) != WAIT_OBJECT_0) return STILL_ACTIVE;
        DWORD code = STILL_ACTIVE;
        GetExitCodeProcess(program.info.hProcess, &code);
        return code;
    }
};

const std::wstring kTimedOut = L"The host did not answer ITavrelContourPart.UpdateVertex in time.";

// The 20th write of "all objects" waits 10 s: the box comes with the
// deadline, the shape is put back when the host answers, and the next
// command attaches afresh.
TEST_F(StalledHost, TheBoxComesInTimeTheShapeGoesBackAndTheNextCommandWorks) {
    ASSERT_EQ(server.Send("stall-at UpdateVertex 20 10000"), "ok");
    Start();
    const auto start = std::chrono::steady_clock::now();
    Click(win32::IdButton4);
    const std::wstring text = AnswerBox(IDOK);
    std::printf("[ figures ] the box came after %.2f s (deadline 2 s, stall 10 s)\n",
                std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    EXPECT_EQ(text, kTimedOut);

    std::string pending;
    for (int i = 0; i < 100 && (pending = server.Send("pending")) != "ok 0"; ++i) Sleep(100);
    EXPECT_EQ(pending, "ok 0") << "the unfinished shape was not put back";

    Click(win32::IdButton1);
    EXPECT_EQ(AnswerBox(IDYES).rfind(L"Будете переносить объект?", 0), 0u);
    EXPECT_EQ(AnswerBox(IDOK), L"Объект перенесен");
    EXPECT_EQ(server.Send("pending"), "ok 0");
    EXPECT_EQ(CloseAndWait(15000), 0u);
}

// The window closes and the program ends while the host is still stuck; the
// link's thread, held by the host, is not waited for beyond the deadline.
TEST_F(StalledHost, TheProgramEndsWhileTheHostIsStillStuck) {
    ASSERT_EQ(server.Send("stall-at UpdateVertex 20 20000"), "ok");
    Start();
    Click(win32::IdButton4);
    EXPECT_EQ(AnswerBox(IDOK), kTimedOut);
    EXPECT_EQ(CloseAndWait(10000), 0u) << "the program waited for the stuck host";
}

}  // namespace
