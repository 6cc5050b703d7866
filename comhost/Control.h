// The server's control protocol for tests: one command a line on stdin, one
// answer a line on stdout ("ok[ VALUE]" or "error MESSAGE"). See README.md.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "hostmodel/model/Model.h"

namespace comhost {

class Control {
public:
    // save: writes the working copy to a file (the served one when empty);
    // liveObjects: how many COM objects exist.
    Control(hostmodel::Host& host, tavrel::FaultPlan& faults, std::function<void(const std::string&)> save,
            std::function<long()> liveObjects);

    // The answer to one command line; Quit() tells whether it was "quit".
    std::string Handle(const std::string& line);
    bool Quit() const { return quit_; }

    // The call hook the host runs: stalls, faults, and the call log when asked.
    void OnCall(std::string_view op, std::uint64_t call);

private:
    std::string Run(const std::vector<std::string>& words, const std::string& rest);

    hostmodel::Host& host_;
    tavrel::FaultPlan& faults_;
    std::function<void(const std::string&)> save_;
    std::function<long()> liveObjects_;
    struct Stall {
        std::string op;
        std::uint64_t nth;
        std::uint64_t seen;
        unsigned ms;
    };
    bool quit_ = false;
    std::vector<Stall> stalls_;
    bool logging_ = false;
    std::vector<std::string> log_;
};

}  // namespace comhost
