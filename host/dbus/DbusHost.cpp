#include "host/dbus/DbusHost.h"

#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusReply>
#include <atomic>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

#include "host/dbus/PeerLink.h"
#include "host/HostLink.h"
#include "host/Operations.h"

namespace tavrel {
namespace {

std::atomic<int> callTimeoutMs{20000};
std::function<void()> waitHook;

const QString kErrorPrefix = QString::fromLatin1(ops::kBusErrorPrefix);

// A host object on the bus: its path.
struct BusObject final : HostObject {
    explicit BusObject(std::string at) : path(std::move(at)) {}
    std::string path;
};

const std::string& PathOf(const HostObject& object) { return static_cast<const BusObject&>(object).path; }

// No object travels as the root path (host/peer/Codec.h).
constexpr std::string_view kNoObject = "/";

peer::Value ToBus(const Value& value) {
    return std::visit(
        [](const auto& v) -> peer::Value {
            using T = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<T, ObjectRef>)
                return peer::ObjectPath{v ? PathOf(*v) : std::string(kNoObject)};
            else
                return peer::Value(std::in_place_type<T>, v);
        },
        value);
}

// The link has checked the answer's signature against the table.
Value FromBus(char type, peer::Value& value) {
    switch (type) {
        case 'i':
            return std::get<std::int32_t>(value);
        case 'd':
            return std::get<double>(value);
        case 'n':
            return std::get<Bool16>(value);
        case 's':
            return std::move(std::get<std::string>(value));
    }
    std::string& path = std::get<peer::ObjectPath>(value).path;
    if (path == kNoObject) return ObjectRef();
    return std::make_shared<BusObject>(std::move(path));
}

Values FromBus(const ops::Operation& op, peer::Values answer) {
    Values values;
    values.reserve(op.out.size());
    for (std::size_t i = 0; i < op.out.size(); ++i) values.push_back(FromBus(op.out[i], answer[i]));
    return values;
}

// Calls go over the direct link, or the session bus where there is none.
// Earlier answers are collected before a call is sent: an
// unawaited write's failure is reported before anything else goes out.
class BusLink final : public HostLink {
public:
    template <typename Target>
    explicit BusLink(const Target& target) : peer_(target) {}

    Values Call(const HostCall& call) override {
        return FromBus(call.op, Await(PathOf(call.object), call.iface, call.op, Args(call)));
    }
    // All go out before the answer to an unawaited write is waited for.
    std::vector<Values> CallTogether(std::span<const HostCall> calls) override {
        for (const HostCall& call : calls) peer_.Send(PathOf(call.object), call.iface, call.op, Args(call));
        std::vector<peer::Values> answers = peer_.Collect();
        std::vector<Values> values;
        const std::size_t first = answers.size() - calls.size();
        for (std::size_t i = 0; i < calls.size(); ++i)
            values.push_back(FromBus(calls[i].op, std::move(answers[first + i])));
        return values;
    }
    void SendUnawaited(const HostCall& call) override {
        peer_.Collect();
        peer_.Send(PathOf(call.object), call.iface, call.op, Args(call));
    }
    // The host answers whether the object has the interface too.
    ObjectRef QueryInterface(const ObjectRef& object, const ops::Interface& from, const ops::Interface& to) override {
        const peer::Values name{std::string(to.name)};
        if (!std::get<bool>(Await(PathOf(*object), from, ops::Lookup(from.name, "QueryInterface"), name).at(0)))
            throw InterfaceNotSupported();
        return object;
    }
    // A cursor is host-side state: the host hears when the last reference goes.
    void Release(const HostObject& object, const ops::Interface& iface) override {
        peer_.SendUnanswered(PathOf(object), iface, ops::Lookup(iface.name, "Release"));
    }

private:
    static peer::Values Args(const HostCall& call) {
        peer::Values args;
        args.reserve(call.args.size());
        for (const Value& value : call.args) args.push_back(ToBus(value));
        return args;
    }
    peer::Values Await(const std::string& path, const ops::Interface& iface, const ops::Operation& op,
                       const peer::Values& args) {
        peer_.Collect();
        peer_.Send(path, iface, op, args);
        return std::move(peer_.Collect().back());
    }

    PeerLink peer_;
};

}  // namespace

void SetHostCallTimeout(int milliseconds) { callTimeoutMs = milliseconds; }
int HostCallTimeout() { return callTimeoutMs; }

void SetHostWaitHook(std::function<void()> hook) { waitHook = std::move(hook); }
const std::function<void()>& HostWaitHook() { return waitHook; }

HostError TranslateBusError(const std::string& name, const std::string& message, bool linkOpen) {
    const QString qname = QString::fromStdString(name);
    if (qname.startsWith(kErrorPrefix) && qname.size() == kErrorPrefix.size() + 8) {
        bool ok = false;
        const uint code = qname.mid(kErrorPrefix.size()).toUInt(&ok, 16);
        if (ok) return HostError(code, message);
    }
    // A host without the operation (one from before the optional ones) says
    // so as the bus does; COM's word for it is DISP_E_UNKNOWNNAME. An unknown
    // object is another matter: a reference the host no longer has.
    if (name == "org.freedesktop.DBus.Error.UnknownMethod" || name == "org.freedesktop.DBus.Error.UnknownInterface")
        return HostError(hr::kUnknownName, message.empty() ? name : message);
    // A link still open that got no answer ran out of time.
    const bool timedOut = name == "org.freedesktop.DBus.Error.Timeout" ||
                          name == "org.freedesktop.DBus.Error.TimedOut" ||
                          (linkOpen && name == "org.freedesktop.DBus.Error.NoReply");
    return HostError(timedOut ? hr::kTimeout : hr::kDisconnected, message.empty() ? name : message);
}

namespace {

// The direct link at the address the host offered; empty when it cannot be
// reached.
std::shared_ptr<HostLink> DirectLink(const std::string& address) {
    try {
        return std::make_shared<BusLink>(address);
    } catch (const HostError&) {
        return nullptr;
    }
}

}  // namespace

// A host that offers no direct link, or one that cannot be reached, is called
// over the bus; a host that does not answer in time is not asked again.
std::shared_ptr<ITavrelApplication> AttachToHostOn(const QDBusConnection& bus) {
    if (!bus.isConnected() || !bus.interface()) return nullptr;
    const QDBusReply<bool> owned = bus.interface()->isServiceRegistered(kHostServiceName);
    if (!owned.isValid() || !owned.value()) return nullptr;
    const std::string app(ops::kBusAppPath);
    const ops::Interface& application = ops::InterfaceOf("ITavrelApplication");
    const ops::Operation& peerAddress = ops::Op<"ITavrelApplication", "PeerAddress">();
    QDBusMessage ask = QDBusMessage::createMethodCall(kHostServiceName, QString::fromStdString(app),
                                                      QString::fromStdString(ops::BusInterface(application.name)),
                                                      QString::fromLatin1(peerAddress.name));
    ask.setAutoStartService(false);
    // A client that services its queue while it waits (the window) does so here too.
    const QDBusMessage reply = bus.call(ask, waitHook ? QDBus::BlockWithGui : QDBus::Block, callTimeoutMs.load());
    std::shared_ptr<HostLink> link;
    if (reply.type() == QDBusMessage::ReplyMessage) {
        if (reply.signature() != QLatin1String("s"))
            throw HostError(hr::kUnexpected, "Malformed answer to ITavrelApplication.PeerAddress: '" +
                                                 reply.signature().toStdString() + "'");
        link = DirectLink(reply.arguments()[0].toString().toStdString());
    } else {
        if (reply.errorName() == QLatin1String("org.freedesktop.DBus.Error.ServiceUnknown")) return nullptr;  // gone
        const HostError e =
            TranslateBusError(reply.errorName().toStdString(), reply.errorMessage().toStdString(), true);
        if (e.code() == hr::kTimeout) throw e;
    }
    if (!link) link = std::make_shared<BusLink>(OnSessionBus{kHostServiceName});
    return HostApplication(std::move(link), std::make_shared<BusObject>(app));
}

std::shared_ptr<ITavrelApplication> AttachToHost() { return AttachToHostOn(QDBusConnection::sessionBus()); }

}  // namespace tavrel
