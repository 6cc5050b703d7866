// Clients of gishost written with sd-bus alone (or raw sockets), so that a
// test decides when a link opens, what goes over it and when it closes.
// Nothing here touches Qt: they work in a forked child too.
#pragma once

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <poll.h>
#include <stdexcept>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <systemd/sd-bus.h>
#include <unistd.h>
#include <utility>

#include "host/dbus/DbusHost.h"
#include "text/Hex.h"

namespace links {

inline constexpr char kApp[] = "/h/app";
inline constexpr char kObjects[] = "/h/objs";
inline constexpr char kPartOfA[] = "/h/obj/0/s/0/c/0";  // object A, shape 0, part 0
inline constexpr char kPartOfB[] = "/h/obj/1/s/0/c/0";

inline std::string Iface(const char* name) { return std::string("org.tavrel.") + name; }

// One call's outcome: the reply, or the error's name and message.
struct Result {
    sd_bus_message* reply = nullptr;
    std::string errorName, error;
    Result() = default;
    Result(const Result&) = delete;
    Result(Result&& other) noexcept
        : reply(std::exchange(other.reply, nullptr)), errorName(other.errorName), error(other.error) {}
    ~Result() { sd_bus_message_unref(reply); }
    bool ok() const { return reply != nullptr; }
    std::string Text() {
        const char* text = nullptr;
        if (!ok() || sd_bus_message_read_basic(reply, reply_type(), &text) <= 0) return {};
        return text;
    }
    double FirstReal() {
        double value = 0;
        if (ok()) sd_bus_message_read_basic(reply, 'd', &value);
        return value;
    }

private:
    char reply_type() {
        char type = 's';
        sd_bus_message_peek_type(reply, &type, nullptr);
        return type;
    }
};

// An sd-bus connection: to the session bus (a unique name of its own) or to
// a direct link's address.
class Connection {
public:
    static Connection ToBus() {
        sd_bus* bus = nullptr;
        if (sd_bus_open_user(&bus) < 0) throw std::runtime_error("cannot connect to the session bus");
        return Connection(bus, tavrel::kHostServiceName);
    }
    static Connection ToLink(const std::string& address) {
        sd_bus* bus = nullptr;
        int r = sd_bus_new(&bus);
        if (r >= 0) r = sd_bus_set_address(bus, address.c_str());
        if (r >= 0) r = sd_bus_start(bus);
        if (r < 0) {
            sd_bus_unref(bus);
            throw std::runtime_error("cannot connect to " + address + ": " + std::strerror(-r));
        }
        return Connection(bus, nullptr);
    }
    Connection(Connection&& other) noexcept
        : bus_(std::exchange(other.bus_, nullptr)), destination_(other.destination_) {}
    ~Connection() { Close(); }
    void Close() { bus_ = sd_bus_flush_close_unref(bus_); }

    template <typename... A>
    Result Call(const std::string& path, const char* iface, const char* member, const char* types = "", A... args) {
        Result result;
        sd_bus_error error = SD_BUS_ERROR_NULL;
        if (sd_bus_call_method(bus_, destination_, path.c_str(), Iface(iface).c_str(), member, &error, &result.reply,
                               types, args...) < 0) {
            result.errorName = error.name ? error.name : "";
            result.error = error.message ? error.message : "";
        }
        sd_bus_error_free(&error);
        return result;
    }
    // The address of a link of its own; throws when refused.
    std::string PeerAddress() {
        Result r = Call(kApp, "ITavrelApplication", "PeerAddress");
        if (!r.ok()) throw std::runtime_error("PeerAddress refused: " + r.error);
        return r.Text();
    }
    Result Write(const char* part, int index, double value) {
        return Call(part, "ITavrelContourPart", "UpdateVertex", "iddd", index, value, value, value);
    }
    double X(const char* part, int index) {
        return Call(part, "ITavrelContourPart", "GetVertex", "i", index).FirstReal();
    }
    Result Commit() { return Call(kObjects, "ITavrelMapObjects", "CommitChanges"); }
    sd_bus* get() { return bus_; }

private:
    Connection(sd_bus* bus, const char* destination) : bus_(bus), destination_(destination) {
        sd_bus_set_method_call_timeout(bus_, 10'000'000);
    }
    sd_bus* bus_;
    const char* destination_;
};

// A direct link driven byte by byte: it sends calls without reading what
// comes back, as a client that never takes its answers would.
class RawLink {
public:
    explicit RawLink(const std::string& address) {
        const std::string name = address.substr(address.find('=') + 1);
        fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un at{};
        at.sun_family = AF_UNIX;
        std::memcpy(at.sun_path + 1, name.data(), name.size());
        if (::connect(fd_, reinterpret_cast<sockaddr*>(&at),
                      static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size())) < 0)
            throw std::runtime_error("cannot connect to " + address);
        const std::string hello = std::string(1, '\0') + "AUTH EXTERNAL " + Hex(std::to_string(::geteuid())) + "\r\n";
        SendAll(hello);
        std::string line;
        for (char c; line.find("\r\n") == std::string::npos && ::read(fd_, &c, 1) == 1;) line += c;
        if (line.rfind("OK ", 0) != 0) throw std::runtime_error("link refused us: " + line);
        SendAll("BEGIN\r\n");
    }
    ~RawLink() { ::close(fd_); }

    // Sends copies of the message until the host stops taking them for
    // `stall` ms; how many went out, the last perhaps in part (the rest goes
    // with ReadAnswers).
    std::size_t SendUntilStalled(const std::string& message, std::size_t copies, int stall) {
        std::size_t started = 0, at = 0;
        while (started < copies || at) {
            pollfd p{fd_, POLLOUT, 0};
            if (::poll(&p, 1, stall) <= 0) break;
            if (at == 0) ++started;
            const ssize_t n = ::send(fd_, message.data() + at, message.size() - at, MSG_DONTWAIT | MSG_NOSIGNAL);
            if (n < 0 && errno != EAGAIN) break;
            if (n > 0) at = (at + static_cast<std::size_t>(n)) % message.size();
            if (n < 0 && at == 0) --started;
        }
        rest_ = at ? message.substr(at) : std::string();
        return started;
    }
    // Reads answers until `count` have come or none came for `wait` ms.
    std::size_t ReadAnswers(std::size_t count, int wait) {
        std::string buffer;
        std::size_t answers = 0;
        char chunk[65536];
        while (answers < count) {
            pollfd p{fd_, static_cast<short>(POLLIN | (rest_.empty() ? 0 : POLLOUT)), 0};
            if (::poll(&p, 1, wait) <= 0) break;
            if (p.revents & POLLOUT) {
                const ssize_t n = ::send(fd_, rest_.data(), rest_.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
                if (n > 0) rest_.erase(0, static_cast<std::size_t>(n));
            }
            if (!(p.revents & POLLIN)) continue;
            const ssize_t n = ::read(fd_, chunk, sizeof chunk);
            if (n <= 0) break;
            buffer.append(chunk, static_cast<std::size_t>(n));
            std::size_t used = 0;
            while (buffer.size() - used >= 16) {
                const std::size_t length = MessageLength(buffer.data() + used);
                if (buffer.size() - used < length) break;
                used += length, ++answers;
            }
            buffer.erase(0, used);
        }
        return answers;
    }

    // A method call in the wire format (little-endian), path/interface/
    // member/signature as header fields, the body as given.
    static std::string Call(const std::string& path, const std::string& iface, const std::string& member,
                            const std::string& signature, const std::string& body, std::uint32_t serial) {
        std::string fields;
        auto field = [&](char code, char type, const std::string& value) {
            Pad(fields, 8, 16);
            fields += code;
            fields += '\1';
            fields += type;
            fields += '\0';
            if (type == 'g') {
                fields += static_cast<char>(value.size());
            } else {
                Pad(fields, 4, 16);
                Put32(fields, static_cast<std::uint32_t>(value.size()));
            }
            fields += value;
            fields += '\0';
        };
        field(1, 'o', path);
        field(2, 's', iface);
        field(3, 's', member);
        if (!signature.empty()) field(8, 'g', signature);
        std::string message = {'l', '\1', '\0', '\1'};
        Put32(message, static_cast<std::uint32_t>(body.size()));
        Put32(message, serial);
        Put32(message, static_cast<std::uint32_t>(fields.size()));
        message += fields;
        Pad(message, 8, 0);
        return message + body;
    }

private:
    static std::string Hex(const std::string& bytes) {
        std::string hex;
        for (unsigned char c : bytes) hex += {text::kHexDigits[c >> 4], text::kHexDigits[c & 15]};
        return hex;
    }
    static void Put32(std::string& out, std::uint32_t value) {
        for (int i = 0; i < 4; ++i) out += static_cast<char>(value >> (8 * i));
    }
    // Pads to a multiple of `to`, counting from `offset` bytes before out.
    static void Pad(std::string& out, std::size_t to, std::size_t offset) {
        while ((out.size() + offset) % to) out += '\0';
    }
    static std::uint32_t Get32(const char* at) {
        std::uint32_t value = 0;
        for (int i = 3; i >= 0; --i) value = value << 8 | static_cast<unsigned char>(at[i]);
        return value;
    }
    static std::size_t MessageLength(const char* header) {
        const std::size_t fields = Get32(header + 12);
        return 16 + (fields + 7) / 8 * 8 + Get32(header + 4);
    }
    void SendAll(const std::string& bytes) {
        for (std::size_t at = 0; at < bytes.size();) {
            const ssize_t n = ::send(fd_, bytes.data() + at, bytes.size() - at, MSG_NOSIGNAL);
            if (n <= 0) throw std::runtime_error("link closed while sending");
            at += static_cast<std::size_t>(n);
        }
    }
    int fd_;
    std::string rest_;  // of a message sent in part
};

// A line of /proc/PID/status in kB ("VmRSS", "VmHWM").
inline long StatusKb(pid_t pid, const std::string& key) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind(key + ":", 0) == 0) return std::stol(line.substr(key.size() + 1));
    return -1;
}

}  // namespace links
