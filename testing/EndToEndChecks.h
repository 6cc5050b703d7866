// What the four commands must have done to a data set, for the end-to-end
// tests over either link (D-Bus on Linux, COM under Wine): which objects each
// command moves, and a check of every vertex afterwards against the
// conversion of its original, bit for bit.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "geodesy/Geodesy.h"
#include "hostmodel/model/Dataset.h"
#include "testing/Bits.h"
#include "transfer/Commands.h"

namespace endtoend {

using hostmodel::Dataset;
using hostmodel::MapObject;
using Ids = std::set<std::string>;

// The zone and meridian the tests type into the window.
inline constexpr char kZone[] = "2";
inline constexpr long double kMeridian = 60.0L;

using testbits::SameBits;

struct Extent {
    double minX = 1e300, maxX = -1e300, minY = 1e300, maxY = -1e300;
};

inline Extent ExtentOf(const MapObject& o) {
    Extent e;
    for (const hostmodel::Shape& s : o.shapes)
        for (const hostmodel::Part& p : s.parts)
            for (const tavrel::Vertex& v : p.vertices) {
                e.minX = std::min(e.minX, v.X), e.maxX = std::max(e.maxX, v.X);
                e.minY = std::min(e.minY, v.Y), e.maxY = std::max(e.maxY, v.Y);
            }
    return e;
}

// Objects of the first project's vector maps, chosen by map.
template <class Choose>
Ids ObjectsOf(const Dataset& d, Choose choose) {
    Ids ids;
    const auto& maps = d.projects[0].maps;
    for (std::size_t m = 0; m < maps.size(); ++m)
        if (maps[m].type == tavrel::map_type::kVector)
            for (const hostmodel::Layer& l : maps[m].layers)
                for (const MapObject& o : l.objects)
                    if (choose(static_cast<int>(m), o)) ids.insert(o.id);
    return ids;
}

// What each command moves, on the data set as it was before.
inline Ids AllObjects(const Dataset& d) {
    return ObjectsOf(d, [](int, const MapObject&) { return true; });
}

inline Ids ObjectsOfVisibleMaps(const Dataset& d) {
    return ObjectsOf(d, [&](int m, const MapObject&) {
        for (const hostmodel::MapEntry& e : d.entries)
            if (e.project == 0 && e.map == m) return e.visible;
        return false;
    });
}

inline Ids ObjectsWhollyInsideTheView(const Dataset& d) {
    const hostmodel::View& v = d.view;
    const tavrel::WorldPoint low = v.ToWorld(v.left, v.bottom), high = v.ToWorld(v.right, v.top);
    return ObjectsOf(d, [&](int, const MapObject& o) {
        const Extent e = ExtentOf(o);
        return !o.shapes.empty() && e.minX >= low.X && e.maxX <= high.X && e.minY >= low.Y && e.maxY <= high.Y;
    });
}

// Every object of every project: converted exactly once (from `meridian`)
// when its id is in `moved`, untouched otherwise; Extra bit for bit either
// way; more than `vertices` vertices checked.
inline void ExpectMoved(const Dataset& before, const Dataset& after, const Ids& moved, long double meridian = kMeridian,
                        int vertices = 1000) {
    ASSERT_EQ(before.projects.size(), after.projects.size());
    int checked = 0;
    for (std::size_t p = 0; p < before.projects.size(); ++p)
        for (std::size_t m = 0; m < before.projects[p].maps.size(); ++m)
            for (std::size_t l = 0; l < before.projects[p].maps[m].layers.size(); ++l) {
                const auto& objects = before.projects[p].maps[m].layers[l].objects;
                const auto& changed = after.projects[p].maps[m].layers[l].objects;
                for (std::size_t o = 0; o < objects.size(); ++o) {
                    const bool done = moved.count(objects[o].id) > 0;
                    for (std::size_t s = 0; s < objects[o].shapes.size(); ++s)
                        for (std::size_t q = 0; q < objects[o].shapes[s].parts.size(); ++q) {
                            const auto& vs = objects[o].shapes[s].parts[q].vertices;
                            const auto& ws = changed[o].shapes[s].parts[q].vertices;
                            ASSERT_EQ(vs.size(), ws.size());
                            for (std::size_t i = 0; i < vs.size(); ++i, ++checked) {
                                const geodesy::PlanePoint e =
                                    done ? geodesy::ReprojectPoint(vs[i].X, vs[i].Y, meridian, kZone)
                                         : geodesy::PlanePoint{vs[i].X, vs[i].Y};
                                ASSERT_TRUE(SameBits(ws[i].X, e.x) && SameBits(ws[i].Y, e.y) &&
                                            SameBits(ws[i].Extra, vs[i].Extra))
                                    << objects[o].id << " shape " << s << " part " << q << " vertex " << i;
                            }
                        }
                }
            }
    EXPECT_GT(checked, vertices);
}

// The four commands as the tests of either link run them. A run is
// t.Run(command): the command on a fresh copy of t.sample through t.window,
// returning the data set the host holds afterwards.
template <class Test>
void CheckSelectedObject(Test& t) {
    const Dataset after = t.Run(transfer::Button1Click);
    EXPECT_EQ(t.window.questions, std::vector<std::string>{"Будете переносить объект?  " + t.sample.selection[0]});
    EXPECT_EQ(t.window.messages, std::vector<std::string>{"Объект перенесен"});
    ExpectMoved(t.sample, after, Ids{t.sample.selection[0]});
}

template <class Test>
void CheckAllObjects(Test& t) {
    const Dataset after = t.Run(transfer::Button4Click);
    EXPECT_EQ(t.window.messages, std::vector<std::string>{"End"});
    ExpectMoved(t.sample, after, AllObjects(t.sample));
}

template <class Test>
void CheckVisibleMaps(Test& t) {
    const Dataset after = t.Run(transfer::SpeedButton1Click);
    EXPECT_EQ(t.window.messages, std::vector<std::string>{"END"});
    const Ids visible = ObjectsOfVisibleMaps(t.sample);
    EXPECT_FALSE(visible.empty());
    ExpectMoved(t.sample, after, visible);
}

template <class Test>
void CheckObjectsWhollyInsideTheMapWindow(Test& t) {
    const Dataset after = t.Run(transfer::Button2Click);
    EXPECT_EQ(t.window.messages, std::vector<std::string>{"End"});
    const Ids inside = ObjectsWhollyInsideTheView(t.sample);
    EXPECT_FALSE(inside.empty());
    ExpectMoved(t.sample, after, inside);
}

}  // namespace endtoend
