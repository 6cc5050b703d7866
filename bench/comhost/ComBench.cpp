// Figures for the COM link under Wine: one cross-process call of a few
// operations, the same in process, and the tool's "all objects" over COM on
// the sample data set. Prints; asserts nothing.
#include <objbase.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <thread>

#include "comhost/ComObjects.h"
#include "host/com/ComHost.h"
#include "hostmodel/json/Json.h"
#include "hostmodel/model/Model.h"
#include "testing/ComServer.h"
#include "testing/EndToEndChecks.h"
#include "testing/FakeWindow.h"
#include "text/Unicode.h"
#include "transfer/Commands.h"
#include "transfer/HostReferences.h"

namespace {

using Clock = std::chrono::steady_clock;

double Seconds(const std::function<void()>& body) {
    const auto start = Clock::now();
    body();
    return std::chrono::duration<double>(Clock::now() - start).count();
}

void PerCall(const char* what, int calls, const std::function<void()>& call) {
    call();  // names looked up, proxies made
    const double s = Seconds([&] {
        for (int i = 0; i < calls; ++i) call();
    });
    std::printf("%-28s %12.3f µs per call  %12.0f calls/s  (%d calls)\n", what, s / calls * 1e6, calls / s, calls);
}

void Calls(tavrel::ITavrelApplication& app, const char* where, int calls) {
    auto part = app.ActiveDb()->MapObjects()->GetObject("100001")->Shapes()->Item(0)->Contour()->Item(0);
    PerCall((std::string(where) + " VertexCount").c_str(), calls, [&] { part->VertexCount(); });
    PerCall((std::string(where) + " GetVertex").c_str(), calls, [&] { part->GetVertex(3); });
    const tavrel::Vertex v = part->GetVertex(3);
    PerCall((std::string(where) + " UpdateVertex").c_str(), calls, [&] { part->UpdateVertex(3, v.X, v.Y, v.Extra); });
}

// The vertices of the objects that "all objects" moves.
std::size_t MovedVertices(const hostmodel::Dataset& d) {
    const endtoend::Ids moved = endtoend::AllObjects(d);
    std::size_t count = 0;
    for (const auto& p : d.projects)
        for (const auto& m : p.maps)
            for (const auto& l : m.layers)
                for (const auto& o : l.objects)
                    if (moved.count(o.id))
                        for (const auto& s : o.shapes)
                            for (const auto& q : s.parts) count += q.vertices.size();
    return count;
}

// The link's own cost: the server's COM objects in this process, registered
// from the multithreaded apartment, where the link's thread calls them
// directly. What is left over a direct call is the hop to the link's thread
// and back.
void LinkCost() {
    comhost::RegisterTypeLibrary();
    hostmodel::Host local(hostmodel::SampleDataset());
    IUnknown* app = comhost::NewApplication(local.Application());
    HANDLE registered = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    HANDLE done = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    std::thread apartment([&] {
        CoInitializeEx(nullptr, COINIT_MULTITHREADED);
        DWORD cookie = 0;
        RegisterActiveObject(app, comhost::HostClassId(), ACTIVEOBJECT_STRONG, &cookie);
        SetEvent(registered);
        WaitForSingleObject(done, INFINITE);
        RevokeActiveObject(cookie, nullptr);
        CoDisconnectObject(app, 0);
        app->Release();
        CoUninitialize();
    });
    WaitForSingleObject(registered, INFINITE);
    if (auto linked = tavrel::AttachToHost()) Calls(*linked, "link, objects in process", 20000);
    SetEvent(done);
    apartment.join();
    CloseHandle(registered);
    CloseHandle(done);
}

}  // namespace

int main() {
    CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
    {
        hostmodel::Host local(hostmodel::SampleDataset());
        Calls(*local.Application(), "in process", 1000000);
    }
    const comtest::TempDir dir("msk74-com-bench");
    const std::string file = dir.File("sample.json");
    const hostmodel::Dataset sample = hostmodel::SampleDataset();
    {
        comtest::ComServer server;
        Calls(*comtest::AttachSoon([] { return tavrel::AttachToHost(); }), "over COM", 2000);
    }
    LinkCost();
    hostmodel::WriteJsonFile(sample, file);
    {
        comtest::ComServer server(text::ToWide(file));
        {
            // Each commit writes the whole file again.
            auto app = comtest::AttachSoon([] { return tavrel::AttachToHost(); });
            auto objects = app->ActiveDb()->MapObjects();
            auto part = objects->GetObject("100001")->Shapes()->Item(0)->Contour()->Item(0);
            const tavrel::Vertex v = part->GetVertex(0);
            PerCall("UpdateVertex + CommitChanges", 200, [&] {
                part->UpdateVertex(0, v.X, v.Y, v.Extra);
                objects->CommitChanges();
            });
        }
        FakeWindow window;
        window.zone = endtoend::kZone;
        server.Send("log-start");
        const double s = Seconds([&] {
            transfer::Button4Click(window, [] { return comtest::AttachSoon([] { return tavrel::AttachToHost(); }); });
        });
        transfer::ReleaseHostReferences();
        const std::string log = server.Send("log");
        const std::size_t calls = static_cast<std::size_t>(std::count(log.begin(), log.end(), ' '));
        const std::size_t moved = MovedVertices(sample);
        std::printf("\"all objects\" over COM: %zu vertices, %zu calls in %.2f s: %.0f vertices/s, %.0f µs per call\n",
                    moved, calls, s, moved / s, s / calls * 1e6);

        // The same run against the model in process: what is left is the
        // tool's own work (and the model's, which is smaller still).
        hostmodel::Host local(hostmodel::SampleDataset());
        FakeWindow quiet;
        quiet.zone = endtoend::kZone;
        const double own = Seconds([&] { transfer::Button4Click(quiet, [&] { return local.Application(); }); });
        transfer::ReleaseHostReferences();
        std::printf("\"all objects\" in process: %.2f ms; the tool's share of the run over COM: %.3f %%\n", own * 1e3,
                    own / s * 100);
    }
    CoUninitialize();
    return 0;
}
