#include "host/Operations.h"

#include <stdexcept>

namespace tavrel::ops {
namespace {

constexpr bool KnownTypes(std::string_view types) {
    for (char type : types)
        if (std::string_view("idsnolb").find(type) == std::string_view::npos) return false;
    return true;
}

constexpr bool NamesInterface(std::string_view name) {
    for (std::size_t i = 0; i < kInterfaces.size(); ++i)
        if (kInterfaces[i].name == name) return true;
    return false;
}

// Checked when the table is compiled: known types, a reference names an
// interface of the table, several results are doubles (COM passes them by
// reference), no name twice in one interface, and an optional operation
// after every one the original GIS has (so that its operations keep their
// places in a type library that adds the optional ones). Loops by index: GCC 12's
// UBSan null checks on range-for iterators are not constant expressions.
constexpr bool WellFormed() {
    for (std::size_t k = 0; k < kInterfaces.size(); ++k) {
        const std::span<const Operation> operations = kInterfaces[k].operations;
        for (std::size_t i = 0; i < operations.size(); ++i) {
            const Operation& op = operations[i];
            if (!KnownTypes(op.in) || !KnownTypes(op.out)) return false;
            if ((op.out == "o") != NamesInterface(op.refers)) return false;
            if (op.out.size() > 1 && op.out.find_first_not_of('d') != std::string_view::npos) return false;
            for (std::size_t j = 0; j < i; ++j) {
                if (operations[j].name == op.name) return false;
                if (operations[j].link == Link::kOptional && op.link == Link::kBoth) return false;
            }
        }
    }
    return true;
}
static_assert(WellFormed(), "host/Operations.h: a malformed operation");

}  // namespace

const Operation& Lookup(std::string_view iface, std::string_view name) {
    if (const Operation* op = FindOperation(iface, name)) return *op;
    throw std::logic_error("No operation " + std::string(iface) + "." + std::string(name) + " in the host's table");
}

bool NamesCalls(std::string_view pattern) {
    if (pattern == "*") return true;
    const auto dot = pattern.find('.');
    if (dot != std::string_view::npos) return FindOperation(pattern.substr(0, dot), pattern.substr(dot + 1)) != nullptr;
    for (const Interface& iface : kInterfaces)
        for (const Operation& op : iface.operations)
            if (op.name == pattern) return true;
    return false;
}

std::string BusInterface(std::string_view iface) { return std::string(kBusPrefix) + std::string(iface); }

std::string BusSignature(std::string_view types) {
    std::string signature(types);
    for (char& type : signature)
        if (type == 'l') type = 's';
    return signature;
}

}  // namespace tavrel::ops
