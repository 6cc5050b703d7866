// The files gishost writes, and the lock that gives one process at a time a
// database file. Paths are UTF-8; on Windows they become UTF-16 only at the
// system's calls.
#pragma once

#include <stdexcept>
#include <string>
#include <string_view>

namespace hostmodel {

class FileError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Writes bytes to a new file beside path, flushes it to disk and renames it
// into place: path then holds all of bytes, or stays as it was. Throws
// FileError with the cause ("No space left on device").
void WriteFileAtomically(const std::string& path, std::string_view bytes);

// The whole content of the file at path. Throws FileError with the cause
// ("cannot read PATH: No such file or directory").
std::string ReadWholeFile(const std::string& path);

#ifndef _WIN32
// Takes an exclusive advisory lock on the database file at path, creating
// the file (empty) when it is missing, and holds it until the process ends.
// Throws FileError when another process holds it or the file cannot be
// made. True when this call created the file.
bool LockDatabaseFile(const std::string& path);

// Removes a database file and its journal; for a file this process created.
void RemoveDatabaseFile(const std::string& path) noexcept;
#endif

}  // namespace hostmodel
