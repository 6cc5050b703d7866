// What both ends of the bus protocol agree on, and the one codec between
// sd-bus messages and values that the client's direct link (host/dbus) and
// the server (host/server) share: plain C++ and sd-bus, no toolkit.
//
// The table's letters (host/Operations.h), their bus letters and values:
//   i  'i'  std::int32_t              d  'd'  double
//   s  's'  std::string, UTF-8        l  's'  std::string: a layer's ID
//   n  'n'  std::int16_t: nonzero is true, a host gives -1
//   o  'o'  ObjectPath: under ops::kBusRoot; "/" is no object
//   b  'b'  bool
// The control methods (ops::Control) take and give u (std::uint32_t),
// t (std::uint64_t) and as (std::vector<std::string>) too. A call's
// signature is ops::BusSignature of its operation's types, an answer's of
// its results; the names (service, interfaces, paths, the error prefix and
// the host's code in 8 hex digits) are Operations.h's.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>
#include <systemd/sd-bus.h>

namespace tavrel::peer {

struct ObjectPath {
    std::string path;
    bool operator==(const ObjectPath&) const = default;
};

// s i u t d b n o as, in that order.
using Value = std::variant<std::string, std::int32_t, std::uint32_t, std::uint64_t, double, bool, std::int16_t,
                           ObjectPath, std::vector<std::string>>;
using Values = std::vector<Value>;

// Appends values as the complete types of a signature; a negative errno
// when one does not fit (a value must hold its letter's type exactly).
int Append(sd_bus_message* message, std::string_view signature, const Values& values);
// Every argument of the message, from where it stands; a negative errno for
// a type not above.
int Read(sd_bus_message* message, Values& values);

// The first text argument longer than limit, looked at in place (a huge text
// is not copied): its position from 1 and length; {0, 0} when none is.
// The message is rewound.
std::pair<int, std::size_t> LongText(sd_bus_message* message, std::size_t limit);

// The complete types of a signature: "ias" → {"i", "as"}.
std::vector<std::string> CompleteTypes(std::string_view signature);

// The text for a negative errno.
std::string ErrorText(int negativeErrno);

struct CloseBus {
    void operator()(sd_bus* bus) const { sd_bus_close_unref(bus); }
};
struct UnrefMessage {
    void operator()(sd_bus_message* message) const { sd_bus_message_unref(message); }
};
using BusPtr = std::unique_ptr<sd_bus, CloseBus>;
using MessagePtr = std::unique_ptr<sd_bus_message, UnrefMessage>;

}  // namespace tavrel::peer
