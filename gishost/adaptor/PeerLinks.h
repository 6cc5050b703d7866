// Direct links beside the bus. Each listening address is offered to one
// caller of PeerAddress and accepts one connection, from that caller's
// process; the link then serves calls as that caller (its unique bus name),
// in the main thread, without the bus daemon in between.
#pragma once

#include <QString>
#include <QVariantList>
#include <functional>
#include <list>
#include <memory>
#include <sys/types.h>
#include <systemd/sd-bus.h>

namespace gishost {

// One call to serve, however it came.
struct Request {
    QString client;  // the caller's unique bus name
    QString path, interface, member, signature;
    QVariantList args;
};

// The answer: values of the given signature, or an error's name and message.
struct Answer {
    QVariantList values;
    std::string signature;
    QString errorName, errorMessage;
};

class PeerLinks {
public:
    using Serve = std::function<Answer(const Request&)>;
    explicit PeerLinks(Serve serve);
    ~PeerLinks();

    // A fresh address for the client with this bus name and process; a
    // HostError when none can be made.
    QString Offer(const QString& client, pid_t pid);

private:
    struct Listener;
    struct Link;
    void Accept(Listener& listener);
    void Pump(Link& link);
    void Close(Link& link);
    void Forget(Listener& listener);
    static int OnMessage(sd_bus_message* message, void* userdata, sd_bus_error*);

    Serve serve_;
    unsigned offered_ = 0;
    std::list<std::unique_ptr<Listener>> listeners_;
    std::list<std::unique_ptr<Link>> links_;
};

}  // namespace gishost
