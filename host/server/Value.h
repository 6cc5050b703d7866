// The values a served call carries, without a toolkit: one type for the
// D-Bus letters the operations table and the control methods use, read from
// and appended to sd-bus messages here and nowhere else.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>
#include <systemd/sd-bus.h>

namespace tavrel::server {

struct ObjectPath {
    std::string path;
    bool operator==(const ObjectPath&) const = default;
};

// s i u t d b n o as: text, int32, uint32, uint64, double, bool, int16,
// object path, list of texts.
using Value = std::variant<std::string, std::int32_t, std::uint32_t, std::uint64_t, double, bool, std::int16_t,
                           ObjectPath, std::vector<std::string>>;
using Values = std::vector<Value>;

// Appends values as the complete types of a signature; a negative errno
// when one does not fit.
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

}  // namespace tavrel::server
