#include "host/dbus/PeerLink.h"

#include <algorithm>
#include <cerrno>
#include <chrono>

#include "host/dbus/DbusHost.h"
#include "host/Operations.h"

namespace tavrel {
namespace {

using Clock = std::chrono::steady_clock;

// A wait shorter than this never calls the wait hook: the calls answered at
// once pay nothing for it. Longer waits call it this often.
constexpr auto kQuietWait = std::chrono::milliseconds(50);
constexpr auto kHookEvery = std::chrono::milliseconds(50);

// The link failing: the code of a host that is gone, and what went wrong.
HostError Disconnected(const std::string& what, int negativeErrno) {
    return HostError(hr::kDisconnected, what + ": " + peer::ErrorText(negativeErrno));
}

std::string Name(const ops::Interface& iface, const ops::Operation& op) {
    return std::string(iface.name) + "." + std::string(op.name);
}

}  // namespace

struct PeerLink::Pending {
    std::string operation;  // "ITavrelContourPart.GetVertex"
    std::string signature;  // the answer's, from host/Operations.h
    Clock::time_point deadline;
    sd_bus_slot* slot = nullptr;
    peer::MessagePtr answer;
};

PeerLink::PeerLink(const std::string& address) {
    sd_bus* bus = nullptr;
    int r = sd_bus_new(&bus);
    bus_.reset(bus);
    if (r >= 0) r = sd_bus_set_address(bus, address.c_str());
    if (r >= 0) r = sd_bus_start(bus);
    if (r < 0) throw Disconnected("Cannot connect to the host at " + address, r);
}

// A connection of the link's own, so that closing it is the host's sign to
// drop what it wrote, as for any client that leaves the bus.
PeerLink::PeerLink(const OnSessionBus& host) : destination_(host.service) {
    sd_bus* bus = nullptr;
    const int r = sd_bus_open_user(&bus);
    bus_.reset(bus);
    if (r < 0) throw Disconnected("Cannot connect to the session bus", r);
}

// No flush: a host that does not read must not hold the tool. What could
// still be queued is a cursor's release, and the host drops the cursors of a
// client that leaves.
PeerLink::~PeerLink() {
    for (Pending& p : pending_) sd_bus_slot_unref(p.slot);
}

peer::MessagePtr PeerLink::NewCall(const std::string& path, const ops::Interface& iface, const ops::Operation& op,
                                   const peer::Values& args) {
    sd_bus_message* call = nullptr;
    const std::string name = ops::BusInterface(iface.name);
    const std::string member(op.name);
    const char* destination = destination_.empty() ? nullptr : destination_.c_str();
    int r = sd_bus_message_new_method_call(bus_.get(), &call, destination, path.c_str(), name.c_str(), member.c_str());
    peer::MessagePtr owned(call);
    if (r >= 0) r = peer::Append(call, ops::BusSignature(op.in), args);
    if (r < 0) throw Disconnected("Cannot call " + Name(iface, op), r);
    return owned;
}

void PeerLink::CheckOpen() const {
    if (!closed_.empty()) throw HostError(hr::kDisconnected, closed_);
}

void PeerLink::Send(const std::string& path, const ops::Interface& iface, const ops::Operation& op,
                    const peer::Values& args) {
    CheckOpen();
    peer::MessagePtr call = NewCall(path, iface, op, args);
    Pending& p = pending_.emplace_back();
    p.operation = Name(iface, op);
    p.signature = ops::BusSignature(op.out);
    p.deadline = Clock::now() + std::chrono::milliseconds(HostCallTimeout());
    const int r = sd_bus_call_async(bus_.get(), &p.slot, call.get(), OnAnswer, &p, UINT64_MAX);
    if (r < 0) {
        const std::string what = "Cannot call " + p.operation;
        pending_.pop_back();
        throw Disconnected(what, r);
    }
}

void PeerLink::SendUnanswered(const std::string& path, const ops::Interface& iface, const ops::Operation& op) {
    if (!closed_.empty()) return;
    peer::MessagePtr call = NewCall(path, iface, op, {});
    sd_bus_message_set_expect_reply(call.get(), 0);
    sd_bus_send(bus_.get(), call.get(), nullptr);  // fire and forget: a link already gone is no matter
}

int PeerLink::OnAnswer(sd_bus_message* answer, void* userdata, sd_bus_error*) {
    static_cast<Pending*>(userdata)->answer.reset(sd_bus_message_ref(answer));
    return 0;
}

// A link that breaks answers the calls still waiting itself; a host that
// does not answer in time fails the call here and loses the link. A long
// wait calls the wait hook now and then.
void PeerLink::WaitFor(const Pending& pending) {
    Clock::time_point began{};
    while (!pending.answer) {
        const int r = sd_bus_process(bus_.get(), nullptr);
        if (r > 0) continue;
        if (r < 0) throw Disconnected("The link to the host broke", r);
        const auto now = Clock::now();
        if (now >= pending.deadline) {
            Close("The link to the host was dropped: it did not answer " + pending.operation + " in time");
            throw HostError(hr::kTimeout, "The host did not answer " + pending.operation + " in time");
        }
        auto until = pending.deadline;
        if (const std::function<void()>& hook = HostWaitHook()) {
            if (began == Clock::time_point{})
                began = now;
            else if (now - began >= kQuietWait)
                hook();
            until = std::min(until, now + kHookEvery);
        }
        const auto left = std::chrono::ceil<std::chrono::microseconds>(until - now).count();
        if (const int w = sd_bus_wait(bus_.get(), static_cast<std::uint64_t>(std::max<long long>(left, 0)));
            w < 0 && w != -EINTR)
            throw Disconnected("The link to the host broke", w);
    }
}

// The socket goes at once, and with it what was still queued.
void PeerLink::Close(std::string why) {
    closed_ = std::move(why);
    sd_bus_close(bus_.get());
}

peer::Values PeerLink::Answer(const Pending& pending) const {
    sd_bus_message* answer = pending.answer.get();
    if (sd_bus_message_is_method_error(answer, nullptr)) {
        const sd_bus_error* error = sd_bus_message_get_error(answer);
        // The link's own deadline is its only timeout: a missing answer
        // means the host is gone.
        throw TranslateBusError(error->name ? error->name : "", error->message ? error->message : "", false);
    }
    const char* signature = sd_bus_message_get_signature(answer, 1);
    peer::Values values;
    if (pending.signature != signature || peer::Read(answer, values) < 0)
        throw HostError(hr::kUnexpected, "Malformed answer to " + pending.operation + ": '" + signature + "'");
    return values;
}

std::vector<peer::Values> PeerLink::Collect() {
    std::deque<Pending> batch;
    batch.swap(pending_);
    struct Release {
        std::deque<Pending>& batch;
        ~Release() {
            for (Pending& p : batch) sd_bus_slot_unref(p.slot);
        }
    } release{batch};
    for (const Pending& p : batch) WaitFor(p);
    std::vector<peer::Values> answers;
    answers.reserve(batch.size());
    for (const Pending& p : batch) answers.push_back(Answer(p));
    return answers;
}

}  // namespace tavrel
