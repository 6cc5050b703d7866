#include "hostmodel/files/Files.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <system_error>

namespace hostmodel {
namespace {

[[noreturn]] void Fail(const std::string& what, int error) {
    throw FileError(what + ": " + std::generic_category().message(error));
}

// A temporary file beside the target, removed again unless it was renamed.
class TempFile {
public:
    explicit TempFile(const std::string& target) {
        for (int n = 0; fd_ < 0; ++n) {
            path_ = target + ".part-" + std::to_string(::getpid()) + "-" + std::to_string(n);
            fd_ = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
            if (fd_ < 0 && (errno != EEXIST || n == 100)) Fail("cannot write " + target, errno);
        }
        struct stat existing;  // an export over a file keeps that file's permissions
        if (::stat(target.c_str(), &existing) == 0) ::fchmod(fd_, existing.st_mode & 07777);
    }
    ~TempFile() {
        if (fd_ >= 0) ::close(fd_);
        if (!path_.empty()) ::unlink(path_.c_str());
    }
    TempFile(const TempFile&) = delete;
    TempFile& operator=(const TempFile&) = delete;

    // Every byte, or an error: a write may store only part of what it is given.
    void Write(std::string_view bytes, const std::string& target) {
        while (!bytes.empty()) {
            const ssize_t n = ::write(fd_, bytes.data(), bytes.size());
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) Fail("cannot write " + target, n < 0 ? errno : ENOSPC);
            bytes.remove_prefix(static_cast<std::size_t>(n));
        }
    }

    // On disk before the rename, so that a crash never leaves the target
    // naming a file whose data never arrived.
    void SyncAndClose(const std::string& target) {
        if (::fsync(fd_) != 0) Fail("cannot write " + target, errno);
        const int fd = fd_;
        fd_ = -1;
        if (::close(fd) != 0) Fail("cannot write " + target, errno);
    }

    void RenameTo(const std::string& target) {
        if (::rename(path_.c_str(), target.c_str()) != 0) Fail("cannot write " + target, errno);
        path_.clear();
    }

private:
    std::string path_;
    int fd_ = -1;
};

// Makes a rename in the folder durable; some file systems cannot sync a folder.
void SyncFolderOf(const std::string& path) {
    std::filesystem::path folder = std::filesystem::path(path).parent_path();
    if (folder.empty()) folder = ".";
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) Fail("cannot write " + path, errno);
    const int result = ::fsync(fd), error = errno;
    ::close(fd);
    if (result != 0 && error != EINVAL) Fail("cannot write " + path, error);
}

bool SameFile(int fd, const std::string& path) {
    struct stat open, named;
    return ::fstat(fd, &open) == 0 && ::stat(path.c_str(), &named) == 0 && open.st_dev == named.st_dev &&
           open.st_ino == named.st_ino;
}

}  // namespace

std::string ReadWholeFile(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) Fail("cannot read " + path, errno);
    // Read straight into the string; it grows when the file does meanwhile.
    struct stat info;
    std::string bytes(::fstat(fd, &info) == 0 && info.st_size > 0 ? static_cast<std::size_t>(info.st_size) + 1 : 65536,
                      '\0');
    std::size_t size = 0;
    while (true) {
        if (size == bytes.size()) bytes.resize(2 * bytes.size());
        const ssize_t n = ::read(fd, bytes.data() + size, bytes.size() - size);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            const int error = errno;
            ::close(fd);
            if (n < 0) Fail("cannot read " + path, error);
            bytes.resize(size);
            return bytes;
        }
        size += static_cast<std::size_t>(n);
    }
}

void WriteFileAtomically(const std::string& path, std::string_view bytes) {
    TempFile file(path);
    file.Write(bytes, path);
    file.SyncAndClose(path);
    file.RenameTo(path);
    SyncFolderOf(path);
}

// flock, not fcntl: SQLite's own locks are fcntl locks, which a process
// holds per file, not per descriptor, and which flock does not touch. The
// descriptor is never closed: closing it would drop SQLite's locks too.
bool LockDatabaseFile(const std::string& path) {
    for (int attempt = 0; attempt < 100; ++attempt) {
        bool created = true;
        int fd = ::open(path.c_str(), O_RDONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
        if (fd < 0 && errno == EEXIST) {
            created = false;
            fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
            if (fd < 0 && errno == ENOENT) continue;  // removed in between
        }
        if (fd < 0)
            Fail(std::string(created ? "cannot create" : "cannot open") + " database file '" + path + "'", errno);
        if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
            const int error = errno;
            ::close(fd);
            if (error == EWOULDBLOCK) throw FileError("database file '" + path + "' is in use by another gishost");
            Fail("cannot lock database file '" + path + "'", error);
        }
        if (SameFile(fd, path)) return created;
        ::close(fd);  // removed or replaced before the lock: lock the file now there
    }
    throw FileError("database file '" + path + "' keeps being replaced");
}

void RemoveDatabaseFile(const std::string& path) noexcept {
    ::unlink(path.c_str());
    ::unlink((path + "-journal").c_str());
}

}  // namespace hostmodel
