// The client's end of a link to the host: the direct link the host offers,
// or, where none can be had, a session-bus connection of the link's own that
// calls the host's objects under its bus name. Calls go out in the order they
// are made and the host answers them in that order; an answer may be
// collected later than its call was sent, but answers are always collected
// in order, so the failure reported is the earliest one.
//
// A call the host does not answer in time closes the link: the host then
// drops what the link wrote and nobody committed, and every later call fails
// at once as disconnected.
#pragma once

#include <deque>
#include <string>
#include <vector>

#include "host/Operations.h"
#include "host/peer/Codec.h"
#include "host/Tavrel_TLB.h"

namespace tavrel {

// The host's objects under this bus name, on the session bus.
struct OnSessionBus {
    std::string service;
};

class PeerLink {
public:
    // Connects to an address the host offered; a HostError when it cannot.
    explicit PeerLink(const std::string& address);
    // Connects to the session bus; a HostError when it cannot.
    explicit PeerLink(const OnSessionBus& host);
    ~PeerLink();
    PeerLink(const PeerLink&) = delete;
    PeerLink& operator=(const PeerLink&) = delete;

    // Sends a call of an operation of host/Operations.h, its arguments of
    // the operation's types (host/peer/Codec.h); its answer comes with the
    // next Collect.
    void Send(const std::string& path, const ops::Interface& iface, const ops::Operation& op, const peer::Values& args);
    // Waits for the answers to every call sent since the last Collect and
    // gives them in order, each of its operation's result types; throws the
    // earliest failure among them.
    std::vector<peer::Values> Collect();
    // A call whose answer nobody waits for; nothing on a closed link.
    void SendUnanswered(const std::string& path, const ops::Interface& iface, const ops::Operation& op);

private:
    struct Pending;
    peer::MessagePtr NewCall(const std::string& path, const ops::Interface& iface, const ops::Operation& op,
                             const peer::Values& args);
    void CheckOpen() const;
    void WaitFor(const Pending& pending);
    void Close(std::string why);
    peer::Values Answer(const Pending& pending) const;
    static int OnAnswer(sd_bus_message* answer, void* userdata, sd_bus_error*);

    peer::BusPtr bus_;
    std::string destination_;      // the host's bus name; empty on a direct link
    std::string closed_;           // why the link was closed; empty while open
    std::deque<Pending> pending_;  // stable addresses: the callbacks hold them
};

}  // namespace tavrel
