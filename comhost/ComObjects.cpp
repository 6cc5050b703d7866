/*
 * Exposes the tavrel model objects to COM callers. Each model object, held by shared_ptr, is
 * wrapped in a class built on Dual, which implements IUnknown and IDispatch from the type library
 * that RegisterTypeLibrary loads from this program. RegisterTypeLibrary must therefore run before
 * any wrapper is made, because every constructor asks typeLibrary for its ITypeInfo. Each method
 * forwards to the model through Value, Text or Ref. These run the body under Guard, which turns a
 * thrown error into an HRESULT and records it in a per-thread Failure so that Invoke can put it
 * into EXCEPINFO. Navigation methods hand back new wrappers, starting from NewApplication.
 */
#include "comhost/ComObjects.h"

// The widl header declares the cursor's EOF operation, which <cstdio> makes a
// macro, and wingdi.h renames GetObject: both are kept out of its way.
#pragma push_macro("EOF")
#pragma push_macro("GetObject")
#undef EOF
#undef GetObject
#include "comhost/Tavrel_h.h"

#include <atomic>
#include <stdexcept>
#include <utility>

#include "host/com/ComHost.h"
#include "host/Guid.h"
#include "host/Operations.h"
#include "text/Unicode.h"

// oleauto.h leaves it out; oleaut32 has it.
extern "C" HRESULT WINAPI RegisterTypeLibForUser(ITypeLib* library, OLECHAR* path, OLECHAR* helpDir);

namespace comhost {
namespace {

using tavrel::HostError;
// Raised in each Dual constructor and lowered in each destructor, so LiveObjects reports how many
// wrappers are alive at the moment it is read.
std::atomic<long> liveObjects{0};

// Set once by RegisterTypeLibrary and read by every Dual constructor to get the ITypeInfo of its
// interface.
ITypeLib* typeLibrary = nullptr;

// The failure of the operation under way on this thread, for Invoke to
// put into EXCEPINFO (the only error text that crosses processes under Wine).
struct Failure {
    // True only when a Fail has happened since Invoke last cleared the record; Invoke rewrites
    // EXCEPINFO only when this is set.
    bool set = false;
    // The HostError code, or kUnexpected, cast to an HRESULT.
    HRESULT code = S_OK;
    std::wstring description;
};
// Per thread, so a failure on one thread is never reported by an Invoke running on another.
thread_local Failure failure;

// Records the failure for Invoke, also publishes it as the thread's IErrorInfo, and returns the
// code as the method's HRESULT.
HRESULT Fail(std::uint32_t code, const std::string& description) {
    // A code such as 0x80070057 becomes a negative HRESULT, so FAILED holds for it.
    failure = {true, static_cast<HRESULT>(code), text::ToWide(description)};
    // In process the caller may ask IErrorInfo instead.
    ICreateErrorInfo* create = nullptr;
    // If CreateErrorInfo fails, only the IErrorInfo path is lost; the record for Invoke is already
    // written.
    if (SUCCEEDED(CreateErrorInfo(&create))) {
        create->SetDescription(const_cast<LPOLESTR>(failure.description.c_str()));
        IErrorInfo* info = nullptr;
        if (SUCCEEDED(create->QueryInterface(IID_IErrorInfo, reinterpret_cast<void**>(&info)))) {
            // SetErrorInfo keeps its own reference, so this one is released straight after.
            SetErrorInfo(0, info);
            info->Release();
        }
        create->Release();
    }
    return static_cast<HRESULT>(code);
}

// Returns S_OK when body returns normally. A HostError keeps its own code and text; any other
// std::exception becomes kUnexpected with what() as its text.
template <typename Body>
HRESULT Guard(Body&& body) {
    try {
        body();
        return S_OK;
    } catch (const HostError& e) {
        return Fail(e.code(), e.description());
    } catch (const std::exception& e) {
        return Fail(tavrel::hr::kUnexpected, e.what());
    }
}

// Converts UTF-8 to UTF-16 and allocates with an explicit length, so embedded NULs survive; the
// caller owns the BSTR that comes back.
BSTR NewBstr(const std::string& utf8) {
    const std::wstring wide = text::ToWide(utf8);
    return SysAllocStringLen(wide.data(), static_cast<UINT>(wide.size()));
}

// A null BSTR is read as the empty string; the length comes from SysStringLen, not from a
// terminator.
std::string FromBstr(BSTR text) { return text::ToUtf8(text ? std::wstring(text, SysStringLen(text)) : L""); }

// A layer filter arrives as a VARIANT; a layer ID is its text.
std::string LayerFilter(const VARIANT& layers) {
    // The VARIANT is coerced to text with VariantChangeType, so a number such as 5 gives the
    // filter "5"; a value that cannot be coerced becomes kInvalidArg.
    VARIANT text;
    VariantInit(&text);
    if (FAILED(VariantChangeType(&text, const_cast<VARIANT*>(&layers), 0, VT_BSTR)))
        throw HostError(tavrel::hr::kInvalidArg, "The layer filter must be a layer ID");
    std::string result = FromBstr(V_BSTR(&text));
    // The UTF-8 copy is already taken, so the converted BSTR is freed here.
    VariantClear(&text);
    return result;
}

// IUnknown and IDispatch of one dual interface I over a model object M.
template <typename I, typename M>
class Dual : public I {
public:
    // The wrapper starts with one reference, which belongs to whoever created it. Missing type
    // info throws logic_error; inside Ref, Guard reports that as kUnexpected.
    explicit Dual(std::shared_ptr<M> model) : model_(std::move(model)) {
        ++liveObjects;
        if (FAILED(typeLibrary->GetTypeInfoOfGuid(__uuidof(I), &info_))) throw std::logic_error("No type info");
    }
    // Gives back the reference to the type info taken in the constructor.
    virtual ~Dual() {
        info_->Release();
        --liveObjects;
    }

    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) override {
        if (!out) return E_POINTER;
        *out = nullptr;
        // For any other IID, *out was nulled above, so the caller sees null when Other refuses.
        if (iid != IID_IUnknown && iid != IID_IDispatch && iid != __uuidof(I)) return Other(iid, out);
        *out = static_cast<I*>(this);
        AddRef();
        return S_OK;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return ++refs_; }
    ULONG STDMETHODCALLTYPE Release() override {
        // The count is copied before a possible delete, so no member is read once the object is
        // gone.
        const ULONG left = --refs_;
        if (left == 0) delete this;
        return left;
    }

    // Exactly one type info exists, the one for I.
    HRESULT STDMETHODCALLTYPE GetTypeInfoCount(UINT* count) override {
        *count = 1;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE GetTypeInfo(UINT index, LCID, ITypeInfo** info) override {
        if (index != 0) return DISP_E_BADINDEX;
        info_->AddRef();
        *info = info_;
        return S_OK;
    }
    // Names are resolved against I's type info, so only members declared in the type library get
    // DISPIDs.
    HRESULT STDMETHODCALLTYPE GetIDsOfNames(REFIID, LPOLESTR* names, UINT count, LCID, DISPID* ids) override {
        return DispGetIDsOfNames(info_, names, count, ids);
    }
    // DispInvoke calls the matching vtable method. If that method recorded a failure, its code and
    // text replace whatever DispInvoke left, so they reach a late-bound caller in another process.
    HRESULT STDMETHODCALLTYPE Invoke(DISPID id, REFIID, LCID, WORD flags, DISPPARAMS* params, VARIANT* result,
                                     EXCEPINFO* excep, UINT* badArg) override {
        // Clears any failure left by an earlier direct vtable call on this thread, which would
        // otherwise be reported against this call.
        failure = {};
        HRESULT hr = DispInvoke(static_cast<I*>(this), info_, id, flags, params, result, excep, badArg);
        if (!failure.set) return hr;
        // Takes the record and resets it in one step, so the next call starts clean.
        const Failure failed = std::exchange(failure, {});
        // A caller that passed no EXCEPINFO gets the failure code directly instead of
        // DISP_E_EXCEPTION.
        if (!excep) return failed.code;
        // Strings that DispInvoke may have filled in are freed before the struct is zeroed;
        // freeing a null BSTR does nothing.
        SysFreeString(excep->bstrSource);
        SysFreeString(excep->bstrDescription);
        SysFreeString(excep->bstrHelpFile);
        *excep = {};
        excep->scode = failed.code;
        excep->bstrSource = SysAllocString(L"gishost-com");
        // No description: the caller finds the system's text for the code.
        if (!failed.description.empty()) excep->bstrDescription = SysAllocString(failed.description.c_str());
        // DISP_E_EXCEPTION tells the caller to read scode and the texts from EXCEPINFO.
        return DISP_E_EXCEPTION;
    }

protected:
    // Another interface of the same object, with the caller's reference.
    virtual HRESULT Other(REFIID, void**) { return E_NOINTERFACE; }
    M& model() { return *model_; }
    const std::shared_ptr<M>& shared() { return model_; }

    // A null out gives E_POINTER. On failure *out is left as it was, unlike in Text and Ref.
    template <typename T, typename Body>
    HRESULT Value(T* out, Body&& body) {
        if (!out) return E_POINTER;
        return Guard([&] { *out = body(); });
    }
    // *out is nulled first, so a failed call never leaves the caller holding a stale BSTR.
    template <typename Body>
    HRESULT Text(BSTR* out, Body&& body) {
        if (!out) return E_POINTER;
        *out = nullptr;
        return Guard([&] { *out = NewBstr(body()); });
    }
    // C is the wrapper for the returned model object. A null result from the model yields S_OK
    // with a null *out. The new wrapper's single reference goes to the caller without an extra
    // AddRef.
    template <typename C, typename R, typename Body>
    HRESULT Ref(R** out, Body&& body) {
        if (!out) return E_POINTER;
        *out = nullptr;
        return Guard([&] {
            if (auto ref = body()) *out = new C(std::move(ref));
        });
    }

private:
    std::shared_ptr<M> model_;
    // Atomic, so AddRef and Release stay consistent when called from several threads.
    std::atomic<ULONG> refs_{1};
    ITypeInfo* info_ = nullptr;
};

class LayerCom final : public Dual<::ITavrelLayer, tavrel::ITavrelLayer> {
public:
    using Dual::Dual;
    HRESULT STDMETHODCALLTYPE ID(BSTR* r) override {
        return Text(r, [&] { return model().ID(); });
    }
    HRESULT STDMETHODCALLTYPE Name(BSTR* r) override {
        return Text(r, [&] { return model().Name(); });
    }
};

// Count and Item of a collection.
template <typename I, typename M, typename ItemCom, typename ItemI>
class ListCom final : public Dual<I, M> {
public:
    using Dual<I, M>::Dual;
    // Count and Item forward straight to the model; the index is passed through unchanged, so its
    // base and range checks belong to the model.
    HRESULT STDMETHODCALLTYPE Count(LONG* r) override {
        return this->Value(r, [&] { return this->model().Count(); });
    }
    HRESULT STDMETHODCALLTYPE Item(LONG index, ItemI** r) override {
        return this->template Ref<ItemCom>(r, [&] { return this->model().Item(index); });
    }
};

using LayersCom = ListCom<::ITavrelLayers, tavrel::ITavrelLayers, LayerCom, ::ITavrelLayer>;

class VectorMapCom final : public Dual<::ITavrelVectorMap, tavrel::ITavrelVectorMap> {
public:
    using Dual::Dual;
    HRESULT STDMETHODCALLTYPE Layers(::ITavrelLayers** r) override {
        return Ref<LayersCom>(r, [&] { return model().Layers(); });
    }
};

// A map answers the query for the vector-map interface with a second object
// when the model lets it, and refuses it otherwise.
class MapCom final : public Dual<::ITavrelMap, tavrel::ITavrelMap> {
public:
    using Dual::Dual;
    HRESULT STDMETHODCALLTYPE Name(BSTR* r) override {
        return Text(r, [&] { return model().Name(); });
    }
    HRESULT STDMETHODCALLTYPE MapType(LONG* r) override {
        return Value(r, [&] { return model().MapType(); });
    }

protected:
    // The vector-map interface is served by a separate VectorMapCom, so it has a different
    // identity from this map. Its initial reference goes to the caller. Errors become HRESULTs the
    // way Guard would make them, but without Fail, so no EXCEPINFO text is produced.
    HRESULT Other(REFIID iid, void** out) override {
        if (iid != __uuidof(::ITavrelVectorMap)) return E_NOINTERFACE;
        try {
            *out = static_cast<::ITavrelVectorMap*>(new VectorMapCom(model().QueryVectorMap()));
            return S_OK;
        } catch (const HostError& e) {
            return static_cast<HRESULT>(e.code());
        } catch (const std::exception&) {
            return E_UNEXPECTED;
        }
    }
};

using MapsCom = ListCom<::ITavrelMaps, tavrel::ITavrelMaps, MapCom, ::ITavrelMap>;

class MapProjectCom final : public Dual<::ITavrelMapProject, tavrel::ITavrelMapProject> {
public:
    using Dual::Dual;
    HRESULT STDMETHODCALLTYPE Maps(::ITavrelMaps** r) override {
        return Ref<MapsCom>(r, [&] { return model().Maps(); });
    }
};

class MapProjectsCom final : public Dual<::ITavrelMapProjects, tavrel::ITavrelMapProjects> {
public:
    using Dual::Dual;
    HRESULT STDMETHODCALLTYPE Item(LONG index, ::ITavrelMapProject** r) override {
        return Ref<MapProjectCom>(r, [&] { return model().Item(index); });
    }
};

class PartCom final : public Dual<::ITavrelContourPart, tavrel::ITavrelContourPart> {
public:
    using Dual::Dual;
    HRESULT STDMETHODCALLTYPE VertexCount(LONG* r) override {
        return Value(r, [&] { return model().VertexCount(); });
    }
    // All three outs are checked before the model is called, so one null pointer stops the read
    // entirely.
    HRESULT STDMETHODCALLTYPE GetVertex(LONG index, double* X, double* Y, double* Extra) override {
        if (!X || !Y || !Extra) return E_POINTER;
        return Guard([&] {
            const tavrel::Vertex v = model().GetVertex(index);
            *X = v.X, *Y = v.Y, *Extra = v.Extra;
        });
    }
    // The index and values reach the model as given; any rejection comes back through Guard.
    HRESULT STDMETHODCALLTYPE UpdateVertex(LONG index, double X, double Y, double Extra) override {
        return Guard([&] { model().UpdateVertex(index, X, Y, Extra); });
    }
};

using ContourCom = ListCom<::ITavrelContour, tavrel::ITavrelContour, PartCom, ::ITavrelContourPart>;

class ShapeCom final : public Dual<::ITavrelShape, tavrel::ITavrelShape> {
public:
    using Dual::Dual;
    HRESULT STDMETHODCALLTYPE Contour(::ITavrelContour** r) override {
        return Ref<ContourCom>(r, [&] { return model().Contour(); });
    }
};

using ShapesCom = ListCom<::ITavrelShapes, tavrel::ITavrelShapes, ShapeCom, ::ITavrelShape>;

class MapObjectCom final : public Dual<::ITavrelMapObject, tavrel::ITavrelMapObject> {
public:
    using Dual::Dual;
    HRESULT STDMETHODCALLTYPE Text1(BSTR* r) override {
        return Text(r, [&] { return model().Text1(); });
    }
    HRESULT STDMETHODCALLTYPE Number1(double* r) override {
        return Value(r, [&] { return model().Number1(); });
    }
    HRESULT STDMETHODCALLTYPE Number2(double* r) override {
        return Value(r, [&] { return model().Number2(); });
    }
    HRESULT STDMETHODCALLTYPE Shapes(::ITavrelShapes** r) override {
        return Ref<ShapesCom>(r, [&] { return model().Shapes(); });
    }
    HRESULT STDMETHODCALLTYPE Text2(BSTR* r) override {
        return Text(r, [&] { return model().Text2(); });
    }
};

class QueryCom final : public Dual<::ITavrelObjectQuery, tavrel::ITavrelObjectQuery> {
public:
    using Dual::Dual;
    // The method keeps the widl name EOF, which is possible only because the macro was undefined
    // above.
    HRESULT STDMETHODCALLTYPE EOF(VARIANT_BOOL* r) override {
        return Value(r, [&] { return model().Eof(); });
    }
    HRESULT STDMETHODCALLTYPE ObjectID(BSTR* r) override {
        return Text(r, [&] { return model().ObjectID(); });
    }
    HRESULT STDMETHODCALLTYPE MoveNext() override {
        return Guard([&] { model().MoveNext(); });
    }
};

class MapObjectsCom final : public Dual<::ITavrelMapObjects, tavrel::ITavrelMapObjects> {
public:
    using Dual::Dual;
    // The ID is converted from UTF-16 to UTF-8 before the lookup.
    HRESULT STDMETHODCALLTYPE GetObject(BSTR id, ::ITavrelMapObject** r) override {
        return Ref<MapObjectCom>(r, [&] { return model().GetObject(FromBstr(id)); });
    }
    HRESULT STDMETHODCALLTYPE CommitChanges() override {
        return Guard([&] { model().CommitChanges(); });
    }
    // The layer filter is coerced by LayerFilter inside Guard, so a bad filter fails the call with
    // kInvalidArg. The coordinates go through in x1, x2, y1, y2 order.
    HRESULT STDMETHODCALLTYPE QueryInRect(VARIANT layers, double x1, double x2, double y1, double y2,
                                          VARIANT_BOOL inside, ::ITavrelObjectQuery** r) override {
        return Ref<QueryCom>(r, [&] { return model().QueryInRect(LayerFilter(layers), x1, x2, y1, y2, inside); });
    }
    HRESULT STDMETHODCALLTYPE QueryByLayers(VARIANT layers, ::ITavrelObjectQuery** r) override {
        return Ref<QueryCom>(r, [&] { return model().QueryByLayers(LayerFilter(layers)); });
    }
};

class DbCom final : public Dual<::ITavrelDb, tavrel::ITavrelDb> {
public:
    using Dual::Dual;
    HRESULT STDMETHODCALLTYPE MapProjects(::ITavrelMapProjects** r) override {
        return Ref<MapProjectsCom>(r, [&] { return model().MapProjects(); });
    }
    HRESULT STDMETHODCALLTYPE MapObjects(::ITavrelMapObjects** r) override {
        return Ref<MapObjectsCom>(r, [&] { return model().MapObjects(); });
    }
};

class SelectionCom final : public Dual<::ITavrelSelection, tavrel::ITavrelSelection> {
public:
    using Dual::Dual;
    HRESULT STDMETHODCALLTYPE Count(LONG* r) override {
        return Value(r, [&] { return model().Count(); });
    }
    HRESULT STDMETHODCALLTYPE IDs(LONG index, BSTR* r) override {
        return Text(r, [&] { return model().IDs(index); });
    }
};

class EntryCom final : public Dual<::ITavrelMapEntry, tavrel::ITavrelMapEntry> {
public:
    using Dual::Dual;
    HRESULT STDMETHODCALLTYPE Map(::ITavrelMap** r) override {
        return Ref<MapCom>(r, [&] { return model().Map(); });
    }
    HRESULT STDMETHODCALLTYPE Visible(VARIANT_BOOL* r) override {
        return Value(r, [&] { return model().Visible(); });
    }
};

using EntriesCom = ListCom<::ITavrelMapEntries, tavrel::ITavrelMapEntries, EntryCom, ::ITavrelMapEntry>;

class ProjectCom final : public Dual<::ITavrelProject, tavrel::ITavrelProject> {
public:
    using Dual::Dual;
    HRESULT STDMETHODCALLTYPE MapEntries(::ITavrelMapEntries** r) override {
        return Ref<EntriesCom>(r, [&] { return model().MapEntries(); });
    }
};

class ViewCom final : public Dual<::ITavrelMapView, tavrel::ITavrelMapView> {
public:
    using Dual::Dual;
    HRESULT STDMETHODCALLTYPE DeviceLeft(LONG* r) override {
        return Value(r, [&] { return model().DeviceLeft(); });
    }
    HRESULT STDMETHODCALLTYPE DeviceTop(LONG* r) override {
        return Value(r, [&] { return model().DeviceTop(); });
    }
    HRESULT STDMETHODCALLTYPE DeviceRight(LONG* r) override {
        return Value(r, [&] { return model().DeviceRight(); });
    }
    HRESULT STDMETHODCALLTYPE DeviceBottom(LONG* r) override {
        return Value(r, [&] { return model().DeviceBottom(); });
    }
    // Both outs are checked before the model is asked, as in GetVertex.
    HRESULT STDMETHODCALLTYPE DeviceToWorld(LONG devX, LONG devY, double* X, double* Y) override {
        if (!X || !Y) return E_POINTER;
        return Guard([&] {
            const tavrel::WorldPoint p = model().DeviceToWorld(devX, devY);
            *X = p.X, *Y = p.Y;
        });
    }
};

class MapWindowCom final : public Dual<::ITavrelMapWindow, tavrel::ITavrelMapWindow> {
public:
    using Dual::Dual;
    HRESULT STDMETHODCALLTYPE MapView(::ITavrelMapView** r) override {
        return Ref<ViewCom>(r, [&] { return model().MapView(); });
    }
};

class MainWindowCom final : public Dual<::ITavrelMainWindow, tavrel::ITavrelMainWindow> {
public:
    using Dual::Dual;
    HRESULT STDMETHODCALLTYPE MapWindow(::ITavrelMapWindow** r) override {
        return Ref<MapWindowCom>(r, [&] { return model().MapWindow(); });
    }
};

class ApplicationCom final : public Dual<::ITavrelApplication, tavrel::ITavrelApplication> {
public:
    using Dual::Dual;
    HRESULT STDMETHODCALLTYPE MainWindow(::ITavrelMainWindow** r) override {
        return Ref<MainWindowCom>(r, [&] { return model().MainWindow(); });
    }
    HRESULT STDMETHODCALLTYPE Selection(::ITavrelSelection** r) override {
        return Ref<SelectionCom>(r, [&] { return model().Selection(); });
    }
    HRESULT STDMETHODCALLTYPE ActiveDb(::ITavrelDb** r) override {
        return Ref<DbCom>(r, [&] { return model().ActiveDb(); });
    }
    HRESULT STDMETHODCALLTYPE ActiveProject(::ITavrelProject** r) override {
        return Ref<ProjectCom>(r, [&] { return model().ActiveProject(); });
    }
};

// Passing a null module handle to GetModuleFileNameW gives the running program's own path, because
// the type library is embedded in it. The returned length, not a terminator, sizes the string.
std::wstring ModulePath() {
    wchar_t path[MAX_PATH * 4];
    const DWORD length = GetModuleFileNameW(nullptr, path, static_cast<DWORD>(std::size(path)));
    return std::wstring(path, length);
}

}  // namespace

// LoadTypeLibEx with REGKIND_NONE only loads the library. It is then registered for the current
// user, and registration falls back to RegisterTypeLib when that fails. A failure at either stage
// throws HostError with its HRESULT.
void RegisterTypeLibrary() {
    std::wstring path = ModulePath();
    HRESULT hr = LoadTypeLibEx(path.c_str(), REGKIND_NONE, &typeLibrary);
    if (FAILED(hr)) throw HostError(hr, "Cannot load the type library from this program");
    hr = RegisterTypeLibForUser(typeLibrary, path.data(), nullptr);
    if (FAILED(hr)) hr = RegisterTypeLib(typeLibrary, path.data(), nullptr);
    if (FAILED(hr)) throw HostError(hr, "Cannot register the type library");
}

// Parsed once, on the first call, and kept in a function-local static.
const CLSID& HostClassId() {
    static const CLSID id = tavrel::ParseGuidAs<CLSID>(tavrel::ops::kHostClassId);
    return id;
}

// The returned object holds one reference, which the caller owns.
IUnknown* NewApplication(std::shared_ptr<tavrel::ITavrelApplication> app) {
    return static_cast<::ITavrelApplication*>(new ApplicationCom(std::move(app)));
}

long LiveObjects() { return liveObjects; }

}  // namespace comhost

#pragma pop_macro("GetObject")
#pragma pop_macro("EOF")
