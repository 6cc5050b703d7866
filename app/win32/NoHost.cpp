// STUB until the COM host link is built here: no host is ever found, so
// every command says the host is not running.
#include "Tavrel_TLB.h"

namespace tavrel {

std::shared_ptr<ITavrelApplication> AttachToHost() { return {}; }

}  // namespace tavrel
