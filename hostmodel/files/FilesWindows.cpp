// Whole-file reads and writes on Windows: UTF-8 paths become UTF-16 here,
// at the system's calls, and nowhere else.
#include <windows.h>

#include <algorithm>
#include <cstdio>

#include "hostmodel/files/Files.h"
#include "text/Unicode.h"

namespace hostmodel {
namespace {

std::wstring Wide(const std::string& path) {
    try {
        return text::ToWide(path, text::Invalid::kThrow);
    } catch (const text::EncodingError&) {
        throw FileError("the path '" + path + "' is not UTF-8");
    }
}

// The system's text for an error code, in UTF-8, without its final full
// stop and line break.
std::string SystemMessage(DWORD error) {
    wchar_t* text = nullptr;
    const DWORD n =
        ::FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                         nullptr, error, 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
    std::string message;
    if (n && text) message = text::ToUtf8(std::wstring_view(text, n));
    if (text) ::LocalFree(text);
    while (!message.empty() &&
           (message.back() == '\n' || message.back() == '\r' || message.back() == ' ' || message.back() == '.'))
        message.pop_back();
    if (message.empty()) {
        char code[16];
        std::snprintf(code, sizeof code, "error %lu", static_cast<unsigned long>(error));
        message = code;
    }
    return message;
}

[[noreturn]] void Fail(const std::string& what, DWORD error) { throw FileError(what + ": " + SystemMessage(error)); }

class Handle {
public:
    explicit Handle(HANDLE handle) : handle_(handle) {}
    ~Handle() { Close(); }
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;
    HANDLE get() const { return handle_; }
    void Reset(HANDLE handle) {
        Close();
        handle_ = handle;
    }
    bool Close() {
        const bool closed = handle_ == INVALID_HANDLE_VALUE || ::CloseHandle(handle_);
        handle_ = INVALID_HANDLE_VALUE;
        return closed;
    }

private:
    HANDLE handle_;
};

// A temporary file beside the target, removed again unless it was renamed.
class TempFile {
public:
    explicit TempFile(const std::string& target) : target_(target) {
        for (int n = 0; file_.get() == INVALID_HANDLE_VALUE; ++n) {
            path_ = Wide(target + ".part-" + std::to_string(::GetCurrentProcessId()) + "-" + std::to_string(n));
            HANDLE h =
                ::CreateFileW(path_.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
            const DWORD error = ::GetLastError();
            if (h == INVALID_HANDLE_VALUE && (error != ERROR_FILE_EXISTS || n == 100)) {
                path_.clear();
                Fail("cannot write " + target, error);
            }
            file_.Reset(h);
        }
    }
    ~TempFile() {
        file_.Close();
        if (!path_.empty()) ::DeleteFileW(path_.c_str());
    }
    TempFile(const TempFile&) = delete;
    TempFile& operator=(const TempFile&) = delete;

    // Every byte, or an error: a write may store only part of what it is given.
    void Write(std::string_view bytes) {
        while (!bytes.empty()) {
            const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(bytes.size(), 1u << 30));
            DWORD written = 0;
            if (!::WriteFile(file_.get(), bytes.data(), chunk, &written, nullptr))
                Fail("cannot write " + target_, ::GetLastError());
            if (written == 0) Fail("cannot write " + target_, ERROR_DISK_FULL);
            bytes.remove_prefix(written);
        }
    }

    // On disk before the rename, so that a crash never leaves the target
    // naming a file whose data never arrived.
    void FlushAndClose() {
        if (!::FlushFileBuffers(file_.get())) Fail("cannot write " + target_, ::GetLastError());
        if (!file_.Close()) Fail("cannot write " + target_, ::GetLastError());
    }

    // Write-through: the rename is on disk when the call returns. A reader
    // that opened the target without sharing deletion (a virus scanner, an
    // editor) blocks the replace for a moment: try again for up to a second.
    void RenameTo() {
        const std::wstring target = Wide(target_);
        for (int attempt = 0;; ++attempt) {
            if (::MoveFileExW(path_.c_str(), target.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) break;
            const DWORD error = ::GetLastError();
            if ((error != ERROR_SHARING_VIOLATION && error != ERROR_ACCESS_DENIED) || attempt == 20)
                Fail("cannot write " + target_, error);
            ::Sleep(50);
        }
        path_.clear();
    }

private:
    std::string target_;
    std::wstring path_;
    Handle file_{INVALID_HANDLE_VALUE};
};

}  // namespace

std::string ReadWholeFile(const std::string& path) {
    Handle file(::CreateFileW(Wide(path).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                              nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (file.get() == INVALID_HANDLE_VALUE) Fail("cannot read " + path, ::GetLastError());
    LARGE_INTEGER size{};
    if (!::GetFileSizeEx(file.get(), &size)) Fail("cannot read " + path, ::GetLastError());
    std::string bytes;
    bytes.reserve(static_cast<std::size_t>(size.QuadPart));
    char buffer[1 << 16];
    while (true) {
        DWORD n = 0;
        if (!::ReadFile(file.get(), buffer, sizeof buffer, &n, nullptr)) Fail("cannot read " + path, ::GetLastError());
        if (n == 0) return bytes;
        bytes.append(buffer, n);
    }
}

void WriteFileAtomically(const std::string& path, std::string_view bytes) {
    TempFile file(path);
    file.Write(bytes);
    file.FlushAndClose();
    file.RenameTo();
}

}  // namespace hostmodel
