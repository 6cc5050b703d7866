// Writing GIS files whole or not at all: every file is made in a work
// folder beside its place, flushed, then moved into place, and never over
// a file the writer must keep.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <functional>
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

// Starts writing to disk what the files in folder hold so far, without
// waiting: the sync before they move into place then finds little left
// (a 42 MB GeoPackage's: 100 ms of the run, all at its end, before).
void StartWriteback(const std::filesystem::path& folder);

// The files beside file that a reader takes as one with it (a shapefile's
// .shx, .dbf, .prj, .cpg and indexes; MapInfo's .dat, .map, .id, .ind; a
// .mif's .mid; a GML's .xsd and .gfs), file itself included, as they are
// there now: a set is replaced or kept whole, never mixed.
std::vector<std::filesystem::path> FileSet(const std::filesystem::path& file);

// How MoveIntoPlace treats what is already in place.
struct Placing {
    // Replace what is there (each file's whole FileSet, gone before the new
    // files come, removed once they are all in place); else any file of those sets refuses the move, and a
    // file appearing there meanwhile is never written over.
    bool replace = true;
    // A link in place is refused rather than replaced by a file.
    bool refuseLinks = false;
    // Called once every file is flushed, before each is moved: a stop (by
    // throwing) takes back the files moved and puts the old ones back.
    std::function<void()> beforeMoving;
};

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
    // (SpaceProblem) and flushed, then moved into into, the main file of a
    // set last (so a kill leaves no set of old and new files); throws
    // GisError, the files it moved taken back and those it replaced restored.
    void MoveIntoPlace(const Placing& how = {});

private:
    std::filesystem::path target_, into_, folder_;
    const KeptFiles& keep_;
    int lock_ = -1;
};

}  // namespace gis
