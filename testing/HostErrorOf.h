// A call's refusal as text, for tests that compare or search what was said.
#pragma once

#include <exception>
#include <functional>
#include <string>

#include "host/Tavrel_TLB.h"

namespace hosterror {

enum class Caught {
    // A host's refusal, or the tool's own (which may quote the host's).
    AnyError,
    // Only a HostError: any other exception fails the test as it escapes.
    HostErrorOnly,
};

// The HostError's description (or the other exception's what()), or
// "no error" when the call goes through.
inline std::string HostErrorOf(const std::function<void()>& call, Caught caught = Caught::AnyError) {
    try {
        call();
    } catch (const tavrel::HostError& e) {
        return e.description();
    } catch (const std::exception& e) {
        if (caught == Caught::HostErrorOnly) throw;
        return e.what();
    }
    return "no error";
}

}  // namespace hosterror
