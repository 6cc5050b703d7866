// The JSON form: doubles bit for bit, and clear errors for bad documents.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>

#include "Fixture.h"
#include "Json.h"
#include "Model.h"

namespace {

using namespace gishost;

// Reinterprets a 64-bit pattern as a double, so exact bit patterns can be put into the data.
double FromBits(std::uint64_t bits) { return std::bit_cast<double>(bits); }

TEST(Json, DoublesReadBackBitForBit) {
    using L = std::numeric_limits<double>;
    // Each value is also stored negated and halved, so every pattern is checked in three forms.
    const double values[] = {0.1,
                             1.0 / 3,
                             0.30000000000000004,
                             -0.0,
                             0.0,
                             5e-324,
                             2.2250738585072009e-308,
                             L::max(),
                             -L::max(),
                             1e21,
                             9007199254740993.0,
                             123456.789e-300,
                             658,
                             -12345678901234567890.0,
                             L::infinity(),
                             -L::infinity(),
                             FromBits(0x7ff8000000000000),
                             FromBits(0x7ff0000000000001),
                             FromBits(0xfff8000000abcdef),
                             97234.56789012345,
                             -63421.00000000001};
    Dataset data;
    // The data path down to one object, whose part then carries all the vertices.
    auto& object = data.AddProject("p").AddMap("m").AddLayer("l", "l").AddObject("o", "", "", -0.0, NAN);
    auto& part = object.AddShape().AddPart();
    for (double v : values) part.vertices.push_back({v, -v, v * 0.5});
    // The view's scale is given by raw bits; the test expects exactly those bits back after the
    // round trip.
    data.view.scale = FromBits(0x7ff4000000000001);
    data.AddProject("second");  // the walk reads two

    const QByteArray json = ToJson(data);
    const Dataset back = FromJson(json);
    Host a(data), b(back);
    // The two hosts built from the original and from the read-back data must show the same walk.
    EXPECT_EQ(fixture::Walk(*a.Application()).All(), fixture::Walk(*b.Application()).All());
    // Writing the read-back data again must give the same bytes, so the output is deterministic.
    EXPECT_EQ(ToJson(back), json);
    EXPECT_EQ(std::bit_cast<std::uint64_t>(back.view.scale), 0x7ff4000000000001u);
    // Negative zero is written as a quoted hex string of its bits.
    EXPECT_TRUE(json.contains("\"0x8000000000000000\""));  // -0
}

TEST(Json, SmallFixtureRoundTrips) {
    const Dataset data = fixture::Small();
    const Dataset back = FromJson(ToJson(data));
    Host a(data), b(back);
    EXPECT_EQ(fixture::Walk(*a.Application()).All(), fixture::Walk(*b.Application()).All());
    // A false flag on the second map must survive the round trip.
    EXPECT_FALSE(back.projects[0].maps[1].vectorInterface);
}

TEST(Json, BadDocumentsAreRejectedClearly) {
    // An open prefix that each case completes or breaks; the cases close its brackets themselves.
    const std::string head = R"({"format": "gishost 1", "projects": [{"name": "p", "maps": [{"name": "m", "type": 2, )";
    const std::string obj = head + R"("layers": [{"id": "L", "name": "n", "objects": [)";
    struct Case {
        std::string json;
        const char* message;
    };
    // Each case pairs a bad document with a text its error must contain, mostly the path to the
    // bad element.
    const Case cases[] = {
        {"{\"format\": ", "invalid JSON at offset"},
        {"[]", "the document: must be an object"},
        {R"({"format": "other"})", "format: must be \"gishost 1\""},
        {obj + R"({"id": "o", "shapes": [[[[1, 2]]]]}]}]}]}]})",
         "projects[0].maps[0].layers[0].objects[0].shapes[0][0][0]: a vertex is [X, Y, Extra]"},
        {obj + R"({"id": "o", "number1": "0x12"}]}]}]}]})",
         "projects[0].maps[0].layers[0].objects[0].number1: a number must be a JSON number or \"0x\""},
        {obj + R"({"text1": "no id"}]}]}]}]})", "projects[0].maps[0].layers[0].objects[0]: missing \"id\""},
        {obj + R"({"id": "o"}, {"id": "o"}]}]}]}]})", "Duplicate object ID 'o'"},
        {head + R"("layers": []}]}], "entries": [{"project": 0, "map": 4}]})", "Map entry names no map"},
        {head + R"("layers": []}]}], "view": {"left": 0.5}})", "view.left: must be a 32-bit integer"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.json);
        try {
            // Only std::runtime_error is caught here; any other exception escapes the loop and
            // fails the test.
            FromJson(QByteArray::fromStdString(c.json));
            ADD_FAILURE() << "accepted";
        } catch (const std::runtime_error& e) {
            // A substring match, so the message may carry more, such as an offset.
            EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
        }
    }
}

}  // namespace
