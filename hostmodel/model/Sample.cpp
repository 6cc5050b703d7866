// The sample data set: SK-42 plane coordinates in the stored form (northing
// minus 6,000,000 m, easting from the 60° meridian), around 55°N 60°E.
#include <cmath>
#include <cstdint>
#include <numbers>
#include <string>

#include "hostmodel/model/Dataset.h"

namespace hostmodel {
namespace {

// A small deterministic generator, so every new database is the same.
class Wander {
public:
    explicit Wander(std::uint32_t seed) : state_(seed) {}
    double Next() {  // in [-1, 1)
        // Steps the state as a linear congruential generator; uint32_t arithmetic wraps modulo
        // 2^32, so a seed always yields the same sequence.
        state_ = state_ * 1664525u + 1013904223u;
        // The top 24 bits divided by 2^23 lie in [0, 2) and are then shifted to [-1, 1): a shifted
        // state of 0 gives −1.0, and one of 2^23 gives 0.0.
        return static_cast<double>(state_ >> 8) / (1u << 23) - 1.0;
    }

private:
    std::uint32_t state_;
};

// Starts at exactly (x, y) and takes count steps of step metres. The heading starts in [−3, 3)
// radians and turns by up to ±0.4 after each vertex. The third value is 180 plus a jitter rounded
// to hundredths, so it stays within 140…220. Positions are not rounded.
std::vector<Vertex> Polyline(double x, double y, int count, double step, std::uint32_t seed) {
    Wander w(seed);
    std::vector<Vertex> vertices;
    double heading = w.Next() * 3;
    for (int i = 0; i < count; ++i) {
        vertices.push_back({x, y, 180.0 + std::round(w.Next() * 4000) / 100});
        heading += w.Next() * 0.4;
        x += step * std::cos(heading);
        y += step * std::sin(heading);
    }
    return vertices;
}

// Places count vertices at evenly spaced angles around (x, y), each at the radius jittered by up
// to ±20 % and rounded to centimetres, then repeats the first, which gives count + 1 vertices, all
// with a third value of 0.
std::vector<Vertex> Ring(double x, double y, double radius, int count, std::uint32_t seed) {
    Wander w(seed);
    std::vector<Vertex> vertices;
    for (int i = 0; i < count; ++i) {
        double angle = 2 * std::numbers::pi * i / count;
        double r = radius * (1 + 0.2 * w.Next());
        vertices.push_back({std::round((x + r * std::cos(angle)) * 100) / 100,
                            std::round((y + r * std::sin(angle)) * 100) / 100, 0.0});
    }
    vertices.push_back(vertices.front());  // closed
    return vertices;
}

void Hydrography(Map& map) {
    auto& rivers = map.AddLayer("HYD-RIV", "Реки и ручьи");
    // Every Polyline and Ring call in this file passes a different seed, so no two shapes share
    // the same wander, yet each comes out the same on every run.
    rivers.AddObject("100001", "р. Миасс", "река", 658.0, 1).AddShape().AddPart(Polyline(96500, -18000, 400, 120, 7));
    rivers.AddObject("100002", "р. Уфа", "река", 918.0, 1).AddShape().AddPart(Polyline(142000, -71000, 250, 150, 11));
    auto& creek = rivers.AddObject("100003", "руч. Безымянный", "ручей", 3.5, 4);
    creek.AddShape().AddPart(Polyline(101200, 4300, 12, 40, 13));
    creek.shapes[0].parts[0].vertices[3].Extra = -0.0;  // kept as written
    auto& lakes = map.AddLayer("HYD-LAK", "Озёра и водохранилища");
    auto& lake = lakes.AddObject("100101", "оз. Увильды", "озеро", 68.0, 2);
    auto& water = lake.AddShape();
    water.AddPart(Ring(104000, -9000, 4500, 120, 17));
    water.AddPart(Ring(104300, -8700, 600, 24, 19));  // an island
    lakes.AddObject("100102", "оз. Тургояк", "озеро", 26.4, 2).AddShape().AddPart(Ring(121000, -42000, 3000, 90, 23));
    lakes.AddObject("100103", "Аргазинское вдхр.", "водохранилище", 101.0, 3);  // not yet digitised
}

void Roads(Map& map) {
    auto& roads = map.AddLayer("TRN-ROAD", "Автомобильные дороги");
    roads.AddObject("200001", "М-5 \"Урал\"", "федеральная", 1879.0, 1)
        .AddShape()
        .AddPart(Polyline(88000, -40000, 300, 250, 29));
    // This object gets three shapes: two lines and a third whose single part is empty.
    auto& ring = roads.AddObject("200002", "Объездная дорога", "региональная", 42.7, 2);
    ring.AddShape().AddPart(Polyline(97000, 1000, 60, 200, 31));
    ring.AddShape().AddPart(Polyline(99500, 9500, 40, 200, 37));
    ring.AddShape().AddPart();  // a part without vertices
    auto& rail = map.AddLayer("TRN-RAIL", "Железные дороги");
    rail.AddObject("200101", "Южно-Уральская ж. д.", "двухпутная", 1520.0, 2)
        .AddShape()
        .AddPart(Polyline(60000, -40000, 200, 700, 41));
}

void Settlements(Map& map) {
    auto& bounds = map.AddLayer("SET-BND", "Границы населённых пунктов");
    auto& city = bounds.AddObject("300001", "Челябинск", "город", 530.0, 1189525);
    city.AddShape().AddPart(Ring(98000, 2000, 9000, 200, 43));
    auto& town = bounds.AddObject("300002", "Копейск", "город", 187.0, 149727);
    town.AddShape().AddPart(Ring(95500, 16500, 3500, 60, 47));
    town.AddShape().AddPart(Ring(91500, 21000, 1200, 30, 53));      // a detached district
    bounds.AddObject("300201", "Проектируемый посёлок", "", 0, 0);  // no shapes at all
    auto& houses = map.AddLayer("SET-BLD", "Отдельные строения");
    // Eight single-vertex objects with IDs 300101…300108, spaced 137.5 m apart along X and 95.25 m
    // along Y; their third values run from 2 to 9.
    for (int i = 0; i < 8; ++i) {
        auto id = std::to_string(300101 + i);
        auto& house = houses.AddObject(id, "строение " + std::to_string(i + 1), "жилое", 0, i + 1);
        house.AddShape().AddPart({{99000.0 + 137.5 * i, -1200.0 + 95.25 * i, 2.0 + i}});
    }
}

// Fills the second project with one map that holds one layer of two objects.
void Archive(Project& project) {
    auto& map = project.AddMap("Съёмка 1998 года");
    auto& layer = map.AddLayer("ARC-OLD", "Старые контуры");
    layer.AddObject("900001", "контур 1", "архив", 1, 1).AddShape().AddPart(Polyline(150000, 50000, 30, 90, 59));
    layer.AddObject("900002", "контур 2", "архив", 2, 2).AddShape().AddPart(Ring(170000, 80000, 2000, 40, 61));
}

}  // namespace

Dataset SampleDataset() {
    Dataset data;
    auto& region = data.AddProject("Челябинская область, СК-42");
    Hydrography(region.AddMap("Гидрография"));
    Roads(region.AddMap("Дорожная сеть"));
    Settlements(region.AddMap("Населённые пункты"));
    // Added with a second argument of 1 and, unlike the other maps of this project, given no
    // layers.
    region.AddMap("Растровая подложка", 1);
    Archive(data.AddProject("Архив"));
    // Four entries with second arguments 0…3 and a flag that alternates true, false, true, false.
    data.AddEntry(0, 0, true);
    data.AddEntry(0, 1, false);
    data.AddEntry(0, 2, true);
    data.AddEntry(0, 3, false);
    // Selects the creek added in Hydrography.
    data.selection = {"100003"};
    // 1200 × 900 device units at 25 m: X 87,500…110,000, Y −15,000…15,000.
    data.view = View{0, 0, 1200, 900, 110000.0, -15000.0, 25.0};
    return data;
}

}  // namespace hostmodel
