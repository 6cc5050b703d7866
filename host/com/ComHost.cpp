#include "host/com/ComHost.h"

#include <windows.h>
#include <oleauto.h>
// wingdi.h's GetObject would rename the host's operation of that name.
#undef GetObject

#include <algorithm>
#include <atomic>
#include <chrono>
#include <deque>
#include <exception>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <stdexcept>
#include <thread>
#include <unordered_set>
#include <utility>
#include <variant>
#include <vector>

#include "host/Guid.h"
#include "host/HostLink.h"
#include "host/Operations.h"
#include "text/Unicode.h"

namespace tavrel {
namespace {

std::atomic<int> callTimeoutMs{20000};

class Channel;
// Every link whose thread may still run, for FinishHostLinks.
std::mutex linksMutex;
std::vector<std::weak_ptr<Channel>> links;

struct Bstr {
    BSTR text = nullptr;
    explicit Bstr(const std::string& utf8) {
        const std::wstring wide = text::ToWide(utf8);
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
HostError LinkGone(HRESULT hr) { return HostError(hr::kDisconnected, text::ToUtf8(SystemText(hr))); }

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

// A call as the link's thread makes it. It owns its arguments: the caller may
// have stopped waiting for it.
struct Prepared {
    IDispatch* object;
    const ops::Interface* iface;
    const ops::Operation* op;
    Values args;
};

std::string NameOf(const ops::Interface& iface, const ops::Operation& op) {
    return std::string(iface.name) + "." + std::string(op.name);
}

HostError Malformed(const Prepared& call, VARTYPE got) {
    return HostError(hr::kUnexpected, "Malformed answer to " + NameOf(*call.iface, *call.op) + ": variant type " +
                                          std::to_string(got));
}

// The result as the type the table gives; another type that converts (a
// short for a long, an empty text) is taken too.
VARIANT& As(Variant& r, VARTYPE type, const Prepared& call) {
    if (V_VT(&r.v) != type && FAILED(VariantChangeType(&r.v, &r.v, 0, type))) throw Malformed(call, V_VT(&r.v));
    return r.v;
}

// One piece of work for the link's thread.
struct Job {
    enum class Kind { kCalls, kQuery, kRelease, kAttach, kEnd };
    Kind kind = Kind::kCalls;
    bool awaited = true;
    std::vector<Prepared> calls;         // kCalls
    IDispatch* object = nullptr;         // kQuery, kRelease
    const ops::Interface* to = nullptr;  // kQuery
    // Filled in by the link's thread.
    std::vector<Values> answers;
    ObjectRef reference;  // kQuery, kAttach
    std::exception_ptr error;
    bool done = false;
};
using JobP = std::shared_ptr<Job>;

JobP NewJob(Job::Kind kind) {
    auto job = std::make_shared<Job>();
    job->kind = kind;
    return job;
}

HostError LinkDropped() {
    return HostError(hr::kDisconnected, "The link to the host was dropped: it did not answer in time");
}

bool IsWrite(const ops::Operation& op) { return op.name == ops::Op<"ITavrelContourPart", "UpdateVertex">().name; }

// The link to one host: its COM objects live on a thread of its own, in the
// multithreaded apartment, and only that thread calls them. A caller waits
// at most HostCallTimeout() for an answer, its windows painted meanwhile;
// COM cannot cancel a call under Wine (CoCancelCall is a stub), so a host
// that stops answering holds the link's thread, not the caller's.
//
// Once a call has timed out the link is stalled: writes (the put-back of an
// unfinished shape) queue for the thread, everything else fails at once. When
// the stuck call returns, the thread makes the queued writes and nothing else,
// and it ends when the link is closed, releasing what it still holds.
class Channel : public std::enable_shared_from_this<Channel> {
public:
    Channel()
        : work_(CreateEventW(nullptr, FALSE, FALSE, nullptr)),
          answered_(CreateEventW(nullptr, FALSE, FALSE, nullptr)),
          finished_(CreateEventW(nullptr, TRUE, FALSE, nullptr)) {
        if (!work_ || !answered_ || !finished_) throw std::runtime_error("Cannot make the host link's events");
    }
    ~Channel() {
        CloseHandle(work_);
        CloseHandle(answered_);
        CloseHandle(finished_);
    }
    Channel(const Channel&) = delete;
    Channel& operator=(const Channel&) = delete;

    static std::shared_ptr<Channel> Start() {
        auto channel = std::make_shared<Channel>();
        std::thread([channel] { channel->Serve(); }).detach();
        std::lock_guard lock(linksMutex);
        std::erase_if(links, [](const std::weak_ptr<Channel>& link) { return link.expired(); });
        links.push_back(channel);
        return channel;
    }

    // The caller's side.
    void Post(JobP job) {
        {
            std::lock_guard lock(mutex_);
            if (ended_) return;
            queue_.push_back(std::move(job));
        }
        SetEvent(work_);
    }
    void Await(const JobP& job) {
        const auto deadline = Clock::now() + std::chrono::milliseconds(HostCallTimeout());
        for (;;) {
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
            {
                std::lock_guard lock(mutex_);
                if (job->done) break;
                if (left <= 0) {
                    stalled_ = true;
                    throw HostError(hr::kTimeout, "The host did not answer " + current_ + " in time");
                }
            }
            const DWORD woken = MsgWaitForMultipleObjects(1, &answered_, FALSE, static_cast<DWORD>(left),
                                                          QS_PAINT | QS_TIMER | QS_SENDMESSAGE);
            if (woken == WAIT_OBJECT_0 + 1) KeepPainted();
        }
        if (job->error) std::rethrow_exception(job->error);
    }
    bool Stalled() {
        std::lock_guard lock(mutex_);
        return stalled_;
    }
    // The link's end: the thread makes what is queued (a stalled one once
    // its call returns), releases its objects and ends. A healthy link is
    // waited for, a stalled one is not.
    void Close() {
        {
            std::lock_guard lock(mutex_);
            closing_ = true;
        }
        Post(NewJob(Job::Kind::kEnd));
        if (!Stalled()) WaitForSingleObject(finished_, static_cast<DWORD>(HostCallTimeout()));
    }
    bool Closing() {
        std::lock_guard lock(mutex_);
        return closing_;
    }
    bool WaitUntilFinished(int milliseconds) {
        return WaitForSingleObject(finished_, static_cast<DWORD>(milliseconds)) == WAIT_OBJECT_0;
    }
    void Release(IDispatch* object) {
        JobP job = NewJob(Job::Kind::kRelease);
        job->awaited = false;
        job->object = object;
        Post(std::move(job));
    }

private:
    using Clock = std::chrono::steady_clock;

    // Only what keeps the caller's windows drawn and their timers running;
    // input waits for the caller's own message loop.
    static void KeepPainted() {
        MSG msg;
        for (int i = 0; i < 64 && PeekMessageW(&msg, nullptr, WM_PAINT, WM_PAINT, PM_REMOVE); ++i)
            DispatchMessageW(&msg);
        for (int i = 0; i < 64 && PeekMessageW(&msg, nullptr, WM_TIMER, WM_TIMER, PM_REMOVE); ++i)
            DispatchMessageW(&msg);
    }

    // The link's thread.
    void Serve() {
        CoInitializeEx(nullptr, COINIT_MULTITHREADED);
        for (bool open = true; open;) {
            WaitForSingleObject(work_, INFINITE);
            while (open) {
                JobP job = Next();
                if (!job) break;
                if (job->kind == Job::Kind::kEnd)
                    open = false;
                else
                    Do(*job);
                Finish(*job);
            }
        }
        for (IDispatch* object : owned_) object->Release();
        owned_.clear();
        std::deque<JobP> left;
        {
            std::lock_guard lock(mutex_);
            ended_ = true;
            left.swap(queue_);
        }
        left.clear();
        CoUninitialize();
        SetEvent(finished_);
    }
    JobP Next() {
        std::lock_guard lock(mutex_);
        if (queue_.empty()) return nullptr;
        JobP job = std::move(queue_.front());
        queue_.pop_front();
        return job;
    }
    void Finish(Job& job) {
        {
            std::lock_guard lock(mutex_);
            job.done = true;
        }
        if (job.awaited) SetEvent(answered_);
    }
    void Do(Job& job) {
        try {
            switch (job.kind) {
                case Job::Kind::kCalls:
                    Calls(job);
                    return;
                case Job::Kind::kQuery:
                    Under("QueryInterface " + std::string(job.to->name));
                    job.reference = Query(job.object, *job.to);
                    return;
                case Job::Kind::kRelease:
                    Forget(job.object);
                    return;
                case Job::Kind::kAttach:
                    Under("GetActiveObject");
                    job.reference = AttachNow();
                    return;
                case Job::Kind::kEnd:
                    return;
            }
        } catch (...) {
            if (job.awaited)
                job.error = std::current_exception();
            else if (!deferred_)
                deferred_ = std::current_exception();
        }
    }
    // A failed unawaited call fails the next awaited one, which then is not
    // made, and nothing between them is.
    void Calls(Job& job) {
        if (Stalled()) {
            PutBack(job);
            throw LinkDropped();
        }
        if (deferred_) {
            if (job.awaited) std::rethrow_exception(std::exchange(deferred_, nullptr));
            return;
        }
        for (const Prepared& call : job.calls) {
            Under(NameOf(*call.iface, *call.op));
            job.answers.push_back(Make(call));
        }
    }
    // What a timeout names.
    void Under(std::string call) {
        std::lock_guard lock(mutex_);
        current_ = std::move(call);
    }
    // Best effort, in order: a write the host refuses does not stop the
    // others; a host that is gone does.
    void PutBack(const Job& job) {
        for (const Prepared& call : job.calls) {
            if (gone_ || !IsWrite(*call.op)) continue;
            try {
                Make(call);
            } catch (const HostError& e) {
                gone_ = e.code() == hr::kDisconnected;
            }
        }
    }

    ObjectRef AttachNow();
    ObjectRef Query(IDispatch* object, const ops::Interface& to);
    Values Make(const Prepared& call);
    void Invoke(const Prepared& call, Variant* result, double* outs);
    DISPID Id(IDispatch* object, const ops::Interface& iface, std::string_view member);
    const GUID& Iid(const ops::Interface& iface);
    ObjectRef Own(IDispatch* raw);
    ObjectRef Reference(Variant& r, const Prepared& call);
    Value Result(Variant& r, const Prepared& call);
    void Forget(IDispatch* object) {
        if (auto found = owned_.find(object); found != owned_.end()) {
            owned_.erase(found);
            object->Release();
        }
    }

    HANDLE work_;      // a job is queued
    HANDLE answered_;  // an awaited job is done
    HANDLE finished_;  // the thread has ended
    std::mutex mutex_;
    std::deque<JobP> queue_;
    bool stalled_ = false;
    bool closing_ = false;
    bool ended_ = false;
    std::string current_;  // the call under way, or the last one
    // The link's thread's own.
    std::exception_ptr deferred_;
    bool gone_ = false;
    std::unordered_multiset<IDispatch*> owned_;
    std::map<std::pair<std::string_view, std::string_view>, DISPID> ids_;
    std::map<std::string_view, GUID> iids_;
};

// A host object on COM: one reference to its IDispatch, held by the link's
// thread and released there when the last handle goes.
struct ComObject final : HostObject {
    ComObject(std::shared_ptr<Channel> owner, IDispatch* object) : channel(std::move(owner)), dispatch(object) {}
    ~ComObject() override { channel->Release(dispatch); }
    ComObject(const ComObject&) = delete;
    ComObject& operator=(const ComObject&) = delete;
    std::shared_ptr<Channel> channel;
    IDispatch* dispatch;
};

IDispatch* DispatchOf(const HostObject& object) { return static_cast<const ComObject&>(object).dispatch; }

// Takes over one reference.
ObjectRef Channel::Own(IDispatch* raw) {
    if (!raw) return nullptr;
    owned_.insert(raw);
    return std::make_shared<ComObject>(shared_from_this(), raw);
}

ObjectRef Channel::AttachNow() {
    static const GUID hostClass = ParseGuidAs<GUID>(ops::kHostClassId);
    static const GUID appIid = ParseGuidAs<GUID>(ops::InterfaceOf("ITavrelApplication").iid);
    IUnknown* running = nullptr;
    if (FAILED(GetActiveObject(hostClass, nullptr, &running)) || !running) return nullptr;
    void* app = nullptr;
    const HRESULT hr = running->QueryInterface(appIid, &app);
    running->Release();
    if (FAILED(hr) || !app) return nullptr;
    return Own(static_cast<IDispatch*>(app));
}

ObjectRef Channel::Query(IDispatch* object, const ops::Interface& to) {
    void* raw = nullptr;
    const HRESULT hr = object->QueryInterface(Iid(to), &raw);
    if (hr == E_NOINTERFACE) throw InterfaceNotSupported();
    if (FAILED(hr) || !raw) {
        EXCEPINFO none{};
        throw FailedCall(FAILED(hr) ? hr : E_POINTER, none, object, IID_IDispatch);
    }
    // A dual interface starts with IDispatch's vtable.
    return Own(static_cast<IDispatch*>(raw));
}

ObjectRef Channel::Reference(Variant& r, const Prepared& call) {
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

Value Channel::Result(Variant& r, const Prepared& call) {
    switch (call.op->out[0]) {
        case 'i':
            return std::int32_t{V_I4(&As(r, VT_I4, call))};
        case 'd':
            return V_R8(&As(r, VT_R8, call));
        case 'n':
            return Bool16{V_BOOL(&As(r, VT_BOOL, call))};
        case 's':
            return text::ToUtf8(FromBstr(V_BSTR(&As(r, VT_BSTR, call))));
    }
    return Reference(r, call);
}

// Several results (doubles) come back through arguments by reference.
Values Channel::Make(const Prepared& call) {
    const std::size_t outs = call.op->out.size();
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

void Channel::Invoke(const Prepared& call, Variant* result, double* outs) {
    const ops::Operation& op = *call.op;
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
    IDispatch* object = call.object;
    const HRESULT hr =
        object->Invoke(Id(object, *call.iface, op.name), IID_NULL, LOCALE_USER_DEFAULT,
                       DISPATCH_METHOD | DISPATCH_PROPERTYGET, &params, result ? &result->v : nullptr, &excep, &badArg);
    for (std::size_t i = 0; i < op.in.size(); ++i) VariantClear(&args[count - 1 - i]);
    if (FAILED(hr)) throw FailedCall(hr, excep, object, Iid(*call.iface));
}

static_assert(hr::kUnknownName == static_cast<std::uint32_t>(DISP_E_UNKNOWNNAME));

// A name the host does not know is remembered as such: an optional
// operation the original GIS lacks costs one lookup a link, not one a call.
DISPID Channel::Id(IDispatch* object, const ops::Interface& iface, std::string_view member) {
    const auto key = std::make_pair(iface.name, member);
    const auto absent = [&] {
        return HostError(hr::kUnknownName,
                         "The host has no operation " + std::string(iface.name) + "." + std::string(member));
    };
    if (auto found = ids_.find(key); found != ids_.end()) {
        if (found->second == DISPID_UNKNOWN) throw absent();
        return found->second;
    }
    std::wstring name = text::ToWide(member);
    LPOLESTR names[] = {name.data()};
    DISPID id = DISPID_UNKNOWN;
    const HRESULT hr = object->GetIDsOfNames(IID_NULL, names, 1, LOCALE_USER_DEFAULT, &id);
    if (hr == DISP_E_UNKNOWNNAME) {
        ids_.emplace(key, DISPID_UNKNOWN);
        throw absent();
    }
    if (FAILED(hr)) {
        EXCEPINFO none{};
        throw FailedCall(hr, none, object, Iid(iface));
    }
    ids_.emplace(key, id);
    return id;
}

const GUID& Channel::Iid(const ops::Interface& iface) {
    auto found = iids_.find(iface.name);
    if (found == iids_.end()) found = iids_.emplace(iface.name, ParseGuidAs<GUID>(iface.iid)).first;
    return found->second;
}

// The proxies' side of a link: each call one job for the link's thread.
class ComLink final : public HostLink {
public:
    explicit ComLink(std::shared_ptr<Channel> channel) : channel_(std::move(channel)) {}
    ~ComLink() override { channel_->Close(); }
    ComLink(const ComLink&) = delete;
    ComLink& operator=(const ComLink&) = delete;

    Values Call(const HostCall& call) override {
        JobP job = Calls({&call, 1});
        if (channel_->Stalled()) return PutBack(call, std::move(job));
        channel_->Post(job);
        channel_->Await(job);
        return std::move(job->answers[0]);
    }
    std::vector<Values> CallTogether(std::span<const HostCall> calls) override {
        if (channel_->Stalled()) throw LinkDropped();
        JobP job = Calls(calls);
        channel_->Post(job);
        channel_->Await(job);
        return std::move(job->answers);
    }
    // Its failure fails the next call.
    void SendUnawaited(const HostCall& call) override {
        JobP job = Calls({&call, 1});
        job->awaited = false;
        if (channel_->Stalled()) {
            PutBack(call, std::move(job));
            return;
        }
        channel_->Post(std::move(job));
    }
    ObjectRef QueryInterface(const ObjectRef& object, const ops::Interface&, const ops::Interface& to) override {
        if (channel_->Stalled()) throw LinkDropped();
        JobP job = NewJob(Job::Kind::kQuery);
        job->object = DispatchOf(*object);
        job->to = &to;
        channel_->Post(job);
        channel_->Await(job);
        return std::move(job->reference);
    }

private:
    static JobP Calls(std::span<const HostCall> calls) {
        JobP job = NewJob(Job::Kind::kCalls);
        for (const HostCall& c : calls)
            job->calls.push_back({DispatchOf(c.object), &c.iface, &c.op, Values(c.args.begin(), c.args.end())});
        return job;
    }
    // A stalled link takes writes for later and answers them at once.
    Values PutBack(const HostCall& call, JobP job) {
        if (!IsWrite(call.op)) throw LinkDropped();
        job->awaited = false;
        channel_->Post(std::move(job));
        return {};
    }

    std::shared_ptr<Channel> channel_;
};

}  // namespace

HostError ComError(std::uint32_t code, const std::wstring& description) {
    if (!description.empty()) return HostError(code, text::ToUtf8(description));
    return HostError(code, text::ToUtf8(SystemText(code)));
}

void SetHostCallTimeout(int milliseconds) { callTimeoutMs = milliseconds; }
int HostCallTimeout() { return callTimeoutMs; }

bool FinishHostLinks(int milliseconds) {
    std::vector<std::shared_ptr<Channel>> running;
    {
        std::lock_guard lock(linksMutex);
        for (const auto& link : links)
            if (auto channel = link.lock(); channel && channel->Closing()) running.push_back(std::move(channel));
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
    for (const auto& channel : running) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (!channel->WaitUntilFinished(static_cast<int>(std::max<long long>(left.count(), 0)))) return false;
    }
    return true;
}

// The link's thread looks the host up; the caller waits for it as for a call.
std::shared_ptr<ITavrelApplication> AttachToHost() {
    auto channel = Channel::Start();
    auto link = std::make_shared<ComLink>(channel);
    JobP job = NewJob(Job::Kind::kAttach);
    channel->Post(job);
    channel->Await(job);
    if (!job->reference) return nullptr;
    return HostApplication(std::move(link), std::move(job->reference));
}

}  // namespace tavrel
