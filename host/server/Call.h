// One call to serve, however it came (the bus or a direct link), and its
// answer.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <systemd/sd-bus.h>

#include "host/peer/Codec.h"
#include "host/Tavrel_TLB.h"

namespace tavrel::server {

// A served call's values are the codec's, the client's too.
using peer::Append;
using peer::BusPtr;
using peer::CompleteTypes;
using peer::ErrorText;
using peer::LongText;
using peer::MessagePtr;
using peer::ObjectPath;
using peer::Read;
using peer::Value;
using peer::Values;

struct Request {
    std::string client;   // whose changes and cursors: the bus name, or the direct link's own name
    std::string busName;  // the caller's unique bus name
    std::string path, interface, member, signature;
    sd_bus_message* message;  // the arguments, read once the call is known
};
Request RequestOf(sd_bus_message* message, std::string client, std::string busName);

// Values of the given signature, or an error's name and message.
struct Answer {
    Values values;
    std::string signature;
    std::string errorName, errorMessage;
};
Answer ErrorAnswer(const HostError& e);
Answer ErrorAnswer(const char* name, std::string message);

inline constexpr const char* kUnknownObject = "org.freedesktop.DBus.Error.UnknownObject";
inline constexpr const char* kUnknownMethod = "org.freedesktop.DBus.Error.UnknownMethod";
inline constexpr const char* kInvalidArgs = "org.freedesktop.DBus.Error.InvalidArgs";

// Sends the answer to a call that waits for one.
void Reply(sd_bus_message* call, const Answer& answer);

// A text argument longer than this is refused before anything reads it
// (a 30 MB object ID would only be echoed back, at a cost of hundreds of MB).
inline constexpr std::size_t kMaxTextBytes = 64 * 1024;
// The refusal of a text argument (numbered from 1) of that length.
HostError TextTooLong(int argument, const std::string& member, std::size_t bytes);

}  // namespace tavrel::server
