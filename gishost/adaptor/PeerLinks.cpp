#include "gishost/adaptor/PeerLinks.h"

#include <QSocketNotifier>
#include <QTimer>
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <systemd/sd-id128.h>
#include <unistd.h>
#include <utility>
#include <vector>

#include "host/Operations.h"
#include "host/peer/PeerMessages.h"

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

bool IsText(char type) { return type == 's' || type == 'o' || type == 'g'; }

// The first text argument longer than the bound, read in place (no copy of
// a huge text is made): its position from 1 and length, or 0.
std::pair<int, std::size_t> LongText(sd_bus_message* message) {
    std::pair<int, std::size_t> found{0, 0};
    for (int i = 1;; ++i) {
        char type = 0;
        if (sd_bus_message_peek_type(message, &type, nullptr) <= 0) break;
        if (IsText(type)) {
            const char* text = nullptr;
            if (sd_bus_message_read_basic(message, type, &text) <= 0) break;
            if (const std::size_t length = std::strlen(text); length > kMaxTextBytes) {
                found = {i, length};
                break;
            }
        } else {
            const char types[2] = {type, '\0'};
            if (sd_bus_message_skip(message, types) < 0) break;  // the full read refuses it
        }
    }
    sd_bus_message_rewind(message, 1);
    return found;
}

Answer ErrorFromLink(const char* name, const std::string& text) {
    return {{}, {}, QLatin1String(name), QString::fromStdString(text)};
}

}  // namespace

Answer ErrorAnswer(const HostError& e) {
    return {{},
            {},
            QString::fromLatin1(ops::kBusErrorPrefix) + QString::asprintf("%08X", e.code()),
            QString::fromStdString(e.description())};
}

HostError TextTooLong(int argument, const QString& member, std::size_t bytes) {
    return HostError(hr::kInvalidArg, "Argument " + std::to_string(argument) + " of " + member.left(64).toStdString() +
                                          " is too long: " + std::to_string(bytes) + " bytes, at most " +
                                          std::to_string(kMaxTextBytes));
}

struct PeerLinks::Listener {
    QString busName;
    pid_t pid;
    int fd;
    std::unique_ptr<QSocketNotifier> notifier;
    std::unique_ptr<QTimer> expiry;
    ~Listener() {
        Disable(notifier);
        if (expiry) {
            expiry->stop();  // it may be the one whose signal runs now
            expiry.release()->deleteLater();
        }
        ::close(fd);
    }
};

struct PeerLinks::Link {
    PeerLinks& owner;
    QString busName;
    QString client;  // the link's own: "<bus name>/<n>"
    int fd;
    peer::BusPtr bus;
    std::unique_ptr<QSocketNotifier> read, write;
    bool closing = false;  // closed while its own call runs: closed after it
    ~Link() {
        Disable(read);
        Disable(write);
    }
};

PeerLinks::PeerLinks(Serve serve, Closed closed, Names names)
    : serve_(std::move(serve)), closed_(std::move(closed)), names_(std::move(names)) {}
PeerLinks::~PeerLinks() = default;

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

int PeerLinks::LinksOf(const QString& busName) const {
    return static_cast<int>(
        std::count_if(links_.begin(), links_.end(), [&](const auto& link) { return link->busName == busName; }));
}

// A client waits for one offer at a time: asking again replaces the offer
// (its earlier ask may have timed out), so a client never holds more than one.
// A connection to the earlier offer that waits to be accepted is a link.
QString PeerLinks::Offer(const QString& busName, pid_t pid) {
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
    auto& listener = *listeners_.emplace_back(new Listener{busName, pid, fd, nullptr, nullptr});
    listener.notifier = std::make_unique<QSocketNotifier>(fd, QSocketNotifier::Read);
    QObject::connect(listener.notifier.get(), &QSocketNotifier::activated, [this, &listener] { Accept(listener); });
    listener.expiry = std::make_unique<QTimer>();
    listener.expiry->setSingleShot(true);
    QObject::connect(listener.expiry.get(), &QTimer::timeout, [this, &listener] { Forget(listener); });
    listener.expiry->start(kOfferMs);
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
        peer.pid != listener.pid || links_.size() >= kLinks) {
        ::close(fd);
        return;
    }
    sd_bus* bus = nullptr;
    if (sd_bus_new(&bus) < 0) {
        ::close(fd);
        return;
    }
    const QString client = listener.busName + '/' + QString::number(++accepted_);
    auto& link =
        *links_.emplace_back(new Link{*this, listener.busName, client, fd, peer::BusPtr(bus), nullptr, nullptr});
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
    link.read->setEnabled(!BackedUp(link));
    link.write->setEnabled((sd_bus_get_events(bus) & POLLOUT) != 0);
}

// The link's client leaves with it: its changes and cursors go.
void PeerLinks::Close(Link& link) {
    if (&link == serving_) {
        link.closing = true;
        return;
    }
    const QString client = link.client;
    links_.remove_if([&](const auto& l) { return l.get() == &link; });
    closed_(client);
}

void PeerLinks::CloseLinksOf(const QString& busName) {
    listeners_.remove_if([&](const auto& l) { return l->busName == busName; });
    std::vector<Link*> leaving;
    for (const auto& link : links_)
        if (link->busName == busName) leaving.push_back(link.get());
    for (Link* link : leaving) Close(*link);
}

// A killed client's link reads as hung up at once, though its notifier has
// not run yet: a commit that follows must not find its writes pending.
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
    Request request{link.client,
                    link.busName,
                    QString::fromUtf8(sd_bus_message_get_path(message)),
                    QString::fromUtf8(sd_bus_message_get_interface(message)),
                    QString::fromUtf8(sd_bus_message_get_member(message)),
                    QString::fromUtf8(sd_bus_message_get_signature(message, 1)),
                    {}};
    Answer answer;
    if (const auto [argument, bytes] = LongText(message); argument > 0)
        answer = ErrorAnswer(TextTooLong(argument, request.member, bytes));
    else if (peer::Read(message, request.args) < 0)
        answer = ErrorFromLink("org.freedesktop.DBus.Error.InvalidArgs", "Unreadable arguments");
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
