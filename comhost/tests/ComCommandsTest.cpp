// The four commands end to end over COM: gishost-com serving the sample data
// set from a JSON file, the tool's COM link, and the file read back after the
// run (the server writes it on every commit), every vertex compared with the
// conversion of its original.
#include <objbase.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "host/com/ComHost.h"
#include "hostmodel/json/Json.h"
#include "hostmodel/model/Model.h"
#include "testing/ComServer.h"
#include "testing/EndToEndChecks.h"
#include "testing/FakeWindow.h"
#include "text/Unicode.h"
#include "transfer/Commands.h"
#include "transfer/HostReferences.h"

namespace {

using namespace endtoend;
using hostmodel::Dataset;

class CommandsOverCom : public ::testing::Test {
public:  // the shared checks run it
    comtest::TempDir dir{"msk74-com"};
    std::string file = dir.File("sample.json");
    Dataset sample = hostmodel::SampleDataset();
    FakeWindow window;

    void SetUp() override {
        hostmodel::WriteJsonFile(sample, file);
        window.zone = kZone;
    }
    void TearDown() override { tavrel::SetHostCallTimeout(20000); }

    static std::shared_ptr<tavrel::ITavrelApplication> Attach() {
        return comtest::AttachSoon([] { return tavrel::AttachToHost(); });
    }

    // Runs one command against gishost-com serving a fresh copy of the
    // sample, then reads what the server committed to its file.
    Dataset Run(void (*command)(CommandWindow&, const transfer::AttachFunction&)) {
        {
            comtest::ComServer server(text::ToWide(file));
            command(window, [] { return comtest::AttachSoon([] { return tavrel::AttachToHost(); }); });
            transfer::ReleaseHostReferences();
            EXPECT_EQ(server.Send("pending"), "ok 0");
            EXPECT_EQ(server.Send("objects"), "ok 1") << "the tool keeps host references it let go";
        }
        return hostmodel::ReadJsonFile(file);
    }
};

TEST_F(CommandsOverCom, SelectedObject) { CheckSelectedObject(*this); }
TEST_F(CommandsOverCom, AllObjects) { CheckAllObjects(*this); }
TEST_F(CommandsOverCom, VisibleMaps) { CheckVisibleMaps(*this); }
TEST_F(CommandsOverCom, ObjectsWhollyInsideTheMapWindow) { CheckObjectsWhollyInsideTheMapWindow(*this); }

// The host dies inside the second commit: the command ends at once with the
// link's error, the first object's one shape stays committed, and nothing
// else reached the file.
TEST_F(CommandsOverCom, AHostThatDiesMidCommandLeavesWholeShapes) {
    {
        comtest::ComServer server(text::ToWide(file));
        ASSERT_EQ(server.Send("exit-at CommitChanges 2"), "ok");
        try {
            transfer::Button4Click(window, [] { return comtest::AttachSoon([] { return tavrel::AttachToHost(); }); });
            ADD_FAILURE() << "the command outlived its host";
        } catch (const tavrel::HostError& e) {
            EXPECT_EQ(e.code(), tavrel::hr::kDisconnected) << e.what();
        }
        transfer::ReleaseHostReferences();
        EXPECT_EQ(server.ExitCode(), 3u);
    }
    ExpectMoved(sample, hostmodel::ReadJsonFile(file), Ids{"100001"});
}

// The host stops answering in the middle of a shape (the 20th write waits
// 8 s, and every call behind it): the command fails with the link's timeout
// while the host is still stuck, the shape's writes are put back once it
// answers again, nothing of it is committed, and the next command attaches
// afresh and works.
TEST_F(CommandsOverCom, AHostThatStallsMidShapeGetsTheShapeBackAndTheNextCommandWorks) {
    comtest::ComServer server(text::ToWide(file));
    tavrel::SetHostCallTimeout(2000);
    ASSERT_EQ(server.Send("stall-at UpdateVertex 20 8000"), "ok");
    const auto start = std::chrono::steady_clock::now();
    try {
        transfer::Button4Click(window, Attach);
        ADD_FAILURE() << "the command waited for the stalled host";
    } catch (const tavrel::HostError& e) {
        const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        std::printf("[ figures ] the error came %.2f s after the start (deadline 2 s, stall 8 s)\n", s);
        EXPECT_EQ(e.code(), tavrel::hr::kTimeout);
        EXPECT_STREQ(e.what(), "The host did not answer ITavrelContourPart.UpdateVertex in time");
        EXPECT_LT(s, 8.0) << "the error must come before the host answers again";
    }
    // Answered once the stall is over; the put-back follows it.
    std::string pending;
    for (int i = 0; i < 100 && (pending = server.Send("pending")) != "ok 0"; ++i) Sleep(100);
    EXPECT_EQ(pending, "ok 0") << "the unfinished shape was not put back";
    transfer::ReleaseHostReferences();

    const Dataset before = hostmodel::ReadJsonFile(file);
    window.messages.clear();
    transfer::Button1Click(window, Attach);
    EXPECT_EQ(window.messages, std::vector<std::string>{"Объект перенесен"});
    transfer::ReleaseHostReferences();
    EXPECT_EQ(server.Send("pending"), "ok 0");
    EXPECT_EQ(server.Send("objects"), "ok 1") << "a link keeps host references it let go";
    ExpectMoved(before, hostmodel::ReadJsonFile(file), Ids{sample.selection[0]});
}

}  // namespace
