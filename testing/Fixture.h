// A small data set that shows every case the model must handle, and a walk
// that calls every read operation and writes down what came back.
#pragma once

#include <gtest/gtest.h>

#include <bit>
#include <cstdio>
#include <limits>
#include <sstream>
#include <string>
#include <variant>

#include "host/Tavrel_TLB.h"
#include "hostmodel/model/Dataset.h"
#include "testing/Bits.h"

namespace fixture {

using namespace hostmodel;
using namespace tavrel;

inline const double kNaNPayload = std::bit_cast<double>(std::uint64_t{0x7ff8000000000123});

using testbits::Bits;
using testbits::BitsHex;

// The HostError that call throws; a test failure when it throws none.
template <typename F>
HostError Failure(F&& call) {
    try {
        call();
    } catch (const HostError& e) {
        return e;
    }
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
    a.AddShape().AddPart({{100, 10, 1}, {110, 20, kNaNPayload}, {120, 30, -0.0}});
    a.AddShape().AddPart({{200, 10, 4}});
    a.shapes[1].AddPart();                                                  // no vertices
    roads.AddObject("B").AddShape().AddPart({{150, 25, 0}, {400, 25, 0}});  // crosses x 300
    roads.AddObject("C");                                                   // no shapes
    p.AddMap("Gauge").AddLayer("L2", "вторая").AddObject("D").AddShape().AddPart({{105, 15, 0}});
    p.maps.back().vectorInterface = false;
    p.AddMap("Raster", 1);
    d.AddProject("Second").AddMap("Untouched").AddLayer("L9", "x").AddObject("Z");
    d.AddEntry(0, 0, true);
    d.AddEntry(0, 2, false);
    d.selection = {"B", "A"};
    d.view = View{0, 0, 100, 50, 1000.0, -500.0, 2.0};
    return d;
}

// Small() as read from a GIS file: a source for the first map, fields of
// every type on layer L1 and a value of every kind on its objects; the other
// layers have no GIS data.
inline Dataset WithGisData() {
    Dataset d = Small();
    d.projects[0].maps[0].source = MapSource{"дороги.gpkg", "GPKG", "PROJCS[\"СК-42 / зона 10\"]", 10500000.0};
    d.projects[0].maps[2].source = MapSource{"", "", "", std::nullopt};  // known to be from a file, no more
    auto& layer = d.projects[0].maps[0].layers[0];
    layer.gis = GisLayer{"главные_дороги",
                         0x80000002,  // line string with Z
                         {{"имя", FieldType::kString, FieldSubtype::kNone, 80, 0, false},
                          {"id", FieldType::kInteger64, FieldSubtype::kNone, 0, 0, true},
                          {"длина", FieldType::kReal, FieldSubtype::kFloat32, 12, 3, true},
                          {"flag", FieldType::kInteger, FieldSubtype::kBoolean, 1, 0, true},
                          {"built", FieldType::kDateTime, FieldSubtype::kNone, 0, 0, true},
                          {"blob", FieldType::kBinary, FieldSubtype::kNone, 0, 0, true}}};
    using L = std::numeric_limits<std::int64_t>;
    auto& objects = layer.objects;
    objects[0].fid = L::min();
    objects[0].geometryType = 0x80000005;  // a multi line string with Z: two shapes
    objects[0].attributes = {
        std::string("Ленина \"1\"\t"), L::max(), -0.0, Null{}, DateTime{"2024/05/17 13:45:07.250+03"},
        Bytes{0x00, 0xff, 0x7f}};
    objects[1].fid = 0;
    objects[1].geometryType = 0x80000002;
    objects[1].attributes = {std::string(), L::min(), kNaNPayload, std::int64_t{1}, Unset{}, Bytes{}};
    objects[2].attributes = {Null{}, Unset{}, 5e-324, Null{}, DateTime{""}, Null{}};  // no FID
    return d;
}

// The GIS data of a data set, one line each, doubles and bytes in hex:
// equal texts, equal data bit for bit.
inline std::string GisOf(const Dataset& data) {
    auto hex = [](double d) { return BitsHex(d); };
    std::ostringstream out;
    for (const auto& project : data.projects)
        for (const auto& map : project.maps) {
            if (const auto& s = map.source)
                out << "source " << map.name << ": " << s->file << "|" << s->driver << "|" << s->crsWkt << "|"
                    << (s->falseEasting ? hex(*s->falseEasting) : "none") << "\n";
            for (const auto& layer : map.layers) {
                if (const auto& g = layer.gis) {
                    out << "layer " << layer.id << ": " << g->name << " " << g->geometryType << "\n";
                    for (const auto& f : g->fields)
                        out << "  field " << f.name << " " << Name(f.type) << " " << Name(f.subtype) << " " << f.width
                            << " " << f.precision << " " << f.nullable << "\n";
                }
                for (const auto& o : layer.objects) {
                    out << "  object " << o.id << " fid " << (o.fid ? std::to_string(*o.fid) : "none") << " type "
                        << (o.geometryType ? std::to_string(*o.geometryType) : "none") << ":";
                    for (const auto& value : o.attributes) {
                        out << " " << value.index() << "=";
                        if (auto i = std::get_if<std::int64_t>(&value)) out << *i;
                        if (auto r = std::get_if<double>(&value)) out << hex(*r);
                        if (auto t = std::get_if<std::string>(&value)) out << "'" << *t << "'";
                        if (auto t = std::get_if<DateTime>(&value)) out << "'" << t->text << "'";
                        if (auto b = std::get_if<Bytes>(&value))
                            for (auto byte : *b) out << std::hex << int(byte) << "." << std::dec;
                    }
                    out << "\n";
                }
            }
        }
    return out.str();
}

class Walk {
public:
    explicit Walk(ITavrelApplication& app) : app_(app) {}

    // Everything a client can read, in a fixed order; doubles by their bits.
    std::string All() {
        auto db = app_.ActiveDb();
        auto store = db->MapObjects();
        for (int p = 0; p < 2; ++p) Project(*db->MapProjects()->Item(p), *store);
        auto selection = app_.Selection();
        for (int i = 0; i < selection->Count(); ++i) Line("selected " + selection->IDs(i));
        auto entries = app_.ActiveProject()->MapEntries();
        for (int i = 0; i < entries->Count(); ++i)
            Line("entry " + entries->Item(i)->Map()->Name() + " " + std::to_string(entries->Item(i)->Visible()));
        auto view = app_.MainWindow()->MapWindow()->MapView();
        int l = view->DeviceLeft(), t = view->DeviceTop(), r = view->DeviceRight(), b = view->DeviceBottom();
        WorldPoint lb = view->DeviceToWorld(l, b), rt = view->DeviceToWorld(r, t);
        Line("view " + std::to_string(l) + " " + std::to_string(t) + " " + std::to_string(r) + " " + std::to_string(b) +
             " " + Hex(lb.X) + " " + Hex(lb.Y) + " " + Hex(rt.X) + " " + Hex(rt.Y));
        return out_.str();
    }

    static std::string Hex(double d) { return BitsHex(d); }

private:
    void Line(const std::string& text) { out_ << text << '\n'; }

    // What a read gives, or its failure: the optional operations fail on a
    // host that lacks them or does not know a layer's CRS.
    template <typename Read>
    static std::string Answer(Read&& read) {
        try {
            return read();
        } catch (const HostError& e) {
            char code[16];
            std::snprintf(code, sizeof code, "%08X", static_cast<unsigned>(e.code()));
            return std::string("error ") + code + " " + e.what();
        }
    }

    void Project(ITavrelMapProject& project, ITavrelMapObjects& store) {
        auto maps = project.Maps();
        for (int m = 0; m < maps->Count(); ++m) {
            auto map = maps->Item(m);
            Line("map " + map->Name() + " type " + std::to_string(map->MapType()));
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
        Line("  meridian " + Answer([&] { return Hex(layer.AxialMeridian()); }));
        for (auto query = store.QueryByLayers(id); !query->Eof(); query->MoveNext())
            Object(*store.GetObject(query->ObjectID()));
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
        Line("    in layer " + Answer([&] { return object.Layer()->ID(); }));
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

    ITavrelApplication& app_;
    std::ostringstream out_;
};

}  // namespace fixture
