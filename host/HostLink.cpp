#include "host/HostLink.h"

#include <initializer_list>
#include <string_view>
#include <utility>

namespace tavrel {

std::vector<Values> HostLink::CallTogether(std::span<const HostCall> calls) {
    std::vector<Values> answers;
    for (const HostCall& call : calls) answers.push_back(Call(call));
    return answers;
}

namespace {

using LinkP = std::shared_ptr<HostLink>;

// A reference to one host object through one of its interfaces. Operations
// are named by literals, checked against the table when the code compiles.
template <ops::Name kIface>
class Proxy {
public:
    using Member = ops::Member<kIface>;

    Proxy(LinkP link, ObjectRef object) : link_(std::move(link)), object_(std::move(object)) {}

protected:
    static constexpr const ops::Interface& kInterface = ops::InterfaceOf(kIface.view());

    HostCall Make(Member member, std::span<const Value> args) const { return {*object_, kInterface, member.op, args}; }
    Values Call(Member member, std::initializer_list<Value> args = {}) const { return link_->Call(Make(member, args)); }
    template <typename T>
    T One(Member member, std::initializer_list<Value> args = {}) const {
        return std::get<T>(Call(member, args)[0]);
    }
    std::int32_t Int(Member member, std::initializer_list<Value> args = {}) const {
        return One<std::int32_t>(member, args);
    }
    double Real(Member member) const { return One<double>(member); }
    std::string Text(Member member, std::initializer_list<Value> args = {}) const {
        return One<std::string>(member, args);
    }
    Bool16 Flag(Member member) const { return One<Bool16>(member); }
    void Void(Member member, std::initializer_list<Value> args = {}) const { Call(member, args); }
    template <typename P>
    std::shared_ptr<P> Ref(Member member, std::initializer_list<Value> args = {}) const {
        ObjectRef object = One<ObjectRef>(member, args);
        if (!object) return nullptr;
        return std::make_shared<P>(link_, std::move(object));
    }
    ObjectRef Query(const ops::Interface& iface) const { return link_->QueryInterface(object_, kInterface, iface); }
    void Release() const { link_->Release(*object_, kInterface); }
    const LinkP& link() const { return link_; }

private:
    LinkP link_;
    ObjectRef object_;
};

class LayerProxy final : public ITavrelLayer, Proxy<"ITavrelLayer"> {
public:
    using Proxy::Proxy;
    std::string ID() override { return Text("ID"); }
    std::string Name() override { return Text("Name"); }
    double AxialMeridian() override { return Real("AxialMeridian"); }
};

// Count and Item, the same in every collection.
template <typename I, typename ItemProxy, ops::Name kIface>
class List final : public I, Proxy<kIface> {
public:
    using Proxy<kIface>::Proxy;
    std::int32_t Count() override { return this->Int("Count"); }
    decltype(std::declval<I&>().Item(0)) Item(std::int32_t index) override {
        return this->template Ref<ItemProxy>("Item", {index});
    }
};

using LayersProxy = List<ITavrelLayers, LayerProxy, "ITavrelLayers">;

class VectorMapProxy final : public ITavrelVectorMap, Proxy<"ITavrelVectorMap"> {
public:
    using Proxy::Proxy;
    std::shared_ptr<ITavrelLayers> Layers() override { return Ref<LayersProxy>("Layers"); }
};

class MapProxy final : public ITavrelMap, Proxy<"ITavrelMap"> {
public:
    using Proxy::Proxy;
    std::string Name() override { return Text("Name"); }
    std::int32_t MapType() override { return Int("MapType"); }
    std::shared_ptr<ITavrelVectorMap> QueryVectorMap() override {
        return std::make_shared<VectorMapProxy>(link(), Query(ops::InterfaceOf("ITavrelVectorMap")));
    }
};

using MapsProxy = List<ITavrelMaps, MapProxy, "ITavrelMaps">;

class MapProjectProxy final : public ITavrelMapProject, Proxy<"ITavrelMapProject"> {
public:
    using Proxy::Proxy;
    std::shared_ptr<ITavrelMaps> Maps() override { return Ref<MapsProxy>("Maps"); }
};

class MapProjectsProxy final : public ITavrelMapProjects, Proxy<"ITavrelMapProjects"> {
public:
    using Proxy::Proxy;
    std::shared_ptr<ITavrelMapProject> Item(std::int32_t index) override {
        return Ref<MapProjectProxy>("Item", {index});
    }
};

class PartProxy final : public ITavrelContourPart, Proxy<"ITavrelContourPart"> {
public:
    using Proxy::Proxy;
    std::int32_t VertexCount() override { return Int("VertexCount"); }
    Vertex GetVertex(std::int32_t index) override { return ToVertex(Call("GetVertex", {index})); }
    void UpdateVertex(std::int32_t index, double X, double Y, double Extra) override {
        Void("UpdateVertex", {index, X, Y, Extra});
    }
    VertexAndCount GetVertexAndCount(std::int32_t index) override {
        const Value at[] = {index};
        const HostCall both[] = {Make("GetVertex", at), Make("VertexCount", {})};
        const std::vector<Values> answers = link()->CallTogether(both);
        return {ToVertex(answers[0]), std::get<std::int32_t>(answers[1][0])};
    }
    void UpdateVertexUnawaited(std::int32_t index, double X, double Y, double Extra) override {
        const Value args[] = {index, X, Y, Extra};
        link()->SendUnawaited(Make("UpdateVertex", args));
    }

private:
    static Vertex ToVertex(const Values& xyz) {
        return {std::get<double>(xyz[0]), std::get<double>(xyz[1]), std::get<double>(xyz[2])};
    }
};

using ContourProxy = List<ITavrelContour, PartProxy, "ITavrelContour">;

class ShapeProxy final : public ITavrelShape, Proxy<"ITavrelShape"> {
public:
    using Proxy::Proxy;
    std::shared_ptr<ITavrelContour> Contour() override { return Ref<ContourProxy>("Contour"); }
};

using ShapesProxy = List<ITavrelShapes, ShapeProxy, "ITavrelShapes">;

class MapObjectProxy final : public ITavrelMapObject, Proxy<"ITavrelMapObject"> {
public:
    using Proxy::Proxy;
    std::string Text1() override { return Text("Text1"); }
    double Number1() override { return Real("Number1"); }
    double Number2() override { return Real("Number2"); }
    std::shared_ptr<ITavrelShapes> Shapes() override { return Ref<ShapesProxy>("Shapes"); }
    std::string Text2() override { return Text("Text2"); }
    std::shared_ptr<ITavrelLayer> Layer() override { return Ref<LayerProxy>("Layer"); }
};

// A cursor is host-side state: the link hears when its last proxy goes.
class QueryProxy final : public ITavrelObjectQuery, Proxy<"ITavrelObjectQuery"> {
public:
    using Proxy::Proxy;
    ~QueryProxy() override { Release(); }
    Bool16 Eof() override { return Flag("EOF"); }
    std::string ObjectID() override { return Text("ObjectID"); }
    void MoveNext() override { Void("MoveNext"); }
};

class MapObjectsProxy final : public ITavrelMapObjects, Proxy<"ITavrelMapObjects"> {
public:
    using Proxy::Proxy;
    std::shared_ptr<ITavrelMapObject> GetObject(const std::string& id) override {
        return Ref<MapObjectProxy>("GetObject", {id});
    }
    void CommitChanges() override { Void("CommitChanges"); }
    std::shared_ptr<ITavrelObjectQuery> QueryInRect(const std::string& layers, double x1, double x2, double y1,
                                                    double y2, Bool16 inside) override {
        return Ref<QueryProxy>("QueryInRect", {layers, x1, x2, y1, y2, inside});
    }
    std::shared_ptr<ITavrelObjectQuery> QueryByLayers(const std::string& layers) override {
        return Ref<QueryProxy>("QueryByLayers", {layers});
    }
};

class DbProxy final : public ITavrelDb, Proxy<"ITavrelDb"> {
public:
    using Proxy::Proxy;
    std::shared_ptr<ITavrelMapProjects> MapProjects() override { return Ref<MapProjectsProxy>("MapProjects"); }
    std::shared_ptr<ITavrelMapObjects> MapObjects() override { return Ref<MapObjectsProxy>("MapObjects"); }
};

class SelectionProxy final : public ITavrelSelection, Proxy<"ITavrelSelection"> {
public:
    using Proxy::Proxy;
    std::int32_t Count() override { return Int("Count"); }
    std::string IDs(std::int32_t index) override { return Text("IDs", {index}); }
};

class EntryProxy final : public ITavrelMapEntry, Proxy<"ITavrelMapEntry"> {
public:
    using Proxy::Proxy;
    std::shared_ptr<ITavrelMap> Map() override { return Ref<MapProxy>("Map"); }
    Bool16 Visible() override { return Flag("Visible"); }
};

using EntriesProxy = List<ITavrelMapEntries, EntryProxy, "ITavrelMapEntries">;

class ProjectProxy final : public ITavrelProject, Proxy<"ITavrelProject"> {
public:
    using Proxy::Proxy;
    std::shared_ptr<ITavrelMapEntries> MapEntries() override { return Ref<EntriesProxy>("MapEntries"); }
};

class ViewProxy final : public ITavrelMapView, Proxy<"ITavrelMapView"> {
public:
    using Proxy::Proxy;
    std::int32_t DeviceLeft() override { return Int("DeviceLeft"); }
    std::int32_t DeviceTop() override { return Int("DeviceTop"); }
    std::int32_t DeviceRight() override { return Int("DeviceRight"); }
    std::int32_t DeviceBottom() override { return Int("DeviceBottom"); }
    WorldPoint DeviceToWorld(std::int32_t devX, std::int32_t devY) override {
        const Values xy = Call("DeviceToWorld", {devX, devY});
        return {std::get<double>(xy[0]), std::get<double>(xy[1])};
    }
};

class MapWindowProxy final : public ITavrelMapWindow, Proxy<"ITavrelMapWindow"> {
public:
    using Proxy::Proxy;
    std::shared_ptr<ITavrelMapView> MapView() override { return Ref<ViewProxy>("MapView"); }
};

class MainWindowProxy final : public ITavrelMainWindow, Proxy<"ITavrelMainWindow"> {
public:
    using Proxy::Proxy;
    std::shared_ptr<ITavrelMapWindow> MapWindow() override { return Ref<MapWindowProxy>("MapWindow"); }
};

class ApplicationProxy final : public ITavrelApplication, Proxy<"ITavrelApplication"> {
public:
    using Proxy::Proxy;
    std::shared_ptr<ITavrelMainWindow> MainWindow() override { return Ref<MainWindowProxy>("MainWindow"); }
    std::shared_ptr<ITavrelSelection> Selection() override { return Ref<SelectionProxy>("Selection"); }
    std::shared_ptr<ITavrelDb> ActiveDb() override { return Ref<DbProxy>("ActiveDb"); }
    std::shared_ptr<ITavrelProject> ActiveProject() override { return Ref<ProjectProxy>("ActiveProject"); }
};

}  // namespace

std::shared_ptr<ITavrelApplication> HostApplication(std::shared_ptr<HostLink> link, ObjectRef application) {
    return std::make_shared<ApplicationProxy>(std::move(link), std::move(application));
}

}  // namespace tavrel
