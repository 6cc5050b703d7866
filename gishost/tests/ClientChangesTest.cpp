// Uncommitted changes belong to the client that made them: when it leaves,
// Host::DropChangesOf puts them back, and nobody else's commit keeps them.
#include <gtest/gtest.h>

#include <filesystem>
#include <unistd.h>
#include <vector>

#include "gishost/store/Store.h"
#include "hostmodel/model/Model.h"
#include "testing/Fixture.h"

namespace {

using namespace gishost;
using namespace hostmodel;
using fixture::Bits;

// One step of a scenario: a client writes vertex `index` of object A's first
// part (X = Y = Extra = value, or the vertex as stored), or commits.
struct Step {
    // Name passed to Host::SetClient before the step runs; the rows use the empty string for
    // in-process callers, which they treat as a client of their own.
    const char* client;
    // The loop tests index < 0, so any negative index commits, not only -1.
    int index;  // -1: commit
    double value = 0;
    // When set, the step writes the vertex's stored X, Y and Extra, and value is ignored.
    bool asStored = false;
};
// asStored keeps its default false, so the step writes value into X, Y and Extra alike.
Step Write(const char* client, int index, double value) { return {client, index, value}; }
Step PutBack(const char* client, int index) { return {client, index, 0, true}; }
Step Commit(const char* client) { return {client, -1}; }

// Each row gets a fresh Host built from fixture::Small, so no row sees another row's writes,
// commits or drops.
TEST(ClientChanges, ALeavingClientsUncommittedVerticesGoBack) {
    struct Row {
        const char* why;
        std::vector<Step> steps;
        const char* leaving;
        std::vector<double> x;  // object A's first part afterwards; 100, 110, 120 as stored
        // The count DropChangesOf must return. A vertex counts once however often it was written:
        // "written twice" drops 1, while two writes to different vertices drop 2.
        std::size_t dropped;
        // What HasPendingChanges must report after the drop, including changes of clients other
        // than the leaving one.
        bool stillPending;
    };
    // clang-format off
    const Row rows[] = {
        {"its writes go back", {Write("a", 0, 7), Write("a", 1, 8)}, "a", {100, 110, 120}, 2, false},
        {"what it committed stays", {Write("a", 0, 7), Commit("a"), Write("a", 1, 8)}, "a", {7, 110, 120}, 1, false},
        {"a commit by another client counts too", {Write("a", 0, 7), Commit("b")}, "a", {7, 110, 120}, 0, false},
        {"another client's writes stay pending", {Write("a", 0, 7), Write("b", 1, 8)}, "a", {100, 8, 120}, 1, true},
        {"the last writer owns a vertex", {Write("a", 0, 7), Write("b", 0, 9)}, "a", {9, 110, 120}, 0, true},
        {"written twice, back to the committed value", {Write("a", 0, 7), Write("a", 0, 9)}, "a", {100, 110, 120}, 1,
         false},
        {"in-process callers are a client of their own", {Write("", 2, 5)}, "a", {100, 110, 5}, 0, true},
        {"and can drop their own", {Write("", 2, 5)}, "", {100, 110, 120}, 1, false},
        {"put back as stored, bit for bit: nothing left to commit", {Write("a", 0, 7), PutBack("a", 0)}, "b",
         {100, 110, 120}, 0, false},
        {"the same when another client puts it back", {Write("a", 0, 7), PutBack("b", 0)}, "a", {100, 110, 120}, 0,
         false},
    };
    // clang-format on
    const Dataset original = fixture::Small();
    // Taken from a separate copy of the data set, so these stay the stored values whatever the
    // host does to its own copy: X 100, 110, 120, and Extra 1, the NaN payload and -0.0.
    const auto& stored = original.projects[0].maps[0].layers[0].objects[0].shapes[0].parts[0].vertices;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.why);
        Host host(fixture::Small());
        unsigned told = 0;
        // The hook ORs every change mask it is given into told, so one call reporting geometry is
        // enough to show up.
        host.SetChangeHook([&](unsigned changes) { told |= changes; });
        auto objects = host.Application()->ActiveDb()->MapObjects();
        auto part = objects->GetObject("A")->Shapes()->Item(0)->Contour()->Item(0);
        for (const Step& step : row.steps) {
            host.SetClient(step.client);
            // A commit takes every pending change whoever made it: in row three, "b" commits the
            // write of "a", so dropping "a" afterwards puts back nothing.
            if (step.index < 0)
                objects->CommitChanges();
            else if (step.asStored)
                part->UpdateVertex(step.index, stored[step.index].X, stored[step.index].Y, stored[step.index].Extra);
            else
                part->UpdateVertex(step.index, step.value, step.value, step.value);
        }
        host.SetClient("");
        // Forgets the notifications from the writes and commits, so the check below sees only what
        // the drop reported.
        told = 0;

        EXPECT_EQ(host.DropChangesOf(row.leaving), row.dropped);
        // The hook must report kGeometryChanged when something was put back and stay silent when
        // nothing was.
        EXPECT_EQ(told, row.dropped ? kGeometryChanged : 0u);
        EXPECT_EQ(host.HasPendingChanges(), row.stillPending);
        for (int i = 0; i < 3; ++i) {
            const Vertex v = part->GetVertex(i);
            EXPECT_EQ(v.X, row.x[i]) << "vertex " << i;
            // Extra is compared by bits, and only where X came back to the stored value, because
            // == can tell neither NaN payloads nor -0.0 from 0.0.
            if (v.X == stored[i].X) {
                EXPECT_EQ(Bits(v.Extra), Bits(stored[i].Extra)) << "vertex " << i;
            }
        }
    }
}

// The fault this guards against: a tool killed mid-shape, then another
// client's commit writing its half-converted vertices to the file.
TEST(ClientChanges, ACommitAfterTheDropWritesOnlyWhatIsLeft) {
    const auto file = std::filesystem::temp_directory_path() / ("client_changes_" + std::to_string(::getpid()));
    std::filesystem::remove(file);
    // The temporary Store writes the data set and is destroyed at the end of this statement,
    // before the Host opens the same file.
    Store(file.string()).Replace(fixture::Small());
    {
        // The block ends this host before the file is loaded again, so the load reads only what
        // the commit wrote.
        Host host(std::make_unique<Store>(file.string()));
        auto objects = host.Application()->ActiveDb()->MapObjects();
        host.SetClient(":1.7");
        objects->GetObject("A")->Shapes()->Item(0)->Contour()->Item(0)->UpdateVertex(0, 1, 1, 1);
        host.SetClient(":1.8");
        objects->GetObject("B")->Shapes()->Item(0)->Contour()->Item(0)->UpdateVertex(0, 2, 2, 2);
        // One vertex pending for each of the two clients, on objects A and B.
        EXPECT_EQ(host.PendingVertices(), 2u);
        host.DropChangesOf(":1.7");
        // Runs as ":1.8", the last client set; by now only its write of B is pending.
        objects->CommitChanges();
        EXPECT_FALSE(host.HasPendingChanges());
    }
    const Dataset saved = Store(file.string()).Load();
    const auto& roads = saved.projects[0].maps[0].layers[0].objects;
    // Object A's first vertex is back at its stored 100: the dropped write of ":1.7" never reached
    // the file.
    EXPECT_EQ(roads[0].shapes[0].parts[0].vertices[0].X, 100);
    EXPECT_EQ(roads[1].shapes[0].parts[0].vertices[0].X, 2);
    std::filesystem::remove(file);
}

}  // namespace
