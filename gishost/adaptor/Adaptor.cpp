#include "Adaptor.h"

#include <QDBusMessage>
#include <QDBusMetaType>
#include <QDBusObjectPath>
#include <QStringList>

namespace gishost {

using namespace tavrel;

struct Adaptor::Call {
    Adaptor& self;
    Node& node;
    const QDBusMessage& message;
    const QVariantList& args;

    template <typename I>
    I& As() {
        if (auto* object = dynamic_cast<I*>(&node)) return *object;
        throw HostError(hr::kNoInterface, "The object does not implement " + message.interface().toStdString());
    }
    template <typename T>
    QVariantList Ref(std::shared_ptr<T> ref) {
        return {QVariant::fromValue(self.Publish(std::dynamic_pointer_cast<Node>(ref), message.service()))};
    }
    std::int32_t Int(int i) const { return args[i].toInt(); }
    double Real(int i) const { return args[i].toDouble(); }
    std::string Text(int i) const { return args[i].toString().toStdString(); }
};

namespace {

QVariantList Out(const std::string& text) { return {QString::fromStdString(text)}; }
QVariantList Out(std::int32_t value) { return {value}; }
QVariantList Out(double value) { return {value}; }
QVariantList Flag(Bool16 value) { return {QVariant::fromValue<short>(value)}; }

using C = Adaptor::Call;

struct Entry {
    const char* in;
    Adaptor::Method run;
};

// "interface.member" → input signature and body, for every operation.
class Table {
public:
    void Add(const char* iface, const char* member, const char* in, Adaptor::Method run) {
        entries_.insert(QStringLiteral("org.tavrel.%1.%2").arg(iface, member), Entry{in, std::move(run)});
    }
    const Entry* Find(const QString& name) const {
        auto it = entries_.constFind(name);
        return it == entries_.constEnd() ? nullptr : &*it;
    }

private:
    QHash<QString, Entry> entries_;
};

void AddApplication(Table& t) {
    t.Add("ITavrelApplication", "MainWindow", "", [](C& c) { return c.Ref(c.As<ITavrelApplication>().MainWindow()); });
    t.Add("ITavrelApplication", "Selection", "", [](C& c) { return c.Ref(c.As<ITavrelApplication>().Selection()); });
    t.Add("ITavrelApplication", "ActiveDb", "", [](C& c) { return c.Ref(c.As<ITavrelApplication>().ActiveDb()); });
    t.Add("ITavrelApplication", "ActiveProject", "",
          [](C& c) { return c.Ref(c.As<ITavrelApplication>().ActiveProject()); });
    t.Add("ITavrelSelection", "Count", "", [](C& c) { return Out(c.As<ITavrelSelection>().Count()); });
    t.Add("ITavrelSelection", "IDs", "i", [](C& c) { return Out(c.As<ITavrelSelection>().IDs(c.Int(0))); });
    t.Add("ITavrelDb", "MapProjects", "", [](C& c) { return c.Ref(c.As<ITavrelDb>().MapProjects()); });
    t.Add("ITavrelDb", "MapObjects", "", [](C& c) { return c.Ref(c.As<ITavrelDb>().MapObjects()); });
    t.Add("ITavrelProject", "MapEntries", "", [](C& c) { return c.Ref(c.As<ITavrelProject>().MapEntries()); });
    t.Add("ITavrelMapEntries", "Count", "", [](C& c) { return Out(c.As<ITavrelMapEntries>().Count()); });
    t.Add("ITavrelMapEntries", "Item", "i", [](C& c) { return c.Ref(c.As<ITavrelMapEntries>().Item(c.Int(0))); });
    t.Add("ITavrelMapEntry", "Map", "", [](C& c) { return c.Ref(c.As<ITavrelMapEntry>().Map()); });
    t.Add("ITavrelMapEntry", "Visible", "", [](C& c) { return Flag(c.As<ITavrelMapEntry>().Visible()); });
}

void AddMaps(Table& t) {
    t.Add("ITavrelMapProjects", "Item", "i", [](C& c) { return c.Ref(c.As<ITavrelMapProjects>().Item(c.Int(0))); });
    t.Add("ITavrelMapProject", "Maps", "", [](C& c) { return c.Ref(c.As<ITavrelMapProject>().Maps()); });
    t.Add("ITavrelMaps", "Count", "", [](C& c) { return Out(c.As<ITavrelMaps>().Count()); });
    t.Add("ITavrelMaps", "Item", "i", [](C& c) { return c.Ref(c.As<ITavrelMaps>().Item(c.Int(0))); });
    t.Add("ITavrelMap", "Name", "", [](C& c) { return Out(c.As<ITavrelMap>().Name()); });
    t.Add("ITavrelMap", "MapType", "", [](C& c) { return Out(c.As<ITavrelMap>().MapType()); });
    t.Add("ITavrelMap", "QueryInterface", "s", [](C& c) {
        if (c.Text(0) != "ITavrelVectorMap") return QVariantList{false};
        try {
            c.As<ITavrelMap>().QueryVectorMap();
        } catch (const HostError& e) {
            if (e.code() != hr::kNoInterface) throw;
            return QVariantList{false};
        }
        return QVariantList{true};
    });
    t.Add("ITavrelVectorMap", "Layers", "", [](C& c) { return c.Ref(c.As<ITavrelVectorMap>().Layers()); });
    t.Add("ITavrelLayers", "Count", "", [](C& c) { return Out(c.As<ITavrelLayers>().Count()); });
    t.Add("ITavrelLayers", "Item", "i", [](C& c) { return c.Ref(c.As<ITavrelLayers>().Item(c.Int(0))); });
    t.Add("ITavrelLayer", "ID", "", [](C& c) { return Out(c.As<ITavrelLayer>().ID()); });
    t.Add("ITavrelLayer", "Name", "", [](C& c) { return Out(c.As<ITavrelLayer>().Name()); });
}

void AddObjects(Table& t) {
    t.Add("ITavrelMapObjects", "GetObject", "s",
          [](C& c) { return c.Ref(c.As<ITavrelMapObjects>().GetObject(c.Text(0))); });
    t.Add("ITavrelMapObjects", "CommitChanges", "", [](C& c) {
        c.As<ITavrelMapObjects>().CommitChanges();
        return QVariantList{};
    });
    t.Add("ITavrelMapObjects", "QueryInRect", "sddddn", [](C& c) {
        auto inside = static_cast<Bool16>(c.args[5].value<short>());
        return c.Ref(
            c.As<ITavrelMapObjects>().QueryInRect(c.Text(0), c.Real(1), c.Real(2), c.Real(3), c.Real(4), inside));
    });
    t.Add("ITavrelMapObjects", "QueryByLayers", "s",
          [](C& c) { return c.Ref(c.As<ITavrelMapObjects>().QueryByLayers(c.Text(0))); });
    t.Add("ITavrelObjectQuery", "EOF", "", [](C& c) { return Flag(c.As<ITavrelObjectQuery>().Eof()); });
    t.Add("ITavrelObjectQuery", "ObjectID", "", [](C& c) { return Out(c.As<ITavrelObjectQuery>().ObjectID()); });
    t.Add("ITavrelObjectQuery", "MoveNext", "", [](C& c) {
        c.As<ITavrelObjectQuery>().MoveNext();
        return QVariantList{};
    });
    t.Add("ITavrelMapObject", "Text1", "", [](C& c) { return Out(c.As<ITavrelMapObject>().Text1()); });
    t.Add("ITavrelMapObject", "Number1", "", [](C& c) { return Out(c.As<ITavrelMapObject>().Number1()); });
    t.Add("ITavrelMapObject", "Number2", "", [](C& c) { return Out(c.As<ITavrelMapObject>().Number2()); });
    t.Add("ITavrelMapObject", "Shapes", "", [](C& c) { return c.Ref(c.As<ITavrelMapObject>().Shapes()); });
    t.Add("ITavrelMapObject", "Text2", "", [](C& c) { return Out(c.As<ITavrelMapObject>().Text2()); });
}

void AddGeometry(Table& t) {
    t.Add("ITavrelShapes", "Count", "", [](C& c) { return Out(c.As<ITavrelShapes>().Count()); });
    t.Add("ITavrelShapes", "Item", "i", [](C& c) { return c.Ref(c.As<ITavrelShapes>().Item(c.Int(0))); });
    t.Add("ITavrelShape", "Contour", "", [](C& c) { return c.Ref(c.As<ITavrelShape>().Contour()); });
    t.Add("ITavrelContour", "Count", "", [](C& c) { return Out(c.As<ITavrelContour>().Count()); });
    t.Add("ITavrelContour", "Item", "i", [](C& c) { return c.Ref(c.As<ITavrelContour>().Item(c.Int(0))); });
    t.Add("ITavrelContourPart", "VertexCount", "", [](C& c) { return Out(c.As<ITavrelContourPart>().VertexCount()); });
    t.Add("ITavrelContourPart", "GetVertex", "i", [](C& c) {
        Vertex v = c.As<ITavrelContourPart>().GetVertex(c.Int(0));
        return QVariantList{v.X, v.Y, v.Extra};
    });
    t.Add("ITavrelContourPart", "UpdateVertex", "iddd", [](C& c) {
        c.As<ITavrelContourPart>().UpdateVertex(c.Int(0), c.Real(1), c.Real(2), c.Real(3));
        return QVariantList{};
    });
}

void AddView(Table& t) {
    t.Add("ITavrelMainWindow", "MapWindow", "", [](C& c) { return c.Ref(c.As<ITavrelMainWindow>().MapWindow()); });
    t.Add("ITavrelMapWindow", "MapView", "", [](C& c) { return c.Ref(c.As<ITavrelMapWindow>().MapView()); });
    t.Add("ITavrelMapView", "DeviceLeft", "", [](C& c) { return Out(c.As<ITavrelMapView>().DeviceLeft()); });
    t.Add("ITavrelMapView", "DeviceTop", "", [](C& c) { return Out(c.As<ITavrelMapView>().DeviceTop()); });
    t.Add("ITavrelMapView", "DeviceRight", "", [](C& c) { return Out(c.As<ITavrelMapView>().DeviceRight()); });
    t.Add("ITavrelMapView", "DeviceBottom", "", [](C& c) { return Out(c.As<ITavrelMapView>().DeviceBottom()); });
    t.Add("ITavrelMapView", "DeviceToWorld", "ii", [](C& c) {
        WorldPoint p = c.As<ITavrelMapView>().DeviceToWorld(c.Int(0), c.Int(1));
        return QVariantList{p.X, p.Y};
    });
}

const Table& Methods() {
    static const Table table = [] {
        Table t;
        AddApplication(t);
        AddMaps(t);
        AddObjects(t);
        AddGeometry(t);
        AddView(t);
        return t;
    }();
    return table;
}

const QString kRoot = QStringLiteral("/h");
const QString kControl = QStringLiteral("/control");
const QString kQueryPrefix = QStringLiteral("/h/q/");

QDBusMessage HostErrorReply(const QDBusMessage& message, const HostError& e) {
    return message.createErrorReply(QStringLiteral("org.tavrel.Error.E") + QString::asprintf("%08X", e.code()),
                                    QString::fromStdString(e.description()));
}

}  // namespace

Adaptor::Adaptor(Host& host, FaultPlan& faults, QDBusConnection bus)
    : host_(host), faults_(faults), bus_(bus), watcher_(QString(), bus, QDBusServiceWatcher::WatchForUnregistration) {
    QObject::connect(&watcher_, &QDBusServiceWatcher::serviceUnregistered, this,
                     [this](const QString& owner) { DropOwner(owner); });
    host_.SetCallHook([this](std::string_view op, std::uint64_t call) {
        if (logging_) callLog_.append(QString::fromUtf8(op.data(), static_cast<qsizetype>(op.size())));
        faults_(op, call);
    });
    Publish(std::dynamic_pointer_cast<Node>(host_.Application()), QString());
}

Adaptor::~Adaptor() { host_.SetCallHook(nullptr); }

bool Adaptor::Register() {
    return bus_.registerVirtualObject(kRoot, this, QDBusConnection::SubPath) &&
           bus_.registerVirtualObject(kControl, this, QDBusConnection::SingleNode);
}

QString Adaptor::introspect(const QString&) const { return {}; }

QDBusObjectPath Adaptor::Publish(std::shared_ptr<Node> node, const QString& owner) {
    if (!node) return QDBusObjectPath(QStringLiteral("/"));
    QString path = kRoot + '/' + QString::fromStdString(node->Key());
    objects_.insert(path, std::move(node));
    if (path.startsWith(kQueryPrefix) && !owner.isEmpty()) {
        queryOwners_.insert(path, owner);
        watcher_.addWatchedService(owner);
    }
    return QDBusObjectPath(path);
}

void Adaptor::Release(const QString& path) {
    if (!path.startsWith(kQueryPrefix)) return;
    objects_.remove(path);
    queryOwners_.remove(path);
}

// A client that leaves the bus leaves its cursors behind: drop them.
void Adaptor::DropOwner(const QString& owner) {
    for (const QString& path : queryOwners_.keys(owner)) Release(path);
    watcher_.removeWatchedService(owner);
}

bool Adaptor::handleMessage(const QDBusMessage& message, const QDBusConnection& connection) {
    if (message.type() != QDBusMessage::MethodCallMessage) return false;
    QDBusMessage reply;
    try {
        reply = message.path() == kControl ? Control(message) : Dispatch(message);
    } catch (const HostError& e) {
        reply = HostErrorReply(message, e);
    } catch (const std::exception& e) {
        reply = HostErrorReply(message, HostError(hr::kUnexpected, e.what()));
    }
    if (message.isReplyRequired()) connection.send(reply);
    return true;
}

QDBusMessage Adaptor::Dispatch(const QDBusMessage& message) {
    if (message.interface() == QLatin1String("org.tavrel.ITavrelObjectQuery") &&
        message.member() == QLatin1String("Release")) {
        Release(message.path());
        return message.createReply();
    }
    auto object = objects_.constFind(message.path());
    if (object == objects_.constEnd())
        return message.createErrorReply(QDBusError::UnknownObject, "No host object at " + message.path());
    const Entry* method = Methods().Find(message.interface() + '.' + message.member());
    if (!method)
        return message.createErrorReply(QDBusError::UnknownMethod,
                                        "No operation " + message.member() + " in " + message.interface());
    if (message.signature() != QLatin1String(method->in))
        return message.createErrorReply(QDBusError::InvalidArgs, "Arguments of " + message.member() + " must be '" +
                                                                     QLatin1String(method->in) + "'");
    std::shared_ptr<Node> keep = *object;  // the call may release it
    Call call{*this, *keep, message, message.arguments()};
    return message.createReply(method->run(call));
}

QDBusMessage Adaptor::Control(const QDBusMessage& message) {
    const QString member = message.member();
    const QString sig = message.signature();
    const QVariantList a = message.arguments();
    auto done = [&] { return message.createReply(); };
    if (member == "SetSelection" && sig == "as") {
        std::vector<std::string> ids;
        for (const QString& id : a[0].toStringList()) ids.push_back(id.toStdString());
        host_.SetSelection(std::move(ids));
        return done();
    }
    if (member == "SetEntryVisible" && sig == "ib") {
        host_.SetEntryVisible(a[0].toInt(), a[1].toBool());
        return done();
    }
    if (member == "SetView" && sig == "iiiiddd") {
        host_.SetView(View{a[0].toInt(), a[1].toInt(), a[2].toInt(), a[3].toInt(), a[4].toDouble(), a[5].toDouble(),
                           a[6].toDouble()});
        return done();
    }
    if (member == "FailCall" && sig == "stus") {
        faults_.FailAt(a[0].toString().toStdString(), a[1].toULongLong(), a[2].toUInt(), a[3].toString().toStdString());
        return done();
    }
    if (member == "ExitAtCall" && sig == "st") {
        faults_.ExitAt(a[0].toString().toStdString(), a[1].toULongLong());
        return done();
    }
    if (member == "ClearFaults" && sig.isEmpty()) {
        faults_.Clear();
        return done();
    }
    if (member == "StartCallLog" && sig.isEmpty()) {
        logging_ = true;
        callLog_.clear();
        return done();
    }
    if (member == "CallLog" && sig.isEmpty()) return message.createReply(QVariantList{callLog_});
    if (member == "LiveQueries" && sig.isEmpty()) return message.createReply(QVariantList{uint(queryOwners_.size())});
    return message.createErrorReply(QDBusError::UnknownMethod, "No control method " + member + "(" + sig + ")");
}

}  // namespace gishost
