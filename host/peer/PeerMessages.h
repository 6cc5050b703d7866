// What both ends of the direct link share: sd-bus handles that release
// themselves, and the host's values (host/Operations.h's types) moved
// between sd-bus messages and Qt values.
#pragma once

#include <QVariantList>
#include <memory>
#include <string>
#include <string_view>
#include <systemd/sd-bus.h>

namespace tavrel::peer {

struct CloseBus {
    void operator()(sd_bus* bus) const { sd_bus_close_unref(bus); }
};
struct UnrefMessage {
    void operator()(sd_bus_message* message) const { sd_bus_message_unref(message); }
};
using BusPtr = std::unique_ptr<sd_bus, CloseBus>;
using MessagePtr = std::unique_ptr<sd_bus_message, UnrefMessage>;

// Appends args as the types of a bus signature; a negative errno when one
// does not fit.
int Append(sd_bus_message* message, std::string_view signature, const QVariantList& args);
// Every argument of the message, which must be of basic types; a negative
// errno when one is not.
int Read(sd_bus_message* message, QVariantList& args);

// The text for a negative errno.
std::string ErrorText(int negativeErrno);

}  // namespace tavrel::peer
