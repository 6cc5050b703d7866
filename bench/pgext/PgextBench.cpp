// msk74_from_sk42 against PostGIS's ST_Transform into the same MSK-74 zone,
// a plain copy, PostGIS's EWKB round trip alone (ST_GeomFromEWKB(ST_AsEWKB(geom)))
// and the conversion through EWKB (msk74__from_ewkb inside that round trip,
// what msk74_from_sk42 was before it read PostGIS's stored form), each as
// CREATE TABLE … AS SELECT, and computed only (SELECT sum(ST_MemSize(…))),
// over 1,000,000
// vertices (10,000 lines of 100 vertices with Z; 1,000,000 points), with
// parallel workers off and on, in a private cluster: wall time (the best of
// three), vertices a second, and how far ST_Transform's numbers lie from
// the tool's; the gain of two parallel workers on 5,000,000 vertices, where
// each worker's start (the module, PostGIS, the CRS read anew: about 0.1 s)
// weighs less; then a fresh backend's peak memory after each of them over
// 100,000 and 1,000,000 rows of points.
// Usage: pgext_bench [RUNS]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "testing/PgextCluster.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr const char* kThroughEwkb = "ST_GeomFromEWKB(msk74__from_ewkb(ST_AsEWKB(geom), 2))";

struct Mode {
    const char* name;
    const char* settings;
};
const Mode kModes[] = {
    {"workers off", "SET max_parallel_workers_per_gather = 0"},
    {"workers on",
     "SET max_parallel_workers_per_gather = 2; SET parallel_setup_cost = 0; SET parallel_tuple_cost = 0; "
     "SET min_parallel_table_scan_size = 0"},
};

double Seconds(pgtest::Connection& db, const std::string& sql) {
    const auto start = Clock::now();
    db.Sql(sql);
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// The best of runs of CREATE TABLE … AS SELECT expression, which also
// compresses every new value too large for its row (lines here, not
// points), or of the expression computed only.
double Best(pgtest::Connection& db, const std::string& table, const std::string& expression, int runs, bool write) {
    double best = 1e9;
    for (int i = 0; i < runs; ++i) {
        db.Sql("DROP TABLE IF EXISTS out");
        best =
            std::min(best, Seconds(db, write ? "CREATE TABLE out AS SELECT id, " + expression + " AS geom FROM " + table
                                             : "SELECT sum(ST_MemSize(" + expression + ")) FROM " + table));
    }
    db.Sql("DROP TABLE IF EXISTS out");
    return best;
}

// Workers the plan of the conversion would start.
std::string Workers(pgtest::Connection& db, const std::string& table) {
    for (const auto& row : db.Sql("EXPLAIN SELECT id, msk74_from_sk42(geom, 2) FROM " + table).rows)
        if (auto at = row[0].find("Workers Planned: "); at != std::string::npos) return row[0].substr(at + 17);
    return "0";
}

// A backend's peak resident memory in kB (its /proc status' VmHWM).
long PeakKb(const std::string& pid) {
    std::ifstream status("/proc/" + pid + "/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind("VmHWM:", 0) == 0) return std::atol(line.c_str() + 6);
    return -1;
}

// A fresh backend's peak after CREATE TEMP TABLE AS SELECT expression over
// the first rows of the points, in MB.
double PeakAfter(const std::string& conninfo, const std::string& expression, int rows) {
    pgtest::Connection db(conninfo);
    db.Sql("SET max_parallel_workers_per_gather = 0");
    const std::string pid = db.Value("SELECT pg_backend_pid()");
    db.Sql("CREATE TEMP TABLE out AS SELECT id, " + expression + " AS geom FROM points WHERE id < " +
           std::to_string(rows));
    return PeakKb(pid) / 1024.0;
}

// Computed only, workers off and two workers, on 50,000 lines of 100 vertices.
void PrintParallel(pgtest::Connection& db, const std::string& srid, int runs) {
    db.Sql(
        "CREATE TABLE many AS SELECT l AS id, ST_SetSRID(ST_MakeLine(ARRAY(SELECT ST_MakePoint(20450000 + (l % 10000) "
        "* 7.25 + i * 1.5, 6050000 + (l % 1000) * 90.5 + i * 0.75, 200 + i * 0.01) FROM generate_series(0, 99) i)), "
        "2536) AS geom FROM generate_series(0, 49999) l");
    db.Sql("VACUUM ANALYZE many");
    std::printf("\n5,000,000 vertices (50,000 lines), computed only    workers off   2 workers   gain\n");
    for (const std::string& expression :
         std::vector<std::string>{"msk74_from_sk42(geom, 2)", "ST_Transform(geom, " + srid + ")"}) {
        db.Sql(kModes[0].settings);
        const double off = Best(db, "many", expression, runs, false);
        db.Sql(kModes[1].settings);
        const double on = Best(db, "many", expression, runs, false);
        db.Sql("RESET ALL");
        std::printf("%-50s %-13.3f %-11.3f %.2f×\n", expression.c_str(), off, on, off / on);
    }
    db.Sql("DROP TABLE many");
}

// Flat when the peak does not grow with the rows.
void PrintMemory(const std::string& conninfo, const std::string& srid) {
    std::printf("\na fresh backend's peak memory, MB                     100,000 rows   1,000,000 rows\n");
    for (const std::string& expression :
         std::vector<std::string>{"geom", "ST_GeomFromEWKB(ST_AsEWKB(geom))", kThroughEwkb, "msk74_from_sk42(geom, 2)",
                                  "ST_Transform(geom, " + srid + ")"})
        std::printf("%-54s %-14.1f %.1f\n", expression.c_str(), PeakAfter(conninfo, expression, 100'000),
                    PeakAfter(conninfo, expression, 1'000'000));
}

}  // namespace

int main(int argc, char** argv) try {
    const int runs = argc > 1 ? std::atoi(argv[1]) : 3;
    pgtest::ExtensionCluster cluster({MSK74_PGEXT_MODULE, MSK74_PGEXT_CONTROL, MSK74_PGEXT_SCRIPT});
    pgtest::Connection db(cluster.Conninfo());
    db.Sql("CREATE EXTENSION msk74 CASCADE");
    const std::string srid = db.Value("SELECT msk74_srid(2)");
    db.Sql(
        "CREATE TABLE lines AS SELECT l AS id, ST_SetSRID(ST_MakeLine(ARRAY(SELECT ST_MakePoint(20450000 + l * 7.25 "
        "+ i * 1.5, 6050000 + (l % 1000) * 90.5 + i * 0.75, 200 + i * 0.01) FROM generate_series(0, 99) i)), 2536) "
        "AS geom FROM generate_series(0, 9999) l");
    db.Sql(
        "CREATE TABLE points AS SELECT i AS id, ST_SetSRID(ST_MakePoint(20450000 + (i % 977) * 91.25, 6050000 + "
        "(i / 977) * 87.5), 2536) AS geom FROM generate_series(0, 999999) i");
    db.Sql("VACUUM ANALYZE lines");
    db.Sql("VACUUM ANALYZE points");
    std::printf("1,000,000 vertices, best of %d, seconds (vertices a second)\n", runs);
    for (const char* table : {"lines", "points"}) {
        std::printf("\n%s (%s)\n", table,
                    std::string(table) == "lines" ? "10,000 lines of 100 vertices with Z" : "1,000,000 points");
        for (const bool write : {true, false}) {
            std::printf("%s\n%-12s %-8s %-20s %-16s %-26s %-26s %s\n",
                        write ? "CREATE TABLE … AS SELECT" : "computed only: SELECT sum(ST_MemSize(…))", "", "copy",
                        "EWKB there and back", "through EWKB", "msk74_from_sk42(geom, 2)",
                        ("ST_Transform(geom, " + srid + ")").c_str(), "workers planned");
            for (const Mode& mode : kModes) {
                db.Sql(mode.settings);
                const double copy = Best(db, table, "geom", runs, write);
                const double ewkb = Best(db, table, "ST_GeomFromEWKB(ST_AsEWKB(geom))", runs, write);
                const double through = Best(db, table, kThroughEwkb, runs, write);
                const double ours = Best(db, table, "msk74_from_sk42(geom, 2)", runs, write);
                const double proj = Best(db, table, "ST_Transform(geom, " + srid + ")", runs, write);
                std::printf("%-12s %-8.3f %-20.3f %-16.3f %-26s %-26s %s\n", mode.name, copy, ewkb, through,
                            (std::to_string(ours).substr(0, 5) + " (" + std::to_string(int(1e6 / ours / 1e3)) + " k/s)")
                                .c_str(),
                            (std::to_string(proj).substr(0, 5) + " (" + std::to_string(int(1e6 / proj / 1e3)) + " k/s)")
                                .c_str(),
                            Workers(db, table).c_str());
            }
            db.Sql("RESET ALL");
        }
        db.Sql("RESET ALL");
        std::printf("ST_Transform's vertices from the tool's: at most %s m\n",
                    db.Value("SELECT round(max(ST_HausdorffDistance(msk74_from_sk42(geom, 2), ST_Transform(geom, " +
                             srid + ")))::numeric, 4) FROM " + table)
                        .c_str());
    }
    PrintParallel(db, srid, runs);
    PrintMemory(cluster.Conninfo(), srid);
    return 0;
} catch (const std::exception& e) {
    std::fprintf(stderr, "pgext_bench: %s\n", e.what());
    return 1;
}
