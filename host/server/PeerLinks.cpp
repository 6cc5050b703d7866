#include "host/server/PeerLinks.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <systemd/sd-id128.h>
#include <unistd.h>
#include <utility>
#include <vector>

namespace tavrel::server {

namespace {

HostError LinkError(const std::string& what, int negativeErrno) {
    return HostError(hr::kFail, what + ": " + ErrorText(negativeErrno));
}

struct UnrefSource {
    void operator()(sd_event_source* source) const { sd_event_source_disable_unref(source); }
};
using SourcePtr = std::unique_ptr<sd_event_source, UnrefSource>;

}  // namespace

struct PeerLinks::Listener {
    PeerLinks& owner;
    std::string busName;
    pid_t pid;
    int fd;
    SourcePtr readable, expiry;
    ~Listener() {
        readable.reset();
        expiry.reset();
        ::close(fd);
    }
};

struct PeerLinks::Link {
    PeerLinks& owner;
    std::string busName;
    std::string client;  // the link's own: "<bus name>/<n>"
    int fd;
    BusPtr bus;
    SourcePtr io;
    bool closing = false;  // closed while its own call runs: closed after it
};

PeerLinks::PeerLinks(sd_event* loop, Serve serve, Closed closed, Names names, std::uint64_t offerUs)
    : loop_(sd_event_ref(loop)),
      serve_(std::move(serve)),
      closed_(std::move(closed)),
      names_(std::move(names)),
      offerUs_(offerUs) {}

PeerLinks::~PeerLinks() {
    listeners_.clear();
    links_.clear();
    sd_event_unref(loop_);
}

std::string PeerLinks::RandomName() {
    sd_id128_t id;
    if (const int r = sd_id128_randomize(&id); r < 0) throw LinkError("Cannot name a direct link", r);
    char hex[SD_ID128_STRING_MAX];
    return std::string("msk74-gishost-") + sd_id128_to_string(id, hex);
}

// Abstract: nothing left on disk by a host that is killed. A name taken
// already (by chance, or by someone who guessed it) is tried again afresh.
int PeerLinks::Listen(std::string& name) {
    int error = EADDRINUSE;
    for (int i = 0; i < kNameTries && error == EADDRINUSE; ++i) {
        name = names_();
        const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        if (fd < 0) throw LinkError("Cannot open a direct link", -errno);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        name.resize(std::min(name.size(), sizeof address.sun_path - 1));
        std::memcpy(address.sun_path + 1, name.data(), name.size());
        const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
        if (::bind(fd, reinterpret_cast<sockaddr*>(&address), length) == 0 && ::listen(fd, 4) == 0) return fd;
        error = errno;
        ::close(fd);
    }
    throw LinkError("Cannot open a direct link", -error);
}

int PeerLinks::LinksOf(const std::string& busName) const {
    return static_cast<int>(
        std::count_if(links_.begin(), links_.end(), [&](const auto& link) { return link->busName == busName; }));
}

// A client waits for one offer at a time: asking again replaces the offer
// (its earlier ask may have timed out), so a client never holds more than one.
// A connection to the earlier offer that waits to be accepted is a link.
std::string PeerLinks::Offer(const std::string& busName, pid_t pid) {
    for (auto& earlier : listeners_) {
        if (earlier->busName != busName) continue;
        pollfd waiting{earlier->fd, POLLIN, 0};
        if (::poll(&waiting, 1, 0) > 0) Accept(*earlier);
        break;
    }
    listeners_.remove_if([&](const auto& l) { return l->busName == busName; });
    if (LinksOf(busName) >= kLinksPerClient)
        throw HostError(hr::kFail, "Cannot open a direct link: the client has " + std::to_string(kLinksPerClient) +
                                       " open already");
    if (listeners_.size() >= kOffers || links_.size() >= kLinks)
        throw HostError(hr::kFail, "Cannot open a direct link: too many clients have one; call over the bus");
    std::string name;
    const int fd = Listen(name);
    auto& listener = *listeners_.emplace_back(new Listener{*this, busName, pid, fd, nullptr, nullptr});
    sd_event_source* readable = nullptr;
    sd_event_source* expiry = nullptr;
    int r = sd_event_add_io(
        loop_, &readable, fd, EPOLLIN,
        [](sd_event_source*, int, std::uint32_t, void* l) {
            auto& self = *static_cast<Listener*>(l);
            self.owner.Accept(self);
            return 0;
        },
        &listener);
    listener.readable.reset(readable);
    if (r >= 0)
        r = sd_event_add_time_relative(
            loop_, &expiry, CLOCK_MONOTONIC, offerUs_, 0,
            [](sd_event_source*, std::uint64_t, void* l) {
                auto& self = *static_cast<Listener*>(l);
                self.owner.Forget(self);
                return 0;
            },
            &listener);
    listener.expiry.reset(expiry);
    if (r < 0) {
        Forget(listener);
        throw LinkError("Cannot open a direct link", r);
    }
    return "unix:abstract=" + name;
}

void PeerLinks::Forget(Listener& listener) {
    listeners_.remove_if([&](const auto& l) { return l.get() == &listener; });
}

// Only the process the address was offered to, as the same user, gets it.
void PeerLinks::Accept(Listener& listener) {
    const int fd = ::accept4(listener.fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) return;
    ucred peer{};
    socklen_t size = sizeof peer;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &size) < 0 || peer.uid != ::geteuid() ||
        peer.pid != listener.pid || links_.size() >= kLinks) {
        ::close(fd);
        return;
    }
    sd_bus* bus = nullptr;
    if (sd_bus_new(&bus) < 0) {
        ::close(fd);
        return;
    }
    const std::string client = listener.busName + '/' + std::to_string(++accepted_);
    auto& link = *links_.emplace_back(new Link{*this, listener.busName, client, fd, BusPtr(bus), nullptr});
    Forget(listener);
    sd_id128_t id;
    int r = sd_id128_randomize(&id);
    if (r >= 0) r = sd_bus_set_fd(bus, fd, fd);
    if (r < 0) ::close(fd);
    if (r >= 0) r = sd_bus_set_server(bus, 1, id);
    if (r >= 0) r = sd_bus_add_filter(bus, nullptr, OnMessage, &link);
    if (r >= 0) r = sd_bus_start(bus);
    sd_event_source* io = nullptr;
    if (r >= 0)
        r = sd_event_add_io(
            loop_, &io, fd, EPOLLIN,
            [](sd_event_source*, int, std::uint32_t, void* l) {
                auto& self = *static_cast<Link*>(l);
                self.owner.Pump(self);
                return 0;
            },
            &link);
    link.io.reset(io);
    if (r < 0) return Close(link);
    Pump(link);
}

bool PeerLinks::BackedUp(const Link& link) const {
    std::uint64_t queued = 0;
    return sd_bus_get_n_queued_write(link.bus.get(), &queued) >= 0 && queued >= kQueuedAnswers;
}

// Serves what has arrived, while the client takes its answers; a client
// that does not is not read until they drain (each answer would wait in
// the host's memory otherwise). The first round also writes what is queued.
void PeerLinks::Pump(Link& link) {
    sd_bus* bus = link.bus.get();
    Link* const outer = std::exchange(serving_, &link);  // a link accepted during another's call
    int r = sd_bus_process(bus, nullptr);
    while (r > 0 && !link.closing && !BackedUp(link)) r = sd_bus_process(bus, nullptr);
    serving_ = outer;
    if (r < 0 || link.closing || sd_bus_is_open(bus) <= 0) return Close(link);
    const std::uint32_t events =
        (BackedUp(link) ? 0u : std::uint32_t(EPOLLIN)) | ((sd_bus_get_events(bus) & POLLOUT) ? EPOLLOUT : 0u);
    sd_event_source_set_io_events(link.io.get(), events);
}

// The link's client leaves with it: its changes and cursors go.
void PeerLinks::Close(Link& link) {
    if (&link == serving_) {
        link.closing = true;
        return;
    }
    const std::string client = link.client;
    links_.remove_if([&](const auto& l) { return l.get() == &link; });
    closed_(client);
}

void PeerLinks::CloseLinksOf(const std::string& busName) {
    listeners_.remove_if([&](const auto& l) { return l->busName == busName; });
    std::vector<Link*> leaving;
    for (const auto& link : links_)
        if (link->busName == busName) leaving.push_back(link.get());
    for (Link* link : leaving) Close(*link);
}

// A killed client's link reads as hung up at once, though the loop has not
// seen it yet: a commit that follows must not find its writes pending.
void PeerLinks::CloseHungUp() {
    std::vector<pollfd> fds;
    std::vector<Link*> of;
    for (const auto& link : links_) {
        if (link.get() == serving_) continue;
        fds.push_back({link->fd, POLLRDHUP, 0});
        of.push_back(link.get());
    }
    if (fds.empty() || ::poll(fds.data(), fds.size(), 0) <= 0) return;
    for (std::size_t i = 0; i < fds.size(); ++i)
        if (fds[i].revents & (POLLHUP | POLLRDHUP | POLLERR | POLLNVAL)) Close(*of[i]);
}

int PeerLinks::OnMessage(sd_bus_message* message, void* userdata, sd_bus_error*) {
    if (!sd_bus_message_is_method_call(message, nullptr, nullptr)) return 0;
    Link& link = *static_cast<Link*>(userdata);
    Reply(message, link.owner.serve_(RequestOf(message, link.client, link.busName)));
    return 1;
}

}  // namespace tavrel::server
