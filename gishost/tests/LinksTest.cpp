// gishost's direct links and the clients behind them, through real
// processes: what a link that closes or a client that dies leaves behind,
// and what a careless or greedy client can cost the host.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <sys/wait.h>

#include "gishost/store/Store.h"
#include "gishost/tests/LinkClient.h"
#include "host/dbus/DbusHost.h"
#include "host/server/PeerLinks.h"
#include "testing/BusHarness.h"
#include "testing/Fixture.h"

namespace {

using namespace std::chrono_literals;
using harness::Control;
using harness::Gishost;
using harness::WaitFor;
using links::Connection;
using links::kObjects;
using links::kPartOfA;
using links::kPartOfB;
using links::RawLink;

unsigned Count(tavrel::ops::ControlName control) { return Control(control).arguments().at(0).toUInt(); }
unsigned PendingVertices() { return Count("PendingVertices"); }

std::size_t OpenDescriptors(pid_t pid) {
    const auto fds = std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd");
    return static_cast<std::size_t>(std::distance(begin(fds), end(fds)));
}

class LinkTest : public ::testing::Test {
protected:
    void SetUp() override {
        gishost::Store(db).Replace(fixture::Small());
        Start();
    }
    void Start() {
        host = std::make_unique<Gishost>(db);
        auto app = tavrel::AttachToHost();  // publishes the paths the raw clients use
        ASSERT_NE(app, nullptr);
        auto objects = app->ActiveDb()->MapObjects();
        for (const char* id : {"A", "B"}) objects->GetObject(id)->Shapes()->Item(0)->Contour()->Item(0);
    }
    // Object A's first part as the database holds it now.
    std::vector<double> StoredXOfA() {
        const auto data = gishost::Store(db).Load();
        std::vector<double> x;
        for (const auto& v : data.projects[0].maps[0].layers[0].objects[0].shapes[0].parts[0].vertices)
            x.push_back(v.X);
        return x;
    }

    harness::TempDir dir;
    std::string db = dir / "host.sqlite";
    std::unique_ptr<Gishost> host;
};

// A tool that gives up on a stalled host closes its link: the half-written
// shape must not wait there for the next commit, whoever makes it.
TEST_F(LinkTest, ALinkThatClosesTakesItsWritesAndCursorsWithIt) {
    auto bus = Connection::ToBus();
    auto link = Connection::ToLink(bus.PeerAddress());
    ASSERT_TRUE(link.Write(kPartOfA, 0, 7).ok());
    ASSERT_TRUE(link.Write(kPartOfA, 1, 8).ok());
    ASSERT_TRUE(link.Call(kObjects, "ITavrelMapObjects", "QueryByLayers", "s", "L1").ok());
    ASSERT_TRUE(bus.Write(kPartOfB, 0, 9).ok());  // the same process over the bus: a client apart
    EXPECT_EQ(PendingVertices(), 3u);
    EXPECT_EQ(Count("LiveQueries"), 1u);

    link.Close();
    EXPECT_TRUE(WaitFor([] { return PendingVertices() == 1; }, 3s)) << PendingVertices();
    EXPECT_TRUE(WaitFor([] { return Count("LiveQueries") == 0; }, 3s));
    auto other = Connection::ToBus();
    EXPECT_EQ(other.X(kPartOfA, 0), 100);
    EXPECT_EQ(other.X(kPartOfB, 0), 9);
    ASSERT_TRUE(other.Commit().ok());
    EXPECT_EQ(host->Stop(), 0);
    EXPECT_EQ(StoredXOfA(), (std::vector<double>{100, 110, 120}));
}

// The host is stopped; the client's writes wait in the socket and it gives
// up and closes its link. The host, resumed, reads them, then the hang-up.
TEST_F(LinkTest, WritesLeftOnALinkClosedWhileTheHostWasStoppedGoBack) {
    auto bus = Connection::ToBus();
    std::optional<RawLink> link(std::in_place, bus.PeerAddress());
    std::string body(8, '\0');  // index 0, padding to the doubles
    for (int i = 0; i < 3; ++i) body += std::string(reinterpret_cast<const char*>(&fixture::kNaNPayload), 8);
    const std::string write = RawLink::Call(kPartOfA, "org.tavrel.ITavrelContourPart", "UpdateVertex", "iddd", body, 1);
    Control("StartCallLog");
    ::kill(host->pid(), SIGSTOP);
    EXPECT_EQ(link->SendUntilStalled(write, 3, 1000), 3u);
    link.reset();
    ::kill(host->pid(), SIGCONT);
    EXPECT_TRUE(WaitFor([] { return PendingVertices() == 0; }, 3s));
    EXPECT_TRUE(Control("CallLog").arguments().at(0).toStringList().contains("ITavrelContourPart.UpdateVertex"));
    EXPECT_EQ(bus.X(kPartOfA, 0), 100);
}

// The bus name leaving takes its links, though their sockets stay open.
TEST_F(LinkTest, ABusNameLeavingClosesItsLinks) {
    std::optional<Connection> bus = Connection::ToBus();
    auto link = Connection::ToLink(bus->PeerAddress());
    ASSERT_TRUE(link.Write(kPartOfA, 0, 7).ok());
    const unsigned links = Count("LiveLinks");
    bus.reset();
    EXPECT_TRUE(WaitFor([] { return PendingVertices() == 0; }, 3s));
    EXPECT_TRUE(WaitFor([&] { return Count("LiveLinks") == links - 1; }, 3s));
    EXPECT_FALSE(link.Write(kPartOfA, 0, 7).ok());
}

// A client is killed with writes pending and its parent, having reaped it,
// commits at once: the host has not yet read the hang-up, but the commit
// must not take the dead client's writes.
TEST_F(LinkTest, ADeadWritersChangesAreNeverCommitted) {
    struct Row {
        const char* why;
        bool writerOnLink, committerOnLink;
    };
    const Row rows[] = {
        {"the writer's link hangs up; the commit comes over a link", true, true},
        {"the writer's link hangs up; the commit comes through the daemon", true, false},
        {"the writer called over the bus; the commit comes over a link", false, true},
        {"the writer called over the bus; the commit comes through the daemon", false, false},
    };
    constexpr int kRounds = 20;
    auto committerBus = Connection::ToBus();
    auto committerLink = Connection::ToLink(committerBus.PeerAddress());
    for (const Row& row : rows) {
        SCOPED_TRACE(row.why);
        Connection& committer = row.committerOnLink ? committerLink : committerBus;
        int committed = 0;
        for (int round = 1; round <= kRounds; ++round) {
            const double value = 1000 + round;
            int ready[2];
            ASSERT_EQ(::pipe(ready), 0);
            const pid_t child = ::fork();
            ASSERT_GE(child, 0);
            if (child == 0) {  // sd-bus only: no Qt in a forked child
                ::close(ready[0]);
                try {
                    auto bus = Connection::ToBus();
                    std::optional<Connection> link;
                    if (row.writerOnLink) link.emplace(Connection::ToLink(bus.PeerAddress()));
                    Connection& writer = link ? *link : bus;
                    for (int i = 0; i < 3; ++i)
                        if (!writer.Write(kPartOfA, i, value).ok()) ::_exit(2);
                } catch (...) {
                    ::_exit(3);
                }
                (void)!::write(ready[1], "w", 1);
                ::pause();
                ::_exit(0);
            }
            ::close(ready[1]);
            char byte = 0;
            const bool wrote = ::read(ready[0], &byte, 1) == 1;
            ::close(ready[0]);
            ::kill(child, SIGKILL);
            int status = 0;
            ::waitpid(child, &status, 0);
            ASSERT_TRUE(wrote) << "the writer failed, status " << status;
            ASSERT_TRUE(committer.Commit().ok());
            ASSERT_TRUE(WaitFor([] { return PendingVertices() == 0; }, 5s));
            if (committer.X(kPartOfA, 0) == value) ++committed;
        }
        EXPECT_EQ(committed, 0) << "of " << kRounds << " rounds";
    }
    EXPECT_EQ(host->Stop(), 0);
    EXPECT_EQ(StoredXOfA(), (std::vector<double>{100, 110, 120}));
}

// Another user could bind the names the host would offer next (they were its
// pid and a counter); names bound beforehand must not keep anyone off.
TEST_F(LinkTest, NamesBoundBeforehandDoNotStopTheLinks) {
    std::vector<int> taken;
    for (int n = 1; n <= 64; ++n) {
        const std::string name = "msk74-gishost-" + std::to_string(host->pid()) + "-" + std::to_string(n);
        const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un at{};
        at.sun_family = AF_UNIX;
        std::memcpy(at.sun_path + 1, name.data(), name.size());
        ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&at),
                         static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size())),
                  0);
        taken.push_back(fd);
    }
    auto bus = Connection::ToBus();
    std::string address;
    EXPECT_NO_THROW(address = bus.PeerAddress());
    if (!address.empty()) {
        EXPECT_EQ(Connection::ToLink(address).X(kPartOfA, 0), 100);
    }
    for (int fd : taken) ::close(fd);
}

// A client that sends calls and never reads the answers: the host stops
// reading it rather than keep every answer in its memory, serves the
// others meanwhile, and gives every answer once the client reads again.
TEST_F(LinkTest, AClientThatDoesNotReadItsAnswersIsNotReadEither) {
    auto bus = Connection::ToBus();
    RawLink greedy(bus.PeerAddress());
    const std::string call =
        RawLink::Call(kPartOfA, "org.tavrel.ITavrelContourPart", "GetVertex", "i", std::string(4, '\0'), 1);
    const long before = links::StatusKb(host->pid(), "VmRSS");
    const auto start = std::chrono::steady_clock::now();
    const std::size_t sent = greedy.SendUntilStalled(call, 300'000, 1000);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() - 1;
    const long after = links::StatusKb(host->pid(), "VmRSS");
    std::printf("[ figures  ] %zu calls of %zu bytes taken in %.1f s, none read; host RSS %ld kB -> %ld kB\n", sent,
                call.size(), seconds, before, after);
    EXPECT_LT(sent, 100'000u);  // the sockets' buffers hold some 22,000 here; the rest waits in the client

    auto otherBus = Connection::ToBus();  // its links live while it does
    auto other = Connection::ToLink(otherBus.PeerAddress());
    EXPECT_EQ(other.X(kPartOfA, 0), 100);
    EXPECT_EQ(greedy.ReadAnswers(sent, 5000), sent);
    EXPECT_EQ(other.X(kPartOfA, 1), 110);
}

// One client asking again and again for a link holds one offer, not one
// descriptor per ask; and it holds a few links at most.
TEST_F(LinkTest, OffersAndLinksAreBoundedPerClient) {
    auto bus = Connection::ToBus();
    const std::size_t descriptors = OpenDescriptors(host->pid());
    const std::string first = bus.PeerAddress();
    std::string last;
    int refused = 0;
    for (int i = 0; i < 1000; ++i) try {
            last = bus.PeerAddress();
        } catch (const std::exception&) {
            ++refused;
        }
    EXPECT_EQ(refused, 0);
    EXPECT_LE(OpenDescriptors(host->pid()), descriptors + 2);
    EXPECT_THROW(Connection::ToLink(first), std::runtime_error);  // replaced by the later ones

    std::vector<Connection> held;
    held.push_back(Connection::ToLink(last));
    while (held.size() < tavrel::server::PeerLinks::kLinksPerClient)
        held.push_back(Connection::ToLink(bus.PeerAddress()));
    for (Connection& link : held) EXPECT_EQ(link.X(kPartOfA, 0), 100);  // connected, then asked again: kept
    const links::Result refusal = bus.Call(links::kApp, "ITavrelApplication", "PeerAddress");
    EXPECT_EQ(refusal.error, "Cannot open a direct link: the client has 4 open already");
    auto other = Connection::ToBus();  // another client is not held back
    EXPECT_EQ(Connection::ToLink(other.PeerAddress()).X(kPartOfA, 0), 100);
    held.pop_back();
    EXPECT_TRUE(WaitFor([&] { return bus.Call(links::kApp, "ITavrelApplication", "PeerAddress").ok(); }, 3s));
}

// A text as a failure shows it: a huge one in part.
std::string Shown(const std::string& text) {
    return text.size() < 1000 ? text : text.substr(0, 100) + "... (" + std::to_string(text.size()) + " bytes)";
}

// A client's huge text is refused before anything looks it up, and echoed
// texts are cut: the answer stays small whatever was sent.
TEST_F(LinkTest, HugeTextsAreRefusedAndEchoesCut) {
    const std::string huge(30 << 20, 'x');
    const std::string cyrillic = [] {
        std::string s;
        for (int i = 0; i < 300; ++i) s += "ж";
        return s;
    }();
    std::string first200;
    for (int i = 0; i < 200; ++i) first200 += "ж";
    struct Row {
        const char* why;
        std::string path;
        const char* member;
        const std::string& text;
        std::string error;
    };
    const std::string longName(1000, 'q'), longPath = "/h/" + longName;
    const Row rows[] = {
        {"a 30 MB object ID", kObjects, "GetObject", huge,
         "Argument 1 of GetObject is too long: 31457280 bytes, at most 65536"},
        {"a long ID quoted in part", kObjects, "GetObject", longName,
         "Unknown object ID '" + longName.substr(0, 200) + "…'"},
        {"cut on a character boundary", kObjects, "GetObject", cyrillic, "Unknown object ID '" + first200 + "…'"},
        {"a layer filter", kObjects, "QueryByLayers", longName,
         "Unknown layer ID '" + longName.substr(0, 200) + "…' in the layer filter"},
        {"a path", longPath, "GetObject", longName, "No host object at " + longPath.substr(0, 200) + "…"},
    };
    for (bool overLink : {false, true}) {
        SCOPED_TRACE(overLink ? "over a link" : "over the bus");
        host.reset();
        Start();
        auto bus = Connection::ToBus();
        std::optional<Connection> link;
        if (overLink) link.emplace(Connection::ToLink(bus.PeerAddress()));
        Connection& client = link ? *link : bus;
        for (const Row& row : rows) {
            SCOPED_TRACE(row.why);
            const long before = links::StatusKb(host->pid(), "VmHWM");
            const auto start = std::chrono::steady_clock::now();
            const links::Result r = client.Call(row.path, "ITavrelMapObjects", row.member, "s", row.text.c_str());
            const double ms =
                std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
            EXPECT_EQ(r.errorName,
                      row.path == kObjects ? "org.tavrel.Error.E80070057" : "org.freedesktop.DBus.Error.UnknownObject");
            EXPECT_EQ(Shown(r.error), row.error);
            if (row.text.size() > 1'000'000)
                std::printf("[ figures  ] %s %s: %.0f ms, host peak RSS %ld kB -> %ld kB, error of %zu bytes\n",
                            overLink ? "link" : "bus", row.why, ms, before, links::StatusKb(host->pid(), "VmHWM"),
                            r.error.size());
        }
    }
}

// The offers' names, by a name source the test controls.
class PeerLinksTest : public ::testing::Test {
protected:
    using PeerLinks = tavrel::server::PeerLinks;
    void SetUp() override { ASSERT_GE(sd_event_new(&loop), 0); }
    void TearDown() override { sd_event_unref(loop); }
    std::unique_ptr<PeerLinks> Links(std::function<std::string()> names = PeerLinks::RandomName) {
        return std::make_unique<PeerLinks>(
            loop, [](const tavrel::server::Request&) { return tavrel::server::Answer{}; }, [](const std::string&) {},
            std::move(names));
    }
    sd_event* loop = nullptr;
};

TEST_F(PeerLinksTest, ANameTakenAlreadyIsReplacedByAnother) {
    const std::string taken = "msk74-links-test-" + std::to_string(::getpid());
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un at{};
    at.sun_family = AF_UNIX;
    std::memcpy(at.sun_path + 1, taken.data(), taken.size());
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&at),
                     static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + taken.size())),
              0);
    int asked = 0;
    auto links = Links([&] { return ++asked < 3 ? taken : taken + "-free"; });
    EXPECT_EQ(links->Offer(":1.1", ::getpid()), "unix:abstract=" + taken + "-free");
    EXPECT_EQ(asked, 3);

    auto stuck = Links([&] { return taken; });
    const tavrel::HostError e = fixture::Failure([&] { stuck->Offer(":1.1", ::getpid()); });
    EXPECT_STREQ(e.what(), "Cannot open a direct link: Address already in use");
    ::close(fd);

    auto random = Links();
    const std::string a = random->Offer(":1.1", ::getpid()), b = random->Offer(":1.2", ::getpid());
    EXPECT_NE(a, b);
    EXPECT_EQ(a.size(), std::string("unix:abstract=msk74-gishost-").size() + 32);
    // Not made of the pid: 32 hex digits of chance hold a short pid's digits now and then.
    EXPECT_EQ(a.find("-" + std::to_string(::getpid())), std::string::npos);
    EXPECT_EQ(a.find_first_not_of("0123456789abcdef", a.size() - 32), std::string::npos) << a;
}

TEST_F(PeerLinksTest, OffersAreBoundedInAll) {
    auto links = Links();
    for (std::size_t i = 0; i < PeerLinks::kOffers; ++i) links->Offer(":1." + std::to_string(i), ::getpid());
    links->Offer(":1.0", ::getpid());  // asking again replaces
    EXPECT_EQ(links->Offers(), PeerLinks::kOffers);
    const tavrel::HostError e = fixture::Failure([&] { links->Offer(":2.0", ::getpid()); });
    EXPECT_STREQ(e.what(), "Cannot open a direct link: too many clients have one; call over the bus");
}

}  // namespace
