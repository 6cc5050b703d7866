/*
 * Builds the messages HostError carries and gives the optional operations and client-text quoting
 * their shared bodies. HostErrorMessage tries the host's description, then the fixed code table,
 * then a hex form, and HostError keeps the untrimmed description beside that message. The default
 * AxialMeridian and Layer throw hr::kUnknownName, just as a host without those operations answers.
 */
#include "host/Tavrel_TLB.h"

#include <array>
#include <cstdio>
#include <utility>

namespace tavrel {
namespace {

// Trims spaces, full stops, control characters and DEL, so "Access is denied." ends up as "Access
// is denied".
bool IsTrimmed(unsigned char c) { return c == ' ' || c == '.' || c < 0x20 || c == 0x7F; }

std::string TrimTail(std::string_view text) {
    std::size_t end = text.size();
    while (end > 0 && IsTrimmed(static_cast<unsigned char>(text[end - 1]))) --end;
    return std::string(text.substr(0, end));
}

struct CodeText {
    std::uint32_t code;
    std::string_view text;
};

constexpr std::array<CodeText, 15> kCodeTexts{{
    {0x80004001, "Not implemented"},
    {0x80004002, "No such interface supported"},
    {0x80004003, "Invalid pointer"},
    {0x80004004, "Operation aborted"},
    {0x80004005, "Unspecified error"},
    {0x8000FFFF, "Catastrophic failure"},
    {0x80070005, "Access is denied."},
    {0x8007000E, "Not enough memory resources are available to complete this operation."},
    {0x80070057, "The parameter is incorrect."},
    {0x80020009, "Exception occurred."},
    {0x8002000B, "Invalid index."},
    {0x80020006, "Unknown name."},
    {0x80010108, "The object invoked has disconnected from its clients."},
    {0x8001011F, "This operation returned because the timeout period expired."},
    {0x80030070, "There is insufficient disk space to complete operation."},
}};

}  // namespace

// A linear search of the table; a code it lacks gives an empty view, which sends HostErrorMessage
// on to its hex form.
std::string_view ResultCodeText(std::uint32_t code) {
    for (const auto& entry : kCodeTexts)
        if (entry.code == code) return entry.text;
    return {};
}

std::string HostErrorMessage(std::uint32_t code, std::string_view description) {
    std::string message = TrimTail(description);
    if (message.empty()) message = TrimTail(ResultCodeText(code));
    if (message.empty()) {
        char buffer[32];
        // %.8X pads to eight upper-case digits, so a code missing from the table, 0x80001234,
        // becomes "OLE error 80001234".
        std::snprintf(buffer, sizeof buffer, "OLE error %.8X", static_cast<unsigned>(code));
        message = buffer;
    }
    return message;
}

HostError::HostError(std::uint32_t code, std::string description)
    : std::runtime_error(HostErrorMessage(code, description)), code_(code), description_(std::move(description)) {}

HostError InterfaceNotSupported() { return HostError(hr::kNoInterface, "Interface not supported"); }

double ITavrelLayer::AxialMeridian() { throw HostError(hr::kUnknownName, ""); }

std::shared_ptr<ITavrelLayer> ITavrelMapObject::Layer() { throw HostError(hr::kUnknownName, ""); }

std::string Excerpt(std::string_view text, std::size_t characters) {
    std::size_t starts = 0;  // bytes that begin a character
    for (std::size_t i = 0; i < text.size(); ++i) {
        // Counts only lead bytes, skipping UTF-8 continuation bytes; with characters 2, "abc" cuts
        // before 'c' and gives "ab…", while "ab" comes back whole.
        if ((static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) continue;
        if (++starts > characters) return std::string(text.substr(0, i)) + "\u2026";
    }
    return std::string(text);
}

}  // namespace tavrel
