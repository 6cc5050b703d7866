/*
 * Serves the host's object model over D-Bus as virtual objects under one root path, plus a
 * separate control node. A static table maps each "interface.member" to its signatures and a body
 * that casts the target Node to the interface, and the same table produces the introspection XML.
 * Bus messages and requests from direct peer links both go through Serve, which checks who owns a
 * cursor and then dispatches. Dispatch finds the object by path and the entry by name, checks the
 * signature and text lengths, watches the caller, and runs the body with the caller set as the
 * host's client. Published nodes live in objects_; cursors also record an owner, so a client that
 * leaves loses its cursors and its uncommitted changes.
 */
#include "gishost/adaptor/Adaptor.h"

#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusReply>
#include <QDBusMetaType>
#include <QDBusObjectPath>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QStringList>
#include <fstream>
#include <optional>
#include <set>
#include <sstream>
#include <stdexcept>

#include "host/Operations.h"

namespace gishost {

using namespace tavrel;

// Everything one body needs while it runs. It holds only references, so it is valid only for the
// length of one Dispatch.
struct Adaptor::Call {
    Adaptor& self;
    Node& node;
    const Request& request;
    const QVariantList& args;

    template <typename I>
    I& As() {
        // The entry is chosen by the request's interface name, so a node at that path that lacks
        // the interface fails here with kNoInterface.
        if (auto* object = dynamic_cast<I*>(&node)) return *object;
        throw HostError(hr::kNoInterface, "The object does not implement " + request.interface.toStdString());
    }
    template <typename T>
    QVariantList Ref(std::shared_ptr<T> ref) {
        // Publishes the returned object under its key and replies with its path. The owner is
        // request.client, which is what ties a new cursor to its caller; a null result comes back
        // as "/".
        return {QVariant::fromValue(self.Publish(std::dynamic_pointer_cast<Node>(ref), request.client))};
    }
    void ReleaseThis() { self.Release(request.path); }
    // These read argument i without bounds checks. Dispatch has already matched the signature, so
    // the index and the type fit.
    std::int32_t Int(int i) const { return args[i].toInt(); }
    double Real(int i) const { return args[i].toDouble(); }
    std::string Text(int i) const { return args[i].toString().toStdString(); }
};

namespace {

QVariantList Out(const std::string& text) { return {QString::fromStdString(text)}; }
QVariantList Out(std::int32_t value) { return {value}; }
QVariantList Out(double value) { return {value}; }
// Bool16 goes on the wire as a short.
QVariantList Flag(Bool16 value) { return {QVariant::fromValue<short>(value)}; }
QVariantList None() { return {}; }

using C = Adaptor::Call;

// The complete types of a signature; ours are basic types and arrays of them.
QStringList Types(const char* signature) {
    // Each 'a' stays pending until a basic type closes the type. For example, "sas" becomes "s"
    // and "as", and "aai" stays one type.
    QStringList types;
    QString type;
    for (const char* c = signature; *c; ++c) {
        type += QLatin1Char(*c);
        if (*c != 'a') types.append(std::exchange(type, QString()));
    }
    return types;
}

QString MethodXml(const QString& name, const char* in, const char* out) {
    QString xml = QStringLiteral("    <method name=\"%1\">\n").arg(name);
    for (const QString& type : Types(in))
        xml += QStringLiteral("      <arg type=\"%1\" direction=\"in\"/>\n").arg(type);
    for (const QString& type : Types(out))
        xml += QStringLiteral("      <arg type=\"%1\" direction=\"out\"/>\n").arg(type);
    return xml + QStringLiteral("    </method>\n");
}

// One operation: its member name, its bus signatures, and the wrapped body that Dispatch runs.
struct Entry {
    QString member;
    std::string in;   // what the caller sends
    std::string out;  // what the reply carries
    Adaptor::Method run;
};

struct Interface {
    QString name;  // "org.tavrel.ITavrelMap"
    // Uses dynamic_cast; introspect uses it to list only the interfaces a node really has.
    bool (*implementedBy)(Node&);
    std::vector<Entry> entries;
    QString xml;
};

// Every operation by interface: signatures (from host/Operations.h) and body,
// the one place both the dispatch and the introspection read.
class Table {
public:
    // Operations are named by literals, checked against the table when the
    // code compiles.
    template <typename I, ops::Name kIface>
    class Builder {
    public:
        // Holds an index rather than a reference to the Interface, so it stays valid when a later
        // Of() grows interfaces_.
        Builder(Table& table, std::size_t at) : table_(table), at_(at) {}
        Builder& Add(ops::Member<kIface> member, std::function<QVariantList(I&, C&)> run) {
            const ops::Operation& op = member.op;
            // The signatures come from the operation's description, not from the body. The stored
            // wrapper casts the node with As<I> before it calls the typed body.
            table_.interfaces_[at_].entries.push_back({QString::fromLatin1(op.name), ops::BusSignature(op.in),
                                                       ops::BusSignature(op.out),
                                                       [run = std::move(run)](C& c) { return run(c.As<I>(), c); }});
            return *this;
        }

    private:
        Table& table_;
        std::size_t at_;
    };

    // Appends an interface with no entries and no XML yet. Its Add calls must come before Finish,
    // which is what builds the index and the XML.
    template <typename I, ops::Name kIface>
    Builder<I, kIface> Of() {
        interfaces_.push_back({QString::fromStdString(ops::BusInterface(ops::InterfaceOf(kIface.view()).name)),
                               [](Node& node) { return dynamic_cast<I*>(&node) != nullptr; },
                               {},
                               {}});
        return Builder<I, kIface>(*this, interfaces_.size() - 1);
    }

    // Builds the name index and each interface's XML in one pass, then requires every operation in
    // ops::kInterfaces to be found. A missing one throws logic_error out of the first Methods()
    // call. A duplicate key makes QHash keep the later entry for dispatch, while both still appear
    // in the XML.
    void Finish() {
        for (std::size_t i = 0; i < interfaces_.size(); ++i) {
            Interface& iface = interfaces_[i];
            iface.xml = QStringLiteral("  <interface name=\"%1\">\n").arg(iface.name);
            for (std::size_t e = 0; e < iface.entries.size(); ++e) {
                const Entry& entry = iface.entries[e];
                index_.insert(iface.name + '.' + entry.member, {i, e});
                iface.xml += MethodXml(entry.member, entry.in.c_str(), entry.out.c_str());
            }
            iface.xml += QStringLiteral("  </interface>\n");
        }
        // Every operation of the table is served.
        for (const ops::Interface& iface : ops::kInterfaces)
            for (const ops::Operation& op : iface.operations)
                if (!Find(QString::fromStdString(ops::BusInterface(iface.name)), QString::fromLatin1(op.name)))
                    throw std::logic_error("The adaptor does not serve " + std::string(iface.name) + "." +
                                           std::string(op.name));
    }

    const Entry* Find(const QString& iface, const QString& member) const {
        auto at = index_.constFind(iface + '.' + member);
        // The pointer stays valid because the table is never changed after Finish.
        return at == index_.constEnd() ? nullptr : &interfaces_[at->first].entries[at->second];
    }
    const std::vector<Interface>& Interfaces() const { return interfaces_; }

private:
    std::vector<Interface> interfaces_;
    QHash<QString, std::pair<std::size_t, std::size_t>> index_;  // "interface.member" → interface, entry
};

void AddApplication(Table& t) {
    t.Of<ITavrelApplication, "ITavrelApplication">()
        .Add("MainWindow", [](auto& o, C& c) { return c.Ref(o.MainWindow()); })
        .Add("Selection", [](auto& o, C& c) { return c.Ref(o.Selection()); })
        .Add("ActiveDb", [](auto& o, C& c) { return c.Ref(o.ActiveDb()); })
        .Add("ActiveProject", [](auto& o, C& c) { return c.Ref(o.ActiveProject()); })
        .Add("PeerAddress", [](auto&, C& c) { return QVariantList{c.self.OfferPeer(c.request.client)}; });
    t.Of<ITavrelSelection, "ITavrelSelection">()
        .Add("Count", [](auto& o, C&) { return Out(o.Count()); })
        .Add("IDs", [](auto& o, C& c) { return Out(o.IDs(c.Int(0))); });
    t.Of<ITavrelDb, "ITavrelDb">()
        .Add("MapProjects", [](auto& o, C& c) { return c.Ref(o.MapProjects()); })
        .Add("MapObjects", [](auto& o, C& c) { return c.Ref(o.MapObjects()); });
    t.Of<ITavrelProject, "ITavrelProject">().Add("MapEntries", [](auto& o, C& c) { return c.Ref(o.MapEntries()); });
    t.Of<ITavrelMapEntries, "ITavrelMapEntries">()
        .Add("Count", [](auto& o, C&) { return Out(o.Count()); })
        .Add("Item", [](auto& o, C& c) { return c.Ref(o.Item(c.Int(0))); });
    t.Of<ITavrelMapEntry, "ITavrelMapEntry">()
        .Add("Map", [](auto& o, C& c) { return c.Ref(o.Map()); })
        .Add("Visible", [](auto& o, C&) { return Flag(o.Visible()); });
}

// Only "ITavrelVectorMap" can answer true; any other name answers false without calling the map. A
// kNoInterface from QueryVectorMap means false, and any other HostError passes through.
QVariantList HasVectorInterface(ITavrelMap& map, C& c) {
    if (c.Text(0) != "ITavrelVectorMap") return {false};
    try {
        map.QueryVectorMap();
    } catch (const HostError& e) {
        if (e.code() != hr::kNoInterface) throw;
        return {false};
    }
    return {true};
}

void AddMaps(Table& t) {
    t.Of<ITavrelMapProjects, "ITavrelMapProjects">().Add("Item", [](auto& o, C& c) { return c.Ref(o.Item(c.Int(0))); });
    t.Of<ITavrelMapProject, "ITavrelMapProject">().Add("Maps", [](auto& o, C& c) { return c.Ref(o.Maps()); });
    t.Of<ITavrelMaps, "ITavrelMaps">()
        .Add("Count", [](auto& o, C&) { return Out(o.Count()); })
        .Add("Item", [](auto& o, C& c) { return c.Ref(o.Item(c.Int(0))); });
    t.Of<ITavrelMap, "ITavrelMap">()
        .Add("Name", [](auto& o, C&) { return Out(o.Name()); })
        .Add("MapType", [](auto& o, C&) { return Out(o.MapType()); })
        .Add("QueryInterface", HasVectorInterface);
    t.Of<ITavrelVectorMap, "ITavrelVectorMap">().Add("Layers", [](auto& o, C& c) { return c.Ref(o.Layers()); });
    t.Of<ITavrelLayers, "ITavrelLayers">()
        .Add("Count", [](auto& o, C&) { return Out(o.Count()); })
        .Add("Item", [](auto& o, C& c) { return c.Ref(o.Item(c.Int(0))); });
    t.Of<ITavrelLayer, "ITavrelLayer">()
        .Add("ID", [](auto& o, C&) { return Out(o.ID()); })
        .Add("Name", [](auto& o, C&) { return Out(o.Name()); });
}

void AddObjects(Table& t) {
    t.Of<ITavrelMapObjects, "ITavrelMapObjects">()
        .Add("GetObject", [](auto& o, C& c) { return c.Ref(o.GetObject(c.Text(0))); })
        .Add("CommitChanges",
             [](auto& o, C&) {
                 o.CommitChanges();
                 return None();
             })
        .Add("QueryInRect",
             [](auto& o, C& c) {
                 // Argument 5 arrives as a short and becomes Bool16. Arguments 0 to 4 are a text
                 // and four reals.
                 auto inside = static_cast<Bool16>(c.args[5].template value<short>());
                 return c.Ref(o.QueryInRect(c.Text(0), c.Real(1), c.Real(2), c.Real(3), c.Real(4), inside));
             })
        .Add("QueryByLayers", [](auto& o, C& c) { return c.Ref(o.QueryByLayers(c.Text(0))); });
    t.Of<ITavrelObjectQuery, "ITavrelObjectQuery">()
        .Add("EOF", [](auto& o, C&) { return Flag(o.Eof()); })
        .Add("ObjectID", [](auto& o, C&) { return Out(o.ObjectID()); })
        .Add("MoveNext",
             [](auto& o, C&) {
                 o.MoveNext();
                 return None();
             })
        .Add("Release", [](auto&, C& c) {
            // Removes the cursor from objects_ and queryOwners_. The keep pointer in Dispatch
            // holds the node alive until this call returns.
            c.ReleaseThis();
            return None();
        });
    t.Of<ITavrelMapObject, "ITavrelMapObject">()
        .Add("Text1", [](auto& o, C&) { return Out(o.Text1()); })
        .Add("Number1", [](auto& o, C&) { return Out(o.Number1()); })
        .Add("Number2", [](auto& o, C&) { return Out(o.Number2()); })
        .Add("Shapes", [](auto& o, C& c) { return c.Ref(o.Shapes()); })
        .Add("Text2", [](auto& o, C&) { return Out(o.Text2()); });
}

void AddGeometry(Table& t) {
    t.Of<ITavrelShapes, "ITavrelShapes">()
        .Add("Count", [](auto& o, C&) { return Out(o.Count()); })
        .Add("Item", [](auto& o, C& c) { return c.Ref(o.Item(c.Int(0))); });
    t.Of<ITavrelShape, "ITavrelShape">().Add("Contour", [](auto& o, C& c) { return c.Ref(o.Contour()); });
    t.Of<ITavrelContour, "ITavrelContour">()
        .Add("Count", [](auto& o, C&) { return Out(o.Count()); })
        .Add("Item", [](auto& o, C& c) { return c.Ref(o.Item(c.Int(0))); });
    t.Of<ITavrelContourPart, "ITavrelContourPart">()
        .Add("VertexCount", [](auto& o, C&) { return Out(o.VertexCount()); })
        .Add("GetVertex",
             [](auto& o, C& c) {
                 Vertex v = o.GetVertex(c.Int(0));
                 // One vertex comes back as three separate reply values.
                 return QVariantList{v.X, v.Y, v.Extra};
             })
        .Add("UpdateVertex", [](auto& o, C& c) {
            o.UpdateVertex(c.Int(0), c.Real(1), c.Real(2), c.Real(3));
            return None();
        });
}

void AddView(Table& t) {
    t.Of<ITavrelMainWindow, "ITavrelMainWindow">().Add("MapWindow", [](auto& o, C& c) { return c.Ref(o.MapWindow()); });
    t.Of<ITavrelMapWindow, "ITavrelMapWindow">().Add("MapView", [](auto& o, C& c) { return c.Ref(o.MapView()); });
    t.Of<ITavrelMapView, "ITavrelMapView">()
        .Add("DeviceLeft", [](auto& o, C&) { return Out(o.DeviceLeft()); })
        .Add("DeviceTop", [](auto& o, C&) { return Out(o.DeviceTop()); })
        .Add("DeviceRight", [](auto& o, C&) { return Out(o.DeviceRight()); })
        .Add("DeviceBottom", [](auto& o, C&) { return Out(o.DeviceBottom()); })
        .Add("DeviceToWorld", [](auto& o, C& c) {
            WorldPoint p = o.DeviceToWorld(c.Int(0), c.Int(1));
            return QVariantList{p.X, p.Y};
        });
}

const Table& Methods() {
    // A function-local static, so C++ builds it once even with concurrent callers. If Finish
    // throws, the exception reaches the first caller.
    static const Table table = [] {
        Table t;
        AddApplication(t);
        AddMaps(t);
        AddObjects(t);
        AddGeometry(t);
        AddView(t);
        t.Finish();
        return t;
    }();
    return table;
}

const QString kRoot = QString::fromLatin1(ops::kBusRoot);
const QString kControl = QStringLiteral("/control");
const QString kControlInterface = QString::fromLatin1(ops::kBusPrefix) + QStringLiteral("Control");
// Paths under this prefix are cursors: they are owned, can be released, and are hidden from
// introspection.
const QString kQueryPrefix = kRoot + QStringLiteral("/q/");
constexpr std::uint32_t kAccessDenied = 0x80070005;

using gishost::ErrorAnswer;
Answer ErrorAnswer(QDBusError::ErrorType type, const QString& message) {
    // No values and no out signature, only an error name taken from Qt's standard names and the
    // message.
    return {{}, {}, QDBusError::errorString(type), message};
}

QDBusMessage HostErrorReply(const QDBusMessage& message, const HostError& e) {
    const Answer answer = ErrorAnswer(e);
    return message.createErrorReply(answer.errorName, answer.errorMessage);
}

Request RequestOf(const QDBusMessage& message) {
    // For a bus call the sender's unique name is both the client and the bus name. That is why
    // Dispatch's test client == busName picks out callers on the bus itself.
    return {message.service(), message.service(),   message.path(),     message.interface(),
            message.member(),  message.signature(), message.arguments()};
}

QDBusMessage ReplyOf(const QDBusMessage& message, const Answer& answer) {
    if (!answer.errorName.isEmpty()) return message.createErrorReply(answer.errorName, answer.errorMessage);
    return message.createReply(answer.values);
}

// A client's text quoted in an error: paths and names are ASCII, but a
// surrogate pair is not split either way.
QString Quoted(const QString& text) {
    // For example, 250 characters come back as the first 200, or 199 if the 200th is a high
    // surrogate, followed by an ellipsis.
    constexpr qsizetype kShown = 200;
    if (text.size() <= kShown) return text;
    QString shown = text.left(kShown);
    if (shown.back().isHighSurrogate()) shown.chop(1);
    return shown + QChar(0x2026);
}

// Counted, not converted: the text may be huge.
std::size_t Utf8Bytes(const QString& text) {
    std::size_t bytes = 0;
    // Each surrogate half counts 2, so a pair counts 4, which is its UTF-8 length. For example,
    // "é" is 2 bytes and "€" is 3.
    for (const QChar c : text) bytes += c.unicode() < 0x80 ? 1 : c.unicode() < 0x800 || c.isSurrogate() ? 2 : 3;
    return bytes;
}

// Absurdly long texts are refused before any lookup or echo.
void CheckTextLengths(const Request& request) {
    // Only string arguments are measured. Arguments are numbered from 1 in the error, so an
    // oversized first argument reports 1.
    for (qsizetype i = 0; i < request.args.size(); ++i)
        if (request.args[i].typeId() == QMetaType::QString)
            if (const std::size_t bytes = Utf8Bytes(request.args[i].toString()); bytes > kMaxTextBytes)
                throw TextTooLong(static_cast<int>(i + 1), request.member, bytes);
}

// Whether the request calls that operation of kIface.
template <ops::Name kIface>
bool Calls(const Request& request, ops::Member<kIface> member) {
    // Each kIface instantiation has its own static, so every interface name is built once.
    static const QString iface = QString::fromStdString(ops::BusInterface(kIface.view()));
    return request.interface == iface &&
           request.member == QLatin1String(member.op.name.data(), static_cast<qsizetype>(member.op.name.size()));
}

bool IsCommit(const Request& request) { return Calls<"ITavrelMapObjects">(request, "CommitChanges"); }

bool IsWrite(const Request& request) { return Calls<"ITavrelContourPart">(request, "UpdateVertex"); }

// When the process started, in clock ticks since boot; with the pid it names
// one process for good. 0 for a zombie, none when there is no such process.
std::optional<unsigned long long> StartOf(pid_t pid) {
    // A pid of 0 or less still opens the file, but the check that follows returns no value for it.
    std::ifstream file("/proc/" + std::to_string(pid) + "/stat");
    std::string stat;
    if (pid <= 0 || !std::getline(file, stat)) return std::nullopt;
    // The text after the last ')' starts at field 3, the state. Eighteen skips leave field 22, the
    // start time.
    std::istringstream fields(stat.substr(stat.rfind(')') + 1));  // the name may hold anything
    std::string state;
    fields >> state;
    std::string skip;
    for (int i = 0; i < 18; ++i) fields >> skip;  // fields 4 to 21
    unsigned long long start = 0;
    fields >> start;
    // A zombie or dead process reads as 0, the same value RecordWriter stores for a name that is
    // already gone.
    return state == "Z" || state == "X" ? 0 : start;
}

bool Ended(pid_t pid, unsigned long long start) {
    // Pid -1, a process that cannot be seen, is never ended here. A start of 0 is always ended.
    // Otherwise a vanished or zombie process, or a reused pid with another start time, is ended;
    // for example, recorded 1234 against a current 5678.
    return pid >= 0 && (start == 0 || StartOf(pid).value_or(0) != start);
}

bool IsRelease(const Request& request) { return Calls<"ITavrelObjectQuery">(request, "Release"); }

// Introspection and properties: Qt answers them from introspect().
bool IsStandard(const QDBusMessage& message) {
    // Returning false for these lets Qt answer from introspect().
    return message.interface().startsWith(QLatin1String("org.freedesktop.DBus.")) ||
           (message.interface().isEmpty() && message.member() == QLatin1String("Introspect"));
}

// The model hears who calls for the length of one call.
class ClientScope {
public:
    // The destructor clears the client even when the body throws, so no client stays set after a
    // call.
    ClientScope(Host& host, const QString& client) : host_(host) { host_.SetClient(client.toStdString()); }
    ~ClientScope() { host_.SetClient({}); }

private:
    Host& host_;
};

}  // namespace

// The watcher starts with no names and gets one per client in Watch. peers_ sends link requests to
// Serve and reports closed links through DropClient.
Adaptor::Adaptor(Host& host, FaultPlan& faults, QDBusConnection bus)
    : host_(host),
      faults_(faults),
      bus_(bus),
      watcher_(QString(), bus, QDBusServiceWatcher::WatchForUnregistration),
      controls_(ControlMethods()),
      peers_([this](const Request& request) { return Serve(request); },
             [this](const QString& client) { DropClient(client); }) {
    QObject::connect(&watcher_, &QDBusServiceWatcher::serviceUnregistered, this,
                     [this](const QString& owner) { DropOwner(owner); });
    // Logs each host operation while logging_ is set, then lets faults_ act on it, which may throw
    // or exit.
    host_.SetCallHook([this](std::string_view op, std::uint64_t call) {
        if (logging_) callLog_.append(QString::fromUtf8(op.data(), static_cast<qsizetype>(op.size())));
        faults_(op, call);
    });
    // Clients find the application at the protocol's path.
    if (Publish(std::dynamic_pointer_cast<Node>(host_.Application()), QString()).path() !=
        QString::fromLatin1(ops::kBusAppPath))
        throw std::logic_error("The application is not published at " + std::string(ops::kBusAppPath));
}

// The hook captures this, so it must not outlive the adaptor.
Adaptor::~Adaptor() { host_.SetCallHook(nullptr); }

bool Adaptor::Register() {
    // SubPath sends every path below the root to handleMessage; the control node is a single node.
    // If either registration fails, the result is false.
    return bus_.registerVirtualObject(kRoot, this, QDBusConnection::SubPath) &&
           bus_.registerVirtualObject(kControl, this, QDBusConnection::SingleNode);
}

QString Adaptor::introspect(const QString& path) const {
    if (path == kControl) {
        // The control node lists only controls_, never the host's interfaces.
        QString xml = QStringLiteral("  <interface name=\"%1\">\n").arg(kControlInterface);
        for (const ControlMethod& method : controls_)
            xml += MethodXml(QLatin1String(method.name), method.in, method.out);
        return xml + QStringLiteral("  </interface>\n");
    }
    QString xml;
    // A path with no object still lists its children. For example, an object at root/a/b gives the
    // root a child node "a".
    if (auto object = objects_.constFind(path); object != objects_.constEnd())
        for (const Interface& iface : Methods().Interfaces())
            if (iface.implementedBy(**object)) xml += iface.xml;
    // Cursors are one client's own business: not listed.
    const QString prefix = path + '/';
    std::set<QString> children;
    for (auto it = objects_.constBegin(); it != objects_.constEnd(); ++it)
        if (it.key().startsWith(prefix) && !it.key().startsWith(kQueryPrefix))
            children.insert(it.key().mid(prefix.size()).section('/', 0, 0));
    for (const QString& child : children) xml += QStringLiteral("  <node name=\"%1\"/>\n").arg(child);
    return xml;
}

QDBusObjectPath Adaptor::Publish(std::shared_ptr<Node> node, const QString& owner) {
    // A null result is answered with "/" and is not stored.
    if (!node) return QDBusObjectPath(QStringLiteral("/"));
    QString path = kRoot + '/' + QString::fromStdString(node->Key());
    // The path comes from the node's key, so publishing the same key again replaces the stored
    // node. An owner is recorded only for a cursor published with a client.
    objects_.insert(path, std::move(node));
    if (path.startsWith(kQueryPrefix) && !owner.isEmpty()) queryOwners_.insert(path, owner);
    return QDBusObjectPath(path);
}

void Adaptor::Release(const QString& path) {
    // Only cursor paths are ever removed from objects_. Any other published object stays for the
    // adaptor's life.
    if (!path.startsWith(kQueryPrefix)) return;
    objects_.remove(path);
    queryOwners_.remove(path);
}

// Cursor paths are sequential and easy to guess: only their owner's
// connection may touch one, over the bus or any of its links.
void Adaptor::CheckCursorOwner(const QString& path, const QString& busName) const {
    auto owner = queryOwners_.constFind(path);
    // A cursor with no recorded owner passes. A stored owner may carry a link suffix after '/';
    // for example, owner ":1.42/3" lets bus name ":1.42" through.
    if (owner == queryOwners_.constEnd() || owner->section('/', 0, 0) == busName) return;
    throw HostError(kAccessDenied, "The query " + path.toStdString() + " belongs to another client");
}

// The link is the client's once its process connects: the bus vouches for
// the process that owns the name.
QString Adaptor::OfferPeer(const QString& busName) {
    // A failed lookup becomes kFail with the bus's own error text. The pid is handed to peers_,
    // which returns the address.
    const QDBusReply<uint> pid = bus_.interface()->servicePid(busName);
    if (!pid.isValid())
        throw HostError(hr::kFail,
                        "No process for " + busName.toStdString() + ": " + pid.error().message().toStdString());
    return peers_.Offer(busName, static_cast<pid_t>(pid.value()));
}

// A client that writes over the bus itself is known by its process from its
// first write: the bus tells of its leaving only later, and a commit by
// another client may come first.
void Adaptor::RecordWriter(const QString& busName) {
    // Only the first write by each bus name is recorded. The {0,0} record makes Ended true, and
    // {-1,0} leaves the departure to the bus watcher.
    if (busWriters_.contains(busName)) return;
    const QDBusReply<uint> pid = bus_.interface()->servicePid(busName);
    const auto start = pid.isValid() ? StartOf(static_cast<pid_t>(pid.value())) : std::nullopt;
    if (start)
        busWriters_.insert(busName, {static_cast<pid_t>(pid.value()), *start});
    else if (!pid.isValid() && pid.error().name() == QLatin1String("org.freedesktop.DBus.Error.NameHasNoOwner"))
        busWriters_.insert(busName, {0, 0});  // gone already
    else
        busWriters_.insert(busName, {-1, 0});  // a process we cannot see (another pid namespace): the bus tells
}

// Before a commit: what clients that are gone wrote goes back first. A
// killed process's link reads as hung up and its process as ended (a zombie
// or no more) as soon as its parent could know it is dead; the bus's notice
// of its leaving may still be on its way.
void Adaptor::TakeInDepartures() {
    peers_.CloseHungUp();
    // The names are collected first because DropOwner removes entries from busWriters_.
    QStringList gone;
    for (auto it = busWriters_.constBegin(); it != busWriters_.constEnd(); ++it)
        if (Ended(it->pid, it->start)) gone.append(it.key());
    for (const QString& busName : gone) DropOwner(busName);
}

// Watched before the call is answered, so that the client cannot leave
// unseen after its answer; a client gone before that is caught by asking.
void Adaptor::Watch(const QString& client) {
    if (client.isEmpty() || watched_.contains(client)) return;
    watched_.insert(client);
    // The watch comes before the question, so a departure in between is seen by one or the other.
    watcher_.addWatchedService(client);
    QDBusMessage ask =
        QDBusMessage::createMethodCall(QStringLiteral("org.freedesktop.DBus"), QStringLiteral("/org/freedesktop/DBus"),
                                       QStringLiteral("org.freedesktop.DBus"), QStringLiteral("NameHasOwner"));
    ask.setArguments({client});
    // The call is asynchronous, so the current call is not held up. The watcher object is parented
    // to this and deletes itself when done.
    auto* pending = new QDBusPendingCallWatcher(bus_.asyncCall(ask), this);
    QObject::connect(pending, &QDBusPendingCallWatcher::finished, this, [this, client](QDBusPendingCallWatcher* w) {
        const QDBusPendingReply<bool> reply = *w;
        if (reply.isValid() && !reply.value()) DropOwner(client);
        w->deleteLater();
    });
}

// A client that leaves leaves its cursors and its uncommitted changes
// behind: drop both.
void Adaptor::DropClient(const QString& client) {
    // keys() returns a copy, so Release can change queryOwners_ safely. Only exact owner matches
    // are dropped here.
    for (const QString& path : queryOwners_.keys(client)) Release(path);
    host_.DropChangesOf(client.toStdString());
}

// A bus name leaving takes its direct links with it.
void Adaptor::DropOwner(const QString& owner) {
    DropClient(owner);
    // Drops the name's own cursors and changes first, then closes its links and forgets every
    // record of the name.
    peers_.CloseLinksOf(owner);
    watcher_.removeWatchedService(owner);
    watched_.remove(owner);
    busWriters_.remove(owner);
}

bool Adaptor::handleMessage(const QDBusMessage& message, const QDBusConnection& connection) {
    // Returning false for anything other than a method call leaves it to Qt.
    if (message.type() != QDBusMessage::MethodCallMessage) return false;
    QDBusMessage reply;
    try {
        // The cursor check runs before the standard check, so introspecting another client's
        // cursor is refused too.
        CheckCursorOwner(message.path(), message.service());
        if (IsStandard(message)) return false;
        reply = message.path() == kControl ? Control(message) : ReplyOf(message, Serve(RequestOf(message)));
    } catch (const HostError& e) {
        reply = HostErrorReply(message, e);
    } catch (const std::exception& e) {
        reply = HostErrorReply(message, HostError(hr::kUnexpected, e.what()));
    }
    // Every exception has become an error reply by now. The reply is sent only when the caller
    // wants one, and true claims the message either way.
    if (message.isReplyRequired()) connection.send(reply);
    return true;
}

// A call of the host's objects, from the bus or a direct link.
Answer Adaptor::Serve(const Request& request) {
    try {
        // Link requests reach here without handleMessage, so the ownership check is repeated.
        // Exceptions become error answers; they are not thrown on to peers_.
        CheckCursorOwner(request.path, request.busName);
        return Dispatch(request);
    } catch (const HostError& e) {
        return ErrorAnswer(e);
    } catch (const std::exception& e) {
        return ErrorAnswer(HostError(hr::kUnexpected, e.what()));
    }
}

Answer Adaptor::Dispatch(const Request& request) {
    auto object = objects_.constFind(request.path);
    if (object == objects_.constEnd()) {
        // Releasing a cursor that is already gone succeeds, so a repeated Release is harmless.
        if (IsRelease(request)) return {};  // released already
        return ErrorAnswer(QDBusError::UnknownObject, "No host object at " + Quoted(request.path));
    }
    const Entry* method = Methods().Find(request.interface, request.member);
    if (!method)
        return ErrorAnswer(QDBusError::UnknownMethod,
                           "No operation " + Quoted(request.member) + " in " + Quoted(request.interface));
    // The signature must match exactly; there is no conversion between argument types.
    if (request.signature != QLatin1String(method->in.c_str()))
        return ErrorAnswer(QDBusError::InvalidArgs,
                           "Arguments of " + request.member + " must be '" + QLatin1String(method->in.c_str()) + "'");
    // Every rejection happens before this line's side effects below, so a refused call sets up no
    // watch and no writer record.
    CheckTextLengths(request);
    std::shared_ptr<Node> keep = *object;  // the call, or a client leaving, may release it
    Watch(request.busName);
    // Only writes sent over the bus itself are recorded; link clients are handled through peers_.
    if (request.client == request.busName && IsWrite(request)) RecordWriter(request.busName);
    // Departed clients' changes are dropped before the host commits, so they cannot enter the
    // commit.
    if (IsCommit(request)) TakeInDepartures();
    ClientScope client(host_, request.client);
    Call call{*this, *keep, request, request.args};
    // The reply carries the body's values with the operation's out signature.
    return {method->run(call), method->out, {}, {}};
}

QDBusMessage Adaptor::Control(const QDBusMessage& message) {
    // A linear search by name. Control calls skip Serve, so they get no cursor check and no client
    // scope; their exceptions are caught in handleMessage.
    for (const ControlMethod& method : controls_) {
        if (message.member() != QLatin1String(method.name)) continue;
        if (message.signature() != QLatin1String(method.in))
            return message.createErrorReply(QDBusError::InvalidArgs, "Arguments of " + message.member() + " must be '" +
                                                                         QLatin1String(method.in) + "'");
        return message.createReply(method.run(message.arguments()));
    }
    return message.createErrorReply(QDBusError::UnknownMethod, "No control method " + message.member());
}

std::vector<Adaptor::ControlMethod> Adaptor::ControlMethods() {
    // Wraps an action that returns nothing into a body that replies with no values.
    auto done = [](auto action) {
        return [action](const QVariantList& a) {
            action(a);
            return QVariantList{};
        };
    };
    return {
        {"SetSelection", "as", "", done([this](const QVariantList& a) {
             std::vector<std::string> ids;
             for (const QString& id : a[0].toStringList()) ids.push_back(id.toStdString());
             host_.SetSelection(std::move(ids));
         })},
        {"SetEntryVisible", "ib", "",
         done([this](const QVariantList& a) { host_.SetEntryVisible(a[0].toInt(), a[1].toBool()); })},
        {"SetView", "iiiiddd", "", done([this](const QVariantList& a) {
             host_.SetView(View{a[0].toInt(), a[1].toInt(), a[2].toInt(), a[3].toInt(), a[4].toDouble(),
                                a[5].toDouble(), a[6].toDouble()});
         })},
        {"FailCall", "stus", "", done([this](const QVariantList& a) {
             faults_.FailAt(a[0].toString().toStdString(), a[1].toULongLong(), a[2].toUInt(),
                            a[3].toString().toStdString());
         })},
        {"ExitAtCall", "st", "",
         done([this](const QVariantList& a) { faults_.ExitAt(a[0].toString().toStdString(), a[1].toULongLong()); })},
        {"ClearFaults", "", "", done([this](const QVariantList&) { faults_.Clear(); })},
        {"StartCallLog", "", "", done([this](const QVariantList&) {
             // Logging stays on from here. The log is cleared only here, so CallLog returns every
             // operation since the last start.
             logging_ = true;
             callLog_.clear();
         })},
        {"CallLog", "", "as", [this](const QVariantList&) { return QVariantList{callLog_}; }},
        {"LiveLinks", "", "u", [this](const QVariantList&) { return QVariantList{uint(peers_.Links())}; }},
        {"LiveQueries", "", "u", [this](const QVariantList&) { return QVariantList{uint(queryOwners_.size())}; }},
        {"PendingVertices", "", "u",
         [this](const QVariantList&) { return QVariantList{uint(host_.PendingVertices())}; }},
    };
}

}  // namespace gishost
