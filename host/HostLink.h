// What the host's proxies need of a link to a host: calls of the operations
// of Operations.h on host objects, with values of the table's types. The
// proxies are written once (HostApplication); the D-Bus and the COM client
// each implement the link.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "host/Operations.h"
#include "host/Tavrel_TLB.h"

namespace tavrel {

// A host object as one link knows it (a path on the bus, a COM object). Only
// the link that made it looks inside, and whatever it holds goes with it.
class HostObject {
public:
    virtual ~HostObject() = default;
};
using ObjectRef = std::shared_ptr<const HostObject>;  // empty: no object

// A value of the table's types: i, d, n (Bool16), s and l (UTF-8), o.
using Value = std::variant<std::int32_t, double, Bool16, std::string, ObjectRef>;
using Values = std::vector<Value>;

// One call of an operation on an object; args are of op.in's types.
struct HostCall {
    const HostObject& object;
    const ops::Interface& iface;
    const ops::Operation& op;
    std::span<const Value> args;
};

class HostLink {
public:
    virtual ~HostLink() = default;
    // Makes the call and gives its results, of op.out's types, in order.
    // Every failure is a HostError.
    virtual Values Call(const HostCall& call) = 0;
    // The calls in order, for a link that can wait for their answers
    // together; by default one after another.
    virtual std::vector<Values> CallTogether(std::span<const HostCall> calls);
    // A call whose failure may instead be thrown by the next call through
    // the link; by default the call.
    virtual void SendUnawaited(const HostCall& call) { Call(call); }
    // The same object through another of its interfaces, or
    // InterfaceNotSupported(). Never empty.
    virtual ObjectRef QueryInterface(const ObjectRef& object, const ops::Interface& from, const ops::Interface& to) = 0;
    // The last proxy of a host-side object (a cursor) goes. By default
    // nothing: the object's handle ends what the link holds.
    virtual void Release(const HostObject&, const ops::Interface&) {}
};

// The host's application object through link: every interface of
// Tavrel_TLB.h as a proxy that makes one call of the link per operation.
std::shared_ptr<ITavrelApplication> HostApplication(std::shared_ptr<HostLink> link, ObjectRef application);

}  // namespace tavrel
