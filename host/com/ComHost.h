// The COM automation client of the host: the host's proxies (HostLink.h) over
// a link that calls the host's operations by name through IDispatch.
//
// AttachToHost (declared in Tavrel_TLB.h) is defined here for Windows: it
// finds the host's running object (GetActiveObject of its class) and asks it
// for the application interface. Each link makes its COM calls on a thread of
// its own (in the multithreaded apartment); the caller waits at most
// HostCallTimeout() for an answer, with its windows kept painted, so any
// thread may use the references, one at a time.
#pragma once

#include <cstdint>
#include <string>

#include "host/Tavrel_TLB.h"

namespace tavrel {

// How long a call waits for the host's answer before it fails with
// hr::kTimeout (20 s).
void SetHostCallTimeout(int milliseconds);
int HostCallTimeout();

// Waits at most that long for the threads of the links closed so far to end
// (a stalled one ends once its host answers and it has put back what it
// wrote); false when one still runs. Nothing else waits for a stalled link.
bool FinishHostLinks(int milliseconds);

// The message for a failed call as the link builds it, without a call: the
// EXCEPINFO description when there is one, else the system's text for the
// code (FormatMessage), trimmed as HostErrorMessage says.
HostError ComError(std::uint32_t code, const std::wstring& description);

}  // namespace tavrel
