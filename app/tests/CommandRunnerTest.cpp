/*
 * Drives the command run policy through one window that is both the command's target and its
 * runner. Hook calls, log lines and error boxes all go into one event list, so each test checks
 * their order. The field values it returns are fixed, since the bodies here only log.
 */
#include "app/CommandRunner.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

namespace {

// A window that records what the run policy asks of it.
class RecordingWindow : public CommandWindow, public CommandRunner {
public:
    std::vector<std::string> events;

    // Run passes the window itself as the target, so a Run nested inside a body reaches the same
    // runner.
    void Run(const WindowCommand& body) { RunCommand(body, *this); }
    // Close stands in for the window's close request: it closes only when MayClose allows it, and
    // records that it did.
    bool Close() {
        const bool now = MayClose();
        if (now) events.push_back("closed");
        return now;
    }

    std::string MeridianText() override { return "60"; }
    std::string ZoneText() override { return "1"; }
    bool VisibleMapsChecked() override { return true; }
    bool WhollyInsideChecked() override { return true; }
    char32_t DecimalSeparator() override { return U'.'; }
    void AppendLog(std::string_view line) override { events.emplace_back(line); }
    void SetVertexProgress(int) override {}
    void SetShapeProgress(int) override {}
    void ProcessMessages() override {}
    void ShowMessage(std::string_view) override {}
    bool Confirm(std::string_view) override { return true; }

protected:
    void SetCommandsEnabled(bool enabled) override { events.push_back(enabled ? "enabled" : "disabled"); }
    void ShowRunError(std::string_view message) override { events.push_back("error box: " + std::string(message)); }
    void CloseAfterRun() override { events.push_back("closed after the run"); }
    // Each hook records Running(). The flag is already set when RunStarting fires and already
    // cleared when RunEnded fires.
    void RunStarting() override { events.push_back(Running() ? "starting" : "starting, not running"); }
    void RunEnded() override { events.push_back(Running() ? "ended, still running" : "ended"); }
};

using Events = std::vector<std::string>;

TEST(CommandRunner, ControlsAreOffForTheRunAndASecondCommandMeanwhileIsIgnored) {
    RecordingWindow w;
    w.Run([&](CommandWindow& window) {
        window.AppendLog("first");
        w.Run([](CommandWindow& inner) { inner.AppendLog("second"); });
    });
    // The inner Run left no trace, so 'second' was never logged. The hooks frame the run, with the
    // controls disabled inside it.
    EXPECT_EQ(w.events, (Events{"starting", "disabled", "first", "enabled", "ended"}));
    EXPECT_FALSE(w.Running());
    w.Run({});  // an empty body still takes the controls off and back
    // The earlier five events plus starting, disabled, enabled and ended make 9.
    EXPECT_EQ(w.events.size(), 9u);
}

// The box shows while the controls are still off.
TEST(CommandRunner, AnErrorEndsTheRunInTheErrorBox) {
    const struct {
        const char* why;
        WindowCommand body;
        const char* shown;
    } cases[] = {
        {"a std::exception's message", [](CommandWindow&) { throw std::runtime_error("Host is gone"); },
         "error box: Host is gone"},
        {"anything else", [](CommandWindow&) { throw 42; }, "error box: Unknown error"},
    };
    for (const auto& c : cases) {
        RecordingWindow w;
        w.Run(c.body);
        EXPECT_EQ(w.events, (Events{"starting", "disabled", c.shown, "enabled", "ended"})) << c.why;
    }
}

// The close waits for the run's end; an error after it shows no box, as
// nobody waits on one.
TEST(CommandRunner, ACloseDuringARunIsDoneAtItsEnd) {
    RecordingWindow w;
    w.Run([&](CommandWindow&) {
        EXPECT_FALSE(w.Close());
        EXPECT_TRUE(w.ClosePending());
        throw std::runtime_error("late");
    });
    EXPECT_EQ(w.events, (Events{"starting", "disabled", "enabled", "ended", "closed after the run"}));
    EXPECT_TRUE(w.Close());
}

}  // namespace
