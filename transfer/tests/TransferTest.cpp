// The object transfer and the four commands against the stand-in host's
// in-process model, driven through a scripted window.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <variant>
#include <string>
#include <vector>

#include "hostmodel/model/Model.h"
#include "testing/Bits.h"
#include "testing/FakeWindow.h"
#include "transfer/Commands.h"
#include "transfer/HostReferences.h"
#include "transfer/LayerCheck.h"
#include "geodesy/Geodesy.h"
#include "hostmodel/json/Json.h"
#include "hostmodel/json/JsonFileStore.h"
#include "text/NumberText.h"

namespace {

using namespace hostmodel;
using tavrel::HostError;
using Strings = std::vector<std::string>;

const double kNaNPayload = std::bit_cast<double>(std::uint64_t{0x7ff8000000000123});

using testbits::SameBits;

// The one map project that is walked: a vector map with two layers (names
// with spaces), a map of another kind, a second vector map; then a second
// project that must never be touched. Map entries: the roads visible, the
// others hidden.
Dataset Fixture() {
    Dataset d;
    Project& first = d.AddProject("Первый проект");
    Map& roads = first.AddMap("Дороги");
    Layer& main = roads.AddLayer("L1", "Главные дороги");
    MapObject& a = main.AddObject("A", "Улица", "асфальт", 12.5, -3);
    a.AddShape().AddPart({{100000, 10000, kNaNPayload}, {100100, 10100, -0.0}, {100200, 10200, 7}});
    a.AddShape().AddPart({{101000, 11000, 1}, {101100, 11100, 2}, {101200, 11200, 3}});
    main.AddObject("E");  // no shapes
    Layer& local = roads.AddLayer("L2", "Местные дороги и тропы");
    MapObject& b = local.AddObject("B", "Тропа", "грунт", 0.0001, 1e15);
    b.AddShape().AddPart({{50000, -20000, 0}});
    b.shapes[0].AddPart();  // a part without vertices
    first.AddMap("Снимок", 1);
    first.AddMap("Вода")
        .AddLayer("L3", "Реки")
        .AddObject("C")
        .AddShape()
        .AddPart({{150000, 30000, 0}, {150500, 30500, 0}});
    d.AddProject("Второй проект")
        .AddMap("Чужая")
        .AddLayer("L9", "Не трогать")
        .AddObject("Z")
        .AddShape()
        .AddPart({{1, 2, 3}});
    d.AddEntry(0, 0, true);
    d.AddEntry(0, 1, false);
    d.AddEntry(0, 2, false);
    d.selection = {"A"};
    // Device (0,0) at northing 151000, easting 9000; 100 m per device unit.
    d.view = View{0, 0, 300, 20, 151000.0, 9000.0, 100.0};
    return d;
}

const MapObject& Find(const Dataset& d, const std::string& id) {
    for (const Project& p : d.projects)
        for (const Map& m : p.maps)
            for (const Layer& l : m.layers)
                for (const MapObject& o : l.objects)
                    if (o.id == id) return o;
    throw std::runtime_error("no object " + id);
}

std::string VertexLine(int i, const Vertex& original, int part, const char* zone = "1") {
    const geodesy::PlanePoint p = geodesy::ReprojectPoint(original.X, original.Y, 60.0L, zone);
    return std::to_string(i) + " " + text::FormatGeneral(p.x, U'.') + " " + text::FormatGeneral(p.y, U'.') + " " +
           std::to_string(part);
}

// Each vertex of `after` is the conversion of the same vertex of `before`
// (done == true) or untouched (done == false), Extra bit for bit either way.
void ExpectShape(const Shape& before, const Shape& after, bool done, const std::string& what) {
    ASSERT_EQ(before.parts.size(), after.parts.size()) << what;
    for (std::size_t p = 0; p < before.parts.size(); ++p) {
        ASSERT_EQ(before.parts[p].vertices.size(), after.parts[p].vertices.size()) << what;
        for (std::size_t i = 0; i < before.parts[p].vertices.size(); ++i) {
            const Vertex& v = before.parts[p].vertices[i];
            const Vertex& w = after.parts[p].vertices[i];
            const geodesy::PlanePoint expected =
                done ? geodesy::ReprojectPoint(v.X, v.Y, 60.0L, "1") : geodesy::PlanePoint{v.X, v.Y};
            EXPECT_TRUE(SameBits(w.X, expected.x) && SameBits(w.Y, expected.y)) << what << " vertex " << i;
            EXPECT_TRUE(SameBits(w.Extra, v.Extra)) << what << " vertex " << i;
        }
    }
}

void ExpectObject(const Dataset& before, const Dataset& after, const std::string& id, bool done) {
    const MapObject& o = Find(before, id);
    for (std::size_t s = 0; s < o.shapes.size(); ++s)
        ExpectShape(o.shapes[s], Find(after, id).shapes[s], done, id + " shape " + std::to_string(s));
}

std::string Bare(std::string_view op) { return std::string(op.substr(op.rfind('.') + 1)); }

class TransferTest : public ::testing::Test {
protected:
    void SetUp() override { transfer::ReleaseHostReferences(); }
    void TearDown() override { transfer::ReleaseHostReferences(); }

    Dataset original = Fixture();
    Host host{Fixture()};
    FakeWindow window;
    transfer::AttachFunction attach = [this] { return host.Application(); };

    // Runs TransferObject alone, as a command would after attaching.
    void Transfer(const std::string& id) {
        transfer::SharedReferences().application = host.Application();
        transfer::TransferObject(window, id);
    }
    void RecordCalls() {
        host.SetCallHook([this](std::string_view op, std::uint64_t) { calls.push_back(Bare(op)); });
    }
    Strings calls;
};

TEST_F(TransferTest, EightVertexPartSetsTheProgressHalfToEven) {
    Dataset d;
    MapObject& o = d.AddProject("p").AddMap("m").AddLayer("L", "l").AddObject("P8", "t1", "t2", 1, 2);
    Part& part = o.AddShape().AddPart();
    for (int i = 0; i < 8; ++i) part.vertices.push_back({100000.0 + i, 10000.0 - i, double(i)});
    Host eight{d};
    transfer::SharedReferences().application = eight.Application();
    transfer::TransferObject(window, "P8");

    EXPECT_EQ(window.vertexProgress, (std::vector<int>{0, 12, 25, 38, 50, 62, 75, 88}));
    EXPECT_EQ(window.shapeProgress, (std::vector<int>{0}));
    ASSERT_EQ(window.log.size(), 9u);
    for (int i = 0; i < 8; ++i) EXPECT_EQ(window.log[i], VertexLine(i, part.vertices[i], 0));
    EXPECT_EQ(window.log[8], "t1 t2 1 2");
    EXPECT_EQ(window.turns, 9);  // after each vertex and after the shape
    ExpectObject(d, eight.Data(), "P8", true);
}

TEST_F(TransferTest, TwoShapesCallTheHostInOrderAndCommitEachShape) {
    RecordCalls();
    Transfer("A");
    const Strings perVertex = {"GetVertex", "VertexCount", "UpdateVertex"};
    Strings expected = {"ActiveDb", "MapObjects", "GetObject", "Shapes", "Count"};
    for (int s = 0; s < 2; ++s) {
        for (const char* op : {"Shapes", "Item", "Contour", "Count", "Item", "VertexCount"}) expected.push_back(op);
        for (int i = 0; i < 3; ++i) expected.insert(expected.end(), perVertex.begin(), perVertex.end());
        for (const char* op : {"Text1", "Text2", "Number1", "Number2", "CommitChanges", "Shapes", "Count"})
            expected.push_back(op);
    }
    EXPECT_EQ(calls, expected);

    const MapObject& a = Find(original, "A");
    const Strings log = {
        VertexLine(0, a.shapes[0].parts[0].vertices[0], 0), VertexLine(1, a.shapes[0].parts[0].vertices[1], 0),
        VertexLine(2, a.shapes[0].parts[0].vertices[2], 0), "Улица асфальт 12.5 -3",
        VertexLine(0, a.shapes[1].parts[0].vertices[0], 0), VertexLine(1, a.shapes[1].parts[0].vertices[1], 0),
        VertexLine(2, a.shapes[1].parts[0].vertices[2], 0), "Улица асфальт 12.5 -3",
    };
    EXPECT_EQ(window.log, log);
    EXPECT_EQ(window.shapeProgress, (std::vector<int>{0, 50}));
    EXPECT_FALSE(host.HasPendingChanges());
    ExpectObject(original, host.Data(), "A", true);  // Extra kept bit for bit: NaN payload, -0
}

TEST_F(TransferTest, EmptyObjectsPartsAndContours) {
    Transfer("E");  // no shapes: nothing at all
    EXPECT_TRUE(window.log.empty());
    EXPECT_TRUE(window.vertexProgress.empty() && window.shapeProgress.empty());

    Transfer("B");  // a part with one vertex, then one without: its property line only
    const Vertex& v = Find(original, "B").shapes[0].parts[0].vertices[0];
    EXPECT_EQ(window.log, (Strings{VertexLine(0, v, 0), "Тропа грунт 0.0001 1E15", "Тропа грунт 0.0001 1E15"}));
    EXPECT_EQ(window.vertexProgress, (std::vector<int>{0}));

    Dataset d;
    d.AddProject("p").AddMap("m").AddLayer("L", "l").AddObject("S").AddShape();  // a contour without parts
    Host bare{d};
    transfer::SharedReferences().application = bare.Application();
    int commits = 0;
    bare.SetCallHook([&](std::string_view op, std::uint64_t) { commits += Bare(op) == "CommitChanges"; });
    FakeWindow w;
    transfer::TransferObject(w, "S");
    EXPECT_EQ(commits, 1);
    EXPECT_EQ(w.shapeProgress, (std::vector<int>{0}));
    EXPECT_EQ(w.log, Strings{});
}

TEST_F(TransferTest, InputsAreReadAnewForEveryVertex) {
    window.onTurn = [](FakeWindow& w) {
        if (w.turns == 2) w.zone = "2";  // during the second vertex of the first shape
    };
    Transfer("A");
    const Shape& first = Find(original, "A").shapes[0];
    EXPECT_EQ(window.log[0], VertexLine(0, first.parts[0].vertices[0], 0, "1"));
    EXPECT_EQ(window.log[1], VertexLine(1, first.parts[0].vertices[1], 0, "2"));
    EXPECT_EQ(window.log[2], VertexLine(2, first.parts[0].vertices[2], 0, "2"));
}

TEST_F(TransferTest, BadInputsStopAtTheVertexBeforeAnythingIsLoggedOrWritten) {
    struct Row {
        std::string meridian, zone, message;
        const char* why;
    } rows[] = {
        {"abc", "1", "'abc' is not a valid floating point value", "not a number"},
        {"", "1", "'' is not a valid floating point value", "empty"},
        {"60,5", "1", "'60,5' is not a valid floating point value", "the other decimal separator"},
        {"60", "4", "Неизвестный номер зоны '4'", "no such zone"},
        {"60", "1 ", "Неизвестный номер зоны '1 '", "zone texts are compared exactly"},
        {"1e5000", "1", "'1e5000' is not a valid floating point value", "beyond extended range"},
        {"1e4000", "1", "Floating point overflow", "a number, but the conversion overflows"},
    };
    for (const auto& r : rows) {
        FakeWindow w;
        w.meridian = r.meridian;
        w.zone = r.zone;
        Host fresh{Fixture()};
        transfer::SharedReferences().application = fresh.Application();
        try {
            transfer::TransferObject(w, "A");
            ADD_FAILURE() << r.why;
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(e.what(), r.message) << r.why;
        }
        EXPECT_TRUE(w.log.empty()) << r.why;
        EXPECT_EQ(w.vertexProgress, (std::vector<int>{0})) << r.why;  // progress and a turn come first
        EXPECT_EQ(w.turns, 1) << r.why;
        EXPECT_FALSE(fresh.HasPendingChanges()) << r.why;
    }
}

// A command that stops inside a shape puts back what it wrote there, newest
// first, before the error escapes; the shape committed before stays converted.
TEST_F(TransferTest, AnUnfinishedShapeIsPutBackBeforeTheErrorEscapes) {
    struct Row {
        std::function<void(FakeWindow&)> type;  // what the user types before the third vertex of the second shape
        std::uint32_t refuse;                   // the code the first write-back fails with, or 0
        int writeBacks;
        std::vector<bool> converted;  // the second shape's vertices in the working copy afterwards
        const char* why;
    } rows[] = {
        {[](FakeWindow& w) { w.meridian = "abc"; }, 0, 2, {false, false, false}, "a meridian typed mid-shape"},
        {[](FakeWindow& w) { w.zone = "7"; }, 0, 2, {false, false, false}, "a zone typed mid-shape"},
        {[](FakeWindow& w) { w.meridian = "1e4000"; }, 0, 2, {false, false, false}, "an arithmetic fault"},
        {[](FakeWindow& w) { w.meridian = "abc"; },
         0x80004005,
         2,
         {false, true, false},
         "the newest goes back first; one the host refuses does not stop the others"},
        {[](FakeWindow& w) { w.meridian = "abc"; },
         tavrel::hr::kDisconnected,
         1,
         {true, true, false},
         "a link that is gone ends the write-back at once"},
    };
    for (const auto& r : rows) {
        Host fresh{Fixture()};
        FakeWindow w;
        bool typed = false;
        w.onTurn = [&](FakeWindow& w) {
            if (w.turns != 7) return;  // a turn per vertex and one after each shape
            r.type(w);
            typed = true;
        };
        int writeBacks = 0;
        fresh.SetCallHook([&](std::string_view op, std::uint64_t) {
            if (!typed || Bare(op) != "UpdateVertex") return;
            if (++writeBacks == 1 && r.refuse) throw HostError(r.refuse, "refused");
        });
        transfer::SharedReferences().application = fresh.Application();
        EXPECT_THROW(transfer::TransferObject(w, "A"), std::runtime_error) << r.why;

        EXPECT_EQ(writeBacks, r.writeBacks) << r.why;
        // What went back as it was has nothing left to commit.
        const bool anyLeft = std::find(r.converted.begin(), r.converted.end(), true) != r.converted.end();
        EXPECT_EQ(fresh.HasPendingChanges(), anyLeft) << r.why;
        ExpectShape(Find(original, "A").shapes[0], Find(fresh.Data(), "A").shapes[0], true, r.why);
        const auto& before = Find(original, "A").shapes[1].parts[0].vertices;
        const auto& after = Find(fresh.Data(), "A").shapes[1].parts[0].vertices;
        for (std::size_t i = 0; i < before.size(); ++i) {
            const geodesy::PlanePoint p = r.converted[i] ? geodesy::ReprojectPoint(before[i].X, before[i].Y, 60.0L, "1")
                                                         : geodesy::PlanePoint{before[i].X, before[i].Y};
            EXPECT_TRUE(SameBits(after[i].X, p.x) && SameBits(after[i].Y, p.y)) << r.why << ", vertex " << i;
        }
    }
}

TEST_F(TransferTest, SelectedObjectCommand) {
    struct Row {
        Strings selection;
        bool answer;
        Strings questions, messages;
        bool moved;
        const char* why;
    } rows[] = {
        {{}, true, {}, {"Выберите один объект."}, false, "nothing selected"},
        {{"A", "B"}, true, {}, {"Выберите один объект."}, false, "two selected"},
        {{"A"}, false, {"Будете переносить объект?  A"}, {}, false, "answered No"},
        {{"A"}, true, {"Будете переносить объект?  A"}, {"Объект перенесен"}, true, "answered Yes"},
    };
    for (const auto& r : rows) {
        Host fresh{Fixture()};
        fresh.SetSelection(r.selection);
        FakeWindow w;
        w.answer = r.answer;
        transfer::Button1Click(w, [&] { return fresh.Application(); });
        EXPECT_EQ(w.questions, r.questions) << r.why;
        EXPECT_EQ(w.messages, r.messages) << r.why;
        EXPECT_EQ(w.log.size(), r.moved ? 8u : 0u) << r.why;
        ExpectObject(original, fresh.Data(), "A", r.moved);
        ExpectObject(original, fresh.Data(), "B", false);
    }
}

TEST_F(TransferTest, EveryCommandWithoutAHostSaysSoAndTouchesNothing) {
    const transfer::AttachFunction none = [] { return std::shared_ptr<tavrel::ITavrelApplication>(); };
    for (auto command :
         {transfer::Button1Click, transfer::Button4Click, transfer::SpeedButton1Click, transfer::Button2Click}) {
        FakeWindow w;
        command(w, none);
        EXPECT_EQ(w.messages, Strings{"ГИС не запущена"});
        EXPECT_TRUE(w.log.empty() && w.questions.empty());
    }
}

TEST_F(TransferTest, AllObjectsWalksTheVectorMapsOfTheFirstProject) {
    transfer::Button4Click(window, attach);
    // Each object's line comes before the lines of its transfer: A (8), E (none), B (3), C (3).
    ASSERT_EQ(window.log.size(), 18u);
    EXPECT_EQ(window.log[0], "A Главные дороги");
    EXPECT_EQ(window.log[9], "E Главные дороги");
    EXPECT_EQ(window.log[10], "B Местные дороги и тропы");
    EXPECT_EQ(window.log[14], "C Реки");
    EXPECT_EQ(window.log[17], "  0 0");  // C has empty texts
    EXPECT_EQ(window.messages, Strings{"End"});
    for (const char* id : {"A", "B", "C"}) ExpectObject(original, host.Data(), id, true);
    ExpectObject(original, host.Data(), "Z", false);
}

TEST_F(TransferTest, VisibleOrHiddenMapsFollowTheCheckBoxPerEntry) {
    transfer::SpeedButton1Click(window, attach);  // visible: the roads only
    EXPECT_EQ(window.log.front(), "Дороги");
    EXPECT_EQ(window.messages, Strings{"END"});
    ExpectObject(original, host.Data(), "A", true);
    ExpectObject(original, host.Data(), "C", false);

    Host hidden{Fixture()};
    FakeWindow w;
    w.visibleMaps = false;  // hidden: the raster map's name line, then the water map and its object
    transfer::SpeedButton1Click(w, [&] { return hidden.Application(); });
    EXPECT_EQ(w.log[0], "Снимок");
    EXPECT_EQ(w.log[1], "Вода");
    EXPECT_EQ(w.log[2], "C Реки");
    ExpectObject(original, hidden.Data(), "A", false);
    ExpectObject(original, hidden.Data(), "C", true);

    Host toggled{Fixture()};
    FakeWindow t;
    t.onTurn = [](FakeWindow& w) { w.visibleMaps = false; };  // switched during the roads
    transfer::SpeedButton1Click(t, [&] { return toggled.Application(); });
    EXPECT_EQ(std::count(t.log.begin(), t.log.end(), "Снимок"), 1);
    ExpectObject(original, toggled.Data(), "C", true);
}

TEST_F(TransferTest, MapWindowCommandLogsTheBoundsThenWalksWithTheInsideFlag) {
    // Left 9000, bottom 151000 - 20*100 = 149000, right 9000 + 300*100 = 39000, top 151000.
    transfer::Button2Click(window, attach);
    EXPECT_EQ(Strings(window.log.begin(), window.log.begin() + 4),
              (Strings{"левая 9000", "нижняя 149000", "правая 39000", "верхняя 151000"}));
    EXPECT_EQ(window.log[4], "C");  // only C lies wholly inside; logged by identifier alone
    EXPECT_EQ(window.messages, Strings{"End"});
    ExpectObject(original, host.Data(), "C", true);
    ExpectObject(original, host.Data(), "A", false);

    Host crossing{Fixture()};
    crossing.SetView(View{0, 0, 300, 20, 150200.0, 9000.0, 100.0});  // C now crosses the top edge
    FakeWindow w;
    transfer::Button2Click(w, [&] { return crossing.Application(); });
    EXPECT_EQ(w.log.size(), 4u);  // wholly inside: nothing
    w.whollyInside = false;
    transfer::Button2Click(w, [&] { return crossing.Application(); });
    EXPECT_EQ(w.log[8], "C");
}

TEST_F(TransferTest, AVectorMapRefusingItsInterfaceEndsTheCommand) {
    Dataset d = Fixture();
    d.projects[0].maps[2].vectorInterface = false;
    Host refusing{d};
    try {
        transfer::Button4Click(window, [&] { return refusing.Application(); });
        ADD_FAILURE();
    } catch (const HostError& e) {
        EXPECT_STREQ(e.what(), "Interface not supported");
    }
    EXPECT_TRUE(window.messages.empty());
    ExpectObject(original, refusing.Data(), "B", true);  // what was transferred stays
}

// The refusal's words: one layer, several at one meridian, several at
// others, layers that cannot be converted, and long lists cut short.
// Meridians compare as numbers within a millionth of a degree.
TEST(RefusalText, NamesTheLayersAndMeridiansCompactly) {
    using transfer::LayerCrs;
    const double minutes = 61.0 + 2.0 / 60.0;  // 61°02′
    const LayerCrs wgs{"точки", std::nullopt, "its CRS is WGS 84"};
    struct Row {
        std::vector<LayerCrs> layers;
        long double typed;
        std::string text;
    } rows[] = {
        {{{"roads", 63.0, {}}}, 60.0L, "Слой 'roads' в системе с осевым меридианом 63, а введён 60"},
        {{{"roads", 60.0, {}}}, 60.0L, ""},
        {{{"a", minutes, {}}}, 61.033333L, ""},  // 2 cm at 55°N: the same meridian
        {{{"a", minutes, {}}}, 61.0333L, "Слой 'a' в системе с осевым меридианом 61.0333333333333, а введён 61.0333"},
        {{{"a", 63.0, {}}, {"b", 60.0, {}}, {"c", 63.0, {}}},
         60.0L,
         "Слои 'a', 'c' в системе с осевым меридианом 63, а введён 60"},
        {{{"a", 63.0, {}}, {"b", 57.0, {}}, {"c", 63.0, {}}},
         60.0L,
         "Слои в системах с другими осевыми меридианами, а введён 60: 'a', 'c' — 63; 'b' — 57"},
        {{wgs}, 60.0L, "Слой 'точки' нельзя перенести: its CRS is WGS 84"},
        {{{"a", 63.0, {}}, wgs, {"b", std::nullopt, "no CRS"}},
         60.0L,
         "Слой 'a' в системе с осевым меридианом 63, а введён 60. "
         "Слои нельзя перенести: 'точки' — its CRS is WGS 84; 'b' — no CRS"},
    };
    for (const Row& r : rows) EXPECT_EQ(transfer::RefusalText(r.layers, r.typed, U'.'), r.text);

    std::vector<LayerCrs> many;
    for (int i = 0; i < 8; ++i) many.push_back({"l" + std::to_string(i), 63.0, {}});
    for (int i = 0; i < 5; ++i) many.push_back({"w" + std::to_string(i), std::nullopt, "?"});
    EXPECT_EQ(transfer::RefusalText(many, 60.0L, U','),
              "Слои 'l0', 'l1', 'l2', 'l3', 'l4' и ещё 3 в системе с осевым меридианом 63, а введён 60. "
              "Слои нельзя перенести: 'w0' — ?; 'w1' — ?; 'w2' — ?; и ещё 2");
    EXPECT_EQ(transfer::RefusalText({{{"a", 60.5, {}}}}, 60.25L, U','),
              "Слой 'a' в системе с осевым меридианом 60,5, а введён 60,25");
}

// What a host that knows its maps' CRS says, by map name; other maps'
// CRS it does not know.
using Answers = std::map<std::string, std::variant<double, HostError>>;
void KnowCrs(Host& host, Answers answers) {
    host.KnowLayerCrs([answers = std::move(answers)](const Map& map) -> double {
        const auto found = answers.find(map.name);
        if (found == answers.end()) throw HostError(tavrel::hr::kNotImpl, "no CRS");
        if (const auto* e = std::get_if<HostError>(&found->second)) throw *e;
        return std::get<double>(found->second);
    });
}

// The roads' map in 60°, the water's in 63° (unless a row says otherwise);
// 60 typed. A command touching a layer of another meridian, or one that
// cannot be converted, is refused before it reads a vertex;
// layers it does not touch (a hidden map, nothing inside the window) are no
// matter, and what it converts is converted as ever, bit for bit.
TEST_F(TransferTest, ACommandTouchingALayerOfAnotherMeridianIsRefusedBeforeItWrites) {
    using Command = void (*)(CommandWindow&, const transfer::AttachFunction&);
    const std::string water = "Слой 'Реки' в системе с осевым меридианом 63, а введён 60";
    const View aroundA{0, 0, 300, 20, 101300.0, 9000.0, 100.0};  // A wholly inside, C not
    struct Row {
        Command command;
        std::function<void(Host&, FakeWindow&)> setup;
        Answers answers;
        std::string refusal;  // "" for a run
        std::set<std::string> moved;
        const char* why;
    } rows[] = {
        {transfer::Button4Click, {}, {{"Дороги", 60.0}, {"Вода", 63.0}}, water, {}, "all objects"},
        {transfer::Button4Click, {}, {{"Дороги", 60.0}}, "", {"A", "B", "C"}, "the water's CRS not known"},
        {transfer::Button4Click,
         {},
         {{"Дороги", 60.0}, {"Вода", HostError(0x80004005, "its CRS is WGS 84.")}},
         "Слой 'Реки' нельзя перенести: its CRS is WGS 84",
         {},
         "a layer that cannot be converted"},
        {transfer::Button4Click,
         [](Host&, FakeWindow& w) { w.meridian = "63"; },
         {{"Дороги", 60.0}, {"Вода", 63.0}},
         "Слои 'Главные дороги', 'Местные дороги и тропы' в системе с осевым меридианом 60, а введён 63",
         {},
         "both layers of one map"},
        {transfer::SpeedButton1Click, {}, {{"Дороги", 60.0}, {"Вода", 63.0}}, "", {"A", "B"}, "the water hidden"},
        {transfer::SpeedButton1Click,
         [](Host&, FakeWindow& w) { w.visibleMaps = false; },
         {{"Дороги", 60.0}, {"Вода", 63.0}},
         water,
         {},
         "the hidden maps"},
        {transfer::Button2Click, {}, {{"Дороги", 60.0}, {"Вода", 63.0}}, water, {}, "C inside the window"},
        {transfer::Button2Click,
         [&](Host& h, FakeWindow&) { h.SetView(aroundA); },
         {{"Дороги", 60.0}, {"Вода", 63.0}},
         "",
         {"A"},
         "nothing of the water inside the window"},
        {transfer::Button1Click,
         [](Host& h, FakeWindow&) { h.SetSelection({"C"}); },
         {{"Дороги", 60.0}, {"Вода", 63.0}},
         water,
         {},
         "the selected object's layer"},
        {transfer::Button1Click, {}, {{"Дороги", 60.0}, {"Вода", 63.0}}, "", {"A"}, "the selected object agrees"},
    };
    for (const Row& r : rows) {
        Host fresh{Fixture()};
        KnowCrs(fresh, r.answers);
        FakeWindow w;
        if (r.setup) r.setup(fresh, w);
        try {
            r.command(w, [&] { return fresh.Application(); });
            EXPECT_EQ(r.refusal, "") << r.why;
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(e.what(), r.refusal) << r.why;
            EXPECT_TRUE(w.messages.empty()) << r.why;
            EXPECT_TRUE(w.vertexProgress.empty()) << r.why;  // not a vertex read
        }
        EXPECT_FALSE(fresh.HasPendingChanges()) << r.why;
        for (const char* id : {"A", "B", "C", "Z"}) {
            SCOPED_TRACE(std::string(r.why) + ", object " + id);
            ExpectObject(original, fresh.Data(), id, r.moved.count(id) > 0);
        }
    }
}

// A host without AxialMeridian is asked once, at the first layer a command
// reaches (through the object's layer for the selected one), and otherwise
// gets the calls of today in their order.
TEST_F(TransferTest, AHostWithoutTheMeridianIsAskedOnceAndThenLeftAlone) {
    using Command = void (*)(CommandWindow&, const transfer::AttachFunction&);
    const struct {
        Command command;
        Strings extra;
    } rows[] = {
        {transfer::Button1Click, {"Layer", "AxialMeridian"}},
        {transfer::Button4Click, {"AxialMeridian"}},
        {transfer::SpeedButton1Click, {"AxialMeridian"}},
        {transfer::Button2Click, {"AxialMeridian"}},
    };
    for (const auto& r : rows) {
        Strings today, now;
        {
            Host plain{Fixture()};  // lacks the operations: nothing to count
            plain.SetCallHook([&](std::string_view op, std::uint64_t) { today.push_back(Bare(op)); });
            FakeWindow w;
            r.command(w, [&] { return plain.Application(); });
        }
        Host lacking{Fixture()};  // has the names, but answers as a host without them
        lacking.KnowLayerCrs([](const Map&) -> double { throw HostError(tavrel::hr::kUnknownName, ""); });
        lacking.SetCallHook([&](std::string_view op, std::uint64_t) { now.push_back(Bare(op)); });
        FakeWindow w;
        r.command(w, [&] { return lacking.Application(); });
        const auto at = std::search(now.begin(), now.end(), r.extra.begin(), r.extra.end());
        ASSERT_NE(at, now.end());
        EXPECT_EQ(at[-1], r.extra[0] == "Layer" ? "GetObject" : "Item");
        now.erase(at, at + static_cast<std::ptrdiff_t>(r.extra.size()));
        EXPECT_EQ(now, today);
        transfer::ReleaseHostReferences();
    }
}

// Where the host stated the layer's meridian, every vertex is converted
// within the series' domain and with a typed meridian that still agrees;
// the shape under way is put back when one is not. A layer whose meridian
// is not stated is converted as ever.
TEST_F(TransferTest, AStatedLayersVerticesStayInTheDomainAndItsMeridian) {
    struct Row {
        Vertex far;  // the second shape's second vertex
        std::string zone;
        bool stated;
        std::function<void(FakeWindow&)> type;  // at the second shape's second vertex
        std::string error;                      // "" for a run
        const char* why;
    } rows[] = {
        {{100000, 400000, 0},
         "1",
         true,
         {},
         "Слой 'Главные дороги', объект 'A', часть 0, вершина 1: лежит в 400.0 км (6.23°) к востоку от осевого "
         "меридиана 60°; пересчёт верен в пределах 4.5° от него",
         "east of the source's domain"},
        {{100000, -150000, 0},
         "3",
         true,
         {},
         "Слой 'Главные дороги', объект 'A', часть 0, вершина 1: после пересчёта легла бы в 407.8 км (6.38°) к "
         "западу от меридиана зоны МСК-74 64°02′; пересчёт верен в пределах 5.5° от него; ближе всех к этим "
         "данным зона 1",
         "beyond the zone's"},
        {{100000, 400000, 0}, "1", false, {}, "", "not stated: converted as ever"},
        {{101100, 11100, 2},
         "1",
         true,
         [](FakeWindow& w) { w.meridian = "63"; },
         "Слой 'Главные дороги' в системе с осевым меридианом 60, а введён 63",
         "the meridian typed anew mid-run"},
    };
    for (const Row& r : rows) {
        Dataset d = Fixture();
        d.projects[0].maps[0].layers[0].objects[0].shapes[1].parts[0].vertices[1] = r.far;
        Host fresh{d};
        if (r.stated) KnowCrs(fresh, {{"Дороги", 60.0}});
        FakeWindow w;
        w.zone = r.zone;
        w.onTurn = [&](FakeWindow& w) {
            if (w.turns == 5 && r.type) r.type(w);  // a turn per vertex, one after the first shape
        };
        fresh.SetSelection({"A"});
        try {
            transfer::Button1Click(w, [&] { return fresh.Application(); });
            EXPECT_EQ(r.error, "") << r.why;
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(std::string(e.what()).rfind(r.error, 0), 0u) << r.why << ": " << e.what();
            EXPECT_NE(r.error, "") << r.why;
        }
        EXPECT_FALSE(fresh.HasPendingChanges()) << r.why;
        const Shape& first = Find(d, "A").shapes[0];
        const Shape& second = Find(d, "A").shapes[1];
        if (r.zone == "1") ExpectShape(first, Find(fresh.Data(), "A").shapes[0], true, r.why);
        ExpectShape(second, Find(fresh.Data(), "A").shapes[1], r.error.empty(), r.why);
    }
}

// The file the fault loop's host commits to: the portable model's JSON-file
// store, on every platform (the SQLite store is gishost's own).
void SaveDatabase(const std::filesystem::path& path, const Dataset& data) { WriteJsonFile(data, path.string()); }
std::unique_ptr<Storage> OpenDatabase(const std::filesystem::path& path) {
    return std::make_unique<JsonFileStore>(path.string());
}
Dataset LoadDatabase(const std::filesystem::path& path) { return ReadJsonFile(path.string()); }

// Makes the N-th host call of a whole run fail, for every N until the run
// completes. The run must stop at that call: its host calls and log lines
// are exactly the start of a clean run's, and all it does after the failure
// is to put back the vertices of the shape it could not finish. Then, as a
// later command would, the fault is cleared and the host commits: every
// shape committed before the failure is converted once, every other shape
// wholly untouched.
class FaultLoopTest : public ::testing::Test {
protected:
    std::filesystem::path path =
        std::filesystem::temp_directory_path() / ("transfer-fault-" + std::to_string(::getpid()) + ".json");
    void TearDown() override {
        transfer::ReleaseHostReferences();
        std::filesystem::remove(path);
    }

    struct Outcome {
        Strings events;        // host calls and log lines up to the failing call, as they happened
        Strings afterFailure;  // host calls after it
        Dataset committed;     // the file after a later commit
    };

    Outcome Run(FakeWindow& window, std::uint64_t failAt) {
        std::filesystem::remove(path);
        SaveDatabase(path, Fixture());
        Outcome out;
        {
            Host host(OpenDatabase(path));
            FaultPlan plan;
            if (failAt) plan.FailAt("*", failAt, 0x80004005, "Сбой вызова " + std::to_string(failAt) + ". ");
            bool failed = false;
            host.SetCallHook([&](std::string_view op, std::uint64_t call) {
                (failed ? out.afterFailure : out.events).push_back(Bare(op));
                try {
                    plan(op, call);
                } catch (const HostError&) {
                    failed = true;
                    throw;
                }
            });
            struct Logging : FakeWindow {
                Strings* events;
                void AppendLog(std::string_view line) override {
                    FakeWindow::AppendLog(line);
                    events->push_back("log: " + std::string(line));
                }
            };
            Logging logging;
            logging.events = &out.events;
            try {
                transfer::Button4Click(logging, [&] { return host.Application(); });
            } catch (const HostError& e) {
                out.events.push_back(std::string("error: ") + e.what());
            }
            window.messages = logging.messages;
            transfer::ReleaseHostReferences();
            host.SetCallHook(nullptr);
            host.Application()->ActiveDb()->MapObjects()->CommitChanges();
        }
        out.committed = LoadDatabase(path);
        return out;
    }
};

// The writes since the last commit that succeeded; the failing call is the
// last event and counts when it is a write.
std::size_t WritesOfUnfinishedShape(const Strings& events) {
    std::size_t writes = 0;
    for (auto it = events.rbegin(); it != events.rend(); ++it) {
        if (*it == "CommitChanges" && it != events.rbegin()) break;
        writes += *it == "UpdateVertex";
    }
    return writes;
}

TEST_F(FaultLoopTest, EveryFailingCallLeavesWholeShapes) {
    const Dataset original = Fixture();
    FakeWindow clean;
    const Strings full = Run(clean, 0).events;
    ASSERT_EQ(clean.messages, Strings{"End"});
    // Shapes in the order the walk commits them.
    const std::pair<const char*, int> order[] = {{"A", 0}, {"A", 1}, {"B", 0}, {"C", 0}};

    std::uint64_t n = 1;
    for (;; ++n) {
        FakeWindow w;
        Outcome run = Run(w, n);
        Strings& events = run.events;
        if (events.back().rfind("error: ", 0) != 0) {
            EXPECT_EQ(events, full);
            break;
        }
        SCOPED_TRACE("failing call " + std::to_string(n) + ": " + events[events.size() - 2]);
        EXPECT_EQ(events.back(), "error: Сбой вызова " + std::to_string(n));
        EXPECT_TRUE(w.messages.empty());
        events.pop_back();
        ASSERT_LE(events.size(), full.size());
        EXPECT_TRUE(std::equal(events.begin(), events.end(), full.begin()));
        EXPECT_EQ(run.afterFailure, Strings(WritesOfUnfinishedShape(events), "UpdateVertex"));

        int commits = static_cast<int>(std::count(events.begin(), events.end(), "CommitChanges"));
        if (events.back() == "CommitChanges") --commits;  // the failing one
        for (int k = 0; k < 4; ++k) {
            const auto& [id, s] = order[k];
            ExpectShape(Find(original, id).shapes[s], Find(run.committed, id).shapes[s], k < commits,
                        std::string(id) + " shape " + std::to_string(s));
        }
        ExpectObject(original, run.committed, "Z", false);
    }
    const auto hostCalls =
        std::count_if(full.begin(), full.end(), [](const std::string& e) { return e.rfind("log: ", 0) != 0; });
    EXPECT_EQ(n - 1, static_cast<std::uint64_t>(hostCalls));  // every call of the run was made to fail once
}

}  // namespace
