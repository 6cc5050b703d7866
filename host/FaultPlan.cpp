#include "host/FaultPlan.h"

#include <utility>

#include "host/Operations.h"
#include "host/Tavrel_TLB.h"

namespace tavrel {

using std::string;

namespace {

// A misspelt name would match no call, and the fault it stages would never
// come: refused at once.
void CheckNamesCalls(const string& op) {
    if (!ops::NamesCalls(op))
        throw HostError(hr::kInvalidArg, "No operation '" + Excerpt(op) + "' in the host's table to fail or exit at");
}

}  // namespace

void FaultPlan::FailAt(string op, std::uint64_t nth, std::uint32_t code, string description) {
    CheckNamesCalls(op);
    faults_.push_back({std::move(op), nth, 0, false, code, std::move(description)});
}

void FaultPlan::ExitAt(string op, std::uint64_t nth) {
    CheckNamesCalls(op);
    faults_.push_back({std::move(op), nth, 0, true, 0, {}});
}

void FaultPlan::Clear() { faults_.clear(); }

void FaultPlan::SetExitHandler(std::function<void()> onExit) { onExit_ = std::move(onExit); }

namespace {

bool OpMatches(std::string_view pattern, std::string_view op) {
    if (pattern == "*" || pattern == op) return true;
    auto dot = op.rfind('.');
    return dot != std::string_view::npos && op.substr(dot + 1) == pattern;
}

}  // namespace

void FaultPlan::operator()(std::string_view op, std::uint64_t) {
    // Every rule counts this call before any of them acts on it.
    const Fault* due = nullptr;
    for (auto& fault : faults_)
        if (OpMatches(fault.op, op) && ++fault.seen == fault.nth && !due) due = &fault;
    if (!due) return;
    if (due->exit) {
        if (onExit_) onExit_();
        return;
    }
    throw HostError(due->code, due->description);
}

}  // namespace tavrel
