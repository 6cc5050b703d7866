// The D-Bus client of the host: the host's proxies (HostLink.h) over a link
// that makes one bus call per operation.
#pragma once

#include <QDBusConnection>
#include <functional>
#include <memory>
#include <string>

#include "host/Operations.h"
#include "host/Tavrel_TLB.h"

namespace tavrel {

inline constexpr const char* kHostServiceName = ops::kBusService.data();

// AttachToHost on a given connection; empty when it is not connected or no
// host owns the host's bus name. The calls then go over a direct link that
// the host offers the connection's process; when none can be had, over a
// session-bus connection of their own (slower, the same answers).
std::shared_ptr<ITavrelApplication> AttachToHostOn(const QDBusConnection& bus);

// How long a call waits for the host's answer before it fails. A link whose
// call timed out is closed: its later calls fail at once.
void SetHostCallTimeout(int milliseconds);
int HostCallTimeout();

// Called every few tens of milliseconds while a call has waited on the host
// for a while (never for a call answered at once), in the calling thread: a
// window services its queue there and stays painted. Empty: none.
void SetHostWaitHook(std::function<void()> hook);
const std::function<void()>& HostWaitHook();

// A bus error as the core's HostError: the host's code and description, or
// the link failing (a timeout while the link is still open).
HostError TranslateBusError(const std::string& name, const std::string& message, bool linkOpen);

}  // namespace tavrel
