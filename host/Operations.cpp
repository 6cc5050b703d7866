#include "Operations.h"

#include <stdexcept>

namespace tavrel::ops {

const Operation& Lookup(std::string_view iface, std::string_view name) {
    if (const Operation* op = FindOperation(iface, name)) return *op;
    throw std::logic_error("No operation " + std::string(iface) + "." + std::string(name) + " in the host's table");
}

std::string BusSignature(std::string_view types) {
    std::string signature(types);
    for (char& type : signature)
        if (type == 'l') type = 's';
    return signature;
}

}  // namespace tavrel::ops
