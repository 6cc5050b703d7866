// The client's end of the direct link to the host. Calls go out in the order
// they are made and the host answers them in that order; an answer may be
// collected later than its call was sent, but answers are always collected
// in order, so the failure reported is the earliest one.
#pragma once

#include <QString>
#include <QVariantList>
#include <deque>
#include <string>
#include <vector>

#include "Operations.h"
#include "PeerMessages.h"
#include "Tavrel_TLB.h"

namespace tavrel {

class PeerLink {
public:
    // Connects to an address the host offered; a HostError when it cannot.
    explicit PeerLink(const std::string& address);
    ~PeerLink();
    PeerLink(const PeerLink&) = delete;
    PeerLink& operator=(const PeerLink&) = delete;

    // Sends a call of an operation of host/Operations.h; its answer comes
    // with the next Collect.
    void Send(const QString& path, const ops::Interface& iface, const ops::Operation& op, const QVariantList& args);
    // Waits for the answers to every call sent since the last Collect and
    // gives them in order; throws the earliest failure among them.
    std::vector<QVariantList> Collect();
    // A call whose answer nobody waits for.
    void SendUnanswered(const QString& path, const ops::Interface& iface, const ops::Operation& op);

private:
    struct Pending;
    peer::MessagePtr NewCall(const QString& path, const ops::Interface& iface, const ops::Operation& op,
                             const QVariantList& args);
    void WaitFor(const Pending& pending);
    QVariantList Answer(const Pending& pending) const;
    static int OnAnswer(sd_bus_message* answer, void* userdata, sd_bus_error*);

    peer::BusPtr bus_;
    std::deque<Pending> pending_;  // stable addresses: the callbacks hold them
};

}  // namespace tavrel
