// Direct links beside the bus. Each listening address is offered to one
// caller of PeerAddress and accepts one connection, from that caller's
// process; the link then serves calls in the main thread, without the bus
// daemon in between.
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

#include <QString>
#include <QVariantList>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <string>
#include <sys/types.h>
#include <systemd/sd-bus.h>

#include "host/Tavrel_TLB.h"

namespace gishost {

// One call to serve, however it came.
struct Request {
    QString client;   // whose changes and cursors: the bus name, or the direct link's own name
    QString busName;  // the caller's unique bus name
    QString path, interface, member, signature;
    QVariantList args;
};

// The answer: values of the given signature, or an error's name and message.
struct Answer {
    QVariantList values;
    std::string signature;
    QString errorName, errorMessage;
};
Answer ErrorAnswer(const tavrel::HostError& e);

// A text argument longer than this is refused before anything reads it
// (a 30 MB object ID would only be echoed back, at a cost of hundreds of MB).
inline constexpr std::size_t kMaxTextBytes = 64 * 1024;
// The refusal of a text argument (numbered from 1) of that length.
tavrel::HostError TextTooLong(int argument, const QString& member, std::size_t bytes);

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
    using Closed = std::function<void(const QString& client)>;
    // The next abstract socket name to offer.
    using Names = std::function<std::string()>;

    PeerLinks(Serve serve, Closed closed, Names names = RandomName);
    ~PeerLinks();

    // A fresh address for the client with this bus name and process; a
    // HostError when none can be made or the client has all its links.
    QString Offer(const QString& busName, pid_t pid);
    // Closes every link of the bus name: its client left the bus.
    void CloseLinksOf(const QString& busName);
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
    int LinksOf(const QString& busName) const;
    int Listen(std::string& name);
    static int OnMessage(sd_bus_message* message, void* userdata, sd_bus_error*);

    Serve serve_;
    Closed closed_;
    Names names_;
    unsigned accepted_ = 0;
    Link* serving_ = nullptr;  // whose call runs now
    std::list<std::unique_ptr<Listener>> listeners_;
    std::list<std::unique_ptr<Link>> links_;
};

}  // namespace gishost
