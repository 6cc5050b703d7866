// The client's end of a link against a peer in a thread of the test that
// answers while told to and else stays silent: a call that gets no answer in
// time closes the link, the peer sees it go, and later calls fail at once.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <systemd/sd-id128.h>
#include <thread>
#include <unistd.h>
#include <variant>

#include "host/dbus/DbusHost.h"
#include "host/dbus/PeerLink.h"

namespace tavrel {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Accepts one connection on an abstract address and answers VertexCount
// with 7 while `answering`, any other call as a host without it; notes when
// the client's end goes.
class PeerInAThread {
public:
    std::atomic<bool> answering{true};
    std::atomic<bool> hungUp{false};

    PeerInAThread() {
        name_ = "msk74-peer-link-test-" + std::to_string(::getpid());
        listener_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::memcpy(address.sun_path + 1, name_.data(), name_.size());
        const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name_.size());
        if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), length) < 0 || ::listen(listener_, 1) < 0)
            throw std::runtime_error("cannot listen on " + name_);
        thread_ = std::thread([this] { Serve(); });
    }
    ~PeerInAThread() {
        stop_ = true;
        thread_.join();
        ::close(listener_);
    }
    std::string address() const { return "unix:abstract=" + name_; }

private:
    void Serve() {
        pollfd p{listener_, POLLIN, 0};
        while (!stop_ && ::poll(&p, 1, 50) == 0) {
        }
        if (stop_) return;
        const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        sd_bus* bus = nullptr;
        sd_id128_t id;
        sd_bus_new(&bus);
        sd_id128_randomize(&id);
        sd_bus_set_fd(bus, fd, fd);
        sd_bus_set_server(bus, 1, id);
        sd_bus_add_filter(bus, nullptr, OnCall, this);
        sd_bus_start(bus);
        while (!stop_) {
            const int r = sd_bus_process(bus, nullptr);
            if (r < 0 || sd_bus_is_open(bus) <= 0) {
                hungUp = true;
                break;
            }
            if (r == 0) sd_bus_wait(bus, 50000);
        }
        sd_bus_close_unref(bus);
    }
    static int OnCall(sd_bus_message* call, void* self, sd_bus_error*) {
        if (!sd_bus_message_is_method_call(call, nullptr, nullptr)) return 0;
        if (!static_cast<PeerInAThread*>(self)->answering) return 1;
        if (sd_bus_message_is_method_call(call, nullptr, "VertexCount"))
            sd_bus_reply_method_return(call, "i", 7);
        else
            sd_bus_reply_method_errorf(call, "org.freedesktop.DBus.Error.UnknownMethod", "Unknown method %s",
                                       sd_bus_message_get_member(call));
        return 1;
    }

    std::string name_;
    int listener_ = -1;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

class PeerLinkTest : public ::testing::Test {
protected:
    const ops::Interface& part = *ops::FindInterface("ITavrelContourPart");
    const ops::Operation& count = ops::Lookup("ITavrelContourPart", "VertexCount");
    PeerInAThread peer;

    void TearDown() override {
        SetHostCallTimeout(20000);
        SetHostWaitHook({});
    }
    peer::Values VertexCount(PeerLink& link) {
        link.Send("/h/part", part, count, {});
        return link.Collect().back();
    }
    HostError Failure(PeerLink& link) {
        try {
            VertexCount(link);
        } catch (const HostError& e) {
            return e;
        }
        ADD_FAILURE() << "the call succeeded";
        return HostError(0, "");
    }
};

TEST_F(PeerLinkTest, ACallTimedOutClosesTheLinkAndLaterCallsFailAtOnce) {
    SetHostCallTimeout(1000);
    PeerLink link(peer.address());
    EXPECT_EQ(std::get<std::int32_t>(VertexCount(link).at(0)), 7);

    peer.answering = false;
    const HostError late = Failure(link);
    EXPECT_EQ(late.code(), hr::kTimeout);
    EXPECT_STREQ(late.what(), "The host did not answer ITavrelContourPart.VertexCount in time");
    // The tool closed it: the host can drop what the link wrote.
    for (auto end = Clock::now() + 5s; !peer.hungUp && Clock::now() < end;) std::this_thread::sleep_for(10ms);
    EXPECT_TRUE(peer.hungUp);

    peer.answering = true;  // a host that answers again does not revive the link
    const auto start = Clock::now();
    const HostError next = Failure(link);
    EXPECT_LT(Clock::now() - start, 500ms);  // well under the deadline
    EXPECT_EQ(next.code(), hr::kDisconnected);
    EXPECT_NE(std::string(next.what()).find("VertexCount"), std::string::npos) << next.what();
    link.SendUnanswered("/h/query", part, count);  // a release on a closed link is no matter
}

// A host without an operation (one from before the optional ones) says so
// as the bus does: the link gives it COM's code for a name not found, and
// stays open. An unknown object is another matter.
TEST_F(PeerLinkTest, AnOperationTheHostLacksIsAnUnknownName) {
    PeerLink link(peer.address());
    link.Send("/h/layer", *ops::FindInterface("ITavrelLayer"), ops::Lookup("ITavrelLayer", "AxialMeridian"), {});
    try {
        link.Collect();
        ADD_FAILURE() << "answered";
    } catch (const HostError& e) {
        EXPECT_EQ(e.code(), hr::kUnknownName);
        EXPECT_STREQ(e.what(), "Unknown method AxialMeridian");
    }
    EXPECT_EQ(std::get<std::int32_t>(VertexCount(link).at(0)), 7);
    EXPECT_EQ(TranslateBusError("org.freedesktop.DBus.Error.UnknownInterface", "", false).code(), hr::kUnknownName);
    EXPECT_EQ(TranslateBusError("org.freedesktop.DBus.Error.UnknownObject", "No host object at /h/x", false).code(),
              hr::kDisconnected);
}

// The window stays painted while the host keeps a call waiting.
TEST_F(PeerLinkTest, ALongWaitCallsTheWaitHookNowAndThen) {
    int calls = 0;
    SetHostWaitHook([&] { ++calls; });
    SetHostCallTimeout(600);
    PeerLink link(peer.address());
    peer.answering = false;
    EXPECT_EQ(Failure(link).code(), hr::kTimeout);
    EXPECT_GE(calls, 2);
}

}  // namespace
}  // namespace tavrel
