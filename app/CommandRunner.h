// How a window runs its four commands, the same in both windows: one at a
// time, its command controls disabled meanwhile, an error that ends a run
// shown in the error box, and a close asked for during a run done at its
// end. The window supplies the toolkit's part. Plain C++; texts are UTF-8.
#pragma once

#include "transfer/CommandWindow.h"

#include <string_view>

class CommandRunner {
public:
    virtual ~CommandRunner() = default;

    bool Running() const { return running_; }
    // A close was asked for during the run: the boxes of the rest of the run
    // return at once, as nobody waits on them.
    bool ClosePending() const { return closePending_; }

protected:
    // Runs body in window unless a run is going on: a command servicing the
    // message queue must not start another that would replace the host
    // references under its loops.
    void RunCommand(const WindowCommand& body, CommandWindow& window);
    // True when the window may close now; during a run the close is noted
    // and done when the run ends.
    bool MayClose();

    virtual void SetCommandsEnabled(bool enabled) = 0;         // the four command controls
    virtual void ShowRunError(std::string_view message) = 0;  // the error box
    virtual void CloseAfterRun() = 0;
    virtual void RunStarting() {}  // running, controls not yet disabled
    virtual void RunEnded() {}     // controls enabled, no longer running

private:
    bool running_ = false;
    bool closePending_ = false;
};
