// Test side of gishost-com: starts the server beside the test program with
// its stdin and stdout on pipes, waits until its object is in the running
// object table, and speaks the control protocol (README.md).
#pragma once

#include <windows.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>

#include "host/Tavrel_TLB.h"

namespace comtest {

inline std::wstring BesideThisProgram(const wchar_t* name) {
    wchar_t path[MAX_PATH * 4];
    std::wstring self(path, GetModuleFileNameW(nullptr, path, MAX_PATH * 4));
    return self.substr(0, self.find_last_of(L"\\/") + 1) + name;
}

class ComServer {
public:
    // argument: a gishost JSON file, or "--sample"; program: the server's
    // path, when it is not beside this program.
    explicit ComServer(const std::wstring& argument = L"--sample",
                       const std::wstring& program = BesideThisProgram(L"gishost-com.exe")) {
        SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
        HANDLE childIn = nullptr, childOut = nullptr;
        if (!CreatePipe(&childIn, &in_, &inherit, 0) || !CreatePipe(&out_, &childOut, &inherit, 0))
            throw std::runtime_error("cannot make the server's pipes");
        SetHandleInformation(in_, HANDLE_FLAG_INHERIT, 0);
        SetHandleInformation(out_, HANDLE_FLAG_INHERIT, 0);
        STARTUPINFOW start{};
        start.cb = sizeof start;
        start.dwFlags = STARTF_USESTDHANDLES;
        start.hStdInput = childIn;
        start.hStdOutput = childOut;
        start.hStdError = GetStdHandle(STD_ERROR_HANDLE);
        std::wstring command = L"\"" + program + L"\" \"" + argument + L"\"";
        PROCESS_INFORMATION info{};
        // Under Wine a start now and then fails at once while the previous
        // server is still being torn down; a few tries ride that out.
        BOOL started = FALSE;
        DWORD error = 0;
        for (int attempt = 0; attempt < 10 && !started; ++attempt) {
            if (attempt) std::this_thread::sleep_for(std::chrono::milliseconds(200));
            started = CreateProcessW(nullptr, command.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &start,
                                     &info);
            if (!started) error = GetLastError();
        }
        CloseHandle(childIn);
        CloseHandle(childOut);
        if (!started) throw std::runtime_error("cannot start gishost-com.exe (error " + std::to_string(error) + ")");
        CloseHandle(info.hThread);
        process_ = info.hProcess;
        const std::string first = ReadLine();
        if (first != "ready") throw std::runtime_error("gishost-com said '" + first + "' instead of ready");
    }
    ~ComServer() {
        if (process_ && WaitForSingleObject(process_, 0) == WAIT_TIMEOUT) {
            Send("quit");
            if (WaitForSingleObject(process_, 20000) != WAIT_OBJECT_0) TerminateProcess(process_, 9);
        }
        CloseHandle(in_);
        CloseHandle(out_);
        if (process_) CloseHandle(process_);
    }
    ComServer(const ComServer&) = delete;
    ComServer& operator=(const ComServer&) = delete;

    // One command, its answer ("ok…" or "error …"; "" once the server is gone).
    std::string Send(const std::string& command) {
        const std::string line = command + "\n";
        DWORD written = 0;
        if (!WriteFile(in_, line.data(), static_cast<DWORD>(line.size()), &written, nullptr)) return {};
        return ReadLine();
    }
    // Its exit code once it has ended within the time, else STILL_ACTIVE.
    DWORD ExitCode(DWORD waitMs = 20000) {
        WaitForSingleObject(process_, waitMs);
        DWORD code = STILL_ACTIVE;
        GetExitCodeProcess(process_, &code);
        return code;
    }

private:
    std::string ReadLine() {
        for (;;) {
            if (auto end = buffer_.find('\n'); end != std::string::npos) {
                std::string line = buffer_.substr(0, end);
                buffer_.erase(0, end + 1);
                return line;
            }
            char chunk[4096];
            DWORD got = 0;
            if (!ReadFile(out_, chunk, sizeof chunk, &got, nullptr) || got == 0) return std::exchange(buffer_, {});
            buffer_.append(chunk, got);
        }
    }

    HANDLE process_ = nullptr;
    HANDLE in_ = nullptr;
    HANDLE out_ = nullptr;
    std::string buffer_;
};

// A folder of the test's own under the temporary folder, gone afterwards.
class TempDir {
public:
    explicit TempDir(const std::string& name)
        : path_(std::filesystem::temp_directory_path() / (name + "-" + std::to_string(GetCurrentProcessId()))) {
        std::filesystem::create_directories(path_);
    }
    ~TempDir() {
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    std::string File(const std::string& name) const { return (path_ / name).string(); }

private:
    std::filesystem::path path_;
};

// The host's application as the tool attaches to it. The server is in the
// running object table before it says "ready"; a look that still misses is
// tried again for a few seconds.
template <typename Attach>
auto AttachSoon(Attach attach) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    for (;;) {
        auto app = attach();
        if (app || std::chrono::steady_clock::now() > until) return app;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}

}  // namespace comtest
