// The server on its own, with no toolkit: a model served on a private bus
// from a thread of the test, its clients raw sd-bus connections.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QMetaObject>
#include <array>
#include <atomic>
#include <chrono>
#include <functional>
#include <cerrno>
#include <cstring>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <stdexcept>
#include <string>
#include <thread>

#include "host/server/qt/QtLoop.h"
#include "host/server/Server.h"
#include "hostmodel/model/Model.h"
#include "testing/BusHarness.h"
#include "testing/Fixture.h"

namespace {

using namespace std::chrono_literals;
using tavrel::server::BusPtr;
using tavrel::server::ControlMethod;
using tavrel::server::PeerLinks;
using tavrel::server::Server;
using tavrel::server::Values;

// The destination of every call the tests make, the bus name the served host takes in Start; a
// call sent before Start has taken it finds nobody.
constexpr const char* kName = "org.tavrel.Running.C04088492_0485_11D4_9719_000021C6D845";
// This path exists only after a client has walked object A, then Shapes, Item 0, Contour and Item
// 0, as the leaving test does before it writes to it.
constexpr const char* kPart = "/h/obj/0/s/0/c/0";  // object A's first part

// The server's loop in a thread, driven as a toolkit would: its descriptor
// polled, Process() when readable.
class Served {
public:
    // Controls are added before Start, as AddControls requires. The thread starts only after
    // Start, so Fd() already names the loop's descriptor.
    explicit Served(std::vector<ControlMethod> controls = {}) : server_(host_) {
        server_.AddControls(std::move(controls));
        server_.Start();
        thread_ = std::thread([this] {
            while (!stop_) {
                // The 50 ms poll bounds how long a stop waits while the bus is idle. Process()
                // runs on a timeout too, where it just serves nothing.
                pollfd ready{server_.Fd(), POLLIN, 0};
                ::poll(&ready, 1, 50);
                server_.Process();
            }
        });
    }
    // Stopping and joining here, in the body, ends the thread before server_ and host_ are
    // destroyed, so the loop never touches a dead server; the join waits at most one poll.
    ~Served() {
        stop_ = true;
        thread_.join();
    }

private:
    // host_ is declared before server_, so it is built first and destroyed last; the server keeps
    // a reference to it.
    hostmodel::Host host_{fixture::Small()};
    Server server_;
    // Atomic because the test thread writes it and the loop thread reads it.
    std::atomic<bool> stop_ = false;
    std::thread thread_;
};

// A client of its own on the bus; it leaves when it goes.
BusPtr Connect() {
    // Each call opens a new connection with its own unique name, so each is a separate client to
    // the server.
    sd_bus* bus = nullptr;
    if (sd_bus_open_user(&bus) < 0) throw std::runtime_error("no bus");
    return BusPtr(bus);
}

// The error fields stay empty on success. message is set only when a reply arrived.
struct Reply {
    std::string errorName, errorMessage;
    sd_bus_message* message = nullptr;
    ~Reply() { sd_bus_message_unref(message); }
};

// A call with the arguments add appends.
std::unique_ptr<Reply> Call(sd_bus* bus, const char* path, const std::string& iface, const char* member,
                            const std::function<void(sd_bus_message*)>& add = {}) {
    // The caller's add appends the arguments after the call is made, so a row can send none, wrong
    // ones or a huge one.
    sd_bus_message* call = nullptr;
    sd_bus_message_new_method_call(bus, &call, kName, path, iface.c_str(), member);
    if (add) add(call);
    auto reply = std::make_unique<Reply>();
    sd_bus_error error = SD_BUS_ERROR_NULL;
    // The timeout is in microseconds: 5 s. The names are copied because sd_bus_error_free below
    // releases them.
    if (sd_bus_call(bus, call, 5'000'000, &error, &reply->message) < 0) {
        reply->errorName = error.name ? error.name : "";
        reply->errorMessage = error.message ? error.message : "";
    }
    sd_bus_error_free(&error);
    sd_bus_message_unref(call);
    // Handed back by pointer, so the message the Reply owns is unreferenced once, by its one
    // owner.
    return reply;
}

// Ours("Control") gives "org.tavrel.Control".
std::string Ours(const char* name) { return std::string("org.tavrel.") + name; }

// Asks one of the server's counting controls (LiveQueries, LiveLinks, PendingVertices), each
// answering a single "u".
std::uint32_t Count(sd_bus* bus, const char* control) {
    auto reply = Call(bus, "/control", Ours("Control"), control);
    std::uint32_t n = 0;
    // A failed call or a reply that is not one uint32 becomes an exception carrying the server's
    // message, so a test fails loudly instead of reading 0.
    if (!reply->message || sd_bus_message_read(reply->message, "u", &n) <= 0)
        throw std::runtime_error(std::string(control) + ": " + reply->errorMessage);
    return n;
}

// On the private bus the test's main() starts.
class ServerTest : public ::testing::Test {};

TEST_F(ServerTest, CallsThatCannotBeServedAnswerWithTheirError) {
    Served served;
    auto client = Connect();
    // Publishes the paths below.
    ASSERT_EQ(Call(client.get(), "/h/app", Ours("ITavrelApplication"), "ActiveDb")->errorName, "");
    ASSERT_EQ(Call(client.get(), "/h/db", Ours("ITavrelDb"), "MapObjects")->errorName, "");
    // Captures the text by value, so the appender still owns it when Call runs it later.
    const auto text = [](std::string t) {
        return [t](sd_bus_message* m) { sd_bus_message_append(m, "s", t.c_str()); };
    };
    // 100000 bytes, over the 65536 the expected message names, so the server refuses it by length
    // before reading it.
    const std::string huge(100'000, 'x');
    struct Row {
        const char* why;
        const char* path;
        std::string iface;
        const char* member;
        std::function<void(sd_bus_message*)> args;
        const char* errorName;
        std::string errorMessage;
    };
    // The rows set a missing host object under /h, which gets the host's own message, against a
    // path outside /h, which gets the bus library's. Releasing an unknown cursor answers with no
    // error.
    const Row rows[] = {
        {"no object at the path",
         "/h/nothing",
         Ours("ITavrelMap"),
         "Name",
         {},
         "org.freedesktop.DBus.Error.UnknownObject",
         "No host object at /h/nothing"},
        {"an operation of another interface",
         "/h/objs",
         Ours("ITavrelMap"),
         "Name",
         {},
         "org.tavrel.Error.E80004002",
         "The object does not implement org.tavrel.ITavrelMap"},
        {"no such operation",
         "/h/objs",
         Ours("ITavrelMapObjects"),
         "Fly",
         {},
         "org.freedesktop.DBus.Error.UnknownMethod",
         "No operation Fly in org.tavrel.ITavrelMapObjects"},
        {"arguments of the wrong types", "/h/objs", Ours("ITavrelMapObjects"), "GetObject",
         [](sd_bus_message* m) { sd_bus_message_append(m, "i", 1); }, "org.freedesktop.DBus.Error.InvalidArgs",
         "Arguments of GetObject must be 's'"},
        {"the model's own error", "/h/objs", Ours("ITavrelMapObjects"), "GetObject", text("nope"),
         "org.tavrel.Error.E80070057", "Unknown object ID 'nope'"},
        {"a text too long to look at", "/h/objs", Ours("ITavrelMapObjects"), "GetObject", text(huge),
         "org.tavrel.Error.E80070057", "Argument 1 of GetObject is too long: 100000 bytes, at most 65536"},
        {"a released cursor released again", "/h/q/99", Ours("ITavrelObjectQuery"), "Release", {}, "", ""},
        {"a path outside the host's",
         "/nothing",
         Ours("ITavrelMap"),
         "Name",
         {},
         "org.freedesktop.DBus.Error.UnknownObject",
         "No such object path '/nothing'"},
        {"the objects have no properties", "/h/app", "org.freedesktop.DBus.Properties", "GetAll",
         text(Ours("ITavrelApplication")), "org.freedesktop.DBus.Error.UnknownInterface",
         "Interface org.tavrel.ITavrelApplication was not found in object /h/app"},
        {"no such control",
         "/control",
         Ours("Control"),
         "Fly",
         {},
         "org.freedesktop.DBus.Error.UnknownMethod",
         "No control method Fly"},
    };
    for (const Row& row : rows) {
        // Labels any failure with the row's reason, since every row shares the same two checks.
        SCOPED_TRACE(row.why);
        const auto reply = Call(client.get(), row.path, row.iface, row.member, row.args);
        EXPECT_EQ(reply->errorName, row.errorName);
        EXPECT_EQ(reply->errorMessage, row.errorMessage);
    }
}

// The host's controls get and give every type the table and the controls use.
TEST_F(ServerTest, ControlsTheHostGivesAreServedWithTheirTypes) {
    // Echo hands back its arguments, so each type makes a round trip. Fail's HostError code
    // becomes the E<code> error name. Break's plain exception comes back as E8000FFFF with its
    // what() text.
    std::vector<ControlMethod> controls{
        {"Echo", "sidbntuas", "sidbntuas", [](const Values& args) { return args; }},
        {"Fail", "", "", [](const Values&) -> Values { throw tavrel::HostError(0x80004005, "refused"); }},
        {"Break", "", "", [](const Values&) -> Values { throw std::runtime_error("broken"); }},
    };
    Served served(std::move(controls));
    auto client = Connect();
    // The non-ASCII texts check that UTF-8 passes through unchanged.
    const char* texts[] = {"a", "ж"};
    auto echo = Call(client.get(), "/control", Ours("Control"), "Echo", [&](sd_bus_message* m) {
        // The order follows Echo's signature, "sidbntuas". The bool goes in as an int, as sd-bus
        // takes 'b'.
        sd_bus_message_append(m, "sidbntu", "тест", -7, 0.1, 1, std::int16_t(-1), std::uint64_t(1) << 40, 9u);
        // sd-bus wants a null-terminated char** array. The temporary array lives until this full
        // expression ends, past the append.
        sd_bus_message_append_strv(m,
                                   const_cast<char**>(std::array<const char*, 3>{texts[0], texts[1], nullptr}.data()));
    });
    ASSERT_EQ(echo->errorName, "") << echo->errorMessage;
    const char* s = nullptr;
    std::int32_t i = 0;
    double d = 0;
    // sd-bus reads a 'b' into an int.
    int b = 0;
    std::int16_t n = 0;
    std::uint64_t t = 0;
    std::uint32_t u = 0;
    // s points into the reply message and stays valid while echo holds it.
    ASSERT_GT(sd_bus_message_read(echo->message, "sidbntu", &s, &i, &d, &b, &n, &t, &u), 0);
    EXPECT_STREQ(s, "тест");
    EXPECT_EQ(i, -7);
    // Exact equality holds because a double travels as its 8 bytes unchanged.
    EXPECT_EQ(d, 0.1);
    EXPECT_EQ(b, 1);
    EXPECT_EQ(n, -1);
    EXPECT_EQ(t, std::uint64_t(1) << 40);
    EXPECT_EQ(u, 9u);
    char** list = nullptr;
    // read_strv hands back copies that the caller frees, each text and then the array, as the loop
    // below does.
    ASSERT_GT(sd_bus_message_read_strv(echo->message, &list), 0);
    EXPECT_STREQ(list[0], "a");
    EXPECT_STREQ(list[1], "ж");
    EXPECT_EQ(list[2], nullptr);
    for (char** at = list; *at; ++at) free(*at);
    free(list);

    const auto fail = Call(client.get(), "/control", Ours("Control"), "Fail");
    EXPECT_EQ(fail->errorName, "org.tavrel.Error.E80004005");
    EXPECT_EQ(fail->errorMessage, "refused");
    const auto broken = Call(client.get(), "/control", Ours("Control"), "Break");
    EXPECT_EQ(broken->errorName, "org.tavrel.Error.E8000FFFF");
    EXPECT_EQ(broken->errorMessage, "broken");
    // Echo called with no arguments has an empty signature against 'sidbntuas', so the server
    // answers InvalidArgs before running the body.
    const auto wrong = Call(client.get(), "/control", Ours("Control"), "Echo");
    EXPECT_EQ(wrong->errorName, "org.freedesktop.DBus.Error.InvalidArgs");
    EXPECT_EQ(wrong->errorMessage, "Arguments of Echo must be 'sidbntuas'");
    EXPECT_EQ(Count(client.get(), "LiveLinks"), 0u);  // the server's own controls beside the host's
}

// A client's cursor answers only it, and a client that leaves takes its
// cursors and its uncommitted writes with it; another's stay.
TEST_F(ServerTest, AClientLeavingTakesItsCursorsAndWritesWithIt) {
    Served served;
    auto stays = Connect();
    auto leaves = Connect();
    // Both clients ask for the application and the database, so the paths used below are published
    // before either uses them.
    for (sd_bus* bus : {stays.get(), leaves.get()}) {
        ASSERT_EQ(Call(bus, "/h/app", Ours("ITavrelApplication"), "ActiveDb")->errorName, "");
        ASSERT_EQ(Call(bus, "/h/db", Ours("ITavrelDb"), "MapObjects")->errorName, "");
    }
    ASSERT_EQ(Call(stays.get(), "/h/objs", Ours("ITavrelMapObjects"), "GetObject",
                   [](sd_bus_message* m) { sd_bus_message_append(m, "s", "A"); })
                  ->errorName,
              "");
    // The answers are not checked; these calls only publish the objects down to kPart.
    Call(stays.get(), "/h/obj/0", Ours("ITavrelMapObject"), "Shapes");
    Call(stays.get(), "/h/obj/0/shapes", Ours("ITavrelShapes"), "Item",
         [](auto m) { sd_bus_message_append(m, "i", 0); });
    Call(stays.get(), "/h/obj/0/s/0", Ours("ITavrelShape"), "Contour");
    Call(stays.get(), "/h/obj/0/s/0/c", Ours("ITavrelContour"), "Item",
         [](auto m) { sd_bus_message_append(m, "i", 0); });
    // The query belongs to leaves alone. Its cursor comes back as an object path.
    const auto opened = Call(leaves.get(), "/h/objs", Ours("ITavrelMapObjects"), "QueryByLayers",
                             [](sd_bus_message* m) { sd_bus_message_append(m, "s", "L1"); });
    ASSERT_EQ(opened->errorName, "") << opened->errorMessage;
    const char* cursor = nullptr;
    ASSERT_GT(sd_bus_message_read(opened->message, "o", &cursor), 0);
    const std::string path = cursor;

    // stays asks about a cursor of leaves and is refused with E80070005 and a message naming the
    // path.
    const auto stranger = Call(stays.get(), path.c_str(), Ours("ITavrelObjectQuery"), "ObjectID");
    EXPECT_EQ(stranger->errorName, "org.tavrel.Error.E80070005");
    EXPECT_EQ(stranger->errorMessage, "The query " + path + " belongs to another client");
    // Each client changes a different vertex (0 and 1) of the same part and nobody commits, so two
    // changes are pending.
    for (const auto& [bus, vertex] : {std::pair{stays.get(), 0}, std::pair{leaves.get(), 1}})
        ASSERT_EQ(Call(bus, kPart, Ours("ITavrelContourPart"), "UpdateVertex",
                       [v = vertex](sd_bus_message* m) { sd_bus_message_append(m, "iddd", v, 1.0, 2.0, 3.0); })
                      ->errorName,
                  "");
    EXPECT_EQ(Count(stays.get(), "PendingVertices"), 2u);
    EXPECT_EQ(Count(stays.get(), "LiveQueries"), 1u);

    // Dropping the connection takes leaves off the bus. The server learns of it only through a bus
    // signal, so the wait polls LiveQueries for up to 5 s.
    leaves.reset();
    EXPECT_TRUE(harness::WaitFor([&] { return Count(stays.get(), "LiveQueries") == 0; }, 5s));
    // Only the vertex that stays wrote is still pending; the one leaves wrote has gone back.
    EXPECT_EQ(Count(stays.get(), "PendingVertices"), 1u);
}

// Driven from Qt's loop: a burst of calls sent without waiting, more than
// one round of the server's, is all answered.
TEST_F(ServerTest, QtsLoopServesABurstOfCalls) {
    // The server runs on the test's main thread, which QCoreApplication::exec below drives through
    // QtLoop; this needs a QCoreApplication to exist already.
    hostmodel::Host host(fixture::Small());
    Server server(host);
    server.Start();
    tavrel::server::QtLoop loop(server);
    // 1000 calls, more than one Process() round serves, so the answers depend on QtLoop's
    // zero-delay timer calling again.
    constexpr int kCalls = 1000;
    // Only the client thread's callbacks change counts; join() below orders those writes before
    // the checks read them.
    int counts[2] = {0, 0};  // answered, failed
    std::thread client([&] {
        auto bus = Connect();
        for (int i = 0; i < kCalls; ++i)
            sd_bus_call_method_async(
                bus.get(), nullptr, kName, "/h/app", "org.tavrel.ITavrelApplication", "Selection",
                [](sd_bus_message* reply, void* counts, sd_bus_error*) {
                    // Index 1 counts method errors, index 0 every other answer.
                    ++static_cast<int*>(counts)[sd_bus_message_is_method_error(reply, nullptr) ? 1 : 0];
                    return 0;
                },
                counts, "");
        // Runs the client's bus for up to 20 s. When sd_bus_process did nothing, it waits up to
        // 100 ms for more.
        const auto end = std::chrono::steady_clock::now() + 20s;
        while (counts[0] + counts[1] < kCalls && std::chrono::steady_clock::now() < end)
            if (sd_bus_process(bus.get(), nullptr) == 0) sd_bus_wait(bus.get(), 100'000);
        // The quit is queued to the main thread's loop, where exec runs, instead of called from
        // this thread.
        QMetaObject::invokeMethod(QCoreApplication::instance(), &QCoreApplication::quit, Qt::QueuedConnection);
    });
    QCoreApplication::exec();
    client.join();
    EXPECT_EQ(counts[0], kCalls);
    EXPECT_EQ(counts[1], 0);
}

// An offer nobody takes up goes when its time is up: the loop's descriptor
// tells a toolkit of the timer as of any socket.
TEST(PeerLinksOnTheLoop, AnOfferNobodyTakesUpGoesInTime) {
    sd_event* loop = nullptr;
    ASSERT_GE(sd_event_new(&loop), 0);
    {
        // The request handler answers nothing and the departure callback does nothing. The last
        // argument sets how long an offer lasts, short here so it runs out within the poll below.
        PeerLinks links(
            loop, [](const tavrel::server::Request&) { return tavrel::server::Answer{}; }, [](const std::string&) {},
            PeerLinks::RandomName, 50'000);
        // An offer for the bus name ":1.1", made as from this process.
        const std::string address = links.Offer(":1.1", ::getpid());
        // Runs every ready event without waiting. The offer's time has not yet run out, so it
        // remains.
        while (sd_event_run(loop, 0) > 0) {
        }
        EXPECT_EQ(links.Offers(), 1u);
        pollfd ready{sd_event_get_fd(loop), POLLIN, 0};
        // The descriptor turns readable with no socket activity at all, only because the offer's
        // timer is due.
        EXPECT_EQ(::poll(&ready, 1, 2000), 1);
        // Dispatches the timer, which removes the offer.
        while (sd_event_run(loop, 0) > 0) {
        }
        EXPECT_EQ(links.Offers(), 0u);

        // The part of the address after '=' is the socket's name. sun_path[0] stays zero from the
        // zeroed struct, which puts it in Linux's abstract namespace.
        const std::string name = address.substr(address.find('=') + 1);
        sockaddr_un at{};
        at.sun_family = AF_UNIX;
        std::memcpy(at.sun_path + 1, name.data(), name.size());
        const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        // The length counts the leading zero and the name with no terminator, as abstract names
        // require.
        EXPECT_NE(::connect(fd, reinterpret_cast<sockaddr*>(&at),
                            static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size())),
                  0);
        // ECONNREFUSED shows that nothing listens on the name once the offer has gone.
        EXPECT_EQ(errno, ECONNREFUSED);
        ::close(fd);
    }
    // The loop is released only after the links' scope has closed, so PeerLinks is destroyed while
    // its loop still lives.
    sd_event_unref(loop);
}

}  // namespace
