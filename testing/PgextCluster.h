// A private PostgreSQL cluster that can CREATE EXTENSION msk74 from the
// build tree, for the extension's tests and benchmark.
//
// PostgreSQL looks for extensions only in its own share and lib folders,
// which it finds from where its binary is: the compiled-in bindir, sharedir
// and pkglibdir (/usr/lib/postgresql/15/bin, /usr/share/postgresql/15,
// /usr/lib/postgresql/15/lib) taken relative to the running binary's real
// path. A folder of symlinks to the binaries does not do: the path is found
// with the links resolved. So the prefix made here holds copies of postgres,
// pg_ctl and initdb under PREFIX/lib/postgresql/15/bin, and beside them
// PREFIX/share/postgresql/15 and PREFIX/lib/postgresql/15/lib made of links
// to every system file (PostGIS's too) plus copies of the extension's three.
// PG15 has no extension_control_path, and dynamic_library_path alone would
// not find the control file. The cluster itself is testing/PostgresCluster.h's.
#pragma once

#include <libpq-fe.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "testing/PostgresCluster.h"

namespace pgtest {

// What a statement gave: its rows as text (NULL as "<null>"), or its error.
struct SqlResult {
    std::vector<std::vector<std::string>> rows;
    std::string sqlstate, error;  // empty when it succeeded
    bool ok() const { return sqlstate.empty() && error.empty(); }
    std::string Value() const { return rows.empty() || rows[0].empty() ? "" : rows[0][0]; }
};

class Connection {
public:
    explicit Connection(const std::string& conninfo) : conn_(PQconnectdb(conninfo.c_str())) {
        if (PQstatus(conn_) != CONNECTION_OK) {
            const std::string why = PQerrorMessage(conn_);
            PQfinish(conn_);
            throw std::runtime_error("cannot connect to " + conninfo + ": " + why);
        }
        PQsetNoticeProcessor(
            conn_, [](void* self, const char* text) { static_cast<Connection*>(self)->notices_ += text; }, this);
    }
    ~Connection() { PQfinish(conn_); }
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    // Runs sql (one or more statements; the last one's rows), errors kept.
    SqlResult Try(const std::string& sql, const std::vector<std::string>& binaryParams = {}) {
        PGresult* r = nullptr;
        if (binaryParams.empty()) {
            r = PQexec(conn_, sql.c_str());
        } else {
            std::vector<const char*> values;
            std::vector<int> lengths, formats;
            for (const auto& p : binaryParams) {
                values.push_back(p.data());
                lengths.push_back(static_cast<int>(p.size()));
                formats.push_back(1);
            }
            r = PQexecParams(conn_, sql.c_str(), static_cast<int>(values.size()), nullptr, values.data(),
                             lengths.data(), formats.data(), 0);
        }
        SqlResult out;
        const ExecStatusType status = PQresultStatus(r);
        if (status == PGRES_TUPLES_OK || status == PGRES_COMMAND_OK) {
            for (int i = 0; i < PQntuples(r); ++i) {
                std::vector<std::string> row;
                for (int j = 0; j < PQnfields(r); ++j)
                    row.push_back(PQgetisnull(r, i, j) ? "<null>"
                                                       : std::string(PQgetvalue(r, i, j), PQgetlength(r, i, j)));
                out.rows.push_back(std::move(row));
            }
        } else {
            const char* state = r ? PQresultErrorField(r, PG_DIAG_SQLSTATE) : nullptr;
            out.sqlstate = state ? state : "?????";
            out.error = r ? PQresultErrorMessage(r) : PQerrorMessage(conn_);
            if (out.error.empty()) out.error = PQerrorMessage(conn_);
        }
        PQclear(r);
        return out;
    }

    // Runs sql; throws when it fails.
    SqlResult Sql(const std::string& sql) {
        SqlResult r = Try(sql);
        if (!r.ok()) throw std::runtime_error(sql.substr(0, 200) + ": " + r.error);
        return r;
    }
    std::string Value(const std::string& sql) { return Sql(sql).Value(); }

    bool Alive() { return PQstatus(conn_) == CONNECTION_OK && Try("SELECT 1").Value() == "1"; }

    // The server's notices since the last call.
    std::string TakeNotices() { return std::exchange(notices_, std::string()); }

private:
    PGconn* conn_;
    std::string notices_;
};

struct ExtensionFiles {
    std::string module, control, script;  // msk74.so, msk74.control, msk74--V.sql
};

// The prefix in the cluster's folder dir: copies of the server's programs,
// links to the system's share and lib files, copies of the extension's.
inline void MakeExtensionPrefix(const std::filesystem::path& dir, const ExtensionFiles& files) {
    namespace fs = std::filesystem;
    const fs::path system = "/usr/lib/postgresql/15", systemShare = "/usr/share/postgresql/15";
    const fs::path bin = dir / "lib/postgresql/15/bin", lib = dir / "lib/postgresql/15/lib",
                   share = dir / "share/postgresql/15", extension = share / "extension";
    for (const auto& d : {bin, lib, extension}) fs::create_directories(d);
    for (const char* name : {"postgres", "pg_ctl", "initdb"}) fs::copy_file(system / "bin" / name, bin / name);
    for (const auto& e : fs::directory_iterator(system / "lib")) fs::create_symlink(e.path(), lib / e.path().filename());
    for (const auto& e : fs::directory_iterator(systemShare))
        if (e.path().filename() != "extension") fs::create_symlink(e.path(), share / e.path().filename());
    for (const auto& e : fs::directory_iterator(systemShare / "extension"))
        fs::create_symlink(e.path(), extension / e.path().filename());
    fs::copy_file(files.module, lib / "msk74.so");
    for (const auto& f : {files.control, files.script}) fs::copy_file(f, extension / fs::path(f).filename());
    // Under root the server runs as nobody, which must read them.
    for (const auto& e : fs::recursive_directory_iterator(dir))
        if (!e.is_symlink())
            fs::permissions(e.path(), fs::perms::others_read | fs::perms::group_read |
                                          (e.is_directory() || (e.status().permissions() & fs::perms::owner_exec) !=
                                                                   fs::perms::none
                                               ? fs::perms::others_exec | fs::perms::group_exec
                                               : fs::perms::none),
                            fs::perm_options::add);
}

// A cluster that can CREATE EXTENSION msk74 from the build tree; PostGIS is
// created by the tests where they want it.
class ExtensionCluster : public PostgresCluster {
public:
    explicit ExtensionCluster(const ExtensionFiles& files)
        : PostgresCluster({[files](const std::filesystem::path& dir) { MakeExtensionPrefix(dir, files); },
                           "lib/postgresql/15/bin", false}) {}
};

}  // namespace pgtest
