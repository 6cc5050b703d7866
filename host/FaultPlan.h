// Makes chosen calls of a served model fail, or end its process: what the
// fault controls of every host stage for tests.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace tavrel {

// A CallHook.
class FaultPlan {
public:
    // op: "*" for every operation, a bare name ("GetVertex") or a full one
    // ("ITavrelContourPart.GetVertex"); nth counts the calls that match, from 1.
    void FailAt(std::string op, std::uint64_t nth, std::uint32_t code, std::string description);
    void ExitAt(std::string op, std::uint64_t nth);
    void Clear();
    void SetExitHandler(std::function<void()> onExit);
    void operator()(std::string_view op, std::uint64_t call);

private:
    struct Fault {
        std::string op;
        std::uint64_t nth;
        std::uint64_t seen;
        bool exit;
        std::uint32_t code;
        std::string description;
    };
    std::vector<Fault> faults_;
    std::function<void()> onExit_;
};

}  // namespace tavrel
