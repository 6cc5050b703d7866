// A name or a value as messages quote it: 'text'. Plain C++.
#pragma once

#include <string>
#include <string_view>

namespace text {

inline std::string Quoted(std::string_view text) {
    std::string quoted(1, '\'');  // appended, not "'" + text: GCC 12 warns falsely on that at -O2
    return quoted.append(text).append(1, '\'');
}

}  // namespace text
