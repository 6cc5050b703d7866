#include "hostmodel/model/Model.h"

#include <bit>
#include <cmath>
#include <map>
#include <unordered_map>
#include <utility>

namespace gishost {

using namespace tavrel;
using std::int32_t;
using std::make_shared;
using std::shared_ptr;
using std::string;
using std::to_string;

struct ObjectAt {
    MapObject* object;
    std::size_t number;           // position among all objects, for its key
    int32_t project, map, layer;  // where its layer is
};

// What a layer's AxialMeridian answers, worked out once a map.
struct MeridianAnswer {
    double degrees = 0;
    std::uint32_t code = 0;  // nonzero: the failure to throw
    string description;
};

// A vertex changed since the last commit: what to put back, and who wrote it last.
struct PendingVertex {
    Part* part;
    Vertex committed;
    string client;
};

struct Host::State {
    Dataset data;
    std::unique_ptr<Storage> store;
    CallHook hook;
    ChangeHook changed;
    std::uint64_t calls = 0;
    std::uint64_t queries = 0;
    std::unordered_map<string, ObjectAt> objects;
    std::unordered_map<string, const Layer*> layers;
    std::unordered_map<const Part*, std::int64_t> partSeq;
    // By part (its position in traversal order) and vertex index.
    std::map<std::pair<std::int64_t, int32_t>, PendingVertex> pending;
    string client;           // who makes the current call
    MapMeridian meridianOf;  // none: the host has no optional operations
    std::unordered_map<const Map*, MeridianAnswer> meridians;

    void Enter(std::string_view op) {
        ++calls;
        if (hook) hook(op, calls);
    }
    void Changed(unsigned changes) {
        if (changed) changed(changes);
    }
    void Index();
    void Change(Part& part, int32_t index, const Vertex& value);
    std::vector<std::pair<std::int64_t, const Part*>> PendingParts() const;
    const ObjectAt& Object(const string& id) const;
    std::vector<const Layer*> LayerFilter(const string& filter) const;
    double AxialMeridian(const Map& map);
    // The original GIS lacks the optional operations: the name is not found,
    // so no call is made (nor counted).
    void CheckOptional(std::string_view op) const {
        if (!meridianOf) throw HostError(hr::kUnknownName, "The host has no operation " + string(op));
    }
};

void Host::State::Index() {
    std::size_t number = 0;
    std::int64_t seq = 0;
    for (std::size_t p = 0; p < data.projects.size(); ++p)
        for (std::size_t m = 0; m < data.projects[p].maps.size(); ++m)
            for (std::size_t l = 0; l < data.projects[p].maps[m].layers.size(); ++l) {
                Layer& layer = data.projects[p].maps[m].layers[l];
                layers[layer.id] = &layer;
                for (auto& object : layer.objects) {
                    objects[object.id] = {&object, number++, static_cast<int32_t>(p), static_cast<int32_t>(m),
                                          static_cast<int32_t>(l)};
                    for (auto& shape : object.shapes)
                        for (auto& part : shape.parts) partSeq[&part] = seq++;
                }
            }
}

namespace {

bool SameBits(const Vertex& a, const Vertex& b) {
    return std::bit_cast<std::uint64_t>(a.X) == std::bit_cast<std::uint64_t>(b.X) &&
           std::bit_cast<std::uint64_t>(a.Y) == std::bit_cast<std::uint64_t>(b.Y) &&
           std::bit_cast<std::uint64_t>(a.Extra) == std::bit_cast<std::uint64_t>(b.Extra);
}

}  // namespace

// A vertex written back to its committed value, bit for bit, has nothing
// left to commit: a tool that puts back an unfinished shape leaves no change.
void Host::State::Change(Part& part, int32_t index, const Vertex& value) {
    auto at = pending.try_emplace({partSeq.at(&part), index}, PendingVertex{&part, part.vertices[index], {}}).first;
    part.vertices[index] = value;
    if (SameBits(value, at->second.committed))
        pending.erase(at);
    else
        at->second.client = client;
}

std::vector<std::pair<std::int64_t, const Part*>> Host::State::PendingParts() const {
    std::vector<std::pair<std::int64_t, const Part*>> parts;
    for (const auto& [key, vertex] : pending)
        if (parts.empty() || parts.back().first != key.first) parts.emplace_back(key.first, vertex.part);
    return parts;
}

const ObjectAt& Host::State::Object(const string& id) const {
    auto it = objects.find(id);
    if (it == objects.end()) throw HostError(hr::kInvalidArg, "Unknown object ID '" + Excerpt(id) + "'");
    return it->second;
}

double Host::State::AxialMeridian(const Map& map) {
    auto [at, added] = meridians.try_emplace(&map);
    if (added) {
        try {
            at->second.degrees = meridianOf(map);
        } catch (const HostError& e) {
            at->second.code = e.code();
            at->second.description = e.description();
        }
    }
    if (at->second.code) throw HostError(at->second.code, at->second.description);
    return at->second.degrees;
}

std::vector<const Layer*> Host::State::LayerFilter(const string& filter) const {
    std::vector<const Layer*> result;
    std::size_t start = 0;
    while (true) {
        auto comma = filter.find(',', start);
        string id = filter.substr(start, comma == string::npos ? string::npos : comma - start);
        if (id.empty()) throw HostError(hr::kInvalidArg, "Malformed layer filter '" + Excerpt(filter) + "'");
        auto it = layers.find(id);
        if (it == layers.end())
            throw HostError(hr::kInvalidArg, "Unknown layer ID '" + Excerpt(id) + "' in the layer filter");
        result.push_back(it->second);
        if (comma == string::npos) return result;
        start = comma + 1;
    }
}

namespace {

using StateP = shared_ptr<Host::State>;

template <typename Vector>
void CheckIndex(int32_t index, const Vector& items, const char* what) {
    if (index < 0 || static_cast<std::size_t>(index) >= items.size())
        throw HostError(hr::kBadIndex, "Index " + to_string(index) + " is out of range of the " + what + " (count " +
                                           to_string(items.size()) + ")");
}

template <typename Vector>
int32_t CountOf(const Vector& items) {
    return static_cast<int32_t>(items.size());
}

// Base of every model object: the shared state and a key.
class Base : public Node {
public:
    Base(StateP state, string key) : state_(std::move(state)), key_(std::move(key)) {}
    string Key() const override { return key_; }

protected:
    Host::State& S() const { return *state_; }
    const StateP& Shared() const { return state_; }
    void Enter(std::string_view op) const { state_->Enter(op); }

private:
    StateP state_;
    string key_;
};

class PartImpl final : public ITavrelContourPart, public Base {
public:
    PartImpl(StateP s, string key, Part* part) : Base(std::move(s), std::move(key)), part_(part) {}
    int32_t VertexCount() override {
        Enter("ITavrelContourPart.VertexCount");
        return CountOf(part_->vertices);
    }
    Vertex GetVertex(int32_t index) override {
        Enter("ITavrelContourPart.GetVertex");
        Check(index);
        return part_->vertices[index];
    }
    void UpdateVertex(int32_t index, double X, double Y, double Extra) override {
        Enter("ITavrelContourPart.UpdateVertex");
        Check(index);
        S().Change(*part_, index, {X, Y, Extra});
    }

private:
    void Check(int32_t index) const {
        auto count = to_string(part_->vertices.size());
        if (index < 0) throw HostError(hr::kBadIndex, "Vertex index " + to_string(index) + " is negative");
        if (static_cast<std::size_t>(index) >= part_->vertices.size())
            throw HostError(hr::kBadIndex, "Vertex index " + to_string(index) + " is past the end of the part (" +
                                               count + " vertices)");
    }
    Part* part_;
};

class ContourImpl final : public ITavrelContour, public Base {
public:
    ContourImpl(StateP s, string key, Shape* shape) : Base(std::move(s), std::move(key)), shape_(shape) {}
    int32_t Count() override {
        Enter("ITavrelContour.Count");
        return CountOf(shape_->parts);
    }
    shared_ptr<ITavrelContourPart> Item(int32_t index) override {
        Enter("ITavrelContour.Item");
        CheckIndex(index, shape_->parts, "contour parts");
        return make_shared<PartImpl>(Shared(), Key() + "/" + to_string(index), &shape_->parts[index]);
    }

private:
    Shape* shape_;
};

class ShapeImpl final : public ITavrelShape, public Base {
public:
    ShapeImpl(StateP s, string key, Shape* shape) : Base(std::move(s), std::move(key)), shape_(shape) {}
    shared_ptr<ITavrelContour> Contour() override {
        Enter("ITavrelShape.Contour");
        return make_shared<ContourImpl>(Shared(), Key() + "/c", shape_);
    }

private:
    Shape* shape_;
};

class ShapesImpl final : public ITavrelShapes, public Base {
public:
    ShapesImpl(StateP s, string objectKey, MapObject* object)
        : Base(std::move(s), objectKey + "/shapes"), objectKey_(std::move(objectKey)), object_(object) {}
    int32_t Count() override {
        Enter("ITavrelShapes.Count");
        return CountOf(object_->shapes);
    }
    shared_ptr<ITavrelShape> Item(int32_t index) override {
        Enter("ITavrelShapes.Item");
        CheckIndex(index, object_->shapes, "shapes");
        return make_shared<ShapeImpl>(Shared(), objectKey_ + "/s/" + to_string(index), &object_->shapes[index]);
    }

private:
    string objectKey_;
    MapObject* object_;
};

// A layer's key is its map's and its place there, however it was reached.
string LayerKey(int32_t project, int32_t map, int32_t layer) {
    return "map/" + to_string(project) + "/" + to_string(map) + "/l/" + to_string(layer);
}

class LayerImpl final : public ITavrelLayer, public Base {
public:
    LayerImpl(StateP s, int32_t project, int32_t map, int32_t layer)
        : Base(std::move(s), LayerKey(project, map, layer)),
          map_(&S().data.projects[project].maps[map]),
          layer_(&map_->layers[layer]) {}
    string ID() override {
        Enter("ITavrelLayer.ID");
        return layer_->id;
    }
    string Name() override {
        Enter("ITavrelLayer.Name");
        return layer_->name;
    }
    double AxialMeridian() override {
        S().CheckOptional("ITavrelLayer.AxialMeridian");
        Enter("ITavrelLayer.AxialMeridian");
        return S().AxialMeridian(*map_);
    }

private:
    const Map* map_;
    const Layer* layer_;
};

class ObjectImpl final : public ITavrelMapObject, public Base {
public:
    ObjectImpl(StateP s, const ObjectAt& at) : Base(std::move(s), "obj/" + to_string(at.number)), at_(at) {}
    string Text1() override {
        Enter("ITavrelMapObject.Text1");
        return object_->text1;
    }
    double Number1() override {
        Enter("ITavrelMapObject.Number1");
        return object_->number1;
    }
    double Number2() override {
        Enter("ITavrelMapObject.Number2");
        return object_->number2;
    }
    shared_ptr<ITavrelShapes> Shapes() override {
        Enter("ITavrelMapObject.Shapes");
        return make_shared<ShapesImpl>(Shared(), Key(), object_);
    }
    string Text2() override {
        Enter("ITavrelMapObject.Text2");
        return object_->text2;
    }
    shared_ptr<ITavrelLayer> Layer() override {
        S().CheckOptional("ITavrelMapObject.Layer");
        Enter("ITavrelMapObject.Layer");
        return make_shared<LayerImpl>(Shared(), at_.project, at_.map, at_.layer);
    }

private:
    ObjectAt at_;
    MapObject* object_ = at_.object;
};

class QueryImpl final : public ITavrelObjectQuery, public Base {
public:
    QueryImpl(StateP s, std::vector<string> ids) : Base(s, "q/" + to_string(++s->queries)), ids_(std::move(ids)) {}
    Bool16 Eof() override {
        Enter("ITavrelObjectQuery.EOF");
        return at_ >= ids_.size() ? kTrue : kFalse;
    }
    string ObjectID() override {
        Enter("ITavrelObjectQuery.ObjectID");
        CheckCurrent("read an object ID");
        return ids_[at_];
    }
    void MoveNext() override {
        Enter("ITavrelObjectQuery.MoveNext");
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
    double minX = INFINITY, maxX = -INFINITY, minY = INFINITY, maxY = -INFINITY;
    bool Empty() const { return minX > maxX; }
};

// Vertices with a coordinate that is not finite have no place and are left out.
Extent ExtentOf(const MapObject& object) {
    Extent e;
    for (const auto& shape : object.shapes)
        for (const auto& part : shape.parts)
            for (const auto& v : part.vertices) {
                if (!std::isfinite(v.X) || !std::isfinite(v.Y)) continue;
                e.minX = std::min(e.minX, v.X), e.maxX = std::max(e.maxX, v.X);
                e.minY = std::min(e.minY, v.Y), e.maxY = std::max(e.maxY, v.Y);
            }
    return e;
}

class MapObjectsImpl final : public ITavrelMapObjects, public Base {
public:
    MapObjectsImpl(StateP s) : Base(std::move(s), "objs") {}
    shared_ptr<ITavrelMapObject> GetObject(const string& id) override {
        Enter("ITavrelMapObjects.GetObject");
        return make_shared<ObjectImpl>(Shared(), S().Object(id));
    }
    void CommitChanges() override {
        Enter("ITavrelMapObjects.CommitChanges");
        if (S().pending.empty()) return;
        if (S().store) S().store->WriteParts(S().PendingParts());
        S().pending.clear();
        S().Changed(kGeometryChanged);
    }
    shared_ptr<ITavrelObjectQuery> QueryInRect(const string& layers, double x1, double x2, double y1, double y2,
                                               Bool16 inside) override {
        Enter("ITavrelMapObjects.QueryInRect");
        auto filter = S().LayerFilter(layers);
        for (double bound : {x1, x2, y1, y2})
            if (std::isnan(bound)) throw HostError(hr::kInvalidArg, "A bound of the rectangle is not a number");
        Extent rect{std::min(x1, x2), std::max(x1, x2), std::min(y1, y2), std::max(y1, y2)};
        std::vector<string> ids;
        for (const Layer* layer : filter)
            for (const auto& object : layer->objects)
                if (Matches(ExtentOf(object), rect, inside != 0)) ids.push_back(object.id);
        return make_shared<QueryImpl>(Shared(), std::move(ids));
    }
    shared_ptr<ITavrelObjectQuery> QueryByLayers(const string& layers) override {
        Enter("ITavrelMapObjects.QueryByLayers");
        std::vector<string> ids;
        for (const Layer* layer : S().LayerFilter(layers))
            for (const auto& object : layer->objects) ids.push_back(object.id);
        return make_shared<QueryImpl>(Shared(), std::move(ids));
    }

private:
    static bool Matches(const Extent& e, const Extent& r, bool wholly) {
        if (e.Empty()) return false;
        if (wholly) return e.minX >= r.minX && e.maxX <= r.maxX && e.minY >= r.minY && e.maxY <= r.maxY;
        return e.maxX >= r.minX && e.minX <= r.maxX && e.maxY >= r.minY && e.minY <= r.maxY;
    }
};

class LayersImpl final : public ITavrelLayers, public Base {
public:
    LayersImpl(StateP s, string mapKey, int32_t project, int32_t map)
        : Base(std::move(s), mapKey + "/layers"),
          map_(&S().data.projects[project].maps[map]),
          project_(project),
          index_(map) {}
    int32_t Count() override {
        Enter("ITavrelLayers.Count");
        return CountOf(map_->layers);
    }
    shared_ptr<ITavrelLayer> Item(int32_t index) override {
        Enter("ITavrelLayers.Item");
        CheckIndex(index, map_->layers, "layers");
        return make_shared<LayerImpl>(Shared(), project_, index_, index);
    }

private:
    const Map* map_;
    int32_t project_, index_;
};

shared_ptr<ITavrelMap> MakeMap(const StateP& s, int32_t project, int32_t map);

class MapImpl : public ITavrelMap, public Base {
public:
    MapImpl(StateP s, int32_t project, int32_t map)
        : Base(std::move(s), "map/" + to_string(project) + "/" + to_string(map)),
          map_(&S().data.projects[project].maps[map]),
          project_(project),
          index_(map) {}
    string Name() override {
        Enter("ITavrelMap.Name");
        return map_->name;
    }
    int32_t MapType() override {
        Enter("ITavrelMap.MapType");
        return map_->type;
    }
    shared_ptr<ITavrelVectorMap> QueryVectorMap() override {
        Enter("ITavrelMap.QueryInterface");
        if (!map_->vectorInterface) throw InterfaceNotSupported();
        return std::dynamic_pointer_cast<ITavrelVectorMap>(MakeMap(Shared(), project_, index_));
    }

protected:
    const Map* map_;
    int32_t project_, index_;
};

class VectorMapImpl final : public MapImpl, public ITavrelVectorMap {
public:
    using MapImpl::MapImpl;
    shared_ptr<ITavrelLayers> Layers() override {
        Enter("ITavrelVectorMap.Layers");
        return make_shared<LayersImpl>(Shared(), Key(), project_, index_);
    }
};

shared_ptr<ITavrelMap> MakeMap(const StateP& s, int32_t project, int32_t map) {
    if (s->data.projects[project].maps[map].vectorInterface) return make_shared<VectorMapImpl>(s, project, map);
    return make_shared<MapImpl>(s, project, map);
}

class MapsImpl final : public ITavrelMaps, public Base {
public:
    MapsImpl(StateP s, int32_t project)
        : Base(std::move(s), "prj/" + to_string(project) + "/maps"), project_(project) {}
    int32_t Count() override {
        Enter("ITavrelMaps.Count");
        return CountOf(S().data.projects[project_].maps);
    }
    shared_ptr<ITavrelMap> Item(int32_t index) override {
        Enter("ITavrelMaps.Item");
        CheckIndex(index, S().data.projects[project_].maps, "maps");
        return MakeMap(Shared(), project_, index);
    }

private:
    int32_t project_;
};

class MapProjectImpl final : public ITavrelMapProject, public Base {
public:
    MapProjectImpl(StateP s, int32_t project) : Base(std::move(s), "prj/" + to_string(project)), project_(project) {}
    shared_ptr<ITavrelMaps> Maps() override {
        Enter("ITavrelMapProject.Maps");
        return make_shared<MapsImpl>(Shared(), project_);
    }

private:
    int32_t project_;
};

class MapProjectsImpl final : public ITavrelMapProjects, public Base {
public:
    MapProjectsImpl(StateP s) : Base(std::move(s), "prjs") {}
    shared_ptr<ITavrelMapProject> Item(int32_t index) override {
        Enter("ITavrelMapProjects.Item");
        CheckIndex(index, S().data.projects, "map projects");
        return make_shared<MapProjectImpl>(Shared(), index);
    }
};

class DbImpl final : public ITavrelDb, public Base {
public:
    DbImpl(StateP s) : Base(std::move(s), "db") {}
    shared_ptr<ITavrelMapProjects> MapProjects() override {
        Enter("ITavrelDb.MapProjects");
        return make_shared<MapProjectsImpl>(Shared());
    }
    shared_ptr<ITavrelMapObjects> MapObjects() override {
        Enter("ITavrelDb.MapObjects");
        return make_shared<MapObjectsImpl>(Shared());
    }
};

class EntryImpl final : public ITavrelMapEntry, public Base {
public:
    EntryImpl(StateP s, int32_t index) : Base(std::move(s), "proj/entries/" + to_string(index)), index_(index) {}
    shared_ptr<ITavrelMap> Map() override {
        Enter("ITavrelMapEntry.Map");
        const auto& entry = S().data.entries[index_];
        return MakeMap(Shared(), entry.project, entry.map);
    }
    Bool16 Visible() override {
        Enter("ITavrelMapEntry.Visible");
        return S().data.entries[index_].visible ? kTrue : kFalse;
    }

private:
    int32_t index_;
};

class EntriesImpl final : public ITavrelMapEntries, public Base {
public:
    EntriesImpl(StateP s) : Base(std::move(s), "proj/entries") {}
    int32_t Count() override {
        Enter("ITavrelMapEntries.Count");
        return CountOf(S().data.entries);
    }
    shared_ptr<ITavrelMapEntry> Item(int32_t index) override {
        Enter("ITavrelMapEntries.Item");
        CheckIndex(index, S().data.entries, "map entries");
        return make_shared<EntryImpl>(Shared(), index);
    }
};

class ProjectImpl final : public ITavrelProject, public Base {
public:
    ProjectImpl(StateP s) : Base(std::move(s), "proj") {}
    shared_ptr<ITavrelMapEntries> MapEntries() override {
        Enter("ITavrelProject.MapEntries");
        return make_shared<EntriesImpl>(Shared());
    }
};

class SelectionImpl final : public ITavrelSelection, public Base {
public:
    SelectionImpl(StateP s) : Base(std::move(s), "sel") {}
    int32_t Count() override {
        Enter("ITavrelSelection.Count");
        return CountOf(S().data.selection);
    }
    string IDs(int32_t index) override {
        Enter("ITavrelSelection.IDs");
        CheckIndex(index, S().data.selection, "selection");
        return S().data.selection[index];
    }
};

class ViewImpl final : public ITavrelMapView, public Base {
public:
    ViewImpl(StateP s) : Base(std::move(s), "mw/w/v") {}
    int32_t DeviceLeft() override {
        Enter("ITavrelMapView.DeviceLeft");
        return S().data.view.left;
    }
    int32_t DeviceTop() override {
        Enter("ITavrelMapView.DeviceTop");
        return S().data.view.top;
    }
    int32_t DeviceRight() override {
        Enter("ITavrelMapView.DeviceRight");
        return S().data.view.right;
    }
    int32_t DeviceBottom() override {
        Enter("ITavrelMapView.DeviceBottom");
        return S().data.view.bottom;
    }
    WorldPoint DeviceToWorld(int32_t devX, int32_t devY) override {
        Enter("ITavrelMapView.DeviceToWorld");
        return S().data.view.ToWorld(devX, devY);
    }
};

class MapWindowImpl final : public ITavrelMapWindow, public Base {
public:
    MapWindowImpl(StateP s) : Base(std::move(s), "mw/w") {}
    shared_ptr<ITavrelMapView> MapView() override {
        Enter("ITavrelMapWindow.MapView");
        return make_shared<ViewImpl>(Shared());
    }
};

class MainWindowImpl final : public ITavrelMainWindow, public Base {
public:
    MainWindowImpl(StateP s) : Base(std::move(s), "mw") {}
    shared_ptr<ITavrelMapWindow> MapWindow() override {
        Enter("ITavrelMainWindow.MapWindow");
        return make_shared<MapWindowImpl>(Shared());
    }
};

class AppImpl final : public ITavrelApplication, public Base {
public:
    AppImpl(StateP s) : Base(std::move(s), "app") {}
    shared_ptr<ITavrelMainWindow> MainWindow() override {
        Enter("ITavrelApplication.MainWindow");
        return make_shared<MainWindowImpl>(Shared());
    }
    shared_ptr<ITavrelSelection> Selection() override {
        Enter("ITavrelApplication.Selection");
        return make_shared<SelectionImpl>(Shared());
    }
    shared_ptr<ITavrelDb> ActiveDb() override {
        Enter("ITavrelApplication.ActiveDb");
        return make_shared<DbImpl>(Shared());
    }
    shared_ptr<ITavrelProject> ActiveProject() override {
        Enter("ITavrelApplication.ActiveProject");
        return make_shared<ProjectImpl>(Shared());
    }
};

}  // namespace

Host::Host(std::unique_ptr<Storage> store) : state_(make_shared<State>()) {
    state_->data = store->Load();
    state_->store = std::move(store);
    state_->Index();
}

Host::Host(Dataset data) : state_(make_shared<State>()) {
    Validate(data);
    state_->data = std::move(data);
    state_->Index();
}

Host::~Host() = default;

shared_ptr<ITavrelApplication> Host::Application() { return make_shared<AppImpl>(state_); }

void Host::SetCallHook(CallHook hook) { state_->hook = std::move(hook); }

void Host::SetChangeHook(ChangeHook hook) { state_->changed = std::move(hook); }

void Host::KnowLayerCrs(MapMeridian meridianOf) {
    state_->meridianOf = std::move(meridianOf);
    state_->meridians.clear();
}

void Host::SetSelection(std::vector<string> ids) {
    if (state_->store) state_->store->WriteSelection(ids);
    state_->data.selection = std::move(ids);
    state_->Changed(kSelectionChanged);
}

void Host::SetEntryVisible(int32_t index, bool visible) {
    CheckIndex(index, state_->data.entries, "map entries");
    if (state_->store) state_->store->WriteEntryVisible(index, visible);
    state_->data.entries[index].visible = visible;
    state_->Changed(kVisibilityChanged);
}

void Host::SetView(const View& view) {
    if (state_->store) state_->store->WriteView(view);
    state_->data.view = view;
    state_->Changed(kViewChanged);
}

void Host::ShowView(const View& view) { state_->data.view = view; }

void Host::SaveView() {
    if (state_->store) state_->store->WriteView(state_->data.view);
}

std::string Excerpt(std::string_view text, std::size_t characters) {
    std::size_t starts = 0;  // bytes that begin a character
    for (std::size_t i = 0; i < text.size(); ++i) {
        if ((static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) continue;
        if (++starts > characters) return std::string(text.substr(0, i)) + "\u2026";
    }
    return std::string(text);
}

void Host::SetClient(string client) { state_->client = std::move(client); }

std::size_t Host::DropChangesOf(const string& client) {
    auto& pending = state_->pending;
    std::size_t dropped = 0;
    for (auto it = pending.begin(); it != pending.end();) {
        if (it->second.client != client) {
            ++it;
            continue;
        }
        it->second.part->vertices[it->first.second] = it->second.committed;
        it = pending.erase(it);
        ++dropped;
    }
    if (dropped) state_->Changed(kGeometryChanged);
    return dropped;
}

const Dataset& Host::Data() const { return state_->data; }

bool Host::HasPendingChanges() const { return !state_->pending.empty(); }

std::size_t Host::PendingVertices() const { return state_->pending.size(); }

void FaultPlan::FailAt(string op, std::uint64_t nth, std::uint32_t code, string description) {
    faults_.push_back({std::move(op), nth, 0, false, code, std::move(description)});
}

void FaultPlan::ExitAt(string op, std::uint64_t nth) { faults_.push_back({std::move(op), nth, 0, true, 0, {}}); }

void FaultPlan::Clear() { faults_.clear(); }

void FaultPlan::SetExitHandler(std::function<void()> onExit) { onExit_ = std::move(onExit); }

namespace {

bool OpMatches(std::string_view pattern, std::string_view op) {
    if (pattern == "*" || pattern == op) return true;
    auto dot = op.rfind('.');
    return dot != std::string_view::npos && op.substr(dot + 1) == pattern;
}

}  // namespace

void FaultPlan::operator()(std::string_view op, std::uint64_t) {
    // Every rule counts this call before any of them acts on it.
    const Fault* due = nullptr;
    for (auto& fault : faults_)
        if (OpMatches(fault.op, op) && ++fault.seen == fault.nth && !due) due = &fault;
    if (!due) return;
    if (due->exit) {
        if (onExit_) onExit_();
        return;
    }
    throw HostError(due->code, due->description);
}

}  // namespace gishost
