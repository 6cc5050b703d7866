// QGIS with the plugin, started by a test on a virtual screen and the test's
// session bus, for the tests on the tool's side (Qt 6: QGIS only as a process).
#pragma once

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "testing/BusHarness.h"

namespace qgistest {

// Runs a program to its end; its exit status.
inline int RunProgram(std::vector<std::string> words) {
    std::vector<char*> argv;
    for (auto& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    pid_t pid = -1;
    if (::posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return -1;
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// QGIS with the plugin enabled in a profile of its own, in a process group
// of its own (the virtual screen with it), until the object goes; env:
// NAME=VALUE words added to QGIS's environment (MSK74_TEST_CONTROLS=1).
class Qgis {
public:
    explicit Qgis(const std::filesystem::path& dir, const std::vector<std::string>& env = {}) {
        const std::string source = MSK74_SOURCE_DIR;
        if (RunProgram({"bash", source + "/qgishost/plugin/write-profile.sh", (dir / "profiles").string(),
                        MSK74_PLUGIN_DIR}) != 0)
            throw std::runtime_error("cannot write QGIS's profile");
        // QGIS on the virtual screen even when the test's own windows are
        // offscreen: QGIS does not run on that platform. The test controls
        // only where the test asks, whatever its own environment says.
        std::vector<std::string> words{"env", "-u", "QT_QPA_PLATFORM", "-u", "MSK74_TEST_CONTROLS"};
        words.insert(words.end(), env.begin(), env.end());
        words.insert(words.end(),
                     {"setsid", "bash", source + "/scripts/with-xvfb.sh", "qgis", "--profiles-path",
                      (dir / "profiles").string(), "--noversioncheck", "--nologo", (dir / "project.qgs").string()});
        std::vector<char*> argv;
        for (auto& w : words) argv.push_back(w.data());
        argv.push_back(nullptr);
        if (::posix_spawnp(&pid_, "env", nullptr, nullptr, argv.data(), environ) != 0)
            throw std::runtime_error("cannot start QGIS (package qgis)");
        if (!harness::WaitFor(harness::HostOnBus, std::chrono::seconds(120)))
            throw std::runtime_error("QGIS's plugin did not take the bus name");
    }
    ~Qgis() {
        ::kill(-pid_, SIGTERM);
        ::waitpid(pid_, nullptr, 0);
        harness::WaitFor([] { return !harness::HostOnBus(); });
    }

private:
    pid_t pid_ = -1;
};

}  // namespace qgistest
