#include "DbusHost.h"

#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDBusReply>
#include <atomic>
#include <utility>

#include "Operations.h"
#include "PeerLink.h"

namespace tavrel {
namespace {

std::atomic<int> callTimeoutMs{20000};

const QString kErrorPrefix = QStringLiteral("org.tavrel.Error.E");

// Calls go over the direct link; the bus only finds the host and its address.
using LinkP = std::shared_ptr<PeerLink>;

// A reference to one host object: its path, and one interface to call.
class Proxy {
public:
    Proxy(LinkP link, QString path, const char* iface)
        : link_(std::move(link)), path_(std::move(path)), iface_(iface) {}

protected:
    // Earlier answers are collected first: an unawaited write's failure
    // is reported before anything else is sent.
    QVariantList Call(const char* member, const QVariantList& args = {}) const {
        link_->Collect();
        link_->Send(path_, iface_, member, args);
        return link_->Collect().back();
    }
    void SendUnawaited(const char* member, const QVariantList& args) const {
        link_->Collect();
        link_->Send(path_, iface_, member, args);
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
    // Both reads go out before the answer to an unawaited write is waited for.
    VertexAndCount GetVertexAndCount(std::int32_t index) override {
        link()->Send(path(), "ITavrelContourPart", "GetVertex", {index});
        link()->Send(path(), "ITavrelContourPart", "VertexCount", {});
        const std::vector<QVariantList> answers = link()->Collect();
        const QVariantList& xyz = answers[answers.size() - 2];
        return {{xyz[0].toDouble(), xyz[1].toDouble(), xyz[2].toDouble()}, answers.back()[0].toInt()};
    }
    void UpdateVertexUnawaited(std::int32_t index, double X, double Y, double Extra) override {
        SendUnawaited("UpdateVertex", {index, X, Y, Extra});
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
    ~QueryProxy() override { link()->SendUnanswered(path(), "ITavrelObjectQuery", "Release"); }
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

HostError TranslateBusError(const std::string& name, const std::string& message, bool linkOpen) {
    const QString qname = QString::fromStdString(name);
    if (qname.startsWith(kErrorPrefix) && qname.size() == kErrorPrefix.size() + 8) {
        bool ok = false;
        const uint code = qname.mid(kErrorPrefix.size()).toUInt(&ok, 16);
        if (ok) return HostError(code, message);
    }
    // A link still open that got no answer ran out of time.
    const bool timedOut = name == "org.freedesktop.DBus.Error.Timeout" ||
                          name == "org.freedesktop.DBus.Error.TimedOut" ||
                          (linkOpen && name == "org.freedesktop.DBus.Error.NoReply");
    return HostError(timedOut ? hr::kTimeout : hr::kDisconnected, message.empty() ? name : message);
}

std::shared_ptr<ITavrelApplication> AttachToHostOn(const QDBusConnection& bus) {
    if (!bus.isConnected() || !bus.interface()) return nullptr;
    const QDBusReply<bool> owned = bus.interface()->isServiceRegistered(kHostServiceName);
    if (!owned.isValid() || !owned.value()) return nullptr;
    const QString app = QStringLiteral("/h/app");
    QDBusMessage ask = QDBusMessage::createMethodCall(
        kHostServiceName, app, QStringLiteral("org.tavrel.ITavrelApplication"), QStringLiteral("PeerAddress"));
    ask.setAutoStartService(false);
    const QDBusMessage reply = bus.call(ask, QDBus::Block, callTimeoutMs.load());
    if (reply.type() != QDBusMessage::ReplyMessage) {
        if (reply.errorName() == QLatin1String("org.freedesktop.DBus.Error.ServiceUnknown")) return nullptr;  // gone
        throw TranslateBusError(reply.errorName().toStdString(), reply.errorMessage().toStdString(), true);
    }
    if (reply.signature() != QLatin1String("s"))
        throw HostError(hr::kUnexpected, "Malformed answer to ITavrelApplication.PeerAddress: '" +
                                             reply.signature().toStdString() + "'");
    auto link = std::make_shared<PeerLink>(reply.arguments()[0].toString().toStdString());
    return std::make_shared<ApplicationProxy>(std::move(link), app);
}

std::shared_ptr<ITavrelApplication> AttachToHost() { return AttachToHostOn(QDBusConnection::sessionBus()); }

}  // namespace tavrel
