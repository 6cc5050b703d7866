#include "PeerLinks.h"

#include <QSocketNotifier>
#include <QTimer>
#include <cerrno>
#include <cstring>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <systemd/sd-id128.h>
#include <unistd.h>

#include "PeerMessages.h"
#include "Tavrel_TLB.h"

namespace gishost {

using namespace tavrel;

namespace {

// An address nobody connected to is given up after this long.
constexpr int kOfferMs = 10000;

HostError LinkError(const std::string& what, int negativeErrno) {
    return HostError(hr::kFail, what + ": " + peer::ErrorText(negativeErrno));
}

void Disable(std::unique_ptr<QSocketNotifier>& notifier) {
    if (!notifier) return;
    notifier->setEnabled(false);
    notifier.release()->deleteLater();  // it may be the one whose signal runs now
}

}  // namespace

struct PeerLinks::Listener {
    QString client;
    pid_t pid;
    int fd;
    std::unique_ptr<QSocketNotifier> notifier;
    ~Listener() {
        Disable(notifier);
        ::close(fd);
    }
};

struct PeerLinks::Link {
    PeerLinks& owner;
    QString client;
    peer::BusPtr bus;
    std::unique_ptr<QSocketNotifier> read, write;
    ~Link() {
        Disable(read);
        Disable(write);
    }
};

PeerLinks::PeerLinks(Serve serve) : serve_(std::move(serve)) {}
PeerLinks::~PeerLinks() = default;

QString PeerLinks::Offer(const QString& client, pid_t pid) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) throw LinkError("Cannot open a direct link", -errno);
    // Abstract: nothing left on disk by a host that is killed.
    const std::string name = "msk74-gishost-" + std::to_string(::getpid()) + "-" + std::to_string(++offered_);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path + 1, name.data(), name.size());
    const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), length) < 0 || ::listen(fd, 4) < 0) {
        const int error = errno;
        ::close(fd);
        throw LinkError("Cannot open a direct link", -error);
    }
    auto& listener = *listeners_.emplace_back(new Listener{client, pid, fd, nullptr});
    listener.notifier = std::make_unique<QSocketNotifier>(fd, QSocketNotifier::Read);
    QObject::connect(listener.notifier.get(), &QSocketNotifier::activated, [this, &listener] { Accept(listener); });
    QTimer::singleShot(kOfferMs, listener.notifier.get(), [this, &listener] { Forget(listener); });
    return QStringLiteral("unix:abstract=") + QString::fromStdString(name);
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
        peer.pid != listener.pid) {
        ::close(fd);
        return;
    }
    sd_bus* bus = nullptr;
    if (sd_bus_new(&bus) < 0) {
        ::close(fd);
        return;
    }
    auto& link = *links_.emplace_back(new Link{*this, listener.client, peer::BusPtr(bus), nullptr, nullptr});
    Forget(listener);
    sd_id128_t id;
    int r = sd_id128_randomize(&id);
    if (r >= 0) r = sd_bus_set_fd(bus, fd, fd);
    if (r < 0) ::close(fd);
    if (r >= 0) r = sd_bus_set_server(bus, 1, id);
    if (r >= 0) r = sd_bus_add_filter(bus, nullptr, OnMessage, &link);
    if (r >= 0) r = sd_bus_start(bus);
    if (r < 0) return Close(link);
    link.read = std::make_unique<QSocketNotifier>(fd, QSocketNotifier::Read);
    link.write = std::make_unique<QSocketNotifier>(fd, QSocketNotifier::Write);
    for (auto* notifier : {link.read.get(), link.write.get()})
        QObject::connect(notifier, &QSocketNotifier::activated, [this, &link] { Pump(link); });
    Pump(link);
}

// Serves what has arrived; waits to write only while answers are queued.
void PeerLinks::Pump(Link& link) {
    int r;
    while ((r = sd_bus_process(link.bus.get(), nullptr)) > 0) {
    }
    if (r < 0 || sd_bus_is_open(link.bus.get()) <= 0) return Close(link);
    link.write->setEnabled((sd_bus_get_events(link.bus.get()) & POLLOUT) != 0);
}

// The client's leaving is its bus name's: its changes and cursors go with it.
void PeerLinks::Close(Link& link) {
    links_.remove_if([&](const auto& l) { return l.get() == &link; });
}

int PeerLinks::OnMessage(sd_bus_message* message, void* userdata, sd_bus_error*) {
    if (!sd_bus_message_is_method_call(message, nullptr, nullptr)) return 0;
    Link& link = *static_cast<Link*>(userdata);
    Request request{link.client,
                    QString::fromUtf8(sd_bus_message_get_path(message)),
                    QString::fromUtf8(sd_bus_message_get_interface(message)),
                    QString::fromUtf8(sd_bus_message_get_member(message)),
                    QString::fromUtf8(sd_bus_message_get_signature(message, 1)),
                    {}};
    Answer answer;
    if (peer::Read(message, request.args) < 0)
        answer = {
            {}, {}, QStringLiteral("org.freedesktop.DBus.Error.InvalidArgs"), QStringLiteral("Unreadable arguments")};
    else
        answer = link.owner.serve_(request);
    if (!sd_bus_message_get_expect_reply(message)) return 1;
    sd_bus_message* reply = nullptr;
    int r = 0;
    if (answer.errorName.isEmpty()) {
        r = sd_bus_message_new_method_return(message, &reply);
        if (r >= 0) r = peer::Append(reply, answer.signature, answer.values);
    }
    peer::MessagePtr owned(reply);
    if (!answer.errorName.isEmpty() || r < 0) {
        const QByteArray name =
            r < 0 ? QByteArrayLiteral("org.freedesktop.DBus.Error.Failed") : answer.errorName.toUtf8();
        const std::string text = r < 0 ? "Cannot answer: " + peer::ErrorText(r) : answer.errorMessage.toStdString();
        sd_bus_error error = SD_BUS_ERROR_NULL;
        sd_bus_error_set(&error, name.constData(), text.c_str());
        sd_bus_reply_method_error(message, &error);
        sd_bus_error_free(&error);
        return 1;
    }
    sd_bus_send(nullptr, reply, nullptr);
    return 1;
}

}  // namespace gishost
