// The model over the SQLite store: the working copy and its commit, what a
// database may hold and how a bad one is refused.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <bit>
#include <cmath>
#include <filesystem>
#include <limits>
#include <unistd.h>

#include "gishost/store/Store.h"
#include "host/Tavrel_TLB.h"
#include "hostmodel/model/Model.h"
#include "testing/Fixture.h"

namespace {

using namespace gishost;
using namespace hostmodel;
using namespace tavrel;

using fixture::Bits;
using fixture::Failure;
using fixture::kNaNPayload;
Dataset Fixture() { return fixture::Small(); }
// Every test here starts from fixture::Small, and the reload checks below depend on its values:
// A's vertex 2 at X 120, B's vertex 0 at X 150, and three objects in the first layer.
class StoredModelTest : public ::testing::Test {
protected:
    // The process id in the name keeps two test binaries that run at the same time from sharing
    // one file.
    std::filesystem::path file =
        std::filesystem::temp_directory_path() / ("gishost_store_test_" + std::to_string(::getpid()) + ".sqlite");
    void SetUp() override {
        // Removing the file first makes Replace create it from nothing, whatever an interrupted
        // earlier run left behind.
        std::filesystem::remove(file);
        Store(file.string()).Replace(Fixture());
    }
    void TearDown() override { std::filesystem::remove(file); }
    // Reload opens a second Store on the same file, so it sees only what has reached SQLite and
    // never a Host's working copy.
    Dataset Reload() { return Store(file.string()).Load(); }
};

TEST_F(StoredModelTest, UpdatesStayInTheWorkingCopyUntilCommitted) {
    Host host(std::make_unique<Store>(file.string()));
    auto store = host.Application()->ActiveDb()->MapObjects();
    auto part = store->GetObject("A")->Shapes()->Item(0)->Contour()->Item(0);
    // A NaN built from a fixed bit pattern. Together with -0.0 and the smallest subnormal 5e-324,
    // these are values whose exact bits the store must keep, so they are compared through Bits.
    const double nan = std::bit_cast<double>(std::uint64_t{0x7ff4000000000abc});
    part->UpdateVertex(2, -0.0, nan, 5e-324);
    Vertex seen = part->GetVertex(2);
    // The comparison goes through Bits and not ==, because == treats -0.0 as equal to 0.0 and a
    // NaN as unequal to itself.
    EXPECT_EQ(Bits(seen.X), Bits(-0.0));
    EXPECT_EQ(Bits(seen.Y), Bits(nan));
    EXPECT_TRUE(host.HasPendingChanges());
    // The file still holds the fixture's 120 while the change is pending, because UpdateVertex
    // touches only the host's working copy.
    EXPECT_EQ(Reload().projects[0].maps[0].layers[0].objects[0].shapes[0].parts[0].vertices[2].X, 120);

    // CommitChanges writes the working copy to the file and clears the pending flag. A fresh Store
    // then reads back the new bits.
    store->CommitChanges();
    EXPECT_FALSE(host.HasPendingChanges());
    Vertex saved = Reload().projects[0].maps[0].layers[0].objects[0].shapes[0].parts[0].vertices[2];
    EXPECT_EQ(Bits(saved.X), Bits(-0.0));
    EXPECT_EQ(Bits(saved.Y), Bits(nan));
    EXPECT_EQ(Bits(saved.Extra), Bits(5e-324));
}

TEST_F(StoredModelTest, UncommittedChangesAreLostWithTheHost) {
    {
        Host host(std::make_unique<Store>(file.string()));
        host.Application()
            ->ActiveDb()
            ->MapObjects()
            ->GetObject("B")
            ->Shapes()
            ->Item(0)
            ->Contour()
            ->Item(0)
            ->UpdateVertex(0, 1, 2, 3);
    }
    EXPECT_EQ(Reload().projects[0].maps[0].layers[0].objects[1].shapes[0].parts[0].vertices[0].X, 150);
}

TEST_F(StoredModelTest, AFailedCommitKeepsEveryPendingChange) {
    Host host(std::make_unique<Store>(file.string()));
    auto store = host.Application()->ActiveDb()->MapObjects();
    store->GetObject("A")->Shapes()->Item(0)->Contour()->Item(0)->UpdateVertex(0, 1, 2, 3);
    store->GetObject("B")->Shapes()->Item(0)->Contour()->Item(0)->UpdateVertex(1, 4, 5, 6);
    // A second connection that holds BEGIN EXCLUSIVE keeps the commit from writing. SQLite's
    // "database is locked" text then surfaces in the HostError with hr::kFail.
    sqlite3* other = nullptr;
    ASSERT_EQ(sqlite3_open(file.c_str(), &other), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(other, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr), SQLITE_OK);
    HostError e = Failure([&] { store->CommitChanges(); });
    EXPECT_EQ(e.code(), hr::kFail);
    EXPECT_NE(std::string(e.what()).find("database is locked"), std::string::npos) << e.what();
    // A failed commit keeps the working copy. Both edits stay pending, and the retry after
    // ROLLBACK stores them.
    EXPECT_TRUE(host.HasPendingChanges());
    // The lock is released before the handle closes, so the second CommitChanges can succeed.
    sqlite3_exec(other, "ROLLBACK", nullptr, nullptr, nullptr);
    sqlite3_close(other);

    store->CommitChanges();
    const Dataset saved = Reload();
    auto& roads = saved.projects[0].maps[0].layers[0].objects;
    EXPECT_EQ(roads[0].shapes[0].parts[0].vertices[0].X, 1);
    EXPECT_EQ(roads[1].shapes[0].parts[0].vertices[1].Extra, 6);
}

// Unlike vertex edits, the selection, visibility and view setters write to the file at once with
// no commit, so Reload sees them straight away.
TEST_F(StoredModelTest, ControlSettersAreWrittenThrough) {
    Host host(std::make_unique<Store>(file.string()));
    host.SetSelection({"D"});
    host.SetEntryVisible(0, false);
    // The checks below show that the fourth value is bottom, the sixth originY and the seventh
    // scale.
    host.SetView(View{1, 2, 3, 4, 5.5, -0.0, kNaNPayload});
    Dataset saved = Reload();
    EXPECT_EQ(saved.selection, std::vector<std::string>{"D"});
    EXPECT_FALSE(saved.entries[0].visible);
    EXPECT_EQ(saved.view.bottom, 4);
    EXPECT_EQ(Bits(saved.view.originY), Bits(-0.0));
    EXPECT_EQ(Bits(saved.view.scale), Bits(kNaNPayload));
    // An entry index the dataset lacks throws instead of writing anything.
    EXPECT_THROW(host.SetEntryVisible(2, true), HostError);
}

// Each bad dataset is refused before anything is written. The last line finds the fixture's three
// objects still in the file.
TEST_F(StoredModelTest, InvalidDataReplacesNothing) {
    Dataset bad = Fixture();
    // Giving an object in the second project the ID "A" clashes with A in the first, so IDs must
    // be unique across projects.
    bad.projects[1].maps[0].layers[0].objects[0].id = "A";
    HostError e = Failure([&] { Store(file.string()).Replace(bad); });
    EXPECT_STREQ(e.what(), "Duplicate object ID 'A'");
    bad = Fixture();
    bad.AddEntry(1, 5, true);
    EXPECT_THROW(Store(file.string()).Replace(bad), HostError);
    bad = fixture::WithGisData();
    // Dropping B's last value leaves 5 values against L1's 6 fields, and the message names both
    // counts and the layer.
    bad.projects[0].maps[0].layers[0].objects[1].attributes.pop_back();
    e = Failure([&] { Store(file.string()).Replace(bad); });
    EXPECT_STREQ(e.what(), "Object 'B' has 5 attribute values, its layer 'L1' 6 fields");
    // Without GIS data the layer has no fields. A and C are emptied, but B still holds values, so
    // the dataset is refused.
    bad.projects[0].maps[0].layers[0].gis.reset();
    bad.projects[0].maps[0].layers[0].objects[0].attributes.clear();
    bad.projects[0].maps[0].layers[0].objects[2].attributes.clear();
    EXPECT_THROW(Store(file.string()).Replace(bad), HostError);  // values, but no fields
    EXPECT_EQ(Reload().projects[0].maps[0].layers[0].objects.size(), 3u);
}

// Runs one statement on its own connection and returns SQLite's error text, or an empty string on
// success. A failing ASSERT_EQ then shows the SQLite message.
std::string Sql(const std::filesystem::path& db, const char* sql) {
    sqlite3* handle = nullptr;
    EXPECT_EQ(sqlite3_open(db.c_str(), &handle), SQLITE_OK);
    std::string error;
    if (sqlite3_exec(handle, sql, nullptr, nullptr, nullptr) != SQLITE_OK) error = sqlite3_errmsg(handle);
    sqlite3_close(handle);
    return error;
}

// Everything the file's schema holds, by name.
std::string SchemaOf(const std::filesystem::path& db) {
    sqlite3* handle = nullptr;
    EXPECT_EQ(sqlite3_open(db.c_str(), &handle), SQLITE_OK);
    std::string names;
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(handle, "SELECT type || ' ' || name FROM sqlite_master ORDER BY name", -1, &st, nullptr);
    while (sqlite3_step(st) == SQLITE_ROW)
        names += reinterpret_cast<const char*>(sqlite3_column_text(st, 0)) + std::string(";");
    sqlite3_finalize(st);
    sqlite3_close(handle);
    return names;
}

// Replace accepts only a file with no schema objects, or one that already holds the host's tables.
// Any other file is refused with the message below and left as it was.
TEST_F(StoredModelTest, ReplacesOnlyAHostDatabaseOrAnEmptyFile) {
    struct Case {
        const char* why;
        const char* sql;  // what the file holds before; nullptr: a host database
        bool replaced;
    };
    const Case cases[] = {
        {"another program's tables stay", "CREATE TABLE notes(t TEXT); INSERT INTO notes VALUES ('x')", false},
        {"a table named like one of ours is not our schema", "CREATE TABLE part(x)", false},
        {"a view is something too", "CREATE VIEW v AS SELECT 1", false},
        {"an empty SQLite file", "PRAGMA user_version = 7", true},
        {"a host database", nullptr, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        std::filesystem::remove(file);
        // The nullptr case writes a host database from SampleDataset, so the Replace over it must
        // succeed.
        if (c.sql)
            ASSERT_EQ(Sql(file, c.sql), "");
        else
            Store(file.string()).Replace(SampleDataset());
        const std::string before = SchemaOf(file);
        try {
            Store(file.string()).Replace(Fixture());
            EXPECT_TRUE(c.replaced);
            EXPECT_EQ(Reload().projects[0].maps[0].layers[0].objects.size(), 3u);
        } catch (const HostError& e) {
            EXPECT_FALSE(c.replaced) << e.what();
            EXPECT_EQ(e.what(), "File '" + file.string() + "' holds no host database");
            // A refused Replace leaves the schema exactly as it was.
            EXPECT_EQ(SchemaOf(file), before);
        }
    }
}

// Each case damages a freshly written GIS fixture with one statement. Load must then fail with the
// database path in front of a message that names the row and what is wrong.
TEST_F(StoredModelTest, BadRowsAreNamedWithWhatIsWrong) {
    struct Case {
        const char* why;
        const char* sql;
        const char* message;
    };
    const Case cases[] = {
        {"a vertex record cut short", "UPDATE part SET vertices = zeroblob(25) WHERE seq = 1",
         "part 1 holds 25 bytes of vertices, not a whole number of 24-byte vertices"},
        {"vertices that are a text", "UPDATE part SET vertices = 'text' WHERE seq = 0",
         "part 0 holds a text in place of its vertices"},
        {"a part of a missing shape", "DELETE FROM shape WHERE seq = 1", "part 1 belongs to shape 1, which is missing"},
        {"an object of a missing layer", "UPDATE object SET layer = 9 WHERE seq = 3",
         "object 3 belongs to layer 9, which is missing"},
        {"one GIS table of five gone", "DROP TABLE object_gis", "some tables of GIS data are missing"},
        {"a value of a missing object", "UPDATE attribute SET object = 42 WHERE object = 2",
         "attribute row belongs to object 42, which is missing"},
        {"a value skipped", "DELETE FROM attribute WHERE object = 1 AND field = 2",
         "object 'B' lacks the value of field 2"},
        {"a real that is a text", "UPDATE attribute SET value = '1.5' WHERE object = 0 AND field = 2",
         "object 'A' holds a value that is not of its kind 3"},
        {"an empty binary that became NULL", "UPDATE attribute SET value = NULL WHERE object = 1 AND field = 5",
         "object 'B' holds a value that is not of its kind 6"},
        {"a kind beyond the list", "UPDATE attribute SET kind = 7 WHERE object = 2 AND field = 0",
         "object 'C' holds a value of unknown kind 7"},
        {"a field type not in the list", "UPDATE field SET type = 'Real64' WHERE seq = 2",
         "layer 'L1': Unknown field type 'Real64'"},
        {"a field of a layer without GIS data", "DELETE FROM layer_gis",
         "a field belongs to layer 'L1', which has no GIS data"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        // Each case's damage stays in the file, so each row first writes the fixture again.
        Store(file.string()).Replace(fixture::WithGisData());
        ASSERT_EQ(Sql(file, c.sql), "");
        HostError e = Failure([&] { Reload(); });
        EXPECT_EQ(e.what(), "Database '" + file.string() + "': " + c.message);
    }
}

// What a GIS file brought is kept beside the tree and survives a commit of
// the shapes.
TEST_F(StoredModelTest, GisDataComesBackBitForBit) {
    const Dataset data = fixture::WithGisData();
    Store(file.string()).Replace(data);
    // GIS data is checked once straight after Replace and again after a commit that goes through
    // the Host.
    EXPECT_EQ(fixture::GisOf(Reload()), fixture::GisOf(data));
    {
        Host host(std::make_unique<Store>(file.string()));
        auto store = host.Application()->ActiveDb()->MapObjects();
        store->GetObject("A")->Shapes()->Item(0)->Contour()->Item(0)->UpdateVertex(0, 1, 2, 3);
        store->CommitChanges();
    }
    const Dataset saved = Reload();
    EXPECT_EQ(fixture::GisOf(saved), fixture::GisOf(data));
    EXPECT_EQ(saved.projects[0].maps[0].layers[0].objects[0].shapes[0].parts[0].vertices[0].X, 1);
    Host a(data), b(saved);
    EXPECT_NE(fixture::Walk(*a.Application()).All(), fixture::Walk(*b.Application()).All());  // the commit only
}

// A database written before the GIS tables existed opens, serves and is
// replaced as always.
TEST_F(StoredModelTest, ADatabaseWithoutGisTablesLoadsAsBefore) {
    // With all five GIS tables dropped, Load yields the same GIS data as the plain fixture, and
    // the Host serves the same walk.
    ASSERT_EQ(Sql(file,
                  "DROP TABLE map_source; DROP TABLE layer_gis; DROP TABLE field; DROP TABLE object_gis;"
                  "DROP TABLE attribute"),
              "");
    const Dataset old = Reload();
    EXPECT_EQ(fixture::GisOf(old), fixture::GisOf(Fixture()));
    Host a(Fixture()), b(std::make_unique<Store>(file.string()));
    EXPECT_EQ(fixture::Walk(*a.Application()).All(), fixture::Walk(*b.Application()).All());
    // A commit must succeed with no GIS tables present. The Replace after it recreates them and
    // stores the GIS fixture in full.
    b.Application()->ActiveDb()->MapObjects()->CommitChanges();
    Store(file.string()).Replace(fixture::WithGisData());
    EXPECT_EQ(fixture::GisOf(Reload()), fixture::GisOf(fixture::WithGisData()));
}

}  // namespace
