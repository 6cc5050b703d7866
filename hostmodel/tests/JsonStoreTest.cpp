// The Storage in a gishost JSON file: what is committed reaches the file
// whole, and a write that fails leaves both the file and the pending
// changes as they were. Runs on Linux and under Wine.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#ifdef _WIN32
#include <windows.h>

#include <thread>
#endif

#include "hostmodel/files/Files.h"
#include "hostmodel/json/Json.h"
#include "hostmodel/json/JsonFileStore.h"
#include "hostmodel/model/Model.h"
#include "testing/Fixture.h"

namespace {

using namespace hostmodel;
using fixture::Bits;
namespace fs = std::filesystem;

class JsonFileStoreTest : public ::testing::Test {
protected:
    fs::path folder = fs::temp_directory_path() /
                      ("hostjson_test_" + std::to_string(std::chrono::steady_clock::now().time_since_epoch().count()));
    fs::path file = folder / "база.json";  // a path beyond ASCII: UTF-8 inside, UTF-16 at the Windows border

    void SetUp() override {
        fs::create_directories(folder);
        WriteJsonFile(fixture::Small(), Path());
    }
    void TearDown() override { fs::remove_all(folder); }

    std::string Path() const { return reinterpret_cast<const char*>(file.u8string().c_str()); }
    Dataset Saved() const { return ReadJsonFile(Path()); }

    static Vertex FirstOf(const Dataset& data, std::size_t object) {
        return data.projects[0].maps[0].layers[0].objects[object].shapes[0].parts[0].vertices[0];
    }
    static std::shared_ptr<tavrel::ITavrelContourPart> FirstPart(Host& host, const char* id) {
        return host.Application()->ActiveDb()->MapObjects()->GetObject(id)->Shapes()->Item(0)->Contour()->Item(0);
    }
};

TEST_F(JsonFileStoreTest, CommitsAndControlSettersReachTheFileUncommittedChangesDoNot) {
    {
        Host host(std::make_unique<JsonFileStore>(Path()));
        FirstPart(host, "A")->UpdateVertex(0, -0.0, fixture::kNaNPayload, 5e-324);
        host.SetSelection({"D"});
        EXPECT_EQ(FirstOf(Saved(), 0).X, 100) << "a control setter writes no pending vertex";
        host.Application()->ActiveDb()->MapObjects()->CommitChanges();
        host.SetEntryVisible(1, true);
        host.SetView(View{1, 2, 3, 4, 5.5, -0.0, 7});
        FirstPart(host, "B")->UpdateVertex(0, 1, 2, 3);  // never committed
    }
    const Dataset saved = Saved();
    const Vertex a = FirstOf(saved, 0);
    EXPECT_EQ(Bits(a.X), Bits(-0.0));
    EXPECT_EQ(Bits(a.Y), Bits(fixture::kNaNPayload));
    EXPECT_EQ(Bits(a.Extra), Bits(5e-324));
    EXPECT_EQ(FirstOf(saved, 1).X, 150);
    EXPECT_EQ(saved.selection, std::vector<std::string>{"D"});
    EXPECT_TRUE(saved.entries[1].visible);
    EXPECT_EQ(Bits(saved.view.originY), Bits(-0.0));

    // A host on the file serves what was committed, bit for bit.
    Dataset expected = fixture::Small();
    expected.projects[0].maps[0].layers[0].objects[0].shapes[0].parts[0].vertices[0] = a;
    expected.selection = {"D"};
    expected.entries[1].visible = true;
    expected.view = View{1, 2, 3, 4, 5.5, -0.0, 7};
    Host reopened(std::make_unique<JsonFileStore>(Path())), wanted(expected);
    EXPECT_EQ(fixture::Walk(*reopened.Application()).All(), fixture::Walk(*wanted.Application()).All());
}

TEST_F(JsonFileStoreTest, GisDataStaysThroughACommit) {
    WriteJsonFile(fixture::WithGisData(), Path());
    {
        Host host(std::make_unique<JsonFileStore>(Path()));
        FirstPart(host, "B")->UpdateVertex(0, 1, 2, 3);
        host.Application()->ActiveDb()->MapObjects()->CommitChanges();
    }
    const Dataset saved = Saved();
    EXPECT_EQ(FirstOf(saved, 1).X, 1);
    EXPECT_EQ(fixture::GisOf(saved), fixture::GisOf(fixture::WithGisData()));
}

// The folder moves away while the host serves: every write fails. The file
// moves with it untouched, nothing is left beside it, and the host keeps
// its changes pending until a later commit can write them.
TEST_F(JsonFileStoreTest, AFailedWriteLeavesTheFileAndThePendingChanges) {
    Host host(std::make_unique<JsonFileStore>(Path()));
    FirstPart(host, "A")->UpdateVertex(0, 1, 2, 3);
    const std::string before = ReadWholeFile(Path());
    const fs::path away = folder.string() + "-away";
    fs::rename(folder, away);
    const auto failure = fixture::Failure([&] { host.Application()->ActiveDb()->MapObjects()->CommitChanges(); });
    EXPECT_EQ(std::string(failure.what()).rfind("cannot write " + Path() + ": ", 0), 0u) << failure.what();
    EXPECT_THROW(host.SetSelection({"C"}), tavrel::HostError);
    EXPECT_EQ(host.PendingVertices(), 1u);
    fs::rename(away, folder);
    EXPECT_EQ(ReadWholeFile(Path()), before);
    EXPECT_EQ(std::distance(fs::directory_iterator(folder), fs::directory_iterator()), 1) << "a temporary file is left";

    host.SetView(View{});  // writes what is committed only
    EXPECT_EQ(FirstOf(Saved(), 0).X, 100);
    EXPECT_EQ(Saved().selection, (std::vector<std::string>{"B", "A"}));
    host.Application()->ActiveDb()->MapObjects()->CommitChanges();
    EXPECT_EQ(FirstOf(Saved(), 0).X, 1);
    EXPECT_EQ(host.PendingVertices(), 0u);
}

TEST_F(JsonFileStoreTest, AFileThatCannotBeServedIsRefusedWithItsName) {
    struct Case {
        const char* why;
        std::string content;  // nullopt-like: empty means no file
        std::string message;
    };
    const Case cases[] = {
        {"no file", "", "cannot read " + Path() + ": "},
        {"not JSON", "{\"format\": ", Path() + ": invalid JSON at offset 11: "},
        {"an entry naming no map", R"({"format": "gishost 1", "entries": [{"project": 0, "map": 0}]})",
         "Map entry names no map"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        fs::remove(file);
        if (!c.content.empty()) WriteFileAtomically(Path(), c.content);
        try {
            Host host(std::make_unique<JsonFileStore>(Path()));
            ADD_FAILURE() << "served";
        } catch (const std::runtime_error& e) {
            EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
        }
    }
}

#ifdef _WIN32

// A reader that holds the file without letting it be replaced (a virus
// scanner, an editor) delays a commit; one that keeps holding it fails it.
TEST_F(JsonFileStoreTest, AReaderHoldingTheFileDelaysOrFailsTheCommit) {
    Host host(std::make_unique<JsonFileStore>(Path()));
    auto hold = [&] {
        return ::CreateFileW(file.wstring().c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    };
    HANDLE reader = hold();
    ASSERT_NE(reader, INVALID_HANDLE_VALUE);
    std::thread later([&] {
        ::Sleep(300);
        ::CloseHandle(reader);
    });
    FirstPart(host, "A")->UpdateVertex(0, 1, 2, 3);
    host.Application()->ActiveDb()->MapObjects()->CommitChanges();
    later.join();
    EXPECT_EQ(FirstOf(Saved(), 0).X, 1);

    reader = hold();
    FirstPart(host, "A")->UpdateVertex(0, 4, 5, 6);
    EXPECT_THROW(host.Application()->ActiveDb()->MapObjects()->CommitChanges(), tavrel::HostError);
    ::CloseHandle(reader);
    EXPECT_EQ(FirstOf(Saved(), 0).X, 1);
    EXPECT_EQ(host.PendingVertices(), 1u);
}
#endif

}  // namespace
