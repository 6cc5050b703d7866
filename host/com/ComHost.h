// The COM automation client of the host: the host's proxies (HostLink.h) over
// a link that calls the host's operations by name through IDispatch.
//
// AttachToHost (declared in Tavrel_TLB.h) is defined here for Windows: it
// finds the host's running object (GetActiveObject of its class) and asks it
// for the application interface. It initialises COM on the calling thread
// (apartment-threaded) when nobody has; every later call must come from
// that thread.
#pragma once

#include <guiddef.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "Tavrel_TLB.h"

namespace tavrel {

// The message for a failed call as the link builds it, without a call: the
// EXCEPINFO description when there is one, else the system's text for the
// code (FormatMessage), trimmed as HostErrorMessage says.
HostError ComError(std::uint32_t code, const std::wstring& description);

// A GUID from its text without braces, as host/Operations.h holds them.
GUID ParseGuid(std::string_view text);

// UTF-16 ⇄ UTF-8 at the border; a lone surrogate becomes U+FFFD.
std::string ToUtf8(const std::wstring& text);
std::wstring ToUtf16(const std::string& text);

}  // namespace tavrel
