// Direct links beside the bus. Each listening address is offered to one
// caller of PeerAddress and accepts one connection, from that caller's
// process; the link then serves calls on the server's event loop, without
// the bus daemon in between.
//
// Each link is a client of its own ("<bus name>/<n>"): what was written over
// it and not committed, and the cursors opened over it, go when it closes,
// whoever closes it. A client that leaves the bus takes its links with it.
//
// Bounds, so that one client cannot starve the others of descriptors or
// memory: one outstanding offer per client (a new one replaces it), a few
// links per client, a total of offers and of links, and a link whose
// answers are not being read is not read either until they drain.
#pragma once

#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <string>
#include <sys/types.h>
#include <systemd/sd-event.h>

#include "host/server/Call.h"

namespace tavrel::server {

class PeerLinks {
public:
    static constexpr int kLinksPerClient = 4;
    static constexpr std::size_t kOffers = 64;  // outstanding, of all clients
    static constexpr std::size_t kLinks = 256;  // open, of all clients
    // Answers queued on a link beyond which it is not read.
    static constexpr std::uint64_t kQueuedAnswers = 128;
    // Clashes with names already bound before an offer gives up.
    static constexpr int kNameTries = 8;

    using Serve = std::function<Answer(const Request&)>;
    // Told the link's client name when a link closes, for any reason.
    using Closed = std::function<void(const std::string& client)>;
    // The next abstract socket name to offer.
    using Names = std::function<std::string()>;

    // An address nobody connected to is given up after this long.
    static constexpr std::uint64_t kOfferUs = 10'000'000;

    // Listens and serves on the event loop.
    PeerLinks(sd_event* loop, Serve serve, Closed closed, Names names = RandomName, std::uint64_t offerUs = kOfferUs);
    ~PeerLinks();
    PeerLinks(const PeerLinks&) = delete;
    PeerLinks& operator=(const PeerLinks&) = delete;

    // A fresh address for the client with this bus name and process; a
    // HostError when none can be made or the client has all its links.
    std::string Offer(const std::string& busName, pid_t pid);
    // Closes every link of the bus name: its client left the bus.
    void CloseLinksOf(const std::string& busName);
    // Closes, unread, every link whose other end has hung up (a client
    // killed a moment ago), but the one whose call is being served.
    void CloseHungUp();
    std::size_t Links() const { return links_.size(); }
    std::size_t Offers() const { return listeners_.size(); }

    // 128 random bits: another user cannot bind the name first.
    static std::string RandomName();

private:
    struct Listener;
    struct Link;
    void Accept(Listener& listener);
    void Pump(Link& link);
    bool BackedUp(const Link& link) const;
    void Close(Link& link);
    void Forget(Listener& listener);
    int LinksOf(const std::string& busName) const;
    int Listen(std::string& name);
    static int OnMessage(sd_bus_message* message, void* userdata, sd_bus_error*);

    sd_event* loop_;
    Serve serve_;
    Closed closed_;
    Names names_;
    std::uint64_t offerUs_;
    unsigned accepted_ = 0;
    Link* serving_ = nullptr;  // whose call runs now
    std::list<std::unique_ptr<Listener>> listeners_;
    std::list<std::unique_ptr<Link>> links_;
};

}  // namespace tavrel::server
