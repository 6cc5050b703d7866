/*
 * Implements every Tavrel_TLB.h interface over one Backend, with index checks, layer filters,
 * rectangle queries and call counting done here once. Each served object is a small view built
 * fresh by its parent's getter; they all share one Core through a shared_ptr, which holds the
 * backend, the call hook and the counters. Every method first calls Enter, which asks the backend
 * whether it takes calls, counts the call and tells the hook; only then does it check its
 * arguments and delegate. Objects down from a map object keep its ObjectOf and their shape and
 * part indices, and look them up again on every call. Each object's key is its parent's key with a
 * suffix added.
 */
#include "hostmodel/served/Served.h"

#include <algorithm>
#include <cmath>
#include <utility>

#include "host/Operations.h"

namespace hostmodel {

using namespace tavrel;
using std::int32_t;
using std::make_shared;
using std::shared_ptr;
using std::string;
using std::to_string;
using ops::kCall;

struct Served::Core {
    shared_ptr<Backend> backend;
    CallHook hook;
    // Counts every entered call over the life of this Core. The count is shared by all objects
    // served from it, and Application hands out a new root each time, so the count does not
    // restart.
    std::uint64_t calls = 0;
    // Numbers the queries, so that each gets its own key "q/N".
    std::uint64_t queries = 0;

    // BeforeCall comes first, so a backend that throws here leaves the call neither counted nor
    // reported. The hook gets the count including this call: the first call gives 1.
    void Enter(std::string_view op) {
        backend->BeforeCall();
        ++calls;
        if (hook) hook(op, calls);
    }
};

namespace {

using CoreP = shared_ptr<Served::Core>;

// The negative case is rejected before the cast to size_t, where it would otherwise wrap to a huge
// value. For example, index 3 with count 3 gives "Index 3 is out of range of the maps (count 3)".
void CheckIndex(int32_t index, std::size_t count, const char* what) {
    if (index < 0 || static_cast<std::size_t>(index) >= count)
        throw HostError(hr::kBadIndex, "Index " + to_string(index) + " is out of range of the " + what + " (count " +
                                           to_string(count) + ")");
}

template <typename Vector>
int32_t CountOf(const Vector& items) {
    // Narrows a size to int32_t for the interfaces' counts.
    return static_cast<int32_t>(items.size());
}

// Base of every served object: the core and a key.
class Base : public Node {
public:
    Base(CoreP core, string key) : core_(std::move(core)), key_(std::move(key)) {}
    string Key() const override { return key_; }

protected:
    Backend& B() const { return *core_->backend; }
    const CoreP& Core() const { return core_; }
    void Enter(std::string_view op) const { core_->Enter(op); }
    // An optional operation: a host without it answers before it is counted.
    void EnterOptional(std::string_view op) const {
        // CheckOptional comes before Enter, so when the host lacks the operation it throws before
        // BeforeCall, the count and the hook.
        core_->backend->CheckOptional(op);
        core_->Enter(op);
    }

private:
    CoreP core_;
    string key_;
};

// A part of an object, found again at each call: the host may have read
// the object anew since.
class PartImpl final : public ITavrelContourPart, public Base {
public:
    PartImpl(CoreP c, string key, shared_ptr<ObjectOf> object, int32_t shape, int32_t part)
        : Base(std::move(c), std::move(key)), object_(std::move(object)), shape_(shape), part_(part) {}
    int32_t VertexCount() override {
        // Unlike GetVertex, this makes no CheckRead, so a count can be read even where the host
        // refuses vertex reads.
        Enter(kCall<"ITavrelContourPart", "VertexCount">);
        return CountOf(Vertices());
    }
    Vertex GetVertex(int32_t index) override {
        Enter(kCall<"ITavrelContourPart", "GetVertex">);
        // The host's refusal comes before the index check, so a refused read fails the same way
        // for any index.
        object_->CheckRead();
        Check(index);
        return Vertices()[index];
    }
    void UpdateVertex(int32_t index, double X, double Y, double Extra) override {
        Enter(kCall<"ITavrelContourPart", "UpdateVertex">);
        // The order is CheckWrite, then the range check, then Write; the written value stays
        // pending as this client's write until a commit.
        object_->CheckWrite();
        Check(index);
        object_->Write(shape_, part_, index, {X, Y, Extra});
    }

private:
    // Looks the part up again in the object's current data. If the host has since dropped the
    // shape or part, this throws hr::kFail with the host's ChangedText, not an index error.
    const std::vector<Vertex>& Vertices() const {
        const auto& shapes = object_->Data().shapes;
        if (static_cast<std::size_t>(shape_) >= shapes.size() ||
            static_cast<std::size_t>(part_) >= shapes[shape_].parts.size())
            throw HostError(hr::kFail, object_->ChangedText() + ": the part is gone");
        return shapes[shape_].parts[part_].vertices;
    }
    // Calls Vertices first, so a vanished part reports kFail before any index error. For a part of
    // 5 vertices, index 5 gives "… past the end of the part (5 vertices)".
    void Check(int32_t index) const {
        const auto size = Vertices().size();
        if (index < 0) throw HostError(hr::kBadIndex, "Vertex index " + to_string(index) + " is negative");
        if (static_cast<std::size_t>(index) >= size)
            throw HostError(hr::kBadIndex, "Vertex index " + to_string(index) + " is past the end of the part (" +
                                               to_string(size) + " vertices)");
    }
    shared_ptr<ObjectOf> object_;
    int32_t shape_, part_;
};

class ContourImpl final : public ITavrelContour, public Base {
public:
    ContourImpl(CoreP c, string key, shared_ptr<ObjectOf> object, int32_t shape)
        : Base(std::move(c), std::move(key)), object_(std::move(object)), shape_(shape) {}
    int32_t Count() override {
        Enter(kCall<"ITavrelContour", "Count">);
        return CountOf(Parts());
    }
    shared_ptr<ITavrelContourPart> Item(int32_t index) override {
        Enter(kCall<"ITavrelContour", "Item">);
        CheckIndex(index, Parts().size(), "contour parts");
        // The part key extends the contour key, as in "<object>/s/0/c/1". The index checked here
        // becomes the PartImpl's part number.
        return make_shared<PartImpl>(Core(), Key() + "/" + to_string(index), object_, shape_, index);
    }

private:
    // Looks the shape up again at each call, as Vertices does for parts.
    const std::vector<hostmodel::Part>& Parts() const {
        const auto& shapes = object_->Data().shapes;
        if (static_cast<std::size_t>(shape_) >= shapes.size())
            throw HostError(hr::kFail, object_->ChangedText() + ": the shape is gone");
        return shapes[shape_].parts;
    }
    shared_ptr<ObjectOf> object_;
    int32_t shape_;
};

class ShapeImpl final : public ITavrelShape, public Base {
public:
    ShapeImpl(CoreP c, string key, shared_ptr<ObjectOf> object, int32_t shape)
        : Base(std::move(c), std::move(key)), object_(std::move(object)), shape_(shape) {}
    shared_ptr<ITavrelContour> Contour() override {
        Enter(kCall<"ITavrelShape", "Contour">);
        // Each call builds a new contour with the same key, over the same object and shape.
        return make_shared<ContourImpl>(Core(), Key() + "/c", object_, shape_);
    }

private:
    shared_ptr<ObjectOf> object_;
    int32_t shape_;
};

class ShapesImpl final : public ITavrelShapes, public Base {
public:
    ShapesImpl(CoreP c, shared_ptr<ObjectOf> object)
        : Base(std::move(c), object->Key() + "/shapes"), object_(std::move(object)) {}
    int32_t Count() override {
        Enter(kCall<"ITavrelShapes", "Count">);
        // Read from the object's current data at each call, so the count follows later reloads.
        return CountOf(object_->Data().shapes);
    }
    shared_ptr<ITavrelShape> Item(int32_t index) override {
        Enter(kCall<"ITavrelShapes", "Item">);
        CheckIndex(index, object_->Data().shapes.size(), "shapes");
        // The shape key is built from the object's key, not from this collection's "/shapes" key.
        return make_shared<ShapeImpl>(Core(), object_->Key() + "/s/" + to_string(index), object_, index);
    }

private:
    shared_ptr<ObjectOf> object_;
};

class LayerImpl final : public ITavrelLayer, public Base {
public:
    LayerImpl(CoreP c, shared_ptr<LayerOf> layer) : Base(std::move(c), layer->Key()), layer_(std::move(layer)) {}
    string ID() override {
        Enter(kCall<"ITavrelLayer", "ID">);
        return layer_->ID();
    }
    string Name() override {
        Enter(kCall<"ITavrelLayer", "Name">);
        return layer_->Name();
    }
    double AxialMeridian() override {
        EnterOptional(kCall<"ITavrelLayer", "AxialMeridian">);
        return layer_->AxialMeridian();
    }

private:
    shared_ptr<LayerOf> layer_;
};

class ObjectImpl final : public ITavrelMapObject, public Base {
public:
    ObjectImpl(CoreP c, shared_ptr<ObjectOf> object) : Base(std::move(c), object->Key()), object_(std::move(object)) {}
    string Text1() override {
        Enter(kCall<"ITavrelMapObject", "Text1">);
        return object_->Data().text1;
    }
    double Number1() override {
        Enter(kCall<"ITavrelMapObject", "Number1">);
        return object_->Data().number1;
    }
    double Number2() override {
        Enter(kCall<"ITavrelMapObject", "Number2">);
        return object_->Data().number2;
    }
    shared_ptr<ITavrelShapes> Shapes() override {
        Enter(kCall<"ITavrelMapObject", "Shapes">);
        // The call is counted before the host checks, so a refused Shapes still counts.
        object_->CheckShapes();
        return make_shared<ShapesImpl>(Core(), object_);
    }
    string Text2() override {
        Enter(kCall<"ITavrelMapObject", "Text2">);
        return object_->Data().text2;
    }
    shared_ptr<ITavrelLayer> Layer() override {
        EnterOptional(kCall<"ITavrelMapObject", "Layer">);
        // Optional: without the host's support, this throws from EnterOptional before the object's
        // Layer is asked.
        return make_shared<LayerImpl>(Core(), object_->Layer());
    }

private:
    shared_ptr<ObjectOf> object_;
};

class QueryImpl final : public ITavrelObjectQuery, public Base {
public:
    // Pre-increments the shared counter, so the first query on a Core is "q/1". The IDs are fixed
    // when the query is made, so later writes do not change what it lists.
    QueryImpl(CoreP c, std::vector<string> ids) : Base(c, "q/" + to_string(++c->queries)), ids_(std::move(ids)) {}
    Bool16 Eof() override {
        Enter(kCall<"ITavrelObjectQuery", "EOF">);
        // With no IDs, Eof is true at once.
        return at_ >= ids_.size() ? kTrue : kFalse;
    }
    string ObjectID() override {
        Enter(kCall<"ITavrelObjectQuery", "ObjectID">);
        // Reading or moving past the last ID throws hr::kFail; Eof is the only call that is always
        // valid.
        CheckCurrent("read an object ID");
        return ids_[at_];
    }
    void MoveNext() override {
        Enter(kCall<"ITavrelObjectQuery", "MoveNext">);
        CheckCurrent("move on");
        ++at_;
    }

private:
    void CheckCurrent(const string& what) const {
        if (at_ >= ids_.size()) throw HostError(hr::kFail, "The query is past its last object: cannot " + what);
    }
    std::vector<string> ids_;
    std::size_t at_ = 0;
};

struct Extent {
    // Starts inverted with infinities, so any finite vertex replaces both bounds. Empty holds only
    // while no finite vertex has been taken in.
    double minX = INFINITY, maxX = -INFINITY, minY = INFINITY, maxY = -INFINITY;
    bool Empty() const { return minX > maxX; }
};

// Vertices with a coordinate that is not finite have no place and are left out.
Extent ExtentOf(const MapObject& object) {
    Extent e;
    for (const auto& shape : object.shapes)
        for (const auto& part : shape.parts)
            for (const auto& v : part.vertices) {
                // A NaN or infinite X or Y drops the whole vertex, so an object whose vertices are
                // all non-finite, or that has none, stays Empty.
                if (!std::isfinite(v.X) || !std::isfinite(v.Y)) continue;
                e.minX = std::min(e.minX, v.X), e.maxX = std::max(e.maxX, v.X);
                e.minY = std::min(e.minY, v.Y), e.maxY = std::max(e.maxY, v.Y);
            }
    return e;
}

// An empty extent never matches. Otherwise, wholly asks for containment, and not wholly for any
// overlap. Both are inclusive: an object spanning X 10…15 overlaps a rectangle spanning X 0…10,
// but is not wholly within it.
bool Matches(const Extent& e, const Extent& r, bool wholly) {
    if (e.Empty()) return false;
    if (wholly) return e.minX >= r.minX && e.maxX <= r.maxX && e.minY >= r.minY && e.maxY <= r.maxY;
    return e.maxX >= r.minX && e.minX <= r.maxX && e.maxY >= r.minY && e.minY <= r.maxY;
}

// "id,id,…": each a layer of the host's.
std::vector<shared_ptr<LayerOf>> LayerFilter(Backend& backend, const string& filter) {
    // An empty item throws kInvalidArg, so "", "a,,b", ",a" and "a," are all rejected. Items are
    // not deduplicated: "a,a" gives the layer twice, and its objects are listed twice.
    std::vector<shared_ptr<LayerOf>> result;
    std::size_t start = 0;
    while (true) {
        auto comma = filter.find(',', start);
        string id = filter.substr(start, comma == string::npos ? string::npos : comma - start);
        if (id.empty()) throw HostError(hr::kInvalidArg, "Malformed layer filter '" + Excerpt(filter) + "'");
        // Each ID is resolved as it is met, so an unknown layer fails the whole call through
        // FilterLayer's own error.
        result.push_back(backend.FilterLayer(id));
        if (comma == string::npos) return result;
        start = comma + 1;
    }
}

class MapObjectsImpl final : public ITavrelMapObjects, public Base {
public:
    MapObjectsImpl(CoreP c) : Base(std::move(c), "objs") {}
    shared_ptr<ITavrelMapObject> GetObject(const string& id) override {
        Enter(kCall<"ITavrelMapObjects", "GetObject">);
        return make_shared<ObjectImpl>(Core(), B().Object(id));
    }
    void CommitChanges() override {
        Enter(kCall<"ITavrelMapObjects", "CommitChanges">);
        B().Commit();
    }
    shared_ptr<ITavrelObjectQuery> QueryInRect(const string& layers, double x1, double x2, double y1, double y2,
                                               Bool16 inside) override {
        Enter(kCall<"ITavrelMapObjects", "QueryInRect">);
        // The filter is parsed before the bounds are checked, so a bad filter is reported ahead of
        // a NaN bound.
        const auto filter = LayerFilter(B(), layers);
        // Only NaN is refused; infinite bounds are allowed and make that side of the rectangle
        // open.
        for (double bound : {x1, x2, y1, y2})
            if (std::isnan(bound)) throw HostError(hr::kInvalidArg, "A bound of the rectangle is not a number");
        // Bounds given in either order are normalised: x1 = 10 with x2 = 0 gives X 0…10.
        const Extent rect{std::min(x1, x2), std::max(x1, x2), std::min(y1, y2), std::max(y1, y2)};
        std::vector<string> ids;
        // The results follow the filter's layer order, then each layer's object order. Each
        // object's extent is computed again for every query.
        for (const auto& layer : filter)
            layer->ForEachObject([&](const string& id, const MapObject& object) {
                if (Matches(ExtentOf(object), rect, inside != 0)) ids.push_back(id);
            });
        return make_shared<QueryImpl>(Core(), std::move(ids));
    }
    shared_ptr<ITavrelObjectQuery> QueryByLayers(const string& layers) override {
        Enter(kCall<"ITavrelMapObjects", "QueryByLayers">);
        std::vector<string> ids;
        for (const auto& layer : LayerFilter(B(), layers))
            for (string& id : layer->ObjectIds()) ids.push_back(std::move(id));
        return make_shared<QueryImpl>(Core(), std::move(ids));
    }
};

class LayersImpl final : public ITavrelLayers, public Base {
public:
    LayersImpl(CoreP c, shared_ptr<MapOf> map) : Base(std::move(c), map->Key() + "/layers"), map_(std::move(map)) {}
    int32_t Count() override {
        Enter(kCall<"ITavrelLayers", "Count">);
        return map_->LayerCount();
    }
    shared_ptr<ITavrelLayer> Item(int32_t index) override {
        Enter(kCall<"ITavrelLayers", "Item">);
        // LayerCount is asked once for this check and again on each Count; the value is not
        // cached.
        CheckIndex(index, static_cast<std::size_t>(map_->LayerCount()), "layers");
        return make_shared<LayerImpl>(Core(), map_->LayerAt(index));
    }

private:
    shared_ptr<MapOf> map_;
};

// Declared ahead because MapImpl::QueryVectorMap needs it before VectorMapImpl is defined.
shared_ptr<ITavrelMap> MakeMap(const CoreP& c, shared_ptr<MapOf> map);

class MapImpl : public ITavrelMap, public Base {
public:
    MapImpl(CoreP c, shared_ptr<MapOf> map) : Base(std::move(c), map->Key()), map_(std::move(map)) {}
    string Name() override {
        Enter(kCall<"ITavrelMap", "Name">);
        return map_->Name();
    }
    int32_t MapType() override {
        Enter(kCall<"ITavrelMap", "MapType">);
        return map_->Type();
    }
    shared_ptr<ITavrelVectorMap> QueryVectorMap() override {
        // Counted under the QueryInterface name. A map that is not vector throws
        // InterfaceNotSupported; otherwise a fresh map is built through MakeMap, which gives a
        // VectorMapImpl when IsVector holds.
        Enter(kCall<"ITavrelMap", "QueryInterface">);
        if (!map_->IsVector()) throw InterfaceNotSupported();
        return std::dynamic_pointer_cast<ITavrelVectorMap>(MakeMap(Core(), map_));
    }

protected:
    shared_ptr<MapOf> map_;
};

class VectorMapImpl final : public MapImpl, public ITavrelVectorMap {
public:
    using MapImpl::MapImpl;
    shared_ptr<ITavrelLayers> Layers() override {
        Enter(kCall<"ITavrelVectorMap", "Layers">);
        return make_shared<LayersImpl>(Core(), map_);
    }
};

shared_ptr<ITavrelMap> MakeMap(const CoreP& c, shared_ptr<MapOf> map) {
    // Whether the served map offers ITavrelVectorMap is decided here from IsVector.
    if (map->IsVector()) return make_shared<VectorMapImpl>(c, std::move(map));
    return make_shared<MapImpl>(c, std::move(map));
}

class MapsImpl final : public ITavrelMaps, public Base {
public:
    // The project is held as an index, and both Count and Item ask the backend at each call.
    MapsImpl(CoreP c, int32_t project) : Base(std::move(c), "prj/" + to_string(project) + "/maps"), project_(project) {}
    int32_t Count() override {
        Enter(kCall<"ITavrelMaps", "Count">);
        return B().MapCount(project_);
    }
    shared_ptr<ITavrelMap> Item(int32_t index) override {
        Enter(kCall<"ITavrelMaps", "Item">);
        CheckIndex(index, static_cast<std::size_t>(B().MapCount(project_)), "maps");
        return MakeMap(Core(), B().MapAt(project_, index));
    }

private:
    int32_t project_;
};

class MapProjectImpl final : public ITavrelMapProject, public Base {
public:
    MapProjectImpl(CoreP c, int32_t project) : Base(std::move(c), "prj/" + to_string(project)), project_(project) {}
    shared_ptr<ITavrelMaps> Maps() override {
        Enter(kCall<"ITavrelMapProject", "Maps">);
        return make_shared<MapsImpl>(Core(), project_);
    }

private:
    int32_t project_;
};

class MapProjectsImpl final : public ITavrelMapProjects, public Base {
public:
    MapProjectsImpl(CoreP c) : Base(std::move(c), "prjs") {}
    shared_ptr<ITavrelMapProject> Item(int32_t index) override {
        Enter(kCall<"ITavrelMapProjects", "Item">);
        // Only Item is served; its range comes from ProjectCount at this call.
        CheckIndex(index, static_cast<std::size_t>(B().ProjectCount()), "map projects");
        return make_shared<MapProjectImpl>(Core(), index);
    }
};

class DbImpl final : public ITavrelDb, public Base {
public:
    DbImpl(CoreP c) : Base(std::move(c), "db") {}
    shared_ptr<ITavrelMapProjects> MapProjects() override {
        Enter(kCall<"ITavrelDb", "MapProjects">);
        return make_shared<MapProjectsImpl>(Core());
    }
    shared_ptr<ITavrelMapObjects> MapObjects() override {
        Enter(kCall<"ITavrelDb", "MapObjects">);
        return make_shared<MapObjectsImpl>(Core());
    }
};

class EntryImpl final : public ITavrelMapEntry, public Base {
public:
    EntryImpl(CoreP c, shared_ptr<EntryOf> entry) : Base(std::move(c), entry->Key()), entry_(std::move(entry)) {}
    shared_ptr<ITavrelMap> Map() override {
        Enter(kCall<"ITavrelMapEntry", "Map">);
        return MakeMap(Core(), entry_->Map());
    }
    Bool16 Visible() override {
        Enter(kCall<"ITavrelMapEntry", "Visible">);
        return entry_->Visible() ? kTrue : kFalse;
    }

private:
    shared_ptr<EntryOf> entry_;
};

class EntriesImpl final : public ITavrelMapEntries, public Base {
public:
    EntriesImpl(CoreP c) : Base(std::move(c), "proj/entries") {}
    int32_t Count() override {
        Enter(kCall<"ITavrelMapEntries", "Count">);
        // Asked of the backend at each call, as Item's range check is.
        return B().EntryCount();
    }
    shared_ptr<ITavrelMapEntry> Item(int32_t index) override {
        Enter(kCall<"ITavrelMapEntries", "Item">);
        CheckIndex(index, static_cast<std::size_t>(B().EntryCount()), "map entries");
        return make_shared<EntryImpl>(Core(), B().EntryAt(index));
    }
};

class ProjectImpl final : public ITavrelProject, public Base {
public:
    ProjectImpl(CoreP c) : Base(std::move(c), "proj") {}
    shared_ptr<ITavrelMapEntries> MapEntries() override {
        Enter(kCall<"ITavrelProject", "MapEntries">);
        return make_shared<EntriesImpl>(Core());
    }
};

class SelectionImpl final : public ITavrelSelection, public Base {
public:
    SelectionImpl(CoreP c) : Base(std::move(c), "sel") {}
    int32_t Count() override {
        Enter(kCall<"ITavrelSelection", "Count">);
        return CountOf(B().Selection());
    }
    string IDs(int32_t index) override {
        Enter(kCall<"ITavrelSelection", "IDs">);
        // Item's range check and read use the backend's selection as it stands at this call.
        const auto& ids = B().Selection();
        CheckIndex(index, ids.size(), "selection");
        return ids[index];
    }
};

class ViewImpl final : public ITavrelMapView, public Base {
public:
    ViewImpl(CoreP c) : Base(std::move(c), "mw/w/v") {}
    int32_t DeviceLeft() override {
        Enter(kCall<"ITavrelMapView", "DeviceLeft">);
        // Each edge call fetches the whole DeviceBounds again, so the edges follow the window
        // between calls.
        return B().Device().left;
    }
    int32_t DeviceTop() override {
        Enter(kCall<"ITavrelMapView", "DeviceTop">);
        return B().Device().top;
    }
    int32_t DeviceRight() override {
        Enter(kCall<"ITavrelMapView", "DeviceRight">);
        return B().Device().right;
    }
    int32_t DeviceBottom() override {
        Enter(kCall<"ITavrelMapView", "DeviceBottom">);
        return B().Device().bottom;
    }
    WorldPoint DeviceToWorld(int32_t devX, int32_t devY) override {
        Enter(kCall<"ITavrelMapView", "DeviceToWorld">);
        return B().DeviceToWorld(devX, devY);
    }
};

class MapWindowImpl final : public ITavrelMapWindow, public Base {
public:
    MapWindowImpl(CoreP c) : Base(std::move(c), "mw/w") {}
    shared_ptr<ITavrelMapView> MapView() override {
        Enter(kCall<"ITavrelMapWindow", "MapView">);
        return make_shared<ViewImpl>(Core());
    }
};

class MainWindowImpl final : public ITavrelMainWindow, public Base {
public:
    MainWindowImpl(CoreP c) : Base(std::move(c), "mw") {}
    shared_ptr<ITavrelMapWindow> MapWindow() override {
        Enter(kCall<"ITavrelMainWindow", "MapWindow">);
        return make_shared<MapWindowImpl>(Core());
    }
};

class AppImpl final : public ITavrelApplication, public Base {
public:
    // The root of every path: each getter counts its own call and returns a new object over the
    // same Core.
    AppImpl(CoreP c) : Base(std::move(c), "app") {}
    shared_ptr<ITavrelMainWindow> MainWindow() override {
        Enter(kCall<"ITavrelApplication", "MainWindow">);
        return make_shared<MainWindowImpl>(Core());
    }
    shared_ptr<ITavrelSelection> Selection() override {
        Enter(kCall<"ITavrelApplication", "Selection">);
        return make_shared<SelectionImpl>(Core());
    }
    shared_ptr<ITavrelDb> ActiveDb() override {
        Enter(kCall<"ITavrelApplication", "ActiveDb">);
        return make_shared<DbImpl>(Core());
    }
    shared_ptr<ITavrelProject> ActiveProject() override {
        Enter(kCall<"ITavrelApplication", "ActiveProject">);
        return make_shared<ProjectImpl>(Core());
    }
};

}  // namespace

// The Core is made here and shared by all objects served from it.
Served::Served(shared_ptr<Backend> backend) : core_(make_shared<Core>()) { core_->backend = std::move(backend); }

// Each call returns a new root; all of them share one counter and one hook.
shared_ptr<ITavrelApplication> Served::Application() const { return make_shared<AppImpl>(core_); }

// Replaces any earlier hook; an empty hook turns reporting off, since Enter tests it before
// calling.
void Served::SetCallHook(CallHook hook) { core_->hook = std::move(hook); }

}  // namespace hostmodel
