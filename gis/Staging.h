// Writing GIS files whole or not at all: every file is made in a work
// folder beside its place, flushed, then moved into place, and never over
// a file the writer must keep.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace gis {

// The files a writer must not write over, by their identity after links (so
// another name or a link of one too): a database it reads and the side
// files SQLite keeps beside it (-journal, -wal, -shm), the files it converts.
class KeptFiles {
public:
    KeptFiles() = default;
    explicit KeptFiles(const std::string& database);
    // Keeps file, named what in messages ("the source 'a.gpkg'").
    void Add(const std::string& what, const std::string& file);
    // Who writes, for messages ("an export").
    void NameWriter(std::string writer) { writer_ = std::move(writer); }

    // What path is of them, after its links ("the database 'maps.db'"), or
    // "" when none.
    std::string Holds(const std::string& path) const;
    // Throws GisError when writing path would replace one of them, or what
    // is not a regular file after links (a device, a pipe; a folder unless
    // folder is true).
    void CheckTarget(const std::string& path, bool folder = false) const;

private:
    struct Kept {
        std::string what, path;
        std::optional<std::pair<dev_t, ino_t>> id;
    };
    std::vector<Kept> kept_;
    std::string writer_ = "an export";
};

// Why files written into folder may be cut short: one of them has reached
// the file size limit (ulimit -f), or the disk holding it is full; "" when
// neither. Not every driver says when a write fails (GeoJSON's does not),
// and SQLite's next error after a full disk names something else.
std::string SpaceProblem(const std::filesystem::path& folder);

// A write past the file size limit fails (EFBIG) as on a full disk, and is
// remembered for SpaceProblem, rather than ending the process (SIGXFSZ).
void CatchFileSizeLimit();

// A work folder (".NAME" + workMark + six characters) in into (by default
// the target's folder), locked while it is in use and removed unless its
// files are moved out; one whose writer is gone (killed) is removed by the
// next writer there.
class Staging {
public:
    Staging(const std::filesystem::path& target, const KeptFiles& keep, const std::string& workMark,
            std::filesystem::path into = {});
    ~Staging();
    Staging(const Staging&) = delete;
    Staging& operator=(const Staging&) = delete;

    const std::filesystem::path& Folder() const { return folder_; }

    // Every file made checked against its place (keep) and for room
    // (SpaceProblem) and flushed, then moved into into; throws GisError.
    void MoveIntoPlace();

private:
    std::filesystem::path target_, into_, folder_;
    const KeptFiles& keep_;
    int lock_ = -1;
};

}  // namespace gis
