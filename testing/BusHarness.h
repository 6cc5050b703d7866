// A private session bus for the test process, and gishost as a child on it.
#pragma once

#include "testing/QStringPrint.h"

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <ostream>
#include <spawn.h>
#include <stdexcept>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "host/Operations.h"
#include "host/dbus/DbusHost.h"

extern char** environ;

namespace harness {

using namespace std::chrono_literals;

// Starts its own dbus-daemon and points DBUS_SESSION_BUS_ADDRESS at it, for
// this process and its children. Make it before the first use of the bus.
class PrivateBus {
public:
    PrivateBus() {
        FILE* out = ::popen(
            "dbus-daemon --config-file=/usr/share/dbus-1/session.conf --fork --print-address=1 --print-pid=1", "r");
        char address[512] = {}, pid[64] = {};
        if (!out || !std::fgets(address, sizeof address, out) || !std::fgets(pid, sizeof pid, out))
            throw std::runtime_error("cannot start dbus-daemon (package dbus)");
        ::pclose(out);
        address_ = Chomp(address);
        pid_ = std::atoi(pid);
        ::setenv("DBUS_SESSION_BUS_ADDRESS", address_.c_str(), 1);
    }
    ~PrivateBus() {
        if (pid_ > 0) ::kill(pid_, SIGTERM);
    }
    const std::string& address() const { return address_; }

private:
    static std::string Chomp(std::string s) {
        while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
        return s;
    }
    std::string address_;
    pid_t pid_ = -1;
};

inline bool HostOnBus() {
    auto* bus = QDBusConnection::sessionBus().interface();
    return bus && bus->isServiceRegistered(tavrel::kHostServiceName).value();
}

template <typename Condition>
bool WaitFor(Condition condition, std::chrono::milliseconds limit = 10s) {
    for (auto end = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < end;) {
        if (condition()) return true;
        std::this_thread::sleep_for(10ms);
    }
    return condition();
}

// A fresh folder under the temporary directory, removed at the end.
class TempDir {
public:
    TempDir() : path_(std::filesystem::temp_directory_path() / ("gishost_test_" + std::to_string(::getpid()))) {
        std::filesystem::remove_all(path_);
        std::filesystem::create_directories(path_);
    }
    ~TempDir() { std::filesystem::remove_all(path_); }
    std::string operator/(const char* name) const { return (path_ / name).string(); }

private:
    std::filesystem::path path_;
};

// Whether a served gishost opens its window. The window needs a display:
// QT_QPA_PLATFORM=offscreen where there is none.
enum class Screen { kHeadless, kWindow };

// gishost --db FILE [more arguments] as a child process.
class Gishost {
public:
    explicit Gishost(const std::string& db, Screen screen = Screen::kHeadless) {
        if (screen == Screen::kHeadless)
            Start({"--db", db, "--headless"});
        else
            Start({"--db", db});
    }

    // Runs gishost with these arguments to its end; its exit status.
    static int Run(std::initializer_list<std::string> args) {
        Gishost child;
        child.Spawn(args);
        return child.Wait();
    }

    ~Gishost() {
        if (pid_ > 0) Stop();
    }

    int Stop(int signal = SIGTERM) {
        ::kill(pid_, signal);
        return Wait();
    }

    // The exit status, or 128 + the signal that ended it.
    int Wait() {
        int status = 0;
        ::waitpid(pid_, &status, 0);
        pid_ = -1;
        WaitFor([] { return !HostOnBus(); });
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }

    pid_t pid() const { return pid_; }

private:
    Gishost() = default;

    void Start(std::initializer_list<std::string> args) {
        Spawn(args);
        bool ready = WaitFor([this] {
            int status;
            if (::waitpid(pid_, &status, WNOHANG) == pid_) throw std::runtime_error("gishost ended at start");
            return HostOnBus();
        });
        if (!ready) throw std::runtime_error("gishost did not appear on the bus");
    }

    void Spawn(std::initializer_list<std::string> args) {
        std::vector<std::string> words{GISHOST_PATH};
        words.insert(words.end(), args);
        std::vector<char*> argv;
        for (auto& w : words) argv.push_back(w.data());
        argv.push_back(nullptr);
        if (::posix_spawn(&pid_, argv[0], nullptr, nullptr, argv.data(), environ) != 0)
            throw std::runtime_error("cannot start " + words[0]);
    }

    pid_t pid_ = -1;
};

// Another client of the host, on a connection (so a unique bus name) of its
// own. It leaves with QDBusConnection::disconnectFromBus(name), once every
// proxy that holds the connection is gone.
inline QDBusConnection ConnectAs(const char* name) {
    return QDBusConnection::connectToBus(QString::fromLocal8Bit(qgetenv("DBUS_SESSION_BUS_ADDRESS")), name);
}

// Runs a shell command line; its exit status and what it wrote to stdout.
struct Ran {
    int status;
    std::string out;
};
inline Ran RunCommand(const std::string& command) {
    FILE* pipe = ::popen(command.c_str(), "r");
    if (!pipe) throw std::runtime_error("cannot run " + command);
    std::string out;
    char buffer[4096];
    for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) out.append(buffer, n);
    const int status = ::pclose(pipe);
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, out};
}

// A call of the host's control interface; throws on a failed reply.
inline QDBusMessage Control(tavrel::ops::ControlName control, const QVariantList& args = {}) {
    using tavrel::ops::kBusControlInterface, tavrel::ops::kBusControlPath;
    const QString member = QString::fromLatin1(control.Name().data(), qsizetype(control.Name().size()));
    QDBusMessage call = QDBusMessage::createMethodCall(
        tavrel::kHostServiceName, QString::fromLatin1(kBusControlPath.data(), qsizetype(kBusControlPath.size())),
        QString::fromLatin1(kBusControlInterface.data(), qsizetype(kBusControlInterface.size())), member);
    call.setArguments(args);
    QDBusMessage reply = QDBusConnection::sessionBus().call(call);
    if (reply.type() != QDBusMessage::ReplyMessage)
        throw std::runtime_error("control " + member.toStdString() + ": " + reply.errorMessage().toStdString());
    return reply;
}

}  // namespace harness
