#include "DbusHost.h"

#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDBusReply>
#include <atomic>
#include <utility>

#include "Operations.h"

namespace tavrel {
namespace {

std::atomic<int> callTimeoutMs{20000};

const QString kErrorPrefix = QStringLiteral("org.tavrel.Error.E");

// A host error keeps its code and description; anything else is the bus
// failing (no reply, host gone, disconnected) and keeps the bus's message.
HostError Translate(const QDBusMessage& reply) {
    const QString name = reply.errorName();
    const std::string message = reply.errorMessage().toStdString();
    if (name.startsWith(kErrorPrefix) && name.size() == kErrorPrefix.size() + 8) {
        bool ok = false;
        const uint code = name.mid(kErrorPrefix.size()).toUInt(&ok, 16);
        if (ok) return HostError(code, message);
    }
    const bool timedOut = name == QLatin1String("org.freedesktop.DBus.Error.Timeout") ||
                          name == QLatin1String("org.freedesktop.DBus.Error.TimedOut");
    return HostError(timedOut ? hr::kTimeout : hr::kDisconnected, message.empty() ? name.toStdString() : message);
}

class Link {
public:
    explicit Link(QDBusConnection bus) : bus_(std::move(bus)) {}

    QVariantList Call(const QString& path, const char* iface, const char* member, const QVariantList& args,
                      const char* replySignature) {
        QDBusMessage call = QDBusMessage::createMethodCall(
            kHostServiceName, path, QLatin1String("org.tavrel.") + QLatin1String(iface), QLatin1String(member));
        call.setArguments(args);
        call.setAutoStartService(false);
        const QDBusMessage reply = bus_.call(call, QDBus::Block, callTimeoutMs.load());
        if (reply.type() != QDBusMessage::ReplyMessage) throw Translate(reply);
        if (reply.signature() != QLatin1String(replySignature))
            throw HostError(hr::kUnexpected, std::string("Malformed answer to ") + iface + "." + member + ": '" +
                                                 reply.signature().toStdString() + "'");
        return reply.arguments();
    }

    // Fire and forget: a proxy going away must not wait for the host.
    void Send(const QString& path, const char* iface, const char* member) {
        QDBusMessage call = QDBusMessage::createMethodCall(
            kHostServiceName, path, QLatin1String("org.tavrel.") + QLatin1String(iface), QLatin1String(member));
        call.setAutoStartService(false);
        bus_.send(call);
    }

private:
    QDBusConnection bus_;
};

using LinkP = std::shared_ptr<Link>;

// A reference to one host object: its path, and one interface to call.
class Proxy {
public:
    Proxy(LinkP link, QString path, const char* iface)
        : link_(std::move(link)), path_(std::move(path)), iface_(iface) {}

protected:
    // The answer's signature is the operation's result types (host/Operations.h).
    QVariantList Call(const char* member, const QVariantList& args = {}) const {
        const std::string signature = ops::BusSignature(ops::Lookup(iface_, member).out);
        return link_->Call(path_, iface_, member, args, signature.c_str());
    }
    std::int32_t Int(const char* member, const QVariantList& args = {}) const { return Call(member, args)[0].toInt(); }
    double Real(const char* member) const { return Call(member)[0].toDouble(); }
    std::string Text(const char* member, const QVariantList& args = {}) const {
        return Call(member, args)[0].toString().toStdString();
    }
    Bool16 Flag(const char* member) const { return static_cast<Bool16>(Call(member)[0].value<short>()); }
    void Void(const char* member, const QVariantList& args = {}) const { Call(member, args); }
    template <typename P>
    std::shared_ptr<P> Ref(const char* member, const QVariantList& args = {}) const {
        const QString path = Call(member, args)[0].value<QDBusObjectPath>().path();
        if (path == QLatin1String("/")) return nullptr;
        return std::make_shared<P>(link_, path);
    }
    const LinkP& link() const { return link_; }
    const QString& path() const { return path_; }

private:
    LinkP link_;
    QString path_;
    const char* iface_;
};

#define TAVREL_PROXY(Name, Iface) \
    Name(LinkP link, QString path) : Proxy(std::move(link), std::move(path), Iface) {}

class LayerProxy final : public ITavrelLayer, Proxy {
public:
    TAVREL_PROXY(LayerProxy, "ITavrelLayer")
    std::string ID() override { return Text("ID"); }
    std::string Name() override { return Text("Name"); }
};

// Count and Item, the same in every collection.
template <typename I, typename ItemProxy, const char* kIface>
class List final : public I, Proxy {
public:
    List(LinkP link, QString path) : Proxy(std::move(link), std::move(path), kIface) {}
    std::int32_t Count() override { return Int("Count"); }
    decltype(std::declval<I&>().Item(0)) Item(std::int32_t index) override { return Ref<ItemProxy>("Item", {index}); }
};

constexpr char kLayers[] = "ITavrelLayers";
constexpr char kMaps[] = "ITavrelMaps";
constexpr char kShapes[] = "ITavrelShapes";
constexpr char kContour[] = "ITavrelContour";
constexpr char kEntries[] = "ITavrelMapEntries";

using LayersProxy = List<ITavrelLayers, LayerProxy, kLayers>;

class VectorMapProxy final : public ITavrelVectorMap, Proxy {
public:
    TAVREL_PROXY(VectorMapProxy, "ITavrelVectorMap")
    std::shared_ptr<ITavrelLayers> Layers() override { return Ref<LayersProxy>("Layers"); }
};

class MapProxy final : public ITavrelMap, Proxy {
public:
    TAVREL_PROXY(MapProxy, "ITavrelMap")
    std::string Name() override { return Text("Name"); }
    std::int32_t MapType() override { return Int("MapType"); }
    std::shared_ptr<ITavrelVectorMap> QueryVectorMap() override {
        if (!Call("QueryInterface", {QStringLiteral("ITavrelVectorMap")})[0].toBool()) throw InterfaceNotSupported();
        return std::make_shared<VectorMapProxy>(link(), path());
    }
};

using MapsProxy = List<ITavrelMaps, MapProxy, kMaps>;

class MapProjectProxy final : public ITavrelMapProject, Proxy {
public:
    TAVREL_PROXY(MapProjectProxy, "ITavrelMapProject")
    std::shared_ptr<ITavrelMaps> Maps() override { return Ref<MapsProxy>("Maps"); }
};

class MapProjectsProxy final : public ITavrelMapProjects, Proxy {
public:
    TAVREL_PROXY(MapProjectsProxy, "ITavrelMapProjects")
    std::shared_ptr<ITavrelMapProject> Item(std::int32_t index) override {
        return Ref<MapProjectProxy>("Item", {index});
    }
};

class PartProxy final : public ITavrelContourPart, Proxy {
public:
    TAVREL_PROXY(PartProxy, "ITavrelContourPart")
    std::int32_t VertexCount() override { return Int("VertexCount"); }
    Vertex GetVertex(std::int32_t index) override {
        const QVariantList xyz = Call("GetVertex", {index});
        return {xyz[0].toDouble(), xyz[1].toDouble(), xyz[2].toDouble()};
    }
    void UpdateVertex(std::int32_t index, double X, double Y, double Extra) override {
        Void("UpdateVertex", {index, X, Y, Extra});
    }
};

using ContourProxy = List<ITavrelContour, PartProxy, kContour>;

class ShapeProxy final : public ITavrelShape, Proxy {
public:
    TAVREL_PROXY(ShapeProxy, "ITavrelShape")
    std::shared_ptr<ITavrelContour> Contour() override { return Ref<ContourProxy>("Contour"); }
};

using ShapesProxy = List<ITavrelShapes, ShapeProxy, kShapes>;

class MapObjectProxy final : public ITavrelMapObject, Proxy {
public:
    TAVREL_PROXY(MapObjectProxy, "ITavrelMapObject")
    std::string Text1() override { return Text("Text1"); }
    double Number1() override { return Real("Number1"); }
    double Number2() override { return Real("Number2"); }
    std::shared_ptr<ITavrelShapes> Shapes() override { return Ref<ShapesProxy>("Shapes"); }
    std::string Text2() override { return Text("Text2"); }
};

// A cursor is host-side state: tell the host when the last reference goes.
class QueryProxy final : public ITavrelObjectQuery, Proxy {
public:
    TAVREL_PROXY(QueryProxy, "ITavrelObjectQuery")
    ~QueryProxy() override { link()->Send(path(), "ITavrelObjectQuery", "Release"); }
    Bool16 Eof() override { return Flag("EOF"); }
    std::string ObjectID() override { return Text("ObjectID"); }
    void MoveNext() override { Void("MoveNext"); }
};

class MapObjectsProxy final : public ITavrelMapObjects, Proxy {
public:
    TAVREL_PROXY(MapObjectsProxy, "ITavrelMapObjects")
    std::shared_ptr<ITavrelMapObject> GetObject(const std::string& id) override {
        return Ref<MapObjectProxy>("GetObject", {QString::fromStdString(id)});
    }
    void CommitChanges() override { Void("CommitChanges"); }
    std::shared_ptr<ITavrelObjectQuery> QueryInRect(const std::string& layers, double x1, double x2, double y1,
                                                    double y2, Bool16 inside) override {
        return Ref<QueryProxy>("QueryInRect",
                               {QString::fromStdString(layers), x1, x2, y1, y2, QVariant::fromValue<short>(inside)});
    }
    std::shared_ptr<ITavrelObjectQuery> QueryByLayers(const std::string& layers) override {
        return Ref<QueryProxy>("QueryByLayers", {QString::fromStdString(layers)});
    }
};

class DbProxy final : public ITavrelDb, Proxy {
public:
    TAVREL_PROXY(DbProxy, "ITavrelDb")
    std::shared_ptr<ITavrelMapProjects> MapProjects() override { return Ref<MapProjectsProxy>("MapProjects"); }
    std::shared_ptr<ITavrelMapObjects> MapObjects() override { return Ref<MapObjectsProxy>("MapObjects"); }
};

class SelectionProxy final : public ITavrelSelection, Proxy {
public:
    TAVREL_PROXY(SelectionProxy, "ITavrelSelection")
    std::int32_t Count() override { return Int("Count"); }
    std::string IDs(std::int32_t index) override { return Text("IDs", {index}); }
};

class EntryProxy final : public ITavrelMapEntry, Proxy {
public:
    TAVREL_PROXY(EntryProxy, "ITavrelMapEntry")
    std::shared_ptr<ITavrelMap> Map() override { return Ref<MapProxy>("Map"); }
    Bool16 Visible() override { return Flag("Visible"); }
};

using EntriesProxy = List<ITavrelMapEntries, EntryProxy, kEntries>;

class ProjectProxy final : public ITavrelProject, Proxy {
public:
    TAVREL_PROXY(ProjectProxy, "ITavrelProject")
    std::shared_ptr<ITavrelMapEntries> MapEntries() override { return Ref<EntriesProxy>("MapEntries"); }
};

class ViewProxy final : public ITavrelMapView, Proxy {
public:
    TAVREL_PROXY(ViewProxy, "ITavrelMapView")
    std::int32_t DeviceLeft() override { return Int("DeviceLeft"); }
    std::int32_t DeviceTop() override { return Int("DeviceTop"); }
    std::int32_t DeviceRight() override { return Int("DeviceRight"); }
    std::int32_t DeviceBottom() override { return Int("DeviceBottom"); }
    WorldPoint DeviceToWorld(std::int32_t devX, std::int32_t devY) override {
        const QVariantList xy = Call("DeviceToWorld", {devX, devY});
        return {xy[0].toDouble(), xy[1].toDouble()};
    }
};

class MapWindowProxy final : public ITavrelMapWindow, Proxy {
public:
    TAVREL_PROXY(MapWindowProxy, "ITavrelMapWindow")
    std::shared_ptr<ITavrelMapView> MapView() override { return Ref<ViewProxy>("MapView"); }
};

class MainWindowProxy final : public ITavrelMainWindow, Proxy {
public:
    TAVREL_PROXY(MainWindowProxy, "ITavrelMainWindow")
    std::shared_ptr<ITavrelMapWindow> MapWindow() override { return Ref<MapWindowProxy>("MapWindow"); }
};

class ApplicationProxy final : public ITavrelApplication, Proxy {
public:
    TAVREL_PROXY(ApplicationProxy, "ITavrelApplication")
    std::shared_ptr<ITavrelMainWindow> MainWindow() override { return Ref<MainWindowProxy>("MainWindow"); }
    std::shared_ptr<ITavrelSelection> Selection() override { return Ref<SelectionProxy>("Selection"); }
    std::shared_ptr<ITavrelDb> ActiveDb() override { return Ref<DbProxy>("ActiveDb"); }
    std::shared_ptr<ITavrelProject> ActiveProject() override { return Ref<ProjectProxy>("ActiveProject"); }
};

#undef TAVREL_PROXY

}  // namespace

void SetHostCallTimeout(int milliseconds) { callTimeoutMs = milliseconds; }
int HostCallTimeout() { return callTimeoutMs; }

std::shared_ptr<ITavrelApplication> AttachToHostOn(const QDBusConnection& bus) {
    if (!bus.isConnected() || !bus.interface()) return nullptr;
    const QDBusReply<bool> owned = bus.interface()->isServiceRegistered(kHostServiceName);
    if (!owned.isValid() || !owned.value()) return nullptr;
    return std::make_shared<ApplicationProxy>(std::make_shared<Link>(bus), QStringLiteral("/h/app"));
}

std::shared_ptr<ITavrelApplication> AttachToHost() { return AttachToHostOn(QDBusConnection::sessionBus()); }

}  // namespace tavrel
