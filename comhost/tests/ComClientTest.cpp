// The COM client (host/com) against gishost-com in another process: every
// operation, bit-exact doubles and UTF-16 texts, the error texts, a refused
// interface, no server, a server that dies mid-call; and the type library
// against the table of operations.
#include <objbase.h>
#include <oleauto.h>
#include <gtest/gtest.h>

#include <bit>
#include <cfloat>
#include <chrono>
#include <cstdio>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "host/com/ComHost.h"
#include "host/Guid.h"
#include "host/Operations.h"
#include "hostmodel/json/Json.h"
#include "hostmodel/model/Model.h"
#include "testing/Bits.h"
#include "testing/ComServer.h"
#include "testing/Fixture.h"
#include "text/Unicode.h"

namespace {

using namespace tavrel;
using comtest::ComServer;

// Texts, so that a row's three doubles compare as one.
std::string Bits(double value) { return testbits::BitsHex(value); }

// Each test reaches the server through this. The pointer is empty when no host was attached, which
// the tests check with ASSERT_TRUE or EXPECT_TRUE.
std::shared_ptr<ITavrelApplication> Attach() {
    return comtest::AttachSoon([] { return AttachToHost(); });
}

std::shared_ptr<ITavrelContourPart> PartOf(ITavrelApplication& app, const std::string& id) {
    // Walks to object `id`'s first shape's first contour part, one cross-process call per step. An
    // unknown ID throws HostError at GetObject.
    return app.ActiveDb()->MapObjects()->GetObject(id)->Shapes()->Item(0)->Contour()->Item(0);
}

TEST(ComClient, EveryReadAnswersAsTheModelDoes) {
    // gishost's small fixture, with texts beyond the BMP.
    hostmodel::Dataset data = fixture::Small();
    // Characters outside the BMP travel as UTF-16 surrogate pairs, so a conversion that handled
    // only single units would alter these names.
    data.projects[0].maps[0].name = "Дороги 𝄞";
    data.projects[0].maps[0].layers[0].name = "😀 Главные";
    data.projects[0].maps[0].layers[0].objects[0].text2 = "𝕏-ёж";
    comtest::TempDir dir("msk74-com-walk");
    const std::string file = dir.File("small.json");
    hostmodel::WriteJsonFile(data, file);
    hostmodel::Host local(data);
    // The same walk over an in-process host on the same data gives the expected text, so any
    // difference the COM link adds fails the comparison below.
    const std::string expected = fixture::Walk(*local.Application()).All();
    ComServer server(text::ToWide(file));
    auto app = Attach();
    ASSERT_TRUE(app);
    EXPECT_EQ(fixture::Walk(*app).All(), expected);
}

// Selection, visibility and view set through the control protocol are what
// the client sees and what the file keeps; so is a commit, and only a commit.
TEST(ComClient, ControlsAndCommitsReachTheClientAndTheFile) {
    comtest::TempDir dir("msk74-com-control");
    const std::string file = dir.File("sample.json");
    hostmodel::WriteJsonFile(hostmodel::SampleDataset(), file);
    // Holds the same numbers as the view command below, so the model can compute the expected
    // world point.
    const hostmodel::View view{-3, 7, 640, 480, 123456.5, -0.25, 2.5};
    {
        ComServer server(text::ToWide(file));
        // The controls are sent before attaching, so the client reads what the server already
        // holds.
        ASSERT_EQ(server.Send("select 100001 200002"), "ok");
        ASSERT_EQ(server.Send("visible 1 1"), "ok");
        ASSERT_EQ(server.Send("view -3 7 640 480 123456.5 -0.25 2.5"), "ok");
        auto app = Attach();
        EXPECT_EQ(app->Selection()->Count(), 2);
        EXPECT_EQ(app->Selection()->IDs(1), "200002");
        EXPECT_EQ(app->ActiveProject()->MapEntries()->Item(1)->Visible(), kTrue);
        auto mapView = app->MainWindow()->MapWindow()->MapView();
        EXPECT_EQ(mapView->DeviceLeft(), -3);
        EXPECT_EQ(mapView->DeviceBottom(), 480);
        // Bits concatenates both coordinates, so one comparison catches a difference in either,
        // down to the last bit.
        const WorldPoint got = mapView->DeviceToWorld(640, -3), want = view.ToWorld(640, -3);
        EXPECT_EQ(Bits(got.X) + Bits(got.Y), Bits(want.X) + Bits(want.Y));

        auto objects = app->ActiveDb()->MapObjects();
        auto part = PartOf(*app, "100001");
        part->UpdateVertex(0, 1.0, 2.0, 3.0);
        objects->CommitChanges();
        part->UpdateVertex(1, 4.0, 5.0, 6.0);  // never committed
        // Only vertex 1's update is uncommitted, so one vertex is pending.
        EXPECT_EQ(server.Send("pending"), "ok 1");
        // "save" writes the working copy, pending changes included, elsewhere.
        ASSERT_EQ(server.Send("save " + dir.File("working copy.json")), "ok");
        // The space in the file name survives because After keeps the rest of the line as typed.
        const hostmodel::Dataset saved = hostmodel::ReadJsonFile(dir.File("working copy.json"));
        EXPECT_EQ(saved.projects[0].maps[0].layers[0].objects[0].shapes[0].parts[0].vertices[1].Extra, 6.0);
    }
    // Read after the server's scope has ended. The served file keeps the controls and vertex 0's
    // committed update, while vertex 1 still has the sample's X.
    const hostmodel::Dataset kept = hostmodel::ReadJsonFile(file);
    EXPECT_EQ(kept.selection, (std::vector<std::string>{"100001", "200002"}));
    EXPECT_TRUE(kept.entries[1].visible);
    EXPECT_EQ(kept.view.right, 640);
    EXPECT_EQ(Bits(kept.view.originY), Bits(-0.25));
    const auto& vertices = kept.projects[0].maps[0].layers[0].objects[0].shapes[0].parts[0].vertices;
    EXPECT_EQ(vertices[0].Extra, 3.0);
    EXPECT_EQ(Bits(vertices[1].X),
              Bits(hostmodel::SampleDataset().projects[0].maps[0].layers[0].objects[0].shapes[0].parts[0].vertices[1].X));
}

TEST(ComClient, DoublesCrossBitForBit) {
    const double nan1 = std::bit_cast<double>(0x7ff0000000000001ull);    // signalling, payload 1
    const double nanTop = std::bit_cast<double>(0xffffffffffffffffull);  // negative quiet, every payload bit
    const std::vector<double> values = {-0.0,
                                        nan1,
                                        nanTop,
                                        std::numeric_limits<double>::quiet_NaN(),
                                        DBL_MAX,
                                        -DBL_MAX,
                                        std::numeric_limits<double>::infinity(),
                                        -std::numeric_limits<double>::infinity(),
                                        DBL_TRUE_MIN,
                                        0.1};
    ComServer server;
    auto part = PartOf(*Attach(), "100001");
    // Row i writes one vertex, so the part needs at least as many vertices as there are values.
    ASSERT_GE(part->VertexCount(), static_cast<std::int32_t>(values.size()));
    for (std::size_t i = 0; i < values.size(); ++i) {
        // Each row takes three consecutive values, wrapping around, so every value lands in X, Y
        // and Extra across the rows. Row 9 gets 0.1, -0.0 and nan1.
        const double a = values[i], b = values[(i + 1) % values.size()], c = values[(i + 2) % values.size()];
        part->UpdateVertex(static_cast<std::int32_t>(i), a, b, c);
        const Vertex v = part->GetVertex(static_cast<std::int32_t>(i));
        // Bits compares representations, so -0.0 against 0.0, or a NaN whose payload changed,
        // fails where == on doubles could not tell.
        EXPECT_EQ(Bits(v.X) + Bits(v.Y) + Bits(v.Extra), Bits(a) + Bits(b) + Bits(c)) << "row " << i;
    }
    // Ten rows, none of them committed, give "ok 10".
    EXPECT_EQ(server.Send("pending"), "ok " + std::to_string(values.size()));
}

TEST(ComClient, TextsCrossAsUtf16BothWays) {
    const std::string ids[] = {"𝄞𝕏-ёж", "Дорожная сеть", "😀"};
    ComServer server;
    // The command goes as UTF-8 and Words splits on spaces, so only IDs without spaces can be
    // selected this way. ids[1] has a space and serves only as an argument.
    ASSERT_EQ(server.Send(std::string("select ") + ids[0] + " " + ids[2]), "ok");
    auto app = Attach();
    auto selection = app->Selection();
    ASSERT_EQ(selection->Count(), 2);
    EXPECT_EQ(selection->IDs(0), ids[0]);
    EXPECT_EQ(selection->IDs(1), ids[2]);
    // Out as an argument, back in the error's description.
    try {
        // No object has this ID, so the call throws, and its description carries the text back
        // from the server.
        app->ActiveDb()->MapObjects()->GetObject(ids[1] + ids[0]);
        FAIL() << "an unknown object was found";
    } catch (const HostError& e) {
        EXPECT_EQ(e.code(), hr::kInvalidArg);
        EXPECT_STREQ(e.what(), ("Unknown object ID '" + ids[1] + ids[0] + "'").c_str());
    }
}

TEST(ComClient, ErrorTexts) {
    struct Row {
        const char* code;
        const char* description;
        std::uint32_t expectedCode;
        const char* message;
        const char* why;
    };
    const Row rows[] = {
        {"0x80004005", "Disk full. . ", 0x80004005, "Disk full", "the description, trimmed of spaces and stops"},
        {"0x80070057", "Bad index\t", 0x80070057, "Bad index", "control characters trimmed too"},
        {"0x80070005", "", 0x80070005, nullptr, "no description: the system's text for the code"},
        {"0xA0001234", "", 0xA0001234, "OLE error A0001234", "a code nobody knows"},
        {"0x8002000B", "Vertex 9 is past the end", 0x8002000B, "Vertex 9 is past the end", "the host's own text"},
    };
    ComServer server;
    auto part = PartOf(*Attach(), "100001");
    for (const Row& row : rows) {
        // Clearing first keeps an earlier row's fault from answering this row's call.
        ASSERT_EQ(server.Send("clear-faults"), "ok");
        // The bare name GetVertex matches the operation whatever qualifies it. An empty
        // description leaves the line ending in a space, which After turns into an empty text.
        ASSERT_EQ(server.Send(std::string("fail GetVertex 1 ") + row.code + " " + row.description), "ok");
        try {
            part->GetVertex(0);
            ADD_FAILURE() << row.why << ": no error";
        } catch (const HostError& e) {
            EXPECT_EQ(e.code(), row.expectedCode) << row.why;
            if (row.message) {
                EXPECT_STREQ(e.what(), row.message) << row.why;
            } else {  // whatever the system says, trimmed, and not the last resort
                EXPECT_GT(std::string(e.what()).size(), 0u) << row.why;
                EXPECT_EQ(std::string(e.what()).find("OLE error"), std::string::npos) << row.why << ": " << e.what();
                EXPECT_NE(std::string(e.what()).back(), '.') << row.why;
            }
        }
    }
    // The fault was one call: the next one answers.
    ASSERT_EQ(server.Send("clear-faults"), "ok");
    EXPECT_NO_THROW(part->GetVertex(0));
}

TEST(ComClient, ARefusedInterfaceIsNotSupported) {
    ComServer server;
    auto maps = Attach()->ActiveDb()->MapProjects()->Item(0)->Maps();
    bool refused = false;
    for (std::int32_t m = 0; m < maps->Count(); ++m) {
        auto map = maps->Item(m);
        // Vector maps are skipped. Only the other kinds must refuse QueryVectorMap.
        if (map->MapType() == tavrel::map_type::kVector) continue;
        try {
            map->QueryVectorMap();
        } catch (const HostError& e) {
            EXPECT_EQ(e.code(), hr::kNoInterface);
            EXPECT_STREQ(e.what(), "Interface not supported");
            refused = true;
        }
    }
    EXPECT_TRUE(refused) << "the sample has a raster map, which must refuse";
}

// Holds only while no gishost-com is running on this machine.
TEST(ComClient, NoServerNoHost) { EXPECT_FALSE(AttachToHost()); }

TEST(ComClient, OneServerAtATime) {
    ComServer first;
    // Serve finds the first server answering and returns 1. The first keeps serving below, and its
    // sample selection holds one ID.
    EXPECT_THROW(ComServer second, std::runtime_error);
    EXPECT_EQ(Attach()->Selection()->Count(), 1);
}

TEST(ComClient, AServerThatDiesMidCallIsAClearErrorAtOnce) {
    std::shared_ptr<ITavrelContourPart> part;
    {
        ComServer server;
        part = PartOf(*Attach(), "100001");
        // Arms the fault plan to run main's exit handler in place of answering the armed
        // GetVertex. That handler ends the process with code 3.
        ASSERT_EQ(server.Send("exit-at GetVertex 1"), "ok");
        const auto start = std::chrono::steady_clock::now();
        try {
            part->GetVertex(0);
            ADD_FAILURE() << "a dead server answered";
        } catch (const HostError& e) {
            const double ms =
                std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
            // The timing is printed for the record, not checked.
            std::printf("[ figures ] the error came after %.0f ms: %08X %s\n", ms, e.code(), e.what());
            // The core's "link gone", with the system's words for it.
            EXPECT_EQ(e.code(), hr::kDisconnected);
            EXPECT_EQ(std::string(e.what()).find("OLE error"), std::string::npos) << e.what();
        }
        EXPECT_EQ(server.ExitCode(), 3u);
        // Every later call fails the same way, at once.
        EXPECT_THROW(part->VertexCount(), HostError);
    }
    part.reset();
    EXPECT_FALSE(AttachToHost());
    // The dead server's entry keeps no new one from starting.
    ComServer again;
    EXPECT_TRUE(Attach());
}

// A call the host does not answer in time fails with the link's timeout,
// naming it. The link is dropped then: a read fails at once, a write (the
// put-back of a shape) is queued and reaches the host once it answers again,
// and the link's thread then lets go of every object.
TEST(ComClient, ACallTheHostDoesNotAnswerInTimeDropsTheLink) {
    struct Deadline {
        // The destructor sets the timeout back to 20000 ms even when an ASSERT returns early, so
        // later tests do not run with the short timeout.
        Deadline() { SetHostCallTimeout(1000); }
        ~Deadline() { SetHostCallTimeout(20000); }
    } deadline;
    ComServer server;
    auto part = PartOf(*Attach(), "100001");
    const Vertex v = part->GetVertex(0);
    // 4000 ms is four times the 1000 ms timeout. seen starts at 0, so the very next VertexCount
    // sleeps.
    ASSERT_EQ(server.Send("stall-at VertexCount 1 4000"), "ok");
    try {
        part->VertexCount();
        ADD_FAILURE() << "the call waited for the stalled host";
    } catch (const HostError& e) {
        EXPECT_EQ(e.code(), hr::kTimeout);
        EXPECT_STREQ(e.what(), "The host did not answer ITavrelContourPart.VertexCount in time");
    }
    try {
        part->GetVertex(0);
        ADD_FAILURE() << "a dropped link answered";
    } catch (const HostError& e) {
        EXPECT_EQ(e.code(), hr::kDisconnected) << e.what();
    }
    // The link is dropped, so this write is queued rather than sent. The host can take it only
    // after its 4 s sleep.
    part->UpdateVertex(0, v.X + 1, v.Y, v.Extra);
    part.reset();  // nothing waits for the stuck link's thread
    std::string pending, objects;
    // Polls up to 100 times at 100 ms, about ten seconds, to cover the stall. objects is asked
    // only once pending reads "ok 1", and the count must fall back to one live object.
    for (int i = 0; i < 100 && ((pending = server.Send("pending")) != "ok 1" || (objects = server.Send("objects")) != "ok 1");
         ++i)
        Sleep(100);
    EXPECT_EQ(pending, "ok 1") << "the queued write did not reach the host";
    EXPECT_EQ(objects, "ok 1") << "the link's thread kept host objects";
}

// An application object in this process that fails every call without
// EXCEPINFO: the client must turn to the object's IErrorInfo, and look each
// name up once. It is registered from the multithreaded apartment, where the
// link's thread makes its calls: they reach it directly, so the error info it
// leaves is on the caller's thread.
class FailingHost final : public IDispatch, public ISupportErrorInfo {
public:
    // What every Invoke returns, whatever is asked.
    HRESULT result = E_FAIL;
    // The description Invoke puts in the thread's error info. An empty text means none is set.
    std::wstring errorInfo;
    // Counts GetIDsOfNames calls, to check that the client caches each name.
    int lookups = 0;

    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) override {
        // The application interface's IID from the table of operations, so the client's query for
        // it succeeds.
        static const GUID app = ParseGuidAs<GUID>(ops::FindInterface("ITavrelApplication")->iid);
        *out = nullptr;
        if (iid == IID_IUnknown || iid == IID_IDispatch || iid == app) *out = static_cast<IDispatch*>(this);
        if (iid == IID_ISupportErrorInfo) *out = static_cast<ISupportErrorInfo*>(this);
        return *out ? S_OK : E_NOINTERFACE;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return 2; }  // lives on the test's stack
    ULONG STDMETHODCALLTYPE Release() override { return 1; }
    HRESULT STDMETHODCALLTYPE GetTypeInfoCount(UINT* count) override { return *count = 0, S_OK; }
    HRESULT STDMETHODCALLTYPE GetTypeInfo(UINT, LCID, ITypeInfo**) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE GetIDsOfNames(REFIID, LPOLESTR*, UINT, LCID, DISPID* ids) override {
        ++lookups;
        // Every name gets the same DISPID, since Invoke ignores which member is meant.
        return ids[0] = 7, S_OK;
    }
    // EXCEPINFO is left untouched, so the client learns only the HRESULT and whatever error info
    // the thread holds.
    HRESULT STDMETHODCALLTYPE Invoke(DISPID, REFIID, LCID, WORD, DISPPARAMS*, VARIANT*, EXCEPINFO*, UINT*) override {
        ICreateErrorInfo* create = nullptr;
        IErrorInfo* info = nullptr;
        if (!errorInfo.empty() && SUCCEEDED(CreateErrorInfo(&create))) {
            create->SetDescription(errorInfo.data());
            create->QueryInterface(IID_IErrorInfo, reinterpret_cast<void**>(&info));
            // SetErrorInfo holds its own reference, so both local references are released at once.
            SetErrorInfo(0, info);
            info->Release();
            create->Release();
        }
        return result;
    }
    // Claims error info for every interface, so a client that asks ISupportErrorInfo first goes on
    // to read it.
    HRESULT STDMETHODCALLTYPE InterfaceSupportsErrorInfo(REFIID) override { return S_OK; }
};

TEST(ComClient, WithoutExcepInfoTheObjectsErrorInfoThenTheSystemsText) {
    struct Row {
        HRESULT result;
        const wchar_t* errorInfo;
        const char* message;  // nullptr: the system's text, whatever it says
        const char* why;
    };
    // The first row's text ends in a space and CR LF, which the client trims along with the stop.
    const Row rows[] = {
        {static_cast<HRESULT>(0x80040155), L"Layer is locked. \r\n", "Layer is locked", "IErrorInfo, trimmed"},
        {E_ACCESSDENIED, L"", nullptr, "no error info: the system's text"},
        {static_cast<HRESULT>(0xA0001234), L"", "OLE error A0001234", "nothing knows the code"},
    };
    FailingHost host;
    // The class the client looks for in the running object table, taken from the same table the
    // server uses.
    static const GUID hostClass = ParseGuidAs<GUID>(ops::kHostClassId);
    HANDLE registered = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    HANDLE done = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    HRESULT registering = E_FAIL;
    std::thread apartment([&] {
        CoInitializeEx(nullptr, COINIT_MULTITHREADED);
        DWORD cookie = 0;
        registering = RegisterActiveObject(static_cast<IDispatch*>(&host), hostClass, ACTIVEOBJECT_STRONG, &cookie);
        SetEvent(registered);
        // Keeps the apartment alive until `done`, so the registration outlives every call.
        WaitForSingleObject(done, INFINITE);
        // Revoked on the same thread that registered.
        if (SUCCEEDED(registering)) RevokeActiveObject(cookie, nullptr);
        CoUninitialize();
    });
    WaitForSingleObject(registered, INFINITE);
    // Attaches only after registration succeeded. Otherwise the test fails at EXPECT_TRUE and
    // still joins the thread.
    auto app = SUCCEEDED(registering) ? Attach() : nullptr;
    EXPECT_TRUE(app);
    if (app) {
        for (const Row& row : rows) {
            // Set before each call. Invoke reads them on the link's thread when the call arrives.
            host.result = row.result;
            host.errorInfo = row.errorInfo;
            try {
                app->Selection();
                ADD_FAILURE() << row.why << ": no error";
            } catch (const HostError& e) {
                EXPECT_EQ(e.code(), static_cast<std::uint32_t>(row.result)) << row.why;
                if (row.message)
                    EXPECT_STREQ(e.what(), row.message) << row.why;
                else
                    EXPECT_EQ(std::string(e.what()).find("OLE error"), std::string::npos)
                        << row.why << ": " << e.what();
            }
        }
        // Three calls to Selection make one lookup, because the client kept the DISPID from the
        // first.
        EXPECT_EQ(host.lookups, 1) << "a name is looked up once per interface";
    }
    // The client's reference goes before the object is revoked and the apartment ends.
    app.reset();
    SetEvent(done);
    apartment.join();
    CloseHandle(registered);
    CloseHandle(done);
    EXPECT_HRESULT_SUCCEEDED(registering);
}

// The type library the server registers, against host/Operations.h.
std::string Describe(ITypeInfo* info, const TYPEDESC& type) {
    // Names a TYPEDESC the way Expected names a table type. Pointers recurse and add a star,
    // user-defined types take their documented name, and anything unlisted reads "vt N", so a
    // mismatch shows its VARTYPE.
    switch (type.vt) {
        case VT_I4:
            return "long";
        case VT_R8:
            return "double";
        case VT_BSTR:
            return "BSTR";
        case VT_BOOL:
            return "VARIANT_BOOL";
        case VT_VARIANT:
            return "VARIANT";
        case VT_PTR:
            return Describe(info, *type.lptdesc) + "*";
        case VT_USERDEFINED: {
            ITypeInfo* other = nullptr;
            // A reference that cannot be resolved reads "?", which fails the comparison instead of
            // ending the test.
            if (FAILED(info->GetRefTypeInfo(type.hreftype, &other))) return "?";
            BSTR name = nullptr;
            other->GetDocumentation(MEMBERID_NIL, &name, nullptr, nullptr, nullptr);
            other->Release();
            std::string text = text::ToUtf8(std::wstring(name, SysStringLen(name)));
            SysFreeString(name);
            return text;
        }
        default:
            return "vt " + std::to_string(type.vt);
    }
}

std::string Expected(char type, std::string_view refers) {
    // Maps the table's type letters to the same names Describe gives. An unknown letter yields
    // "?", which Describe never produces for a listed type.
    switch (type) {
        case 'i':
            return "long";
        case 'd':
            return "double";
        case 's':
            return "BSTR";
        case 'n':
            return "VARIANT_BOOL";
        case 'l':
            return "VARIANT";
        case 'o':
            return std::string(refers) + "*";
    }
    return "?";
}

// "Name(in long, out double*, retval ITavrelMaps**)"
std::string Signature(const ops::Operation& op) {
    std::string text = std::string(op.name) + "(";
    const char* comma = "";
    // In-parameters get no referred type; only out-parameters of type 'o' name one.
    for (char t : op.in) text += std::exchange(comma, ", ") + std::string("in ") + Expected(t, {});
    // A single out-parameter is the retval, and several are plain outs. Each gets one more star,
    // so an object retval reads "ITavrelMaps**".
    for (char t : op.out)
        text += std::exchange(comma, ", ") + std::string(op.out.size() == 1 ? "retval " : "out ") +
                Expected(t, op.refers) + "*";
    return text + ")";
}

std::string Signature(ITypeInfo* info, const FUNCDESC& f) {
    BSTR name = nullptr;
    info->GetDocumentation(f.memid, &name, nullptr, nullptr, nullptr);
    std::string text = text::ToUtf8(std::wstring(name, SysStringLen(name))) + "(";
    SysFreeString(name);
    for (SHORT p = 0; p < f.cParams; ++p) {
        const USHORT flags = f.lprgelemdescParam[p].paramdesc.wParamFlags;
        // Retval is tested first because a retval parameter also carries the out flag.
        const char* how = flags & PARAMFLAG_FRETVAL ? "retval " : flags & PARAMFLAG_FOUT ? "out " : "in ";
        text += (p ? ", " : "") + std::string(how) + Describe(info, f.lprgelemdescParam[p].tdesc);
    }
    return text + ")";
}

TEST(TypeLibrary, MatchesTheTableOfOperations) {
    ITypeLib* library = nullptr;
    ASSERT_HRESULT_SUCCEEDED(
        LoadTypeLibEx(comtest::BesideThisProgram(L"gishost-com.exe").c_str(), REGKIND_NONE, &library));
    for (const ops::Interface& iface : ops::kInterfaces) {
        SCOPED_TRACE(std::string(iface.name));
        ITypeInfo* dispatch = nullptr;
        ASSERT_HRESULT_SUCCEEDED(library->GetTypeInfoOfGuid(ParseGuidAs<GUID>(iface.iid), &dispatch));
        // A dual interface: its vtable half holds the operations.
        HREFTYPE vtableRef = 0;
        ITypeInfo* vtable = nullptr;
        // Index -1 on a dual interface's dispatch half yields its vtable half; a non-dual
        // interface fails here.
        ASSERT_HRESULT_SUCCEEDED(dispatch->GetRefTypeOfImplType(-1, &vtableRef)) << "not dual";
        ASSERT_HRESULT_SUCCEEDED(dispatch->GetRefTypeInfo(vtableRef, &vtable));
        TYPEATTR* attr = nullptr;
        vtable->GetTypeAttr(&attr);
        std::vector<std::string> want, have;
        for (const ops::Operation& op : iface.operations)
            if (op.link == ops::Link::kBoth) want.push_back(Signature(op));
        // cFuncs counts only the functions this interface declares, not the inherited IDispatch or
        // IUnknown ones.
        for (WORD f = 0; f < attr->cFuncs; ++f) {
            FUNCDESC* desc = nullptr;
            vtable->GetFuncDesc(f, &desc);
            have.push_back(Signature(vtable, *desc));
            vtable->ReleaseFuncDesc(desc);
        }
        vtable->ReleaseTypeAttr(attr);
        // The lists are compared in order, so the library must declare the operations in the
        // table's order.
        EXPECT_EQ(have, want);
        vtable->Release();
        dispatch->Release();
    }
    library->Release();
}

}  // namespace
