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
        // The test controls only where the test asks, whatever its own
        // environment says; the platform is start-qgis.sh's to choose.
        std::vector<std::string> words{"env", "-u", "MSK74_TEST_CONTROLS"};
        words.insert(words.end(), env.begin(), env.end());
        words.insert(words.end(), {"setsid", "bash", source + "/scripts/with-xvfb.sh", "bash",
                                   source + "/qgishost/plugin/start-qgis.sh", (dir / "profiles").string(),
                                   MSK74_PLUGIN_DIR, (dir / "project.qgs").string()});
        std::vector<char*> argv;
        for (auto& w : words) argv.push_back(w.data());
        argv.push_back(nullptr);
        if (::posix_spawnp(&pid_, "env", nullptr, nullptr, argv.data(), environ) != 0)
            throw std::runtime_error("cannot start QGIS");
        // QGIS ending at its start fails the test then, not at the time limit.
        bool ended = false;
        const bool served = harness::WaitFor(
            [&] {
                int status = 0;
                ended = ::waitpid(pid_, &status, WNOHANG) == pid_;
                return ended || harness::HostOnBus();
            },
            std::chrono::seconds(120));
        if (ended) {
            pid_ = -1;
            throw std::runtime_error("QGIS ended before its plugin took the bus name");
        }
        if (!served) {
            Stop();
            throw std::runtime_error("QGIS's plugin did not take the bus name");
        }
    }
    ~Qgis() {
        if (pid_ > 0) Stop();
    }
    Qgis(const Qgis&) = delete;
    Qgis& operator=(const Qgis&) = delete;

private:
    void Stop() {
        ::kill(-pid_, SIGTERM);
        ::waitpid(pid_, nullptr, 0);
        harness::WaitFor([] { return !harness::HostOnBus(); });
    }

    pid_t pid_ = -1;
};

}  // namespace qgistest
