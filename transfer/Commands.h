// The object transfer and the four commands that choose the objects. Each
// command runs to its end inside one click; an error escapes as an exception
// and ends it, leaving what was committed before in place.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "host/Tavrel_TLB.h"
#include "transfer/CommandWindow.h"

namespace transfer {

// Finds the running host; empty when there is none.
using AttachFunction = std::function<std::shared_ptr<tavrel::ITavrelApplication>()>;

// Re-projects every vertex of one object in place, committing after each
// shape. The host is taken from the shared application reference.
void TransferObject(CommandWindow& window, const std::string& id);

void Button1Click(CommandWindow& window, const AttachFunction& attach);       // the selected object
void Button4Click(CommandWindow& window, const AttachFunction& attach);       // all objects
void SpeedButton1Click(CommandWindow& window, const AttachFunction& attach);  // visible or hidden maps
void Button2Click(CommandWindow& window, const AttachFunction& attach);       // inside the map window

// The four commands as a window's buttons run them, attaching with attach.
WindowCommands BindCommands(AttachFunction attach);

}  // namespace transfer
