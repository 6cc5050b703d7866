#include "ComHost.h"

#include <windows.h>
#include <oleauto.h>
// wingdi.h's GetObject would rename the host's operation of that name.
#undef GetObject

#include <map>
#include <memory>
#include <stdexcept>
#include <utility>
#include <variant>
#include <vector>

#include "Operations.h"

namespace tavrel {
namespace {

const GUID& VectorMapIid() {
    static const GUID iid = ParseGuid(ops::FindInterface("ITavrelVectorMap")->iid);
    return iid;
}

using Dispatch = std::shared_ptr<IDispatch>;

// Takes over one reference: released once, when the last copy goes.
Dispatch Own(IDispatch* raw) {
    if (!raw) return nullptr;
    return Dispatch(raw, [](IDispatch* d) { d->Release(); });
}

struct Bstr {
    BSTR text = nullptr;
    explicit Bstr(const std::string& utf8) {
        const std::wstring wide = ToUtf16(utf8);
        text = SysAllocStringLen(wide.data(), static_cast<UINT>(wide.size()));
    }
    ~Bstr() { SysFreeString(text); }
    Bstr(const Bstr&) = delete;
    Bstr& operator=(const Bstr&) = delete;
};

struct Variant {
    VARIANT v;
    Variant() { VariantInit(&v); }
    ~Variant() { VariantClear(&v); }
    Variant(const Variant&) = delete;
    Variant& operator=(const Variant&) = delete;
};

std::wstring FromBstr(BSTR text) { return text ? std::wstring(text, SysStringLen(text)) : std::wstring(); }

// The host is gone: no further question to it can be answered.
bool IsLinkFailure(HRESULT hr) {
    return hr == RPC_E_DISCONNECTED || hr == RPC_E_SERVER_DIED || hr == RPC_E_SERVER_DIED_DNE ||
           hr == HRESULT_FROM_WIN32(RPC_S_SERVER_UNAVAILABLE) || hr == HRESULT_FROM_WIN32(RPC_S_CALL_FAILED) ||
           hr == HRESULT_FROM_WIN32(RPC_S_CALL_FAILED_DNE);
}

std::wstring SystemText(std::uint32_t code) {
    wchar_t* text = nullptr;
    auto format = [&](DWORD id) {
        return FormatMessageW(
            FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, id, 0,
            reinterpret_cast<wchar_t*>(&text), 0, nullptr);
    };
    DWORD length = format(code);
    // A Win32 error wrapped in a result code: the system knows it by its number.
    if (length == 0 && HRESULT_FACILITY(code) == FACILITY_WIN32) length = format(HRESULT_CODE(code));
    std::wstring result = length ? std::wstring(text, length) : std::wstring();
    LocalFree(text);
    return result;
}

// The text an object left in its IErrorInfo, when it says it keeps one.
std::wstring ErrorInfoText(IDispatch* object, const GUID& iid) {
    ISupportErrorInfo* support = nullptr;
    if (FAILED(object->QueryInterface(IID_ISupportErrorInfo, reinterpret_cast<void**>(&support)))) return {};
    const bool keeps = support->InterfaceSupportsErrorInfo(iid) == S_OK;
    support->Release();
    IErrorInfo* info = nullptr;
    if (!keeps || GetErrorInfo(0, &info) != S_OK || !info) return {};
    BSTR description = nullptr;
    info->GetDescription(&description);
    info->Release();
    std::wstring text = FromBstr(description);
    SysFreeString(description);
    return text;
}

// A host that is gone is the core's "link gone" (hr::kDisconnected, as on
// the bus), with the system's text for what COM said; nothing more is asked
// of the dead object.
HostError LinkGone(HRESULT hr) { return HostError(hr::kDisconnected, ToUtf8(SystemText(hr))); }

HostError FailedCall(HRESULT hr, EXCEPINFO& excep, IDispatch* object, const GUID& iid) {
    if (hr == DISP_E_EXCEPTION) {
        if (excep.pfnDeferredFillIn) excep.pfnDeferredFillIn(&excep);
        const std::wstring description = FromBstr(excep.bstrDescription);
        const std::uint32_t code =
            excep.scode ? static_cast<std::uint32_t>(excep.scode) : (excep.wCode ? 0x80040200u + excep.wCode : hr);
        SysFreeString(excep.bstrDescription);
        SysFreeString(excep.bstrSource);
        SysFreeString(excep.bstrHelpFile);
        if (!description.empty()) return ComError(code, description);
        if (IsLinkFailure(static_cast<HRESULT>(code))) return LinkGone(static_cast<HRESULT>(code));
        return ComError(code, ErrorInfoText(object, iid));
    }
    if (IsLinkFailure(hr)) return LinkGone(hr);
    return ComError(hr, ErrorInfoText(object, iid));
}

// The link to one host: the names looked up so far, by interface.
class Link {
public:
    DISPID Id(IDispatch* object, const ops::Interface& iface, std::string_view member) {
        const auto key = std::make_pair(iface.name, member);
        if (auto found = ids_.find(key); found != ids_.end()) return found->second;
        std::wstring name = ToUtf16(std::string(member));
        LPOLESTR names[] = {name.data()};
        DISPID id = DISPID_UNKNOWN;
        const HRESULT hr = object->GetIDsOfNames(IID_NULL, names, 1, LOCALE_USER_DEFAULT, &id);
        if (hr == DISP_E_UNKNOWNNAME)
            throw HostError(hr, "The host has no operation " + std::string(iface.name) + "." + std::string(member));
        if (FAILED(hr)) {
            EXCEPINFO none{};
            throw FailedCall(hr, none, object, Iid(iface));
        }
        ids_.emplace(key, id);
        return id;
    }
    const GUID& Iid(const ops::Interface& iface) {
        auto found = iids_.find(iface.name);
        if (found == iids_.end()) found = iids_.emplace(iface.name, ParseGuid(iface.iid)).first;
        return found->second;
    }

private:
    std::map<std::pair<std::string_view, std::string_view>, DISPID> ids_;
    std::map<std::string_view, GUID> iids_;
};

using LinkP = std::shared_ptr<Link>;
using In = std::variant<std::int32_t, double, std::string>;

// One argument as the type library declares it; VARIANTs own what they hold.
void Put(VARIANT& v, char type, const In& value) {
    switch (type) {
        case 'i':
            V_VT(&v) = VT_I4, V_I4(&v) = std::get<std::int32_t>(value);
            return;
        case 'n':
            V_VT(&v) = VT_BOOL, V_BOOL(&v) = static_cast<VARIANT_BOOL>(std::get<std::int32_t>(value));
            return;
        case 'd':
            V_VT(&v) = VT_R8, V_R8(&v) = std::get<double>(value);
            return;
        case 's':
        case 'l': {
            // A layer filter is a VARIANT parameter: it gets this one, the BSTR inside.
            Bstr text(std::get<std::string>(value));
            V_VT(&v) = VT_BSTR, V_BSTR(&v) = std::exchange(text.text, nullptr);
            return;
        }
    }
    throw std::logic_error(std::string("No argument type '") + type + "'");
}

HostError Malformed(std::string_view iface, std::string_view member, VARTYPE got) {
    return HostError(hr::kUnexpected, "Malformed answer to " + std::string(iface) + "." + std::string(member) +
                                          ": variant type " + std::to_string(got));
}

// A reference to one host object through one of its interfaces.
class Proxy {
public:
    Proxy(LinkP link, Dispatch object, const char* iface)
        : link_(std::move(link)), object_(std::move(object)), iface_(*ops::FindInterface(iface)) {}

protected:
    // Calls member with its arguments; a result comes back in `result`, and
    // several results (doubles, by reference) into `outs`.
    void Invoke(std::string_view member, std::vector<In> in, Variant* result, double* outs = nullptr) const {
        const ops::Operation& op = ops::Lookup(iface_.name, member);
        const std::size_t count = op.in.size() + (op.out.size() > 1 ? op.out.size() : 0);
        std::vector<VARIANTARG> args(count);
        for (auto& a : args) VariantInit(&a);
        // DISPPARAMS holds the arguments last first.
        for (std::size_t i = 0; i < op.in.size(); ++i) Put(args[count - 1 - i], op.in[i], in[i]);
        if (op.out.size() > 1)
            for (std::size_t i = 0; i < op.out.size(); ++i) {
                VARIANTARG& a = args[count - 1 - op.in.size() - i];
                V_VT(&a) = VT_BYREF | VT_R8, V_R8REF(&a) = &outs[i];
            }
        DISPPARAMS params{args.data(), nullptr, static_cast<UINT>(count), 0};
        EXCEPINFO excep{};
        UINT badArg = 0;
        IDispatch* object = object_.get();
        const HRESULT hr = object->Invoke(link_->Id(object, iface_, member), IID_NULL, LOCALE_USER_DEFAULT,
                                          DISPATCH_METHOD | DISPATCH_PROPERTYGET, &params,
                                          result ? &result->v : nullptr, &excep, &badArg);
        for (std::size_t i = 0; i < op.in.size(); ++i) VariantClear(&args[count - 1 - i]);
        if (FAILED(hr)) throw FailedCall(hr, excep, object, link_->Iid(iface_));
    }
    // The result as the type the table gives; another type that converts
    // (a short for a long, an empty text) is taken too.
    Variant& As(Variant& r, VARTYPE type, std::string_view member) const {
        if (V_VT(&r.v) != type && FAILED(VariantChangeType(&r.v, &r.v, 0, type)))
            throw Malformed(iface_.name, member, V_VT(&r.v));
        return r;
    }
    std::int32_t Int(std::string_view member, std::vector<In> in = {}) const {
        Variant r;
        Invoke(member, std::move(in), &r);
        return V_I4(&As(r, VT_I4, member).v);
    }
    double Real(std::string_view member) const {
        Variant r;
        Invoke(member, {}, &r);
        return V_R8(&As(r, VT_R8, member).v);
    }
    std::string Text(std::string_view member, std::vector<In> in = {}) const {
        Variant r;
        Invoke(member, std::move(in), &r);
        return ToUtf8(FromBstr(V_BSTR(&As(r, VT_BSTR, member).v)));
    }
    Bool16 Flag(std::string_view member) const {
        Variant r;
        Invoke(member, {}, &r);
        return V_BOOL(&As(r, VT_BOOL, member).v);
    }
    void Void(std::string_view member, std::vector<In> in = {}) const { Invoke(member, std::move(in), nullptr); }
    template <typename P>
    std::shared_ptr<P> Ref(std::string_view member, std::vector<In> in = {}) const {
        Variant r;
        Invoke(member, std::move(in), &r);
        IDispatch* raw = nullptr;
        if (V_VT(&r.v) == VT_DISPATCH) {
            raw = V_DISPATCH(&r.v);
            if (raw) raw->AddRef();
        } else if (V_VT(&r.v) == VT_UNKNOWN) {
            if (V_UNKNOWN(&r.v) &&
                FAILED(V_UNKNOWN(&r.v)->QueryInterface(IID_IDispatch, reinterpret_cast<void**>(&raw))))
                throw Malformed(iface_.name, member, VT_UNKNOWN);
        } else if (V_VT(&r.v) != VT_EMPTY && V_VT(&r.v) != VT_NULL) {
            throw Malformed(iface_.name, member, V_VT(&r.v));
        }
        if (!raw) return nullptr;
        return std::make_shared<P>(link_, Own(raw));
    }
    const LinkP& link() const { return link_; }
    IDispatch* object() const { return object_.get(); }

private:
    LinkP link_;
    Dispatch object_;
    const ops::Interface& iface_;
};

#define TAVREL_PROXY(Name, Iface) \
    Name(LinkP link, Dispatch object) : Proxy(std::move(link), std::move(object), Iface) {}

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
    List(LinkP link, Dispatch object) : Proxy(std::move(link), std::move(object), kIface) {}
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
        void* raw = nullptr;
        const HRESULT hr = object()->QueryInterface(VectorMapIid(), &raw);
        if (hr == E_NOINTERFACE) throw InterfaceNotSupported();
        if (FAILED(hr) || !raw) {
            EXCEPINFO none{};
            throw FailedCall(FAILED(hr) ? hr : E_POINTER, none, object(), IID_IDispatch);
        }
        // A dual interface starts with IDispatch's vtable.
        return std::make_shared<VectorMapProxy>(link(), Own(static_cast<IDispatch*>(raw)));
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
        double xyz[3] = {};
        Invoke("GetVertex", {index}, nullptr, xyz);
        return {xyz[0], xyz[1], xyz[2]};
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

// The cursor goes in the host when its last reference is released.
class QueryProxy final : public ITavrelObjectQuery, Proxy {
public:
    TAVREL_PROXY(QueryProxy, "ITavrelObjectQuery")
    Bool16 Eof() override { return Flag("EOF"); }
    std::string ObjectID() override { return Text("ObjectID"); }
    void MoveNext() override { Void("MoveNext"); }
};

class MapObjectsProxy final : public ITavrelMapObjects, Proxy {
public:
    TAVREL_PROXY(MapObjectsProxy, "ITavrelMapObjects")
    std::shared_ptr<ITavrelMapObject> GetObject(const std::string& id) override {
        return Ref<MapObjectProxy>("GetObject", {id});
    }
    void CommitChanges() override { Void("CommitChanges"); }
    std::shared_ptr<ITavrelObjectQuery> QueryInRect(const std::string& layers, double x1, double x2, double y1,
                                                    double y2, Bool16 inside) override {
        return Ref<QueryProxy>("QueryInRect", {layers, x1, x2, y1, y2, std::int32_t{inside}});
    }
    std::shared_ptr<ITavrelObjectQuery> QueryByLayers(const std::string& layers) override {
        return Ref<QueryProxy>("QueryByLayers", {layers});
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
        double xy[2] = {};
        Invoke("DeviceToWorld", {devX, devY}, nullptr, xy);
        return {xy[0], xy[1]};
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

GUID ParseGuid(std::string_view text) {
    const std::wstring braced = L"{" + ToUtf16(std::string(text)) + L"}";
    GUID guid{};
    if (FAILED(CLSIDFromString(braced.c_str(), &guid))) throw std::logic_error("Malformed GUID " + std::string(text));
    return guid;
}

std::string ToUtf8(const std::wstring& text) {
    if (text.empty()) return {};
    const int size = static_cast<int>(text.size());
    const int length = WideCharToMultiByte(CP_UTF8, 0, text.data(), size, nullptr, 0, nullptr, nullptr);
    std::string result(length, '\0');
    WideCharToMultiByte(CP_UTF8, 0, text.data(), size, result.data(), length, nullptr, nullptr);
    return result;
}

std::wstring ToUtf16(const std::string& text) {
    if (text.empty()) return {};
    const int size = static_cast<int>(text.size());
    const int length = MultiByteToWideChar(CP_UTF8, 0, text.data(), size, nullptr, 0);
    std::wstring result(length, L'\0');
    MultiByteToWideChar(CP_UTF8, 0, text.data(), size, result.data(), length);
    return result;
}

HostError ComError(std::uint32_t code, const std::wstring& description) {
    if (!description.empty()) return HostError(code, ToUtf8(description));
    return HostError(code, ToUtf8(SystemText(code)));
}

std::shared_ptr<ITavrelApplication> AttachToHost() {
    // S_FALSE and RPC_E_CHANGED_MODE: the thread has COM already.
    CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
    static const GUID hostClass = ParseGuid(ops::kHostClassId);
    static const GUID appIid = ParseGuid(ops::FindInterface("ITavrelApplication")->iid);
    IUnknown* running = nullptr;
    if (FAILED(GetActiveObject(hostClass, nullptr, &running)) || !running) return nullptr;
    void* app = nullptr;
    const HRESULT hr = running->QueryInterface(appIid, &app);
    running->Release();
    if (FAILED(hr) || !app) return nullptr;
    return std::make_shared<ApplicationProxy>(std::make_shared<Link>(), Own(static_cast<IDispatch*>(app)));
}

}  // namespace tavrel
