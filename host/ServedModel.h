// What a host's server needs of the model it serves, whatever the host
// (the stand-in host's model, a GIS behind a plugin): the interfaces of
// Tavrel_TLB.h, each object also a Node, and who calls.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "host/Tavrel_TLB.h"

namespace tavrel {

// Every object a served model hands out is also a Node: a key that names it
// for good (the same object always gives the same key), usable in a bus
// path after the protocol's root. The keys of cursors (ITavrelObjectQuery)
// begin with "q/": a cursor belongs to the client that opened it.
class Node {
public:
    virtual ~Node() = default;
    virtual std::string Key() const = 0;
};

// Told of every operation as it is entered: its name ("ITavrelMaps.Count")
// and a running call number from 1. It may throw HostError to make that
// call fail before it does anything.
using CallHook = std::function<void(std::string_view op, std::uint64_t call)>;

class ServedModel {
public:
    virtual ~ServedModel() = default;

    // The root of the object model: the object at the protocol's
    // application path.
    virtual std::shared_ptr<ITavrelApplication> Application() = 0;
    virtual void SetCallHook(CallHook hook) = 0;
    // Who makes the calls that follow: a bus client's unique name, or a
    // direct link's own name ("<bus name>/<n>"); "" for callers in process.
    // A client's writes are its own until it commits them.
    virtual void SetClient(std::string client) = 0;
    // The client left: every vertex whose last writer it was, and that
    // nobody has committed since, goes back to its committed value. Returns
    // how many did.
    virtual std::size_t DropChangesOf(const std::string& client) = 0;
    // Vertices written and not committed yet, of every client.
    virtual std::size_t PendingVertices() const = 0;
};

}  // namespace tavrel
