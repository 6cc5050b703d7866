#include "app/CommandRunner.h"

#include <exception>

void CommandRunner::RunCommand(const WindowCommand& body, CommandWindow& window) {
    if (running_) return;
    struct RunScope {
        CommandRunner& runner;
        explicit RunScope(CommandRunner& r) : runner(r) {
            runner.running_ = true;
            runner.RunStarting();
            runner.SetCommandsEnabled(false);
        }
        ~RunScope() {
            runner.SetCommandsEnabled(true);
            runner.running_ = false;
            runner.RunEnded();
        }
    };
    {
        RunScope run(*this);
        try {
            if (body) body(window);
        } catch (const std::exception& error) {
            if (!closePending_) ShowRunError(error.what());
        } catch (...) {
            if (!closePending_) ShowRunError("Unknown error");
        }
    }
    if (closePending_) CloseAfterRun();
}

bool CommandRunner::MayClose() {
    if (running_) closePending_ = true;
    return !running_;
}
