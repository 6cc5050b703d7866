/*
 * Serves one host database through the Backend interface. State owns the data set, an optional
 * Storage and the lookup tables built once by Index. It hands out small handle objects that read
 * and write through it. Vertex writes change the data at once but are tracked in pending with
 * their committed value, so one client's unsaved edits can be dropped, and Commit writes only the
 * touched parts. Setters for selection, visibility and view write the store first, change the data
 * only if that succeeds, then call the change hook.
 */
#include "hostmodel/model/Model.h"

#include <bit>
#include <cmath>
#include <map>
#include <unordered_map>
#include <utility>


namespace hostmodel {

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

struct LayerAt {
    int32_t project, map, layer;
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

struct Host::State : hostmodel::Backend {
    Dataset data;
    std::unique_ptr<Storage> store;
    ChangeHook changed;
    std::unordered_map<string, ObjectAt> objects;
    std::unordered_map<string, LayerAt> layers;
    // Each part's position in project, map, layer, object, shape, part order. JsonFileStore
    // numbers its parts in the same order, so this seq is what WriteParts looks up.
    std::unordered_map<const Part*, std::int64_t> partSeq;
    // By part (its position in traversal order) and vertex index.
    std::map<std::pair<std::int64_t, int32_t>, PendingVertex> pending;
    string client;           // who makes the current call
    MapMeridian meridianOf;  // none: the host has no optional operations
    // Answers are cached per map, failures included; KnowLayerCrs clears the cache.
    std::unordered_map<const Map*, MeridianAnswer> meridians;

    void Changed(unsigned changes) {
        if (changed) changed(changes);
    }
    void Index();
    void Change(Part& part, int32_t index, const Vertex& value);
    std::vector<std::pair<std::int64_t, const Part*>> PendingParts() const;
    double AxialMeridian(const Map& map);

    // The original GIS lacks the optional operations: the name is not found,
    // so no call is made (nor counted).
    void CheckOptional(std::string_view op) const override {
        if (!meridianOf) throw HostError(hr::kUnknownName, "The host has no operation " + string(op));
    }
    int32_t ProjectCount() override { return static_cast<int32_t>(data.projects.size()); }
    int32_t MapCount(int32_t project) override { return static_cast<int32_t>(data.projects[project].maps.size()); }
    shared_ptr<hostmodel::MapOf> MapAt(int32_t project, int32_t index) override;
    int32_t EntryCount() override { return static_cast<int32_t>(data.entries.size()); }
    shared_ptr<hostmodel::EntryOf> EntryAt(int32_t index) override;
    shared_ptr<hostmodel::LayerOf> FilterLayer(const string& id) override;
    shared_ptr<hostmodel::ObjectOf> Object(const string& id) override;
    void Commit() override {
        // With nothing pending, no write is made and no change is reported.
        if (pending.empty()) return;
        // pending is cleared only after the store write returns, so a failed write keeps every
        // edit pending and still in the data.
        if (store) store->WriteParts(PendingParts());
        pending.clear();
        Changed(kGeometryChanged);
    }
    const std::vector<string>& Selection() override { return data.selection; }
    hostmodel::DeviceBounds Device() override { return {data.view.left, data.view.top, data.view.right, data.view.bottom}; }
    WorldPoint DeviceToWorld(int32_t x, int32_t y) override { return data.view.ToWorld(x, y); }
};

void Host::State::Index() {
    std::size_t number = 0;
    std::int64_t seq = 0;
    for (std::size_t p = 0; p < data.projects.size(); ++p)
        for (std::size_t m = 0; m < data.projects[p].maps.size(); ++m)
            for (std::size_t l = 0; l < data.projects[p].maps[m].layers.size(); ++l) {
                Layer& layer = data.projects[p].maps[m].layers[l];
                const LayerAt at{static_cast<int32_t>(p), static_cast<int32_t>(m), static_cast<int32_t>(l)};
                layers[layer.id] = at;
                for (auto& object : layer.objects) {
                    // number counts objects across all layers: after a layer of three objects, the
                    // next layer's first object is number 3, giving key obj/3. The stored pointers
                    // point into data's vectors and stay valid only while those vectors are not
                    // resized.
                    objects[object.id] = {&object, number++, at.project, at.map, at.layer};
                    for (auto& shape : object.shapes)
                        for (auto& part : shape.parts) partSeq[&part] = seq++;
                }
            }
}

namespace {

bool SameBits(const Vertex& a, const Vertex& b) {
    // Comparing bits tells -0 from 0 and matches a NaN with an identical NaN, which == would not
    // do.
    return std::bit_cast<std::uint64_t>(a.X) == std::bit_cast<std::uint64_t>(b.X) &&
           std::bit_cast<std::uint64_t>(a.Y) == std::bit_cast<std::uint64_t>(b.Y) &&
           std::bit_cast<std::uint64_t>(a.Extra) == std::bit_cast<std::uint64_t>(b.Extra);
}

}  // namespace

// A vertex written back to its committed value, bit for bit, has nothing
// left to commit: a tool that puts back an unfinished shape leaves no change.
void Host::State::Change(Part& part, int32_t index, const Vertex& value) {
    // try_emplace keeps the committed value saved by the first write to this vertex; later writes
    // replace only the data and the client.
    auto at = pending.try_emplace({partSeq.at(&part), index}, PendingVertex{&part, part.vertices[index], {}}).first;
    part.vertices[index] = value;
    // Writing back the committed bits removes the entry. Otherwise the last writer owns it, so
    // dropping an earlier writer's changes leaves this vertex alone.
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

double Host::State::AxialMeridian(const Map& map) {
    auto [at, added] = meridians.try_emplace(&map);
    // Only the first request for each map calls meridianOf; a thrown HostError is stored and
    // thrown again on every later request.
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

namespace {

// The handles below live as long as the served objects that hold them,
// which keep the state alive.

class LayerHandle final : public hostmodel::LayerOf {
public:
    // Pointers into data are taken once here, and at_ keeps the positions for Key.
    LayerHandle(Host::State& s, LayerAt at)
        : s_(s), map_(&s.data.projects[at.project].maps[at.map]), layer_(&map_->layers[at.layer]), at_(at) {}
    // A layer's key is its map's and its place there, however it was reached.
    string Key() const override {
        // The key is built from positions, so a layer found by ID and the same layer found through
        // its map get one key, such as map/0/1/l/2.
        return "map/" + to_string(at_.project) + "/" + to_string(at_.map) + "/l/" + to_string(at_.layer);
    }
    string ID() override { return layer_->id; }
    string Name() override { return layer_->name; }
    double AxialMeridian() override { return s_.AxialMeridian(*map_); }
    std::vector<string> ObjectIds() override {
        std::vector<string> ids;
        for (const auto& object : layer_->objects) ids.push_back(object.id);
        return ids;
    }
    void ForEachObject(const std::function<void(const string&, const MapObject&)>& visit) override {
        for (const auto& object : layer_->objects) visit(object.id, object);
    }

private:
    Host::State& s_;
    const Map* map_;
    const Layer* layer_;
    LayerAt at_;
};

class MapHandle final : public hostmodel::MapOf {
public:
    MapHandle(Host::State& s, int32_t project, int32_t map)
        : s_(s), map_(&s.data.projects[project].maps[map]), project_(project), index_(map) {}
    string Key() const override { return "map/" + to_string(project_) + "/" + to_string(index_); }
    string Name() override { return map_->name; }
    int32_t Type() override { return map_->type; }
    bool IsVector() override { return map_->vectorInterface; }
    int32_t LayerCount() override { return static_cast<int32_t>(map_->layers.size()); }
    shared_ptr<hostmodel::LayerOf> LayerAt(int32_t index) override {
        return make_shared<LayerHandle>(s_, hostmodel::LayerAt{project_, index_, index});
    }

private:
    Host::State& s_;
    const Map* map_;
    int32_t project_, index_;
};

class EntryHandle final : public hostmodel::EntryOf {
public:
    EntryHandle(Host::State& s, int32_t index) : s_(s), index_(index) {}
    // An entry handle holds only its index and reads the entry on each call, so visibility changes
    // show at once.
    string Key() const override { return "proj/entries/" + to_string(index_); }
    shared_ptr<hostmodel::MapOf> Map() override {
        const auto& entry = s_.data.entries[index_];
        return make_shared<MapHandle>(s_, entry.project, entry.map);
    }
    bool Visible() override { return s_.data.entries[index_].visible; }

private:
    Host::State& s_;
    int32_t index_;
};

class ObjectHandle final : public hostmodel::ObjectOf {
public:
    ObjectHandle(Host::State& s, const ObjectAt& at) : s_(s), at_(at) {}
    string Key() const override { return "obj/" + to_string(at_.number); }
    const MapObject& Data() const override { return *at_.object; }
    void Write(int32_t shape, int32_t part, int32_t index, const Vertex& value) override {
        // Goes through Change so that the write is tracked for Commit and DropChangesOf.
        s_.Change(at_.object->shapes[shape].parts[part], index, value);
    }
    shared_ptr<hostmodel::LayerOf> Layer() override {
        return make_shared<LayerHandle>(s_, LayerAt{at_.project, at_.map, at_.layer});
    }

private:
    Host::State& s_;
    ObjectAt at_;
};

}  // namespace

shared_ptr<hostmodel::MapOf> Host::State::MapAt(int32_t project, int32_t index) {
    return make_shared<MapHandle>(*this, project, index);
}

shared_ptr<hostmodel::EntryOf> Host::State::EntryAt(int32_t index) { return make_shared<EntryHandle>(*this, index); }

shared_ptr<hostmodel::LayerOf> Host::State::FilterLayer(const string& id) {
    auto it = layers.find(id);
    if (it == layers.end())
        throw HostError(hr::kInvalidArg, "Unknown layer ID '" + Excerpt(id) + "' in the layer filter");
    return make_shared<LayerHandle>(*this, it->second);
}

shared_ptr<hostmodel::ObjectOf> Host::State::Object(const string& id) {
    auto it = objects.find(id);
    if (it == objects.end()) throw HostError(hr::kInvalidArg, "Unknown object ID '" + Excerpt(id) + "'");
    return make_shared<ObjectHandle>(*this, it->second);
}

namespace {

void CheckIndex(int32_t index, std::size_t count, const char* what) {
    // Negative indices fail, as do indices at or past count.
    if (index < 0 || static_cast<std::size_t>(index) >= count)
        throw HostError(hr::kBadIndex, "Index " + to_string(index) + " is out of range of the " + what + " (count " +
                                           to_string(count) + ")");
}

}  // namespace

Host::Host(std::unique_ptr<Storage> store) : state_(make_shared<State>()), served_(state_) {
    // The data must be in place before Index, which takes pointers into it.
    state_->data = store->Load();
    state_->store = std::move(store);
    state_->Index();
}

Host::Host(Dataset data) : state_(make_shared<State>()), served_(state_) {
    // A data set given in code is validated here and has no store, so setters and Commit change
    // only memory.
    Validate(data);
    state_->data = std::move(data);
    state_->Index();
}

Host::~Host() = default;

shared_ptr<ITavrelApplication> Host::Application() { return served_.Application(); }

void Host::SetCallHook(CallHook hook) { served_.SetCallHook(std::move(hook)); }

void Host::SetChangeHook(ChangeHook hook) { state_->changed = std::move(hook); }

void Host::KnowLayerCrs(MapMeridian meridianOf) {
    state_->meridianOf = std::move(meridianOf);
    // Clears cached answers, failures included, so that every map is asked again through the new
    // function.
    state_->meridians.clear();
}

void Host::SetSelection(std::vector<string> ids) {
    // The store is written first: if it throws, the data keeps its old selection and no change is
    // reported.
    if (state_->store) state_->store->WriteSelection(ids);
    state_->data.selection = std::move(ids);
    state_->Changed(kSelectionChanged);
}

void Host::SetEntryVisible(int32_t index, bool visible) {
    // The index is checked before the store sees it, because data.entries below is indexed without
    // a check.
    CheckIndex(index, state_->data.entries.size(), "map entries");
    if (state_->store) state_->store->WriteEntryVisible(index, visible);
    state_->data.entries[index].visible = visible;
    state_->Changed(kVisibilityChanged);
}

void Host::SetView(const View& view) {
    if (state_->store) state_->store->WriteView(view);
    state_->data.view = view;
    state_->Changed(kViewChanged);
}

// Changes the view in memory only, with no store write and no change report; SaveView writes it
// later.
void Host::ShowView(const View& view) { state_->data.view = view; }

void Host::SaveView() {
    if (state_->store) state_->store->WriteView(state_->data.view);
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
        // Restores the committed value. A vertex whose last writer was another client is kept,
        // even if this client had written it earlier.
        it->second.part->vertices[it->first.second] = it->second.committed;
        it = pending.erase(it);
        ++dropped;
    }
    // The hook is called only when at least one vertex was dropped.
    if (dropped) state_->Changed(kGeometryChanged);
    return dropped;
}

const Dataset& Host::Data() const { return state_->data; }

bool Host::HasPendingChanges() const { return !state_->pending.empty(); }

std::size_t Host::PendingVertices() const { return state_->pending.size(); }

}  // namespace hostmodel
