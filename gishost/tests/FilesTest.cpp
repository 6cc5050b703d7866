// gishost's files, run as a child process: a full disk (a lowered file size
// limit), a database file in use by another gishost, files it must refuse.
// Whatever fails leaves every file as it was.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <map>
#include <sqlite3.h>
#include <sstream>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include "gishost/store/Store.h"
#include "hostmodel/json/Json.h"
#include "hostmodel/model/Model.h"
#include "testing/BusHarness.h"
#include "testing/Fixture.h"
#include "testing/GisFixture.h"

namespace {

namespace fs = std::filesystem;
using hostmodel::Dataset;
using gishost::Store;

// Result of one child run. A run killed by SIGKILL reads as 137, so it can never pass for the exit
// status 1 that a refusal must give.
struct Outcome {
    int status = -1;     // exit status, or 128 + the signal that ended it
    std::string output;  // stdout and stderr together
};

// Starts gishost, its output into the pipe's end out (or nowhere). Writes
// past fileSizeLimit bytes fail the way they do on a full disk (gishost
// ignores SIGXFSZ); past memoryLimit bytes of address space an allocation fails.
pid_t StartGishost(const std::vector<std::string>& args, int out, rlim_t fileSizeLimit, rlim_t memoryLimit) {
    // The first word is both the program path execv runs and the child's argv[0].
    std::vector<std::string> words{GISHOST_PATH};
    words.insert(words.end(), args.begin(), args.end());
    // argv points into the strings of words, so words must stay alive until execv; both live in
    // this frame.
    std::vector<char*> argv;
    for (auto& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    const pid_t pid = ::fork();
    if (pid == 0) {  // only async-signal-safe calls until exec
        // Soft and hard limits are set alike, so the child cannot raise them back; RLIM_INFINITY
        // leaves a limit unbounded.
        const rlimit limit{fileSizeLimit, fileSizeLimit}, memory{memoryLimit, memoryLimit};
        ::setrlimit(RLIMIT_FSIZE, &limit);
        ::setrlimit(RLIMIT_AS, &memory);
        // A negative out discards the output, which is then opened as /dev/null in the child.
        if (out < 0) out = ::open("/dev/null", O_WRONLY);
        ::dup2(out, 1);
        ::dup2(out, 2);
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    return pid;
}

// Runs gishost to its end.
Outcome RunGishost(const std::vector<std::string>& args, rlim_t fileSizeLimit = RLIM_INFINITY,
                   rlim_t memoryLimit = RLIM_INFINITY) {
    // O_CLOEXEC keeps both pipe ends out of the exec'd program; dup2 gives the copies on 1 and 2
    // no such flag, so stdout and stderr stay open.
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    const pid_t pid = StartGishost(args, out[1], fileSizeLimit, memoryLimit);
    ::close(out[1]);
    // The read loop ends at end of file, which comes only once every write end is closed: the
    // parent's just above, and the child's when it exits.
    Outcome outcome;
    char buffer[4096];
    for (ssize_t n; (n = ::read(out[0], buffer, sizeof buffer)) > 0;) outcome.output.append(buffer, n);
    ::close(out[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    // WIFEXITED tells a normal exit from a signal; a child ended by SIGKILL (9) gives 137.
    outcome.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return outcome;
}

std::string Slurp(const fs::path& path) {
    // Binary mode keeps the bytes as they are, so a snapshot compares files byte for byte.
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

using Files = std::map<std::string, std::string>;

// Every file of a folder with its bytes.
Files Snapshot(const fs::path& dir) {
    Files files;
    for (const auto& entry : fs::directory_iterator(dir))
        files[entry.path().filename().string()] = entry.is_regular_file() ? Slurp(entry.path()) : "<folder>";
    return files;
}

// The names of the files that changed, came or went.
std::vector<std::string> Changes(const Files& before, const Files& after) {
    // Names are collected first from before (changed or gone), then from after (new); both maps
    // are sorted by name. Example: before {a: x} and after {a: y, b: z} give {a, b}, and no change
    // gives an empty vector.
    std::vector<std::string> names;
    for (const auto& [name, bytes] : before)
        if (auto it = after.find(name); it == after.end() || it->second != bytes) names.push_back(name);
    for (const auto& [name, bytes] : after)
        if (!before.count(name)) names.push_back(name);
    return names;
}

void Sql(const fs::path& db, const char* sql) {
    sqlite3* handle = nullptr;
    // An ASSERT failure in this void helper returns from Sql only, and the test goes on.
    ASSERT_EQ(sqlite3_open(db.c_str(), &handle), SQLITE_OK);
    EXPECT_EQ(sqlite3_exec(handle, sql, nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(handle);
    sqlite3_close(handle);
}

// One part of 120,000 vertices: more pages than SQLite's cache holds, so an
// import writes to the file before its commit.
Dataset Big() {
    Dataset data;
    auto& part = data.AddProject("p").AddMap("m").AddLayer("L", "n").AddObject("o").AddShape().AddPart();
    // Vertex i lies at (i, -i) with Extra 0.
    for (int i = 0; i < 120000; ++i) part.vertices.push_back({double(i), double(-i), 0});
    return data;
}

// The suite's files are built once in SetUpTestSuite and shared by every test; tests that add
// files of their own remove them at the end.
class FilesTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // Clears whatever an earlier run with the same process id left in the folder.
        fs::remove_all(dir);
        fs::create_directories(dir);
        Store((dir / "sample.db").string()).Replace(hostmodel::SampleDataset());
        Store((dir / "small.db").string()).Replace(fixture::Small());
        hostmodel::WriteJsonFile(fixture::Small(), (dir / "small.json").string());
        hostmodel::WriteJsonFile(Big(), (dir / "big.json").string());
        // A file that an export targets; a failed export must leave these bytes unchanged.
        std::ofstream(dir / "out.json") << "an earlier export\n";
        // A regular file that a later case uses as if it were a folder in a path.
        std::ofstream(dir / "plain.txt") << "not a folder\n";
        // A SQLite file holding a table of its own and no host data.
        Sql(dir / "foreign.db",
            "CREATE TABLE notes(id INTEGER PRIMARY KEY, text TEXT); INSERT INTO notes VALUES (1, 'x')");
        // Relative links resolve inside the folder: the name looks like a JSON or GIS file, but
        // the link leads to a database.
        fs::create_symlink("small.db", dir / "small-link.json");
        fs::create_symlink("sample.db", dir / "sample-link.gpkg");
        fs::create_symlink("/dev/null", dir / "null.json");
        fs::create_symlink("/dev/null", dir / "null.gpkg");
        Dataset raw = fixture::WithGisData();  // as an import that let them in stored them
        // Puts raw bytes into a text field; a refusal case expects gishost to report this field as
        // not UTF-8.
        raw.projects[0].maps[0].layers[0].objects[1].attributes[0] = std::string("\xC8\xE2\xE0\xED");
        Store((dir / "raw.db").string()).Replace(raw);
        gisfixture::MakeEndlessView((dir / "endless.gpkg").string());
    }
    static void TearDownTestSuite() { fs::remove_all(dir); }

    static std::string At(const char* name) { return (dir / name).string(); }

    // Runs gishost, expects it to fail with that message, and nothing changed.
    void ExpectRefused(const std::vector<std::string>& args, rlim_t limit, const std::string& message,
                       rlim_t memoryLimit = RLIM_INFINITY) {
        const auto before = Snapshot(dir);
        const Outcome run = RunGishost(args, limit, memoryLimit);
        // Exactly 1: a crash would show up as 128 plus its signal and fail here.
        EXPECT_EQ(run.status, 1) << run.output;
        EXPECT_NE(run.output.find(message), std::string::npos) << run.output;
        // None of the success messages may appear, even next to the expected refusal.
        for (const char* claim : {"gishost: exported", "gishost: imported", "gishost: created", "gishost: serving"})
            EXPECT_EQ(run.output.find(claim), std::string::npos) << run.output;
        // Any file that changed, came or went is named here; the expected result is an empty list.
        EXPECT_EQ(Changes(before, Snapshot(dir)), std::vector<std::string>{});
    }

    // The process id in the name keeps concurrent runs of the suite apart.
    static inline const fs::path dir = fs::temp_directory_path() / ("gishost_files_test_" + std::to_string(::getpid()));
};

TEST_F(FilesTest, AFullDiskFailsTheRunAndKeepsEveryFile) {
    // The import case allows the database to grow by 100000 bytes past its present size: enough
    // for SQLite to start spilling its cache for Big, but not to finish.
    const auto smallSize = static_cast<rlim_t>(fs::file_size(dir / "small.db"));
    struct Case {
        const char* why;
        std::vector<std::string> args;
        rlim_t limit;
    };
    // 64 << 10 is 65536 bytes, and the other limits are plain byte counts.
    const Case cases[] = {
        {"an export keeps the earlier file at its target",
         {"--db", At("sample.db"), "--export", At("out.json")},
         64 << 10},
        {"an import stopped while SQLite spills its cache is rolled back in the file itself",
         {"--db", At("small.db"), "--import", At("big.json")},
         smallSize + 100000},
        {"an import into a new file leaves no file", {"--db", At("new.db"), "--import", At("big.json")}, 100000},
        {"a sample that does not fit leaves no file", {"--db", At("new.db"), "--export", At("new.json")}, 50000},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        // "File too large" is the text of EFBIG, the error a write past RLIMIT_FSIZE returns when
        // SIGXFSZ is ignored.
        ExpectRefused(c.args, c.limit, "File too large");
    }
}

TEST_F(FilesTest, RefusesFilesItMustNotTouch) {
    struct Case {
        const char* why;
        std::vector<std::string> args;
        std::string message;
    };
    const Case cases[] = {
        {"a database that cannot be created is named with the cause",
         {"--db", At("plain.txt/missing.db"), "--export", At("x.json")},
         "plain.txt/missing.db': Not a directory"},
        {"an import keeps another program's tables",
         {"--db", At("foreign.db"), "--import", At("small.json")},
         "holds no host database"},
        {"an export of another program's file",
         {"--db", At("foreign.db"), "--export", At("x.json")},
         "holds no host database"},
        {"a GIS export onto the database (maps.db for maps.gpkg)",
         {"--db", At("sample.db"), "--export", At("sample.db"), "--format", "GPKG", "--crs", "msk74-2"},
         "sample.db is the database '"},
        {"a JSON export onto the database through a link", {"--db", At("small.db"), "--export", At("small-link.json")},
         "small-link.json is the database '"},
        {"a GIS export onto the database through a link",
         {"--db", At("sample.db"), "--export", At("sample-link.gpkg"), "--crs", "msk74-2"},
         "sample-link.gpkg is the database '"},
        {"the database's journal",
         {"--db", At("sample.db"), "--export", At("sample.db-journal"), "--format", "GPKG", "--crs", "msk74-2"},
         "sample.db-journal is the side file '"},
        {"the database imported into itself", {"--db", At("small.db"), "--import", At("small.db")},
         "small.db is the database '"},
        {"the database imported into itself through a link", {"--db", At("small.db"), "--import", At("small-link.json")},
         "small-link.json is the database '"},
        {"a device through a link", {"--db", At("small.db"), "--export", At("null.json")},
         "null.json is a device, which an export does not replace"},
        {"a device through a link, for a GIS file", {"--db", At("sample.db"), "--export", At("null.gpkg"), "--crs", "msk74-1"},
         "null.gpkg is a device, which an export does not replace"},
        {"texts an earlier import let in, which JSON would turn into U+FFFD",
         {"--db", At("raw.db"), "--export", At("x.json")},
         "object 'B': field 'имя' holds bytes that are not UTF-8"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        // No size limit: each refusal must come from gishost's own checks, before it writes
        // anything.
        ExpectRefused(c.args, RLIM_INFINITY, c.message);
    }
}

TEST_F(FilesTest, AServedFileIsRefusedToEveryOtherRun) {
    {
        // The harness keeps a gishost serving small.db while this block runs; every case below is
        // a second process trying the same file.
        harness::Gishost host(At("small.db"));
        struct Case {
            const char* why;
            std::vector<std::string> args;
        };
        const Case cases[] = {
            {"an import would change rows under the host", {"--db", At("small.db"), "--import", At("big.json")}},
            {"an export would read what the host has not committed",
             {"--db", At("small.db"), "--export", At("x.json")}},
            {"a second host would write over the first", {"--db", At("small.db"), "--headless"}},
        };
        for (const auto& c : cases) {
            SCOPED_TRACE(c.why);
            ExpectRefused(c.args, RLIM_INFINITY, "small.db' is in use by another gishost");
        }
        // The served host must stop with status 0 before the file is used again.
        EXPECT_EQ(host.Stop(), 0);
    }
    // After the host stops, an export of the same file works, and its output matches small.json
    // byte for byte.
    const Outcome after = RunGishost({"--db", At("small.db"), "--export", At("after.json")});
    EXPECT_EQ(after.status, 0) << after.output;
    EXPECT_EQ(Slurp(dir / "after.json"), Slurp(dir / "small.json"));
    fs::remove(dir / "after.json");
}

// A 100 kB GeoPackage whose layer is a view that never ends: the import
// stops at its limit, or well before the address space a ulimit leaves runs
// out (GDAL does not survive a failed allocation), and says where it was.
TEST_F(FilesTest, AnImportIsBoundedByItsLimitAndByTheProcesss) {
    // The message is matched only up to "feature ", so the number of the feature the import
    // reached can vary.
    ExpectRefused({"--db", At("small.db"), "--import", At("endless.gpkg"), "--max-import-mb", "8"}, RLIM_INFINITY,
                  "endless.gpkg: layer 'endless': feature ");
#if defined(__SANITIZE_ADDRESS__)
    // GTEST_SKIP returns from the test, so under AddressSanitizer the memory-limit case never
    // runs.
    GTEST_SKIP() << "AddressSanitizer needs more address space than any limit leaves";
#endif
    // 400 MB of address space: the libraries take about 300.
    ExpectRefused({"--db", At("small.db"), "--import", At("endless.gpkg"), "--max-import-mb", "100000"},
                  RLIM_INFINITY, "all that its memory limit (ulimit -v) leaves", rlim_t{400} << 20);
}

// Many lines, so an export to a GIS file takes long enough to be killed on
// the way.
Dataset Many() {
    Dataset data;
    auto& layer = data.AddProject("p").AddMap("m").AddLayer("L", "n");
    // 2000 objects of 500 vertices each, 1000000 vertices in all.
    for (int o = 0; o < 2000; ++o) {
        auto& part = layer.AddObject("o" + std::to_string(o)).AddShape().AddPart();
        for (int i = 0; i < 500; ++i) part.vertices.push_back({double(o), double(i), 0});
    }
    return data;
}

std::vector<std::string> HiddenBeside(const fs::path& dir, const std::string& target) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir))
        if (entry.path().filename().string().rfind("." + target + ".", 0) == 0)
            names.push_back(entry.path().filename().string());
    return names;
}

// An export killed while it writes leaves its work folder; the next export
// to that place clears it.
TEST_F(FilesTest, AKilledExportsLitterIsClearedByTheNext) {
    Store(At("many.db")).Replace(Many());
    const std::vector<std::string> args{"--db", At("many.db"), "--export", At("many.gpkg"), "--crs", "msk74-1"};
    std::vector<std::string> left;
    // At most five tries; it stops at the first try that leaves a work folder behind.
    for (int attempt = 0; attempt < 5 && left.empty(); ++attempt) {
        const pid_t pid = StartGishost(args, -1, RLIM_INFINITY, RLIM_INFINITY);
        // Polls every 500 µs, up to 20000 times (about 10 s), until the work folder appears, then
        // kills the child. SIGKILL cannot be caught, so gishost can run no cleanup.
        for (int i = 0; i < 20000 && HiddenBeside(dir, "many.gpkg").empty(); ++i) ::usleep(500);
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
        left = HiddenBeside(dir, "many.gpkg");
    }
    // If no try caught the export mid-write, the test stops here and shows nothing about clearing.
    ASSERT_FALSE(left.empty()) << "no export was killed while it wrote";
    const Outcome next = RunGishost(args);
    EXPECT_EQ(next.status, 0) << next.output;
    EXPECT_EQ(HiddenBeside(dir, "many.gpkg"), std::vector<std::string>{});
    for (const char* name : {"many.db", "many.gpkg"}) fs::remove(dir / name);
}

TEST_F(FilesTest, AnEmptySqliteFileTakesAnImport) {
    // Leaves a SQLite file with no tables of its own, which the import must accept.
    Sql(dir / "empty.db", "PRAGMA user_version = 0");
    const Outcome run = RunGishost({"--db", At("empty.db"), "--import", At("small.json")});
    EXPECT_EQ(run.status, 0) << run.output;
    hostmodel::Host imported(std::make_unique<Store>(At("empty.db"))), small(fixture::Small());
    // Walk reads everything a client can see, so equal text means the import brought in the whole
    // data set.
    EXPECT_EQ(fixture::Walk(*imported.Application()).All(), fixture::Walk(*small.Application()).All());
    fs::remove(dir / "empty.db");
}

// GIS files through the program: what it tells the user, and refusals that
// leave every file as it was.
TEST_F(FilesTest, GisFilesInAndOutAndTheirRefusals) {
    gisfixture::Make(At("sk42.gpkg"), "GPKG", gisfixture::kZone20, gisfixture::GeoPackageLayers());
    // utm.gpkg has one point layer 'l' in CRS 32641, which the first case expects to be named 'WGS
    // 84 / UTM zone 41N'.
    gisfixture::Make(At("utm.gpkg"), "GPKG", 32641, {{"l", wkbPoint, {}, {{OGRNullFID, "POINT (1 2)", {}}}}});
    struct Case {
        const char* why;
        std::vector<std::string> args;
        rlim_t limit;
        std::string message;
    };
    // The full-disk limits are 120 << 10 (122880) and 20 << 10 (20480) bytes, and the messages
    // only need to name the file that failed.
    const Case cases[] = {
        {"a layer in another CRS", {"--db", At("small.db"), "--import", At("sk42.gpkg"), At("utm.gpkg")},
         RLIM_INFINITY, "utm.gpkg: layer 'l': its CRS is 'WGS 84 / UTM zone 41N'"},
        {"the host's JSON with GIS files", {"--db", At("small.db"), "--import", At("small.json"), At("sk42.gpkg")},
         RLIM_INFINITY, "small.json is in the host's JSON form, which is imported alone"},
        {"a GIS export without --crs", {"--db", At("small.db"), "--export", At("x.gpkg")}, RLIM_INFINITY,
         "say what the stored coordinates are with --crs"},
        {"--crs for the host's JSON", {"--db", At("small.db"), "--export", At("x.json"), "--crs", "msk74-1"},
         RLIM_INFINITY, "--crs is for GIS files"},
        {"a GIS export on a full disk", {"--db", At("sample.db"), "--export", At("x.gpkg"), "--crs", "msk74-1"},
         120 << 10, "x.gpkg"},
        {"a GIS import into a new file on a full disk", {"--db", At("new.db"), "--import", At("sk42.gpkg")},
         20 << 10, "new.db"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        ExpectRefused(c.args, c.limit, c.message);
    }

    // gis.db does not exist yet, so this import creates it; its output must describe the axial
    // meridian and the fields of each layer.
    const Outcome in = RunGishost({"--db", At("gis.db"), "--import", At("sk42.gpkg")});
    EXPECT_EQ(in.status, 0) << in.output;
    EXPECT_NE(in.output.find("axial meridian 60: type 60 in the tool"), std::string::npos) << in.output;
    EXPECT_NE(in.output.find("layer 'дороги': 3 objects; Text1 ← имя, Text2 ← note, Number1 ← полосы, Number2 ← "
                             "длина"),
              std::string::npos)
        << in.output;
    // "--crs source" exports back in the CRS the data came from, so the features can be compared
    // with sk42.gpkg layer by layer.
    const Outcome out = RunGishost({"--db", At("gis.db"), "--export", At("back.gpkg"), "--crs", "source"});
    EXPECT_EQ(out.status, 0) << out.output;
    const auto original = gisfixture::Read(At("sk42.gpkg")), back = gisfixture::Read(At("back.gpkg"));
    ASSERT_EQ(back.size(), original.size());
    for (std::size_t i = 0; i < back.size(); ++i) EXPECT_EQ(back[i].features, original[i].features);
    for (const char* name : {"sk42.gpkg", "utm.gpkg", "gis.db", "back.gpkg"}) fs::remove(dir / name);
}

}  // namespace
