#include "gishost/serve/Controls.h"

#include <string>
#include <utility>

namespace gishost {

using tavrel::server::ControlMethod;
using tavrel::server::Values;

namespace {

template <typename T>
const T& Arg(const Values& args, std::size_t i) {
    return std::get<T>(args[i]);
}

// A method with no results.
template <typename Action>
std::function<Values(const Values&)> Done(Action action) {
    return [action = std::move(action)](const Values& args) {
        action(args);
        return Values{};
    };
}

}  // namespace

std::vector<ControlMethod> Controls(Host& host, FaultPlan& faults) {
    using S = std::string;
    return {
        {"SetSelection", "as", "",
         Done([&host](const Values& a) { host.SetSelection(Arg<std::vector<std::string>>(a, 0)); })},
        {"SetEntryVisible", "ib", "",
         Done([&host](const Values& a) { host.SetEntryVisible(Arg<std::int32_t>(a, 0), Arg<bool>(a, 1)); })},
        {"SetView", "iiiiddd", "", Done([&host](const Values& a) {
             host.SetView(View{Arg<std::int32_t>(a, 0), Arg<std::int32_t>(a, 1), Arg<std::int32_t>(a, 2),
                               Arg<std::int32_t>(a, 3), Arg<double>(a, 4), Arg<double>(a, 5), Arg<double>(a, 6)});
         })},
        {"FailCall", "stus", "", Done([&faults](const Values& a) {
             faults.FailAt(Arg<S>(a, 0), Arg<std::uint64_t>(a, 1), Arg<std::uint32_t>(a, 2), Arg<S>(a, 3));
         })},
        {"ExitAtCall", "st", "",
         Done([&faults](const Values& a) { faults.ExitAt(Arg<S>(a, 0), Arg<std::uint64_t>(a, 1)); })},
        {"ClearFaults", "", "", Done([&faults](const Values&) { faults.Clear(); })},
    };
}

}  // namespace gishost
