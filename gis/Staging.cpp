#include "gis/Staging.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <stdio.h>  // renameat2

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <vector>

#include "gis/Gdal.h"

namespace gis {
namespace {

namespace fs = std::filesystem;

void Sync(const fs::path& path, bool folder) {
    const int fd = ::open(path.c_str(), (folder ? O_RDONLY | O_DIRECTORY : O_RDWR) | O_CLOEXEC);
    const int failed = fd < 0 || ::fsync(fd) != 0;
    const int error = errno;
    if (fd >= 0) ::close(fd);
    if (failed) throw GisError("cannot write " + path.string() + ": " + std::strerror(error));
}

}  // namespace

void StartWriteback(const fs::path& folder) {
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(folder, error)) {
        if (!entry.is_regular_file(error)) continue;
        const int fd = ::open(entry.path().c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) continue;
        ::sync_file_range(fd, 0, 0, SYNC_FILE_RANGE_WRITE);  // a hint: its failure is the sync's to say
        ::close(fd);
    }
}

namespace {

// path with its links followed as far as they lead, made absolute.
fs::path Resolved(fs::path path) {
    std::error_code error;
    for (int i = 0; i < 40 && fs::is_symlink(path, error); ++i) {
        const fs::path to = fs::read_symlink(path, error);
        if (error) break;
        path = to.is_absolute() ? to : path.parent_path() / to;
    }
    fs::path resolved = fs::weakly_canonical(path, error);
    return error ? fs::absolute(path, error) : resolved;
}

std::optional<std::pair<dev_t, ino_t>> IdOf(const fs::path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return std::nullopt;
    return std::pair{st.st_dev, st.st_ino};
}

const char* KindOf(mode_t mode) {
    if (S_ISDIR(mode)) return "a folder";
    if (S_ISCHR(mode) || S_ISBLK(mode)) return "a device";
    if (S_ISFIFO(mode)) return "a pipe";
    if (S_ISSOCK(mode)) return "a socket";
    return "not a regular file";
}

// The work folders: ".NAME" + the writer's mark + six characters of
// mkdtemp's. Each is locked (flock on the folder) by its writer while it
// lives, so one that can be locked is a killed writer's.
bool IsWorkFolderName(const std::string& name, const std::string& workMark) {
    const std::size_t mark = name.size() >= 7 ? name.rfind(workMark) : std::string::npos;
    if (name.size() < 2 || name[0] != '.' || mark == std::string::npos || mark == 0) return false;
    if (name.size() - mark - workMark.size() != 6) return false;
    return std::all_of(name.end() - 6, name.end(), [](unsigned char c) { return std::isalnum(c); });
}

// An fd holding the lock on folder, or -1 when another holds it.
int LockFolder(const fs::path& folder) {
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return -1;
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return fd;
    ::close(fd);
    return -1;
}

// Removes the work folders in place whose writers are gone: ours by name,
// owner and kind (no links), and free of their lock.
void ClearStaleWorkFolders(const fs::path& place, const std::string& workMark) {
    std::error_code error;
    for (fs::directory_iterator it(place, error), end; !error && it != end; it.increment(error)) {
        const fs::path folder = it->path();
        struct stat st {};
        if (!IsWorkFolderName(folder.filename().string(), workMark) || ::lstat(folder.c_str(), &st) != 0 ||
            !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid())
            continue;
        const int fd = LockFolder(folder);
        if (fd < 0) continue;
        std::error_code ignored;
        if (IdOf(folder) == std::pair{st.st_dev, st.st_ino}) fs::remove_all(folder, ignored);
        ::close(fd);
    }
}

// Less room than this left after writing, and a write has most likely
// failed on it: drivers write a page or a buffer of a few kB at a time.
constexpr std::uintmax_t kFullDisk = 64 * 1024;

std::string Bytes(std::uintmax_t bytes) {
    std::string digits = std::to_string(bytes);
    for (int at = static_cast<int>(digits.size()) - 3; at > 0; at -= 3) digits.insert(at, ",");
    return digits + " bytes";
}

// The extensions of the files a reader takes as one, the main file's first.
const std::vector<std::vector<std::string>>& SetExtensions() {
    static const std::vector<std::vector<std::string>> sets = {
        {"shp", "shx", "dbf", "prj", "cpg", "qix", "sbn", "sbx", "qpj", "atx", "ain", "aih", "ixs", "mxs", "fbn", "fbx",
         "shp.xml"},
        {"tab", "dat", "map", "id", "ind"},
        {"mif", "mid"},
        {"gml", "xsd", "gfs"},
    };
    return sets;
}

std::string LowerText(std::string text) {
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

// The stem of name and its set's extensions, or none when name is of no set.
std::optional<std::pair<std::string, const std::vector<std::string>*>> SetOf(const std::string& name) {
    const std::string lower = LowerText(name);
    for (const auto& set : SetExtensions())
        for (const auto& extension : set)
            if (lower.size() > extension.size() + 1 && lower.ends_with("." + extension))
                return std::pair{name.substr(0, name.size() - extension.size() - 1), &set};
    return std::nullopt;
}

bool IsMainFile(const fs::path& file) {
    const auto set = SetOf(file.filename().string());
    return set && LowerText(file.filename().string()).ends_with("." + set->second->front());
}

bool Exists(const fs::path& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
}

using Id = std::optional<std::pair<dev_t, ino_t>>;

Id OwnIdOf(const fs::path& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return std::nullopt;
    return std::pair{st.st_dev, st.st_ino};
}

// from moved to to; unless replace, never over a file that is there, even
// one made a moment ago (by another run).
void Move(const fs::path& from, const fs::path& to, bool replace) {
    if (replace) {
        if (::rename(from.c_str(), to.c_str()) == 0) return;
    } else {
        if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return;
        // A file system without it: a link fails just the same on a name taken.
        if ((errno == EINVAL || errno == ENOSYS) && !fs::is_directory(from) && ::link(from.c_str(), to.c_str()) == 0) {
            ::unlink(from.c_str());
            return;
        }
        if (errno == EEXIST)
            throw GisError(to.string() +
                           " appeared while this run wrote it (another run?); it is kept, nothing written");
    }
    throw GisError("cannot write " + to.string() + ": " + std::strerror(errno));
}

// An old file in place put into aside and noted in setAside, to come back
// on a failure: a set's file moved (so that none of the old set stays beside
// the new), another linked (so that the rename replaces it at once).
void SetAside(const fs::path& there, const fs::path& aside, std::vector<fs::path>& setAside) {
    std::error_code error;
    if (fs::is_directory(fs::symlink_status(there, error))) return;
    const fs::path to = aside / there.filename();
    const bool ofSet = SetOf(there.filename().string()).has_value();
    if (ofSet ? ::rename(there.c_str(), to.c_str()) == 0 : ::link(there.c_str(), to.c_str()) == 0) {
        setAside.push_back(there);
        return;
    }
    if (!ofSet && (errno == EPERM || errno == EMLINK)) return;  // no links here: replaced as before
    throw GisError("cannot replace " + there.string() + ": " + std::strerror(errno));
}

volatile std::sig_atomic_t fileSizeLimitHit = 0;
extern "C" void OnFileSizeLimit(int) { fileSizeLimitHit = 1; }

}  // namespace

void CatchFileSizeLimit() {
    struct sigaction action {};
    action.sa_handler = OnFileSizeLimit;
    sigemptyset(&action.sa_mask);
    ::sigaction(SIGXFSZ, &action, nullptr);
}

std::string SpaceProblem(const fs::path& folder) {
    std::error_code error;
    rlimit limit{};
    // SQLite rolls a failed write back, so the file need not show it.
    if (::getrlimit(RLIMIT_FSIZE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY) {
        bool reached = fileSizeLimitHit != 0;
        for (fs::recursive_directory_iterator it(folder, error), end; !reached && !error && it != end;
             it.increment(error))
            reached = it->is_regular_file(error) && it->file_size(error) >= limit.rlim_cur;
        if (reached) return "a file reached the file size limit (ulimit -f) of " + Bytes(limit.rlim_cur);
    }
    struct statvfs disk {};
    if (::statvfs(folder.c_str(), &disk) != 0) return "";
    const std::uintmax_t room =
        std::uintmax_t{::geteuid() == 0 ? disk.f_bfree : disk.f_bavail} * std::uintmax_t{disk.f_frsize};
    if (room < kFullDisk)
        return "the disk is full (no space left on the device of " + folder.parent_path().string() + ": " +
               Bytes(room) + " free)";
    return "";
}

Staging::Staging(const fs::path& target, const KeptFiles& keep, const std::string& workMark, fs::path into)
    : target_(target),
      into_(!into.empty()                  ? std::move(into)
            : target.parent_path().empty() ? "."
                                           : target.parent_path()),
      keep_(keep) {
    if (std::error_code error; !fs::is_directory(into_, error))
        throw GisError("cannot write beside " + target.string() + ": the folder " + into_.string() + " does not exist");
    ClearStaleWorkFolders(into_, workMark);
    // A cleaner may take the new folder between its making and its
    // lock: then it is gone, and another is made.
    for (int attempt = 0; attempt < 10 && lock_ < 0; ++attempt) {
        std::string name = target.filename().string();
        std::string pattern = (into_ / name.insert(0, 1, '.').append(workMark).append("XXXXXX")).string();
        if (!::mkdtemp(pattern.data()))
            throw GisError("cannot write beside " + target.string() + ": " + std::strerror(errno));
        folder_ = pattern;
        lock_ = LockFolder(folder_);
        if (lock_ >= 0 && !fs::exists(folder_)) {
            ::close(lock_);
            lock_ = -1;
        }
    }
    if (lock_ < 0) throw GisError("cannot write beside " + target.string() + ": its work folder keeps going");
}

Staging::~Staging() {
    std::error_code ignored;
    fs::remove_all(folder_, ignored);
    ::close(lock_);
}

std::vector<fs::path> FileSet(const fs::path& file) {
    const auto set = SetOf(file.filename().string());
    if (!set) return Exists(file) ? std::vector<fs::path>{file} : std::vector<fs::path>{};
    const fs::path folder = file.parent_path().empty() ? fs::path(".") : file.parent_path();
    std::vector<fs::path> there;
    std::error_code error;
    for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
        const std::string name = it->path().filename().string();
        if (name.size() <= set->first.size() + 1 || !name.starts_with(set->first + ".")) continue;
        const std::string extension = LowerText(name.substr(set->first.size() + 1));
        if (std::find(set->second->begin(), set->second->end(), extension) != set->second->end())
            there.push_back(file.parent_path() / name);
    }
    std::sort(there.begin(), there.end());
    return there;
}

void Staging::MoveIntoPlace(const Placing& how) {
    std::vector<fs::path> files;
    for (const auto& entry : fs::directory_iterator(folder_)) files.push_back(entry.path());
    // A set appears when its main file does, whole.
    std::stable_partition(files.begin(), files.end(), [](const fs::path& f) { return !IsMainFile(f); });
    std::vector<fs::path> old;
    for (const auto& file : files) {
        const fs::path place = into_ / file.filename();
        keep_.CheckTarget(place.string(), fs::is_directory(file));
        struct stat st {};
        if (how.refuseLinks && ::lstat(place.c_str(), &st) == 0 && S_ISLNK(st.st_mode))
            throw GisError(place.string() + " is a link, which is not replaced by a file; nothing written");
        for (auto& there : FileSet(place))
            if (std::find(old.begin(), old.end(), there) == old.end()) old.push_back(there);
    }
    for (const auto& there : old) {
        keep_.CheckTarget(there.string(), true);
        if (!how.replace) throw GisError(there.string() + " exists; nothing written");
    }
    if (const std::string why = SpaceProblem(folder_); !why.empty())
        throw GisError("cannot write " + target_.string() + ": " + why + "; nothing written");
    for (const auto& file : files) Sync(file, fs::is_directory(file));
    // The old files go aside into the work folder rather than away, so a
    // failure or a stop while moving puts them back. A set's old main file
    // goes first: without it no reader takes the rest for a set, and
    // nothing of the old set stays beside the new. A file of no set is
    // replaced at once by the rename, a link of it kept aside.
    std::stable_partition(old.begin(), old.end(), IsMainFile);
    fs::path aside;
    std::vector<fs::path> setAside;  // places, in the order they went
    auto takeBack = [&](const std::vector<std::pair<fs::path, Id>>& moved) {
        for (auto it = moved.rbegin(); it != moved.rend(); ++it) {
            const fs::path place = into_ / it->first.filename();
            if (it->second && OwnIdOf(place) == it->second) ::rename(place.c_str(), it->first.c_str());
        }
        // The rest of a set first, its main file last.
        for (auto it = setAside.rbegin(); it != setAside.rend(); ++it)
            ::rename((aside / it->filename()).c_str(), it->c_str());
    };
    std::vector<std::pair<fs::path, Id>> moved;  // by identity: taken back unless another replaced it
    try {
        if (how.replace && !old.empty()) {
            std::string pattern = (folder_ / ".replaced-XXXXXX").string();  // beside the new files, none of them
            if (!::mkdtemp(pattern.data()))
                throw GisError("cannot write " + target_.string() + ": " + std::strerror(errno));
            aside = pattern;
            for (const auto& there : old) SetAside(there, aside, setAside);
        }
        for (const auto& file : files) {
            if (how.beforeMoving) how.beforeMoving();
            const Id id = OwnIdOf(file);
            Move(file, into_ / file.filename(), how.replace);
            moved.emplace_back(file, id);
        }
        Sync(into_, true);
    } catch (...) {
        takeBack(moved);
        throw;
    }
}

KeptFiles::KeptFiles(const std::string& database) {
    const std::string name = Quoted(database);
    Add("the database " + name, database);
    for (const char* side : {"-journal", "-wal", "-shm"})
        Add("the side file " + Quoted(database + side) + " of the database " + name, database + side);
}

void KeptFiles::Add(const std::string& what, const std::string& file) {
    std::vector<fs::path> paths{file};
    if (const fs::path resolved = Resolved(file); resolved != fs::path(file)) paths.push_back(resolved);
    for (const auto& path : paths) kept_.push_back({what, Resolved(path).string(), IdOf(path)});
}

std::string KeptFiles::Holds(const std::string& path) const {
    const fs::path resolved = Resolved(path);
    const auto id = IdOf(resolved);
    for (const auto& kept : kept_)
        if (resolved.string() == kept.path || (id && id == kept.id)) return kept.what;
    return "";
}

void KeptFiles::CheckTarget(const std::string& path, bool folder) const {
    if (const std::string what = Holds(path); !what.empty())
        throw GisError(path + " is " + what + "; nothing written (give another file to write to)");
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0 || S_ISREG(st.st_mode) || (folder && S_ISDIR(st.st_mode))) return;
    throw GisError(path + " is " + KindOf(st.st_mode) + ", which " + writer_ + " does not replace; nothing written");
}

}  // namespace gis
