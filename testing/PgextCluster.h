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
// not find the control file. Under root the server runs as nobody, as in
// testing/PostgresCluster.h.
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

class ExtensionCluster {
public:
    explicit ExtensionCluster(const ExtensionFiles& files) : dir_(MakeDir()) {
        try {
            MakePrefix(files);
            Run(AsOwner() + Bin("initdb") + " -D " + Quote(dir_ / "data") +
                    " -U postgres -A trust -E UTF8 --locale=C --no-sync",
                "initdb");
            Run(AsOwner() + Bin("pg_ctl") + " -D " + Quote(dir_ / "data") + " -l " + Quote(Log()) + " -w -o \"-k " +
                    Quote(dir_) + " -c listen_addresses= -c fsync=off\" start",
                "pg_ctl start");
            started_ = true;
        } catch (...) {
            Stop();
            throw;
        }
    }
    ~ExtensionCluster() { Stop(); }
    ExtensionCluster(const ExtensionCluster&) = delete;
    ExtensionCluster& operator=(const ExtensionCluster&) = delete;

    std::string Conninfo(const std::string& db = "postgres") const {
        return "host=" + dir_.string() + " user=postgres dbname=" + db;
    }
    std::string Gdal(const std::string& db = "postgres") const { return "PG:" + Conninfo(db); }
    std::filesystem::path Log() const { return dir_ / "server.log"; }
    std::string LogText() const {
        std::ifstream in(Log());
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }

private:
    static constexpr const char* kBin = "/usr/lib/postgresql/15/bin";
    static constexpr const char* kLib = "/usr/lib/postgresql/15/lib";
    static constexpr const char* kShare = "/usr/share/postgresql/15";

    std::string Bin(const char* name) const { return Quote(dir_ / "lib/postgresql/15/bin" / name); }

    void MakePrefix(const ExtensionFiles& files) const {
        namespace fs = std::filesystem;
        const fs::path bin = dir_ / "lib/postgresql/15/bin", lib = dir_ / "lib/postgresql/15/lib",
                       share = dir_ / "share/postgresql/15", extension = share / "extension";
        for (const auto& d : {bin, lib, extension}) fs::create_directories(d);
        for (const char* name : {"postgres", "pg_ctl", "initdb"}) fs::copy_file(fs::path(kBin) / name, bin / name);
        for (const auto& e : fs::directory_iterator(kLib)) fs::create_symlink(e.path(), lib / e.path().filename());
        for (const auto& e : fs::directory_iterator(kShare))
            if (e.path().filename() != "extension") fs::create_symlink(e.path(), share / e.path().filename());
        for (const auto& e : fs::directory_iterator(fs::path(kShare) / "extension"))
            fs::create_symlink(e.path(), extension / e.path().filename());
        fs::copy_file(files.module, lib / "msk74.so");
        for (const auto& f : {files.control, files.script}) fs::copy_file(f, extension / fs::path(f).filename());
        if (::geteuid() == 0) {
            Run("chmod -R a+rX " + Quote(dir_ / "lib") + " " + Quote(dir_ / "share"), "chmod");
            Run("chown nobody:nogroup " + Quote(dir_), "chown");
        }
    }

    static std::string Quote(const std::filesystem::path& p) {
        std::string q = "'";
        for (char c : p.string()) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
        return q + "'";
    }

    static std::filesystem::path MakeDir() {
        std::string pattern = (std::filesystem::temp_directory_path() / "msk74-pgext-XXXXXX").string();
        if (!::mkdtemp(pattern.data())) throw std::runtime_error("cannot make a folder for the test's PostgreSQL");
        std::filesystem::permissions(pattern, std::filesystem::perms::all & ~std::filesystem::perms::others_write &
                                                  ~std::filesystem::perms::group_write);
        return pattern;
    }

    static std::string AsOwner() {
        return ::geteuid() == 0 ? "setpriv --reuid=nobody --regid=nogroup --clear-groups " : "";
    }

    void Run(const std::string& command, const std::string& what) const {
        const std::filesystem::path out = dir_ / "command.out";
        const int status = std::system((command + " > " + Quote(out) + " 2>&1").c_str());
        if (status != 0) {
            std::ifstream in(out);
            std::stringstream said;
            said << in.rdbuf();
            throw std::runtime_error(what + " failed: " + said.str());
        }
    }

    void Stop() noexcept {
        if (started_) {
            const std::string stop =
                AsOwner() + Bin("pg_ctl") + " -D " + Quote(dir_ / "data") + " -m immediate -w stop > /dev/null 2>&1";
            [[maybe_unused]] int rc = std::system(stop.c_str());
            started_ = false;
        }
        std::error_code ignored;
        std::filesystem::remove_all(dir_, ignored);
    }

    std::filesystem::path dir_;
    bool started_ = false;
};

}  // namespace pgtest
