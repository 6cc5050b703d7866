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

#include "HostLink.h"
#include "Operations.h"

namespace tavrel {
namespace {

// A host object on COM: one reference to its IDispatch, released when the
// last handle goes.
struct ComObject final : HostObject {
    explicit ComObject(IDispatch* object) : dispatch(object) {}
    ~ComObject() override { dispatch->Release(); }
    ComObject(const ComObject&) = delete;
    ComObject& operator=(const ComObject&) = delete;
    IDispatch* dispatch;
};

// Takes over one reference.
ObjectRef Own(IDispatch* raw) {
    if (!raw) return nullptr;
    return std::make_shared<ComObject>(raw);
}

IDispatch* DispatchOf(const HostObject& object) { return static_cast<const ComObject&>(object).dispatch; }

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

// One argument as the type library declares it; VARIANTs own what they hold.
void Put(VARIANT& v, char type, const Value& value) {
    switch (type) {
        case 'i':
            V_VT(&v) = VT_I4, V_I4(&v) = std::get<std::int32_t>(value);
            return;
        case 'n':
            V_VT(&v) = VT_BOOL, V_BOOL(&v) = std::get<Bool16>(value);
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

HostError Malformed(const HostCall& call, VARTYPE got) {
    return HostError(hr::kUnexpected, "Malformed answer to " + std::string(call.iface.name) + "." +
                                          std::string(call.op.name) + ": variant type " + std::to_string(got));
}

// The result as the type the table gives; another type that converts (a
// short for a long, an empty text) is taken too.
VARIANT& As(Variant& r, VARTYPE type, const HostCall& call) {
    if (V_VT(&r.v) != type && FAILED(VariantChangeType(&r.v, &r.v, 0, type))) throw Malformed(call, V_VT(&r.v));
    return r.v;
}

ObjectRef Reference(Variant& r, const HostCall& call) {
    IDispatch* raw = nullptr;
    if (V_VT(&r.v) == VT_DISPATCH) {
        raw = V_DISPATCH(&r.v);
        if (raw) raw->AddRef();
    } else if (V_VT(&r.v) == VT_UNKNOWN) {
        if (V_UNKNOWN(&r.v) && FAILED(V_UNKNOWN(&r.v)->QueryInterface(IID_IDispatch, reinterpret_cast<void**>(&raw))))
            throw Malformed(call, VT_UNKNOWN);
    } else if (V_VT(&r.v) != VT_EMPTY && V_VT(&r.v) != VT_NULL) {
        throw Malformed(call, V_VT(&r.v));
    }
    return Own(raw);
}

Value Result(Variant& r, const HostCall& call) {
    switch (call.op.out[0]) {
        case 'i':
            return std::int32_t{V_I4(&As(r, VT_I4, call))};
        case 'd':
            return V_R8(&As(r, VT_R8, call));
        case 'n':
            return Bool16{V_BOOL(&As(r, VT_BOOL, call))};
        case 's':
            return ToUtf8(FromBstr(V_BSTR(&As(r, VT_BSTR, call))));
    }
    return Reference(r, call);
}

// The link to one host: calls by name, the names looked up so far by
// interface. COM counts the references itself: nothing to release.
class ComLink final : public HostLink {
public:
    // Several results (doubles) come back through arguments by reference.
    Values Call(const HostCall& call) override {
        const std::size_t outs = call.op.out.size();
        if (outs > 1) {
            std::vector<double> values(outs);
            Invoke(call, nullptr, values.data());
            return Values(values.begin(), values.end());
        }
        Variant result;
        Invoke(call, outs ? &result : nullptr, nullptr);
        if (!outs) return {};
        return {Result(result, call)};
    }
    ObjectRef QueryInterface(const ObjectRef& object, const ops::Interface&, const ops::Interface& to) override {
        IDispatch* dispatch = DispatchOf(*object);
        void* raw = nullptr;
        const HRESULT hr = dispatch->QueryInterface(Iid(to), &raw);
        if (hr == E_NOINTERFACE) throw InterfaceNotSupported();
        if (FAILED(hr) || !raw) {
            EXCEPINFO none{};
            throw FailedCall(FAILED(hr) ? hr : E_POINTER, none, dispatch, IID_IDispatch);
        }
        // A dual interface starts with IDispatch's vtable.
        return Own(static_cast<IDispatch*>(raw));
    }

private:
    void Invoke(const HostCall& call, Variant* result, double* outs) {
        const ops::Operation& op = call.op;
        const std::size_t count = op.in.size() + (outs ? op.out.size() : 0);
        std::vector<VARIANTARG> args(count);
        for (auto& a : args) VariantInit(&a);
        // DISPPARAMS holds the arguments last first.
        for (std::size_t i = 0; i < op.in.size(); ++i) Put(args[count - 1 - i], op.in[i], call.args[i]);
        if (outs)
            for (std::size_t i = 0; i < op.out.size(); ++i) {
                VARIANTARG& a = args[count - 1 - op.in.size() - i];
                V_VT(&a) = VT_BYREF | VT_R8, V_R8REF(&a) = &outs[i];
            }
        DISPPARAMS params{args.data(), nullptr, static_cast<UINT>(count), 0};
        EXCEPINFO excep{};
        UINT badArg = 0;
        IDispatch* object = DispatchOf(call.object);
        const HRESULT hr = object->Invoke(Id(object, call.iface, op.name), IID_NULL, LOCALE_USER_DEFAULT,
                                          DISPATCH_METHOD | DISPATCH_PROPERTYGET, &params,
                                          result ? &result->v : nullptr, &excep, &badArg);
        for (std::size_t i = 0; i < op.in.size(); ++i) VariantClear(&args[count - 1 - i]);
        if (FAILED(hr)) throw FailedCall(hr, excep, object, Iid(call.iface));
    }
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

    std::map<std::pair<std::string_view, std::string_view>, DISPID> ids_;
    std::map<std::string_view, GUID> iids_;
};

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
    return HostApplication(std::make_shared<ComLink>(), Own(static_cast<IDispatch*>(app)));
}

}  // namespace tavrel
