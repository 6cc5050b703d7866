// A PostgreSQL server with PostGIS of the test's own: a cluster made in a
// temporary folder, reached only through a Unix socket there, gone with the
// object. PostgreSQL will not run as root, so under root (CI) the server
// runs as nobody in a folder it owns. Packages: postgresql, postgresql-15-postgis-3.
#pragma once

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <system_error>
#include <utility>

namespace pgtest {

// How a cluster is made: by the system's programs with PostGIS created, or
// (testing/PgextCluster.h) from a prefix of its own that prepare makes in
// the cluster's folder before initdb.
inline const std::filesystem::path kSystemBin = "/usr/lib/postgresql/15/bin";

struct ClusterSetup {
    std::function<void(const std::filesystem::path& dir)> prepare;
    std::filesystem::path bin = kSystemBin;  // the server's programs; relative: inside the cluster's folder
    bool postgis = true;  // CREATE EXTENSION postgis in "postgres"
};

class PostgresCluster {
public:
    // Starts the server (and creates the postgis extension in its database
    // "postgres" when asked); throws std::runtime_error naming what failed.
    explicit PostgresCluster(ClusterSetup setup = {}) : setup_(std::move(setup)), dir_(MakeDir()) {
        try {
            if (setup_.prepare) setup_.prepare(dir_);
            Run(AsOwner() + Bin("initdb") + " -D " + Data() + " -U postgres -A trust -E UTF8 --locale=C --no-sync",
                "initdb");
            Run(AsOwner() + Bin("pg_ctl") + " -D " + Data() + " -l " + Quote(dir_ / "server.log") + " -w -o \"-k " +
                    Quote(dir_) + " -c listen_addresses= -c fsync=off\" start",
                "pg_ctl start");
            started_ = true;
            if (setup_.postgis) Sql("CREATE EXTENSION postgis");
        } catch (...) {
            Stop();
            throw;
        }
    }
    ~PostgresCluster() { Stop(); }
    PostgresCluster(const PostgresCluster&) = delete;
    PostgresCluster& operator=(const PostgresCluster&) = delete;

    // What GDAL opens: "PG:host=… user=postgres dbname=postgres".
    std::string Gdal(const std::string& db = "postgres") const { return "PG:" + Conninfo(db); }
    std::string Conninfo(const std::string& db = "postgres") const {
        return "host=" + dir_.string() + " user=postgres dbname=" + db;
    }
    // The server's log so far.
    std::string LogText() const { return Read(dir_ / "server.log"); }

    // Runs SQL through psql; throws when it fails. Returns psql's unaligned,
    // tuples-only output.
    std::string Sql(const std::string& sql) const {
        return Run(Quote(kSystemBin / "psql") + " -X -q -v ON_ERROR_STOP=1 -At -h " + Quote(dir_) + " -U postgres -d postgres -c " +
                       Quote(sql),
                   "psql: " + sql);
    }

    static std::string Quote(const std::filesystem::path& p) { return Quote(p.string()); }
    static std::string Quote(const std::string& s) {
        std::string q = "'";
        for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
        return q + "'";
    }

    // The command's output (stdout and stderr), or an error that quotes it.
    std::string Run(const std::string& command, const std::string& what) const {
        const std::filesystem::path out = dir_ / "command.out";
        const int status = std::system((command + " > " + Quote(out) + " 2>&1").c_str());
        std::string said = Read(out);
        if (status != 0) throw std::runtime_error(what + " failed: " + said);
        return said;
    }

private:
    std::string Bin(const char* name) const {
        return Quote((setup_.bin.is_relative() ? dir_ / setup_.bin : setup_.bin) / name);
    }

    static std::filesystem::path MakeDir() {
        std::string pattern = (std::filesystem::temp_directory_path() / "msk74-pg-XXXXXX").string();
        if (!::mkdtemp(pattern.data())) throw std::runtime_error("cannot make a folder for the test's PostgreSQL");
        if (::geteuid() == 0 && ::chown(pattern.c_str(), 65534, 65534) != 0)
            throw std::runtime_error("cannot give " + pattern + " to nobody");
        return pattern;
    }

    static std::string AsOwner() {
        return ::geteuid() == 0 ? "setpriv --reuid=nobody --regid=nogroup --clear-groups " : "";
    }

    std::string Data() const { return Quote(dir_ / "data"); }

    static std::string Read(const std::filesystem::path& p) {
        std::ifstream in(p, std::ios::binary);
        std::stringstream read;
        read << in.rdbuf();
        std::string text = read.str();
        while (!text.empty() && text.back() == '\n') text.pop_back();
        return text;
    }

    void Stop() noexcept {
        if (started_) {
            const std::string stop =
                AsOwner() + Bin("pg_ctl") + " -D " + Data() + " -m immediate -w stop > /dev/null 2>&1";
            [[maybe_unused]] int rc = std::system(stop.c_str());
            started_ = false;
        }
        std::error_code ignored;
        std::filesystem::remove_all(dir_, ignored);
    }

    ClusterSetup setup_;
    std::filesystem::path dir_;
    bool started_ = false;
};

}  // namespace pgtest
