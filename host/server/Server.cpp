/*
 * Serves the host's model over the session bus and over direct peer links. One static table maps
 * each interface and member to its signatures and body, and both dispatch and introspection read
 * it. OnMessage filters every bus method call and routes it to introspection, the empty Properties
 * interface, the control methods, or Serve. PeerLinks sends link calls to Serve directly. Objects
 * returned by calls are published under the root path by their key, and cursors under the query
 * prefix are owned by the calling client. A client that leaves loses its cursors and uncommitted
 * changes, whether the bus reports it gone or it is found gone before a commit. Construct, then
 * Start, then drive Process whenever Fd is readable.
 */
#include "host/server/Server.h"

#include <algorithm>
#include <fstream>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <unordered_map>

#include "host/Operations.h"

namespace tavrel::server {

// Holds what one operation body needs: the server, the target node, the request and its already
// read arguments.
struct Server::Call {
    Server& self;
    Node& node;
    const Request& request;
    const Values& args;

    template <typename I>
    I& As() {
        // Raises kNoInterface when the object at the path is not of the interface the entry was
        // registered under.
        if (auto* object = dynamic_cast<I*>(&node)) return *object;
        throw HostError(hr::kNoInterface, "The object does not implement " + request.interface);
    }
    template <typename T>
    Values Ref(std::shared_ptr<T> ref) {
        // Publishes under request.client, so a cursor returned over a link is owned by that link's
        // client rather than the bare bus name. A null result becomes the path "/".
        return {self.Publish(std::dynamic_pointer_cast<Node>(ref), request.client)};
    }
    // Only cursor paths are dropped, because Release ignores the rest, so this is a no-op on any
    // other object.
    void ReleaseThis() { self.Release(request.path); }
    std::string OfferPeer() {
        return self.OfferPeer(request.client);
    }  // over a link: its own name, which the bus does not know, so no link from a link
    // Dispatch has already matched the signature against the entry's, so the variant holds this
    // type; otherwise std::get throws, and Serve reports that as kUnexpected.
    std::int32_t Int(std::size_t i) const { return std::get<std::int32_t>(args[i]); }
    double Real(std::size_t i) const { return std::get<double>(args[i]); }
    const std::string& Text(std::size_t i) const { return std::get<std::string>(args[i]); }
};

namespace {

using C = Server::Call;
using Method = std::function<Values(C&)>;

Values Out(std::string text) { return {std::move(text)}; }
Values Out(std::int32_t value) { return {value}; }
Values Out(double value) { return {value}; }
// Bool16 travels as an int16, matching the reading side in QueryInRect.
Values Flag(Bool16 value) { return {static_cast<std::int16_t>(value)}; }
Values None() { return {}; }

// Writes one <arg> per complete type that CompleteTypes yields from each signature, with the
// inputs first and then the outputs.
std::string MethodXml(std::string_view name, std::string_view in, std::string_view out) {
    std::string xml = "    <method name=\"" + std::string(name) + "\">\n";
    for (const std::string& type : CompleteTypes(in)) xml += "      <arg type=\"" + type + "\" direction=\"in\"/>\n";
    for (const std::string& type : CompleteTypes(out)) xml += "      <arg type=\"" + type + "\" direction=\"out\"/>\n";
    return xml + "    </method>\n";
}

// One operation: its member name, the bus signatures of its arguments and reply, and a body that
// takes the call.
struct Entry {
    std::string member;
    std::string in;   // what the caller sends
    std::string out;  // what the reply carries
    Method run;
};

struct Interface {
    std::string name;  // "org.tavrel.ITavrelMap"
    // Filled by Of with a dynamic_cast test, so Introspect lists exactly the interfaces the node's
    // class derives from.
    bool (*implementedBy)(Node&);
    std::vector<Entry> entries;
    std::string xml;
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
        // Keeps an index rather than a reference into interfaces_, because a later Of pushes onto
        // that vector and may reallocate it.
        Builder(Table& table, std::size_t at) : table_(table), at_(at) {}
        Builder& Add(ops::Member<kIface> member, std::function<Values(I&, C&)> run) {
            const ops::Operation& op = member.op;
            table_.interfaces_[at_].entries.push_back({std::string(op.name), ops::BusSignature(op.in),
                                                       ops::BusSignature(op.out),
                                                       [run = std::move(run)](C& c) { return run(c.As<I>(), c); }});
            return *this;
        }

    private:
        Table& table_;
        std::size_t at_;
    };

    template <typename I, ops::Name kIface>
    Builder<I, kIface> Of() {
        // Each Of starts a new interface entry. Its entries and xml stay empty until Add and
        // Finish fill them.
        interfaces_.push_back({ops::BusInterface(ops::InterfaceOf(kIface.view()).name),
                               [](Node& node) { return dynamic_cast<I*>(&node) != nullptr; },
                               {},
                               {}});
        return Builder<I, kIface>(*this, interfaces_.size() - 1);
    }

    // Must run after every Add. It builds the "interface.member" index and each interface's xml.
    // If a member is added twice, emplace keeps the first.
    void Finish() {
        for (std::size_t i = 0; i < interfaces_.size(); ++i) {
            Interface& iface = interfaces_[i];
            iface.xml = "  <interface name=\"" + iface.name + "\">\n";
            for (std::size_t e = 0; e < iface.entries.size(); ++e) {
                const Entry& entry = iface.entries[e];
                index_.emplace(iface.name + '.' + entry.member, std::pair{i, e});
                iface.xml += MethodXml(entry.member, entry.in, entry.out);
            }
            // After the loops, any operation declared in ops::kInterfaces without a body throws,
            // so a missing registration fails on the first Methods() call rather than at dispatch.
            iface.xml += "  </interface>\n";
        }
        // Every operation of the table is served.
        for (const ops::Interface& iface : ops::kInterfaces)
            for (const ops::Operation& op : iface.operations)
                if (!Find(ops::BusInterface(iface.name), op.name))
                    throw std::logic_error("The server does not serve " + std::string(iface.name) + "." +
                                           std::string(op.name));
    }

    // Returns a pointer into interfaces_. It stays valid because the table is built once and then
    // only read.
    const Entry* Find(std::string_view iface, std::string_view member) const {
        std::string key;
        key.reserve(iface.size() + 1 + member.size());
        key.append(iface).append(1, '.').append(member);
        auto at = index_.find(key);
        return at == index_.end() ? nullptr : &interfaces_[at->second.first].entries[at->second.second];
    }
    const std::vector<Interface>& Interfaces() const { return interfaces_; }

private:
    std::vector<Interface> interfaces_;
    std::unordered_map<std::string, std::pair<std::size_t, std::size_t>> index_;  // "interface.member" → where
};

// The PeerAddress body ignores the object and offers a link to the caller.
void AddApplication(Table& t) {
    t.Of<ITavrelApplication, "ITavrelApplication">()
        .Add("MainWindow", [](auto& o, C& c) { return c.Ref(o.MainWindow()); })
        .Add("Selection", [](auto& o, C& c) { return c.Ref(o.Selection()); })
        .Add("ActiveDb", [](auto& o, C& c) { return c.Ref(o.ActiveDb()); })
        .Add("ActiveProject", [](auto& o, C& c) { return c.Ref(o.ActiveProject()); })
        .Add("PeerAddress", [](auto&, C& c) { return Out(c.OfferPeer()); });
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

// Only "ITavrelVectorMap" can answer true, and any other name answers false. A kNoInterface from
// QueryVectorMap means false, while any other HostError goes on to the caller.
Values HasVectorInterface(ITavrelMap& map, C& c) {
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
        .Add("Name", [](auto& o, C&) { return Out(o.Name()); })
        .Add("AxialMeridian", [](auto& o, C&) { return Out(o.AxialMeridian()); });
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
                 // The sixth argument arrives as int16 and is turned back into the model's Bool16.
                 auto inside = static_cast<Bool16>(std::get<std::int16_t>(c.args[5]));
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
            c.ReleaseThis();
            return None();
        });
    t.Of<ITavrelMapObject, "ITavrelMapObject">()
        .Add("Text1", [](auto& o, C&) { return Out(o.Text1()); })
        .Add("Number1", [](auto& o, C&) { return Out(o.Number1()); })
        .Add("Number2", [](auto& o, C&) { return Out(o.Number2()); })
        .Add("Shapes", [](auto& o, C& c) { return c.Ref(o.Shapes()); })
        .Add("Text2", [](auto& o, C&) { return Out(o.Text2()); })
        .Add("Layer", [](auto& o, C& c) { return c.Ref(o.Layer()); });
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
                 // The reply carries the three doubles of the vertex in order.
                 Vertex v = o.GetVertex(c.Int(0));
                 return Values{v.X, v.Y, v.Extra};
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
            return Values{p.X, p.Y};
        });
}

// The function-local static is built on first use. A table missing an operation throws from Finish
// at that point.
const Table& Methods() {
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

const std::string kRoot(ops::kBusRoot);
const std::string kControl(ops::kBusControlPath);
const std::string kControlInterface(ops::kBusControlInterface);
// Every cursor path starts here. Publish, Release, CheckCursorOwner and Introspect all key on this
// prefix.
const std::string kQueryPrefix = kRoot + "/q/";
constexpr const char* kDaemon = "org.freedesktop.DBus";
constexpr const char* kDaemonPath = "/org/freedesktop/DBus";

bool StartsWith(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }

// Whether the request calls that operation of kIface.
template <ops::Name kIface>
bool Calls(const Request& request, ops::Member<kIface> member) {
    // Built once for each interface name the template is instantiated with. The member is compared
    // at run time.
    static const std::string iface = ops::BusInterface(kIface.view());
    return request.member == member.op.name && request.interface == iface;
}

bool IsCommit(const Request& request) { return Calls<"ITavrelMapObjects">(request, "CommitChanges"); }
bool IsWrite(const Request& request) { return Calls<"ITavrelContourPart">(request, "UpdateVertex"); }
bool IsRelease(const Request& request) { return Calls<"ITavrelObjectQuery">(request, "Release"); }

// When the process started, in clock ticks since boot; with the pid it names
// one process for good. 0 for a zombie, none when there is no such process.
std::optional<unsigned long long> StartOf(pid_t pid) {
    std::ifstream file("/proc/" + std::to_string(pid) + "/stat");
    std::string stat;
    if (pid <= 0 || !std::getline(file, stat)) return std::nullopt;
    std::istringstream fields(stat.substr(stat.rfind(')') + 1));  // the name may hold anything
    std::string state;
    fields >> state;
    std::string skip;
    for (int i = 0; i < 18; ++i) fields >> skip;  // fields 4 to 21
    unsigned long long start = 0;
    fields >> start;
    return state == "Z" || state == "X" ? 0 : start;
}

bool Ended(pid_t pid, unsigned long long start) {
    // A pid of -1 (unseeable) never counts as ended. Writer{0,0} ends at once. Otherwise a
    // vanished process gives value_or(0) and a zombie gives 0, and either differs from a recorded
    // nonzero start, as does a reused pid with a new start.
    return pid >= 0 && (start == 0 || StartOf(pid).value_or(0) != start);
}

// The process behind a unique bus name, as the bus tells it; or the bus's error.
struct PidOf {
    // A blocking call to the bus daemon. pid stays -1 when the call fails or its reply cannot be
    // read, and the error fields are filled only when the call itself fails.
    explicit PidOf(sd_bus* bus, const std::string& name) {
        sd_bus_message* reply = nullptr;
        sd_bus_error error = SD_BUS_ERROR_NULL;
        if (sd_bus_call_method(bus, kDaemon, kDaemonPath, kDaemon, "GetConnectionUnixProcessID", &error, &reply, "s",
                               name.c_str()) >= 0) {
            std::uint32_t value = 0;
            if (sd_bus_message_read(reply, "u", &value) > 0) pid = static_cast<pid_t>(value);
        } else {
            errorName = error.name ? error.name : "";
            errorMessage = error.message ? error.message : "";
        }
        sd_bus_message_unref(reply);
        sd_bus_error_free(&error);
    }
    pid_t pid = -1;
    std::string errorName, errorMessage;
};

// The model hears who calls for the length of one call.
class ClientScope {
public:
    // The destructor clears the client even when the body throws, so no later call runs under this
    // client's name.
    ClientScope(ServedModel& model, const std::string& client) : model_(model) { model_.SetClient(client); }
    ~ClientScope() { model_.SetClient({}); }

private:
    ServedModel& model_;
};

const std::string kProperties = "org.freedesktop.DBus.Properties";

// The host's objects have no properties; the standard interface says so.
Answer NoProperties(const Request& request) {
    const char* iface = nullptr;
    if (request.member == "Get" || request.member == "GetAll" || request.member == "Set")
        if (sd_bus_message_read_basic(request.message, 's', &iface) > 0)
            return ErrorAnswer("org.freedesktop.DBus.Error.UnknownInterface",
                               "Interface " + Excerpt(iface) + " was not found in object " + Excerpt(request.path));
    return ErrorAnswer(kUnknownMethod, "No method " + Excerpt(request.member) + " in " + kProperties);
}

// Ours and the children first, then the standard interfaces, as before.
constexpr const char* kPropertiesXml =
    "  <interface name=\"org.freedesktop.DBus.Properties\">\n"
    "    <method name=\"Get\">\n"
    "      <arg name=\"interface_name\" type=\"s\" direction=\"in\"/>\n"
    "      <arg name=\"property_name\" type=\"s\" direction=\"in\"/>\n"
    "      <arg name=\"value\" type=\"v\" direction=\"out\"/>\n"
    "    </method>\n"
    "    <method name=\"Set\">\n"
    "      <arg name=\"interface_name\" type=\"s\" direction=\"in\"/>\n"
    "      <arg name=\"property_name\" type=\"s\" direction=\"in\"/>\n"
    "      <arg name=\"value\" type=\"v\" direction=\"in\"/>\n"
    "    </method>\n"
    "    <method name=\"GetAll\">\n"
    "      <arg name=\"interface_name\" type=\"s\" direction=\"in\"/>\n"
    "      <arg name=\"values\" type=\"a{sv}\" direction=\"out\"/>\n"
    "    </method>\n"
    "  </interface>\n";

// Peer is listed because OnMessage leaves Peer calls to sd-bus to answer.
constexpr const char* kStandardXml =
    "  <interface name=\"org.freedesktop.DBus.Introspectable\">\n"
    "    <method name=\"Introspect\">\n"
    "      <arg name=\"xml_data\" type=\"s\" direction=\"out\"/>\n"
    "    </method>\n"
    "  </interface>\n"
    "  <interface name=\"org.freedesktop.DBus.Peer\">\n"
    "    <method name=\"Ping\"/>\n"
    "    <method name=\"GetMachineId\">\n"
    "      <arg name=\"machine_uuid\" type=\"s\" direction=\"out\"/>\n"
    "    </method>\n"
    "  </interface>\n";

}  // namespace

// controls_ is filled from OwnControls in the initializer list, and AddControls can later put more
// in front. A link closing runs DropClient for the link's own client name, so its cursors and
// changes go too.
Server::Server(ServedModel& model, CallHook faults)
    : model_(model), faults_(std::move(faults)), controls_(OwnControls()) {
    if (const int r = sd_event_new(&loop_); r < 0)
        throw std::runtime_error("cannot make an event loop: " + ErrorText(r));
    peers_ = std::make_unique<PeerLinks>(
        loop_, [this](const Request& request) { return Serve(request); },
        [this](const std::string& client) { DropClient(client); });
    // Every model operation passes through here. Its name is logged only between StartCallLog and
    // the end, and it is then handed to the fault hook if there is one.
    model_.SetCallHook([this](std::string_view op, std::uint64_t call) {
        if (logging_) callLog_.emplace_back(op);
        if (faults_) faults_(op, call);
    });
    // Clients find the application at the protocol's path.
    if (Publish(std::dynamic_pointer_cast<Node>(model_.Application()), {}).path != ops::kBusAppPath)
        throw std::logic_error("The application is not published at " + std::string(ops::kBusAppPath));
}

// The hook is cleared first so the model cannot call into a half-destroyed server. The links are
// reset while the loop that holds their event sources still exists, and the loop is unreferenced
// last.
Server::~Server() {
    model_.SetCallHook(nullptr);
    peers_.reset();
    if (bus_) sd_bus_flush_close_unref(bus_);
    sd_event_unref(loop_);
}

// Inserted in front, so an added method shadows an earlier one of the same name, because Control
// takes the first match.
void Server::AddControls(std::vector<ControlMethod> controls) {
    controls_.insert(controls_.begin(), std::make_move_iterator(controls.begin()),
                     std::make_move_iterator(controls.end()));
}

// Removes every entry of each given name, including shadowed duplicates.
void Server::RemoveControls(std::initializer_list<ops::ControlName> names) {
    std::erase_if(controls_, [&](const ControlMethod& method) {
        return std::any_of(names.begin(), names.end(), [&](ops::ControlName n) { return n.Name() == method.name; });
    });
}

// Needed before any bus traffic. OfferPeer and Watch use bus_, which is null until now. The filter
// sees every incoming message, and the match reports names leaving.
void Server::Start() {
    if (const int r = sd_bus_open_user(&bus_); r < 0) throw std::runtime_error("no session bus: " + ErrorText(r));
    int r = sd_bus_attach_event(bus_, loop_, SD_EVENT_PRIORITY_NORMAL);
    if (r >= 0) r = sd_bus_add_filter(bus_, nullptr, OnMessage, this);
    if (r >= 0)
        r = sd_bus_match_signal(bus_, nullptr, kDaemon, kDaemonPath, kDaemon, "NameOwnerChanged", OnOwnerChanged, this);
    if (r < 0) throw std::runtime_error("cannot serve on the session bus: " + ErrorText(r));
    const std::string name(ops::kBusService);
    r = sd_bus_request_name(bus_, name.c_str(), 0);
    // With flags 0 the name is not queued. -EEXIST means another connection owns it, and -EALREADY
    // means this one already does.
    if (r == -EEXIST || r == -EALREADY) throw std::runtime_error("another host already owns " + name + " on this bus");
    if (r < 0) throw std::runtime_error("cannot own " + name + ": " + ErrorText(r));
}

int Server::Fd() const { return sd_event_get_fd(loop_); }

// Runs at most 256 non-blocking iterations. It returns false once an iteration dispatches nothing
// or fails, and true when it hit the cap with work possibly left, telling the caller to come back
// without waiting on Fd.
bool Server::Process() {
    constexpr int kRounds = 256;
    for (int i = 0; i < kRounds; ++i)
        if (sd_event_run(loop_, 0) <= 0) return false;
    return true;
}

// Same key, same path: publishing again replaces the node and, for a cursor, its owner. Only
// cursor paths with a non-empty owner are recorded, so the application, published with no owner,
// is never owned.
ObjectPath Server::Publish(std::shared_ptr<Node> node, const std::string& owner) {
    if (!node) return {"/"};
    std::string path = kRoot + '/' + node->Key();
    if (StartsWith(path, kQueryPrefix) && !owner.empty()) queryOwners_.insert_or_assign(path, owner);
    objects_.insert_or_assign(path, std::move(node));
    return {std::move(path)};
}

// Non-cursor objects stay published for good.
void Server::Release(const std::string& path) {
    if (!StartsWith(path, kQueryPrefix)) return;
    objects_.erase(path);
    queryOwners_.erase(path);
}

// Cursor paths are sequential and easy to guess: only their owner's
// connection may touch one, over the bus or any of its links.
void Server::CheckCursorOwner(const std::string& path, const std::string& busName) const {
    // The owner is cut at the first '/', so a link client ":1.42/3" reduces to ":1.42" and any
    // call from that bus name or its links passes. Paths with no recorded owner pass too.
    auto owner = queryOwners_.find(path);
    if (owner == queryOwners_.end() || owner->second.substr(0, owner->second.find('/')) == busName) return;
    throw HostError(hr::kAccessDenied, "The query " + path + " belongs to another client");
}

// The link is the client's once its process connects: the bus vouches for
// the process that owns the name.
std::string Server::OfferPeer(const std::string& busName) {
    // A pid of -1 means the bus could not name the process, and the bus's message is passed on.
    // Offer may itself throw a HostError when no address can be made or the client has all its
    // links.
    const PidOf pid(bus_, busName);
    if (pid.pid < 0) throw HostError(hr::kFail, "No process for " + busName + ": " + pid.errorMessage);
    return peers_->Offer(busName, pid.pid);
}

// A client that writes over the bus itself is known by its process from its
// first write: the bus tells of its leaving only later, and a commit by
// another client may come first.
void Server::RecordWriter(const std::string& busName) {
    // Recorded once per bus name. A name already without owner becomes Writer{0,0} and is taken in
    // at the next commit. A process that cannot be seen becomes Writer{-1,0}, which Ended never
    // reports, so only NameOwnerChanged drops it.
    if (busWriters_.count(busName)) return;
    const PidOf pid(bus_, busName);
    const auto start = pid.pid >= 0 ? StartOf(pid.pid) : std::nullopt;
    if (start)
        busWriters_.emplace(busName, Writer{pid.pid, *start});
    else if (pid.errorName == "org.freedesktop.DBus.Error.NameHasNoOwner")
        busWriters_.emplace(busName, Writer{0, 0});  // gone already
    else
        busWriters_.emplace(busName, Writer{-1, 0});  // a process we cannot see (another pid namespace): the bus tells
}

// Before a commit: what clients that are gone wrote goes back first. A
// killed process's link reads as hung up and its process as ended (a zombie
// or no more) as soon as its parent could know it is dead; the bus's notice
// of its leaving may still be on its way.
void Server::TakeInDepartures() {
    // Closing hung-up links runs the closed callback for each link client first. The ended bus
    // writers are collected before dropping, because DropOwner erases from busWriters_ while it
    // would be iterated.
    peers_->CloseHungUp();
    std::vector<std::string> gone;
    for (const auto& [busName, writer] : busWriters_)
        if (Ended(writer.pid, writer.start)) gone.push_back(busName);
    for (const std::string& busName : gone) DropOwner(busName);
}

// Watched before the call is answered, so that the client cannot leave
// unseen after its answer; a client gone before that is caught by asking.
void Server::Watch(const std::string& client) {
    // Asks at most once per name. A name already in watched_ is covered by NameOwnerChanged.
    if (client.empty() || !watched_.insert(client).second) return;
    struct Asked {
        Server* server;
        std::string client;
    };
    auto* asked = new Asked{this, client};
    sd_bus_slot* slot = nullptr;
    const int r = sd_bus_call_method_async(
        bus_, &slot, kDaemon, kDaemonPath, kDaemon, "NameHasOwner",
        [](sd_bus_message* reply, void* userdata, sd_bus_error*) {
            // An error reply or an unreadable one leaves has at 1, so the client is dropped only
            // on a definite "no owner".
            const auto& a = *static_cast<Asked*>(userdata);
            int has = 1;
            if (!sd_bus_message_is_method_error(reply, nullptr) && sd_bus_message_read(reply, "b", &has) > 0 && !has)
                a.server->DropOwner(a.client);
            return 0;
        },
        asked, "s", client.c_str());
    // On failure Asked was never handed to a slot, so it is freed here. On success the destroy
    // callback frees it when the floating slot, kept alive by the bus, finishes.
    if (r < 0) {
        delete asked;
        return;
    }
    sd_bus_slot_set_destroy_callback(slot, [](void* a) { delete static_cast<Asked*>(a); });
    sd_bus_slot_set_floating(slot, 1);
    sd_bus_slot_unref(slot);
}

int Server::OnOwnerChanged(sd_bus_message* message, void* userdata, sd_bus_error*) {
    auto& self = *static_cast<Server*>(userdata);
    const char *name = nullptr, *before = nullptr, *after = nullptr;
    // An empty new owner means the name was released. Only names that have made calls are acted
    // on.
    if (sd_bus_message_read(message, "sss", &name, &before, &after) > 0 && !*after && self.watched_.count(name))
        self.DropOwner(name);
    return 0;
}

// A client that leaves leaves its cursors and its uncommitted changes
// behind: drop both.
void Server::DropClient(const std::string& client) {
    // Paths are collected first because Release erases from queryOwners_. Only exact owner matches
    // go, so a bus name's link clients are dropped through their links closing.
    std::vector<std::string> paths;
    for (const auto& [path, owner] : queryOwners_)
        if (owner == client) paths.push_back(path);
    for (const std::string& path : paths) Release(path);
    model_.DropChangesOf(client);
}

// A bus name leaving takes its direct links with it.
void Server::DropOwner(const std::string& owner) {
    DropClient(owner);
    // Closing the links fires the closed callback, which runs DropClient for each link's own
    // client name.
    peers_->CloseLinksOf(owner);
    watched_.erase(owner);
    busWriters_.erase(owner);
}

int Server::OnMessage(sd_bus_message* message, void* userdata, sd_bus_error*) {
    // Signals and replies pass on untouched. Returning 1 below marks the call as answered so
    // sd-bus does nothing more with it.
    if (!sd_bus_message_is_method_call(message, nullptr, nullptr)) return 0;
    auto& self = *static_cast<Server*>(userdata);
    const char* sender = sd_bus_message_get_sender(message);
    // Over the bus the client and the bus name are both the sender. Links give a different client,
    // which Dispatch relies on.
    Request request = RequestOf(message, sender ? sender : "", sender ? sender : "");
    const std::string& path = request.path;
    const bool ours = path == kControl || path == kRoot || StartsWith(path, kRoot + '/');
    const bool standard = StartsWith(request.interface, "org.freedesktop.DBus.") ||
                          (request.interface.empty() && request.member == "Introspect");
    Answer answer;
    try {
        // Runs before any routing, so even introspecting another client's cursor is refused.
        self.CheckCursorOwner(path, request.busName);
        // Only an argument-less Introspect on our paths or "/" is answered by us. Other standard
        // calls fall through to sd-bus, except Properties on our paths.
        if (standard && request.member == "Introspect" && request.signature.empty() && (ours || path == "/"))
            answer = {{self.Introspect(path)}, "s", {}, {}};
        else if (ours && request.interface == kProperties)
            answer = NoProperties(request);
        else if (standard)
            return 0;  // sd-bus's own answer: Peer
        else if (!ours)
            answer = ErrorAnswer(kUnknownObject, "No such object path '" + Excerpt(path) + "'");
        else if (path == kControl)
            answer = self.Control(request);
        else
            answer = self.Serve(request);
    } catch (const HostError& e) {
        // Every failure becomes an error reply, so the caller always gets an answer.
        answer = ErrorAnswer(e);
    } catch (const std::exception& e) {
        answer = ErrorAnswer(HostError(hr::kUnexpected, e.what()));
    }
    Reply(message, answer);
    return 1;
}

std::string Server::Introspect(const std::string& path) const {
    std::string xml =
        "<!DOCTYPE node PUBLIC \"-//freedesktop//DTD D-BUS Object Introspection 1.0//EN\"\n"
        " \"http://www.freedesktop.org/standards/dbus/1.0/introspect.dtd\">\n<node>\n";
    // The root path lists only the standard interfaces and two fixed children.
    if (path == "/") return xml + kStandardXml + "  <node name=\"control\"/>\n  <node name=\"h\"/>\n</node>\n";
    if (path == kControl) {
        xml += "  <interface name=\"" + kControlInterface + "\">\n";
        for (const ControlMethod& method : controls_) xml += MethodXml(method.name, method.in, method.out);
        return xml + "  </interface>\n" + kPropertiesXml + kStandardXml + "</node>\n";
    }
    // An unpublished path under the root still gets a node, listing only its children and the
    // standard interfaces.
    if (auto object = objects_.find(path); object != objects_.end())
        for (const Interface& iface : Methods().Interfaces())
            if (iface.implementedBy(*object->second)) xml += iface.xml;
    // Cursors are one client's own business: not listed.
    const std::string prefix = path + '/';
    std::string last;
    // objects_ is ordered, so all paths under the prefix are contiguous and equal first segments
    // are adjacent. For example "a/b" and "a/c" under "a/" both cut to "a" and are listed once.
    for (auto it = objects_.lower_bound(prefix); it != objects_.end() && StartsWith(it->first, prefix); ++it) {
        if (StartsWith(it->first, kQueryPrefix)) continue;
        std::string child = it->first.substr(prefix.size());
        // A direct child has no further '/', so find returns npos and the whole remainder is kept.
        child.resize(std::min(child.size(), child.find('/')));
        if (child == last) continue;
        xml += "  <node name=\"" + child + "\"/>\n";
        last = std::move(child);
    }
    return xml + kPropertiesXml + kStandardXml + "</node>\n";
}

// A call of the host's objects, from the bus or a direct link.
Answer Server::Serve(const Request& request) {
    try {
        CheckCursorOwner(request.path, request.busName);
        return Dispatch(request);
    } catch (const HostError& e) {
        return ErrorAnswer(e);
    } catch (const std::exception& e) {
        return ErrorAnswer(HostError(hr::kUnexpected, e.what()));
    }
}

// The order matters. The object and method are looked up, the signature is matched exactly,
// overlong texts are refused, the arguments are read, and only then is the client watched,
// recorded or checked for departures before the body runs.
Answer Server::Dispatch(const Request& request) {
    auto object = objects_.find(request.path);
    if (object == objects_.end()) {
        // A cursor that is already gone releases successfully, so a Release racing a client's
        // departure does not fail.
        if (IsRelease(request)) return {};  // released already
        return ErrorAnswer(kUnknownObject, "No host object at " + Excerpt(request.path));
    }
    const Entry* method = Methods().Find(request.interface, request.member);
    if (!method)
        return ErrorAnswer(kUnknownMethod,
                           "No operation " + Excerpt(request.member) + " in " + Excerpt(request.interface));
    if (request.signature != method->in)
        return ErrorAnswer(kInvalidArgs, "Arguments of " + request.member + " must be '" + method->in + "'");
    // Absurdly long texts are refused before anything reads them.
    if (const auto [argument, bytes] = LongText(request.message, kMaxTextBytes); argument > 0)
        throw TextTooLong(argument, request.member, bytes);
    Values args;
    if (Read(request.message, args) < 0) return ErrorAnswer(kInvalidArgs, "Unreadable arguments");
    // The map entry may be erased during the call, by ReleaseThis or by TakeInDepartures dropping
    // this very cursor's owner, so the node is held here.
    std::shared_ptr<Node> keep = object->second;  // the call, or a client leaving, may release it
    Watch(request.busName);
    // Only bus writers are recorded. A link's client differs from its bus name, and its hang-up is
    // caught by CloseHungUp instead.
    if (request.client == request.busName && IsWrite(request)) RecordWriter(request.busName);
    // Before the commit, any other departed writer's uncommitted changes are dropped so they
    // cannot be committed with this one.
    if (IsCommit(request)) TakeInDepartures();
    ClientScope client(model_, request.client);
    Call call{*this, *keep, request, args};
    return {method->run(call), method->out, {}, {}};
}

// Takes the first method with the member name. Control calls do not check ownership, watch the
// caller, or bound text length.
Answer Server::Control(const Request& request) {
    for (const ControlMethod& method : controls_) {
        if (request.member != method.name) continue;
        if (request.signature != method.in)
            return ErrorAnswer(kInvalidArgs, "Arguments of " + request.member + " must be '" + method.in + "'");
        Values args;
        if (Read(request.message, args) < 0) return ErrorAnswer(kInvalidArgs, "Unreadable arguments");
        return {method.run(args), method.out, {}, {}};
    }
    return ErrorAnswer(kUnknownMethod, "No control method " + request.member);
}

// StartCallLog both enables logging and clears earlier entries. The counts report live links,
// owned cursors and the model's pending vertices.
std::vector<ControlMethod> Server::OwnControls() {
    return {
        {"StartCallLog",
         [this](const Values&) {
             logging_ = true;
             callLog_.clear();
             return Values{};
         }},
        {"CallLog", [this](const Values&) { return Values{callLog_}; }},
        {"LiveLinks", [this](const Values&) { return Values{std::uint32_t(peers_->Links())}; }},
        {"LiveQueries", [this](const Values&) { return Values{std::uint32_t(queryOwners_.size())}; }},
        {"PendingVertices", [this](const Values&) { return Values{std::uint32_t(model_.PendingVertices())}; }},
    };
}

}  // namespace tavrel::server
