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

struct Entry {
  const char* in;
  Adaptor::Method run;
};
using Table = QHash<QString, Entry>;

// Every operation: "interface.member" → input signature and body.
const Table& Methods() {
  using C = Adaptor::Call;
  static const Table table = [] {
    Table t;
    auto add = [&t](const char* iface, const char* member, const char* in, Adaptor::Method run) {
      t.insert(QStringLiteral("org.tavrel.%1.%2").arg(iface, member), Entry{in, std::move(run)});
    };
    add("ITavrelApplication", "MainWindow", "", [](C& c) { return c.Ref(c.As<ITavrelApplication>().MainWindow()); });
    add("ITavrelApplication", "Selection", "", [](C& c) { return c.Ref(c.As<ITavrelApplication>().Selection()); });
    add("ITavrelApplication", "ActiveDb", "", [](C& c) { return c.Ref(c.As<ITavrelApplication>().ActiveDb()); });
    add("ITavrelApplication", "ActiveProject", "", [](C& c) { return c.Ref(c.As<ITavrelApplication>().ActiveProject()); });
    add("ITavrelSelection", "Count", "", [](C& c) { return Out(c.As<ITavrelSelection>().Count()); });
    add("ITavrelSelection", "IDs", "i", [](C& c) { return Out(c.As<ITavrelSelection>().IDs(c.Int(0))); });
    add("ITavrelDb", "MapProjects", "", [](C& c) { return c.Ref(c.As<ITavrelDb>().MapProjects()); });
    add("ITavrelDb", "MapObjects", "", [](C& c) { return c.Ref(c.As<ITavrelDb>().MapObjects()); });
    add("ITavrelMapProjects", "Item", "i", [](C& c) { return c.Ref(c.As<ITavrelMapProjects>().Item(c.Int(0))); });
    add("ITavrelMapProject", "Maps", "", [](C& c) { return c.Ref(c.As<ITavrelMapProject>().Maps()); });
    add("ITavrelMaps", "Count", "", [](C& c) { return Out(c.As<ITavrelMaps>().Count()); });
    add("ITavrelMaps", "Item", "i", [](C& c) { return c.Ref(c.As<ITavrelMaps>().Item(c.Int(0))); });
    add("ITavrelMap", "Name", "", [](C& c) { return Out(c.As<ITavrelMap>().Name()); });
    add("ITavrelMap", "MapType", "", [](C& c) { return Out(c.As<ITavrelMap>().MapType()); });
    add("ITavrelMap", "QueryInterface", "s", [](C& c) {
      if (c.Text(0) != "ITavrelVectorMap") return QVariantList{false};
      try {
        c.As<ITavrelMap>().QueryVectorMap();
      } catch (const HostError& e) {
        if (e.code() != hr::kNoInterface) throw;
        return QVariantList{false};
      }
      return QVariantList{true};
    });
    add("ITavrelVectorMap", "Layers", "", [](C& c) { return c.Ref(c.As<ITavrelVectorMap>().Layers()); });
    add("ITavrelLayers", "Count", "", [](C& c) { return Out(c.As<ITavrelLayers>().Count()); });
    add("ITavrelLayers", "Item", "i", [](C& c) { return c.Ref(c.As<ITavrelLayers>().Item(c.Int(0))); });
    add("ITavrelLayer", "ID", "", [](C& c) { return Out(c.As<ITavrelLayer>().ID()); });
    add("ITavrelLayer", "Name", "", [](C& c) { return Out(c.As<ITavrelLayer>().Name()); });
    add("ITavrelMapObjects", "GetObject", "s", [](C& c) { return c.Ref(c.As<ITavrelMapObjects>().GetObject(c.Text(0))); });
    add("ITavrelMapObjects", "CommitChanges", "", [](C& c) {
      c.As<ITavrelMapObjects>().CommitChanges();
      return QVariantList{};
    });
    add("ITavrelMapObjects", "QueryInRect", "sddddn", [](C& c) {
      auto inside = static_cast<Bool16>(c.args[5].value<short>());
      return c.Ref(c.As<ITavrelMapObjects>().QueryInRect(c.Text(0), c.Real(1), c.Real(2), c.Real(3), c.Real(4), inside));
    });
    add("ITavrelMapObjects", "QueryByLayers", "s", [](C& c) { return c.Ref(c.As<ITavrelMapObjects>().QueryByLayers(c.Text(0))); });
    add("ITavrelObjectQuery", "EOF", "", [](C& c) { return Flag(c.As<ITavrelObjectQuery>().Eof()); });
    add("ITavrelObjectQuery", "ObjectID", "", [](C& c) { return Out(c.As<ITavrelObjectQuery>().ObjectID()); });
    add("ITavrelObjectQuery", "MoveNext", "", [](C& c) {
      c.As<ITavrelObjectQuery>().MoveNext();
      return QVariantList{};
    });
    add("ITavrelMapObject", "Text1", "", [](C& c) { return Out(c.As<ITavrelMapObject>().Text1()); });
    add("ITavrelMapObject", "Number1", "", [](C& c) { return Out(c.As<ITavrelMapObject>().Number1()); });
    add("ITavrelMapObject", "Number2", "", [](C& c) { return Out(c.As<ITavrelMapObject>().Number2()); });
    add("ITavrelMapObject", "Shapes", "", [](C& c) { return c.Ref(c.As<ITavrelMapObject>().Shapes()); });
    add("ITavrelMapObject", "Text2", "", [](C& c) { return Out(c.As<ITavrelMapObject>().Text2()); });
    add("ITavrelShapes", "Count", "", [](C& c) { return Out(c.As<ITavrelShapes>().Count()); });
    add("ITavrelShapes", "Item", "i", [](C& c) { return c.Ref(c.As<ITavrelShapes>().Item(c.Int(0))); });
    add("ITavrelShape", "Contour", "", [](C& c) { return c.Ref(c.As<ITavrelShape>().Contour()); });
    add("ITavrelContour", "Count", "", [](C& c) { return Out(c.As<ITavrelContour>().Count()); });
    add("ITavrelContour", "Item", "i", [](C& c) { return c.Ref(c.As<ITavrelContour>().Item(c.Int(0))); });
    add("ITavrelContourPart", "VertexCount", "", [](C& c) { return Out(c.As<ITavrelContourPart>().VertexCount()); });
    add("ITavrelContourPart", "GetVertex", "i", [](C& c) {
      Vertex v = c.As<ITavrelContourPart>().GetVertex(c.Int(0));
      return QVariantList{v.X, v.Y, v.Extra};
    });
    add("ITavrelContourPart", "UpdateVertex", "iddd", [](C& c) {
      c.As<ITavrelContourPart>().UpdateVertex(c.Int(0), c.Real(1), c.Real(2), c.Real(3));
      return QVariantList{};
    });
    add("ITavrelProject", "MapEntries", "", [](C& c) { return c.Ref(c.As<ITavrelProject>().MapEntries()); });
    add("ITavrelMapEntries", "Count", "", [](C& c) { return Out(c.As<ITavrelMapEntries>().Count()); });
    add("ITavrelMapEntries", "Item", "i", [](C& c) { return c.Ref(c.As<ITavrelMapEntries>().Item(c.Int(0))); });
    add("ITavrelMapEntry", "Map", "", [](C& c) { return c.Ref(c.As<ITavrelMapEntry>().Map()); });
    add("ITavrelMapEntry", "Visible", "", [](C& c) { return Flag(c.As<ITavrelMapEntry>().Visible()); });
    add("ITavrelMainWindow", "MapWindow", "", [](C& c) { return c.Ref(c.As<ITavrelMainWindow>().MapWindow()); });
    add("ITavrelMapWindow", "MapView", "", [](C& c) { return c.Ref(c.As<ITavrelMapWindow>().MapView()); });
    add("ITavrelMapView", "DeviceLeft", "", [](C& c) { return Out(c.As<ITavrelMapView>().DeviceLeft()); });
    add("ITavrelMapView", "DeviceTop", "", [](C& c) { return Out(c.As<ITavrelMapView>().DeviceTop()); });
    add("ITavrelMapView", "DeviceRight", "", [](C& c) { return Out(c.As<ITavrelMapView>().DeviceRight()); });
    add("ITavrelMapView", "DeviceBottom", "", [](C& c) { return Out(c.As<ITavrelMapView>().DeviceBottom()); });
    add("ITavrelMapView", "DeviceToWorld", "ii", [](C& c) {
      WorldPoint p = c.As<ITavrelMapView>().DeviceToWorld(c.Int(0), c.Int(1));
      return QVariantList{p.X, p.Y};
    });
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
  Publish(std::dynamic_pointer_cast<Node>(host_.Application()), QString());
}

Adaptor::~Adaptor() = default;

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
  auto method = Methods().constFind(message.interface() + '.' + message.member());
  if (method == Methods().constEnd())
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
    host_.SetView(View{a[0].toInt(), a[1].toInt(), a[2].toInt(), a[3].toInt(), a[4].toDouble(),
                       a[5].toDouble(), a[6].toDouble()});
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
  if (member == "LiveQueries" && sig.isEmpty()) return message.createReply(QVariantList{uint(queryOwners_.size())});
  return message.createErrorReply(QDBusError::UnknownMethod, "No control method " + member + "(" + sig + ")");
}

}  // namespace gishost
