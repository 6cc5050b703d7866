// A small data set that shows every case the model must handle, and a walk
// that calls every read operation and writes down what came back.
#pragma once

#include <gtest/gtest.h>

#include <bit>
#include <cstdio>
#include <sstream>
#include <string>

#include "Dataset.h"
#include "Tavrel_TLB.h"

namespace fixture {

using namespace gishost;
using namespace tavrel;

// A NaN with nonzero low bits: only a bit-for-bit copy keeps it. Compare it through Bits, since ==
// never finds a NaN equal to anything.
inline const double kNaNPayload = std::bit_cast<double>(std::uint64_t{0x7ff8000000000123});

inline std::uint64_t Bits(double d) { return std::bit_cast<std::uint64_t>(d); }

// The HostError that call throws; a test failure when it throws none.
template <typename F>
HostError Failure(F&& call) {
    // Only HostError is caught; any other exception leaves this function and reaches the test.
    try {
        call();
    } catch (const HostError& e) {
        return e;
    }
    // ADD_FAILURE does not stop the test, so a placeholder error is returned and the caller still
    // gets a value.
    ADD_FAILURE() << "no HostError";
    return HostError(0, "none");
}

// Two maps of kind 2 (one refusing the vector interface), one of kind 1,
// a second project; objects with several, one and no shapes.
inline Dataset Small() {
    Dataset d;
    auto& p = d.AddProject("Первый");
    auto& roads = p.AddMap("Дороги").AddLayer("L1", "Главные дороги");
    auto& a = roads.AddObject("A", "text one", "text two", 1.5, -0.0);
    // The first shape's part holds three vertices whose Extra values are 1, the NaN payload and
    // -0.0; Number2 above is -0.0 as well.
    a.AddShape().AddPart({{100, 10, 1}, {110, 20, kNaNPayload}, {120, 30, -0.0}});
    a.AddShape().AddPart({{200, 10, 4}});
    // The second shape has a one-vertex part and then a part with no vertices.
    a.shapes[1].AddPart();                                                  // no vertices
    roads.AddObject("B").AddShape().AddPart({{150, 25, 0}, {400, 25, 0}});  // crosses x 300
    roads.AddObject("C");                                                   // no shapes
    p.AddMap("Gauge").AddLayer("L2", "вторая").AddObject("D").AddShape().AddPart({{105, 15, 0}});
    // Applies to the "Gauge" map just added, the last one in the project.
    p.maps.back().vectorInterface = false;
    p.AddMap("Raster", 1);
    d.AddProject("Second").AddMap("Untouched").AddLayer("L9", "x").AddObject("Z");
    d.AddEntry(0, 0, true);
    d.AddEntry(0, 2, false);
    d.selection = {"B", "A"};
    d.view = View{0, 0, 100, 50, 1000.0, -500.0, 2.0};
    return d;
}

// Turns every read into lines of text, so two applications can be compared with a single string
// comparison.
class Walk {
public:
    explicit Walk(ITavrelApplication& app) : app_(app) {}

    // Everything a client can read, in a fixed order; doubles by their bits.
    std::string All() {
        auto db = app_.ActiveDb();
        auto store = db->MapObjects();
        // Reads the first two projects only, as many as Small has.
        for (int p = 0; p < 2; ++p) Project(*db->MapProjects()->Item(p), *store);
        auto selection = app_.Selection();
        for (int i = 0; i < selection->Count(); ++i) Line("selected " + selection->IDs(i));
        auto entries = app_.ActiveProject()->MapEntries();
        for (int i = 0; i < entries->Count(); ++i)
            Line("entry " + entries->Item(i)->Map()->Name() + " " + std::to_string(entries->Item(i)->Visible()));
        auto view = app_.MainWindow()->MapWindow()->MapView();
        int l = view->DeviceLeft(), t = view->DeviceTop(), r = view->DeviceRight(), b = view->DeviceBottom();
        // Converts the device corners, left-bottom and right-top, to world coordinates, so the
        // text covers both the window and the transform.
        WorldPoint lb = view->DeviceToWorld(l, b), rt = view->DeviceToWorld(r, t);
        Line("view " + std::to_string(l) + " " + std::to_string(t) + " " + std::to_string(r) + " " + std::to_string(b) +
             " " + Hex(lb.X) + " " + Hex(lb.Y) + " " + Hex(rt.X) + " " + Hex(rt.Y));
        return out_.str();
    }

    static std::string Hex(double d) {
        // 16 hex digits plus the terminator fit in 24 bytes. Bits rather than values, so -0.0 and
        // 0.0, or NaNs with different payloads, give different text.
        char buffer[24];
        std::snprintf(buffer, sizeof buffer, "%016llx",
                      static_cast<unsigned long long>(std::bit_cast<std::uint64_t>(d)));
        return buffer;
    }

private:
    void Line(const std::string& text) { out_ << text << '\n'; }

    void Project(ITavrelMapProject& project, ITavrelMapObjects& store) {
        auto maps = project.Maps();
        for (int m = 0; m < maps->Count(); ++m) {
            auto map = maps->Item(m);
            Line("map " + map->Name() + " type " + std::to_string(map->MapType()));
            // When the vector interface is refused, the HostError message becomes a line, so the
            // refusal is part of the compared text and the walk goes on with the next map.
            try {
                auto layers = map->QueryVectorMap()->Layers();
                for (int l = 0; l < layers->Count(); ++l) Layer(*layers->Item(l), store);
            } catch (const HostError& e) {
                Line(std::string("  ") + e.what());
            }
        }
    }

    void Layer(ITavrelLayer& layer, ITavrelMapObjects& store) {
        const std::string id = layer.ID();
        Line("  layer " + id + " " + layer.Name());
        for (auto query = store.QueryByLayers(id); !query->Eof(); query->MoveNext())
            Object(*store.GetObject(query->ObjectID()));
        // Each rectangle query runs twice, with inside kTrue and kFalse, and lists the IDs in the
        // order the query returns them.
        for (Bool16 inside : {kTrue, kFalse}) {
            std::string ids;
            for (auto query = store.QueryInRect(id, 90, 300, 0, 40, inside); !query->Eof(); query->MoveNext())
                ids += " " + query->ObjectID();
            Line("  in rect " + std::to_string(inside) + ":" + ids);
        }
    }

    void Object(ITavrelMapObject& object) {
        Line("    object " + object.Text1() + "|" + object.Text2() + "|" + Hex(object.Number1()) + "|" +
             Hex(object.Number2()));
        auto shapes = object.Shapes();
        for (int s = 0; s < shapes->Count(); ++s) {
            auto contour = shapes->Item(s)->Contour();
            for (int p = 0; p < contour->Count(); ++p) {
                auto part = contour->Item(p);
                std::string line = "      part " + std::to_string(s) + "." + std::to_string(p) + ":";
                for (int i = 0; i < part->VertexCount(); ++i) {
                    Vertex v = part->GetVertex(i);
                    line += " " + Hex(v.X) + "," + Hex(v.Y) + "," + Hex(v.Extra);
                }
                Line(line);
            }
        }
    }

    // Held by reference: the application must outlive the Walk.
    ITavrelApplication& app_;
    std::ostringstream out_;
};

}  // namespace fixture
