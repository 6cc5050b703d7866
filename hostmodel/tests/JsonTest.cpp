// The JSON form: doubles bit for bit, and clear errors for bad documents.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>

#include "hostmodel/json/Json.h"
#include "hostmodel/model/Model.h"
#include "testing/Fixture.h"

namespace {

using namespace hostmodel;
using testbits::Bits;

// Builds a double from an exact bit pattern, so NaNs with chosen payloads and signs can be
// spelled, which no decimal literal can do.
double FromBits(std::uint64_t bits) { return std::bit_cast<double>(bits); }

// A document the reader must refuse, with the words its message must hold.
struct Refused {
    // Names the case in the trace, so a failing case in a list can be told apart.
    const char* why;
    std::string json;
    // Only a substring of the error: the reader's full message may carry more, such as the offset
    // or the path before it.
    std::string message;
};

// Takes the array by reference so its length is deduced. A case passes only if FromJson throws a
// std::runtime_error (or a type derived from it) whose text holds the expected words. Any other
// exception type is not caught here and fails the whole test.
template <std::size_t N>
void ExpectRefused(const Refused (&cases)[N]) {
    for (const Refused& c : cases) {
        SCOPED_TRACE(c.why);
        try {
            // If this returns, the document was accepted. That counts as a failure even if the
            // value read back looks harmless.
            FromJson(c.json);
            ADD_FAILURE() << "accepted " << c.json;
        } catch (const std::runtime_error& e) {
            // Matches a substring rather than the whole text, so the leading path or offset can be
            // checked without pinning every word after it.
            EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
        }
    }
}

TEST(Json, DoublesReadBackBitForBit) {
    using L = std::numeric_limits<double>;
    // Values chosen at the edges of the double format: the least subnormal (5e-324), the largest
    // subnormal, the largest finite value and its negation, 1e21, and 9007199254740993.0, which
    // the literal itself rounds to 2^53. They also include values whose shortest decimal form is
    // long, the infinities, and NaN bit patterns, which a JSON number cannot hold and which must
    // therefore go through the hex form.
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
    // The object's two numbers are -0.0 and a NaN, so signed zero and NaN are also tested outside
    // the vertex lists.
    auto& object = data.AddProject("p").AddMap("m").AddLayer("l", "l").AddObject("o", "", "", -0.0, NAN);
    auto& part = object.AddShape().AddPart();
    // Each value also appears negated and halved, which tests more patterns. Negation flips the
    // sign bit, so both zeros and both infinities occur in every column. Halving 5e-324 gives
    // exactly half the least subnormal, which rounds to even, that is +0.
    for (double v : values) part.vertices.push_back({v, -v, v * 0.5});
    // A NaN payload in the view rather than in a vertex. It is checked bit for bit after the round
    // trip.
    data.view.scale = FromBits(0x7ff4000000000001);
    data.AddProject("second");  // the walk reads two

    // The round trip is judged in two ways: what the two hosts serve must match, and writing the
    // read-back data must give back the same text. So the writer is deterministic and the reader
    // keeps everything the writer emits.
    const std::string json = ToJson(data);
    const Dataset back = FromJson(json);
    Host a(data), b(back);
    EXPECT_EQ(fixture::Walk(*a.Application()).All(), fixture::Walk(*b.Application()).All());
    EXPECT_EQ(ToJson(back), json);
    EXPECT_EQ(Bits(back.view.scale), 0x7ff4000000000001u);
    // Negative zero is written in the quoted hex form of its bits, not as -0. A reader that parsed
    // -0 as an integer would lose the sign.
    EXPECT_NE(json.find("\"0x8000000000000000\""), std::string::npos);  // -0
}

TEST(Json, SmallFixtureRoundTrips) {
    // The shared small fixture must survive the trip as served by a host, not only as a data
    // structure.
    const Dataset data = fixture::Small();
    const Dataset back = FromJson(ToJson(data));
    Host a(data), b(back);
    EXPECT_EQ(fixture::Walk(*a.Application()).All(), fixture::Walk(*b.Application()).All());
    // A fresh map is written with "vectorInterface": true in the established form, so this checks
    // that a false value is read back rather than replaced by that default.
    EXPECT_FALSE(back.projects[0].maps[1].vectorInterface);
}

TEST(Json, GisDataRoundTripsBitForBit) {
    const Dataset data = fixture::WithGisData();
    const std::string json = ToJson(data);
    const Dataset back = FromJson(json);
    // The GIS parts are compared directly as well as through what the hosts serve. The text is
    // then written again and must come out byte for byte the same.
    EXPECT_EQ(fixture::GisOf(back), fixture::GisOf(data));
    EXPECT_EQ(ToJson(back), json);
    Host a(data), b(back);
    EXPECT_EQ(fixture::Walk(*a.Application()).All(), fixture::Walk(*b.Application()).All());
    struct Case {
        const char* why;
        const char* text;
    };
    // Spellings the writer must produce for GIS data. 64-bit integers and FIDs are decimal texts,
    // because a JSON number read as a double loses digits past 2^53. Reals take the hex bits form
    // where a decimal cannot carry them. Bytes are lower-case hex. An unset value is its own kind,
    // distinct from null.
    const Case cases[] = {
        {"int64 extremes as decimal texts", R"("integer": "-9223372036854775808")"},
        {"a FID as a decimal text", R"("fid": "-9223372036854775808")"},
        {"-0 in the bits form", R"("real": "0x8000000000000000")"},
        {"a NaN keeps its payload", R"("real": "0x7ff8000000000123")"},
        {"bytes in lower-case hex", R"("binary": "00ff7f")"},
        {"no bytes", R"("binary": "")"},
        {"unset is not null", R"("unset": true)"},
        {"a geometry type with the Z flag", R"("geometryType": 2147483650)"},
        {"a subtype by name", R"("subtype": "Float32")"},
        {"a false easting", R"("falseEasting": 10500000)"},
    };
    // Searches the raw text, so the exact spelling is fixed, not only the value it reads as.
    for (const auto& c : cases) EXPECT_NE(json.find(c.text), std::string::npos) << c.why;
}

// The writer's bytes, as gishost has always written them (keys sorted,
// four spaces, an empty list over two lines, Qt's choice between decimal
// and exponent forms), so exports before and after compare as text.
TEST(Json, WritesTheEstablishedForm) {
    Dataset d;
    auto& map = d.AddProject("Проект \"1\"").AddMap("m\\n\t\x01");
    // The invalid byte 0xff is written as U+FFFD, as the expected text shows. Arguments run as id,
    // text1, text2, number1, number2, so 658 and -0.0 become number1 and the hex number2.
    auto& object = map.AddLayer("L", "").AddObject("o", "a\xff", "", 658, -0.0);  // a byte that is not UTF-8
    // Each vertex tests the decimal-or-exponent choice. 1e-05 and 1e-04 keep a two-digit exponent.
    // 1e21 becomes 1e+21. -1.2345678901234567e19 is written out in full as -12345678901234567000.
    // 0.00012 stays decimal. Infinity takes the hex form.
    object.AddShape().AddPart({{0.1, 1e-05, 1e21},
                               {123456.789, -1.2345678901234567e19, 5e-324},
                               {0.00012, 1e-4, std::numeric_limits<double>::infinity()}});
    // An empty part, which is written as a bracket pair split over two lines.
    object.shapes[0].AddPart();
    // A layer with no objects, giving the two-line empty list under "objects".
    map.AddLayer("E", "e");
    d.AddProject("empty");
    // The arguments are project index, map index and visibility, as the written entry shows.
    d.AddEntry(0, 0, false);
    d.selection = {"o"};
    // The fields run as left, top, right, bottom, originX, originY, scale, matching the keys in
    // the expected text.
    d.view = View{-1, 0, 1200, 900, 110000, -15000.5, 25};
    // Keys are sorted at every level, so "entries" comes before "format". A map added with no
    // other settings is written as type 2 with vectorInterface true.
    EXPECT_EQ(ToJson(d), R"json({
    "entries": [
        {
            "map": 0,
            "project": 0,
            "visible": false
        }
    ],
    "format": "gishost 1",
    "projects": [
        {
            "maps": [
                {
                    "layers": [
                        {
                            "id": "L",
                            "name": "",
                            "objects": [
                                {
                                    "id": "o",
                                    "number1": 658,
                                    "number2": "0x8000000000000000",
                                    "shapes": [
                                        [
                                            [
                                                [
                                                    0.1,
                                                    1e-05,
                                                    1e+21
                                                ],
                                                [
                                                    123456.789,
                                                    -12345678901234567000,
                                                    5e-324
                                                ],
                                                [
                                                    0.00012,
                                                    1e-04,
                                                    "0x7ff0000000000000"
                                                ]
                                            ],
                                            [
                                            ]
                                        ]
                                    ],
                                    "text1": "a�",
                                    "text2": ""
                                }
                            ]
                        },
                        {
                            "id": "E",
                            "name": "e",
                            "objects": [
                            ]
                        }
                    ],
                    "name": "m\\n\t\u0001",
                    "type": 2,
                    "vectorInterface": true
                }
            ],
            "name": "Проект \"1\""
        },
        {
            "maps": [
            ],
            "name": "empty"
        }
    ],
    "selection": [
        "o"
    ],
    "view": {
        "bottom": 900,
        "left": -1,
        "originX": 110000,
        "originY": -15000.5,
        "right": 1200,
        "scale": 25,
        "top": 0
    }
}
)json");
}

// A document with one object whose fields are the given JSON text.
std::string WithObject(const std::string& fields) {
    // The fixed prefix is 134 bytes long, so the fields begin at offset 134. That is why reader
    // offsets in the cases below come out as they do. For example, with "number1": 1. the digit
    // sits at 156 and the closing brace at 158, the offset reported. The wrapper adds the object's
    // own braces, so fields may close it and open a second one.
    return R"({"format": "gishost 1", "projects": [{"name": "p", "maps": [{"name": "m", "type": 2, "layers": [)"
           R"({"id": "L", "name": "n", "objects": [{)" +
           fields + "}]}]}]}]}";
}

// The path the reader names for the one object in WithObject's document.
constexpr char kObject[] = "projects[0].maps[0].layers[0].objects[0]";

TEST(Json, BadDocumentsAreRejectedClearly) {
    // A document open inside its only map, so a case can add the map's remaining keys and close
    // it.
    const std::string head = R"({"format": "gishost 1", "projects": [{"name": "p", "maps": [{"name": "m", "type": 2, )";
    const std::string object = kObject;
    // Offsets are 0-based byte positions. In "more after the document", the first object takes 23
    // bytes and a space follows it, so the second brace is at 24. For nesting, "{"x": " is 6
    // bytes, so the 1025th bracket sits at 6 + 1024 = 1030. In the syntax-versus-duplicate case,
    // the brace at 22 is reported even though "a" repeats earlier.
    const Refused cases[] = {
        {"cut short", "{\"format\": ", "invalid JSON at offset"},
        {"not an object", "[]", "the document: must be an object"},
        {"another format", R"({"format": "other"})", "format: must be \"gishost 1\""},
        {"a vertex of two numbers", WithObject(R"("id": "o", "shapes": [[[[1, 2]]]])"),
         object + ".shapes[0][0][0]: a vertex is [X, Y, Extra]"},
        {"hex digits too few", WithObject(R"("id": "o", "number1": "0x12")"),
         object + ".number1: a number must be a JSON number or \"0x\""},
        {"a sign among the hex digits", WithObject(R"("id": "o", "number1": "0x+000000000000001")"),
         object + ".number1: a number must be"},
        {"a space among the hex digits", WithObject(R"("id": "o", "shapes": [[[[1, 2, "0x 000000000000001"]]]])"),
         object + ".shapes[0][0][0][2]: a number must be"},
        {"a second 0x in place of two digits", WithObject(R"("id": "o", "number2": "0x0x00000000000001")"),
         object + ".number2: a number must be"},
        {"no id", WithObject(R"("text1": "no id")"), object + ": missing \"id\""},
        {"an id twice", WithObject(R"("id": "o"}, {"id": "o")"), "Duplicate object ID 'o'"},
        {"a key twice: one value would be lost", WithObject(R"("id": "o", "text1": "a", "text1": "b")"),
         object + ".text1: the key is given twice"},
        {"a key twice, once escaped", WithObject(R"("id": "o", "\u0069d": "p")"),
         object + ".id: the key is given twice"},
        {"U+0000 cuts an id short on the bus", WithObject(R"("id": "o\u0000x")"),
         object + ".id: U+0000 is not allowed in a text"},
        {"U+0000 in a text", WithObject(R"("id": "o", "text2": "\u0000")"),
         object + ".text2: U+0000 is not allowed in a text"},
        {"a lone high surrogate would be stored as '?'", WithObject(R"("id": "o", "text1": "a\ud800")"),
         object + ".text1: a lone surrogate (U+D800) is not a character"},
        {"a lone low surrogate in a layer name",
         R"({"format": "gishost 1", "projects": [{"name": "p", "maps": [{"name": "m", "type": 2, "layers": [)"
         R"({"id": "L", "name": "\udc00x"}]}]}]})",
         "projects[0].maps[0].layers[0].name: a lone surrogate (U+DC00) is not a character"},
        {"surrogates in the wrong order in a selection", R"({"format": "gishost 1", "selection": ["\ude00\ud83d"]})",
         "selection[0]: a lone surrogate (U+DE00) is not a character"},
        {"U+0000 in a project name", R"({"format": "gishost 1", "projects": [{"name": "\u0000"}]})",
         "projects[0].name: U+0000 is not allowed in a text"},
        {"an entry naming no map", head + R"("layers": []}]}], "entries": [{"project": 0, "map": 4}]})",
         "Map entry names no map"},
        {"a fraction for a device unit", head + R"("layers": []}]}], "view": {"left": 0.5}})",
         "view.left: must be a 32-bit integer"},
        {"a number that ends at its point", WithObject(R"("id": "o", "number1": 1.)"),
         "invalid JSON at offset 158: a number needs a digit after its point"},
        {"a number that begins with its point", WithObject(R"("id": "o", "number1": .5)"),
         "invalid JSON at offset 156: not a value"},
        {"a leading zero", WithObject(R"("id": "o", "number1": 01)"), "invalid JSON at offset 157: a ',' or '}'"},
        {"beyond a double", WithObject(R"("id": "o", "number1": 1e309)"),
         "invalid JSON at offset 156: the number is beyond the range of a double"},
        {"so small it would read as 0", WithObject(R"("id": "o", "number1": -2e-324)"),
         "invalid JSON at offset 156: the number is beyond the range of a double"},
        {"an escape JSON does not have", WithObject(R"("id": "o\x")"), "invalid JSON at offset 142: not an escape"},
        {"half a \\u escape", WithObject(R"("id": "o\u12")"), "invalid JSON at offset 146: \\u needs four"},
        {"a raw line break in a text", WithObject("\"id\": \"o\n\""),
         "invalid JSON at offset 142: a control character in a text must be escaped"},
        {"bytes that are not UTF-8", WithObject("\"id\": \"o\xC3\x28\""),
         "invalid JSON at offset 142: a text holds bytes"},
        {"UTF-8 of a surrogate", WithObject("\"id\": \"\xED\xA0\x80\""),
         "invalid JSON at offset 141: a text holds bytes"},
        {"a comma before the end", WithObject(R"("id": "o",)"), "invalid JSON at offset 144: a key must be a text"},
        {"more after the document", R"({"format": "gishost 1"} {})", "invalid JSON at offset 24: garbage"},
        {"nested past any document's need", "{\"x\": " + std::string(2000, '[') + std::string(2000, ']') + "}",
         "invalid JSON at offset 1030: values nested deeper than 1024"},
        {"a syntax error wins over a key given twice", R"({"a": 1, "a": 2, "b": })", "invalid JSON at offset 22"},
        {"a key twice in a wide object",
         R"({"format": "gishost 1", "view": {"k1": 1, "k2": 1, "k3": 1, "k4": 1, "k5": 1, "k6": 1, "k7": 1, )"
         R"("k8": 1, "k9": 1, "k10": 1, "k11": 1, "k12": 1, "k13": 1, "k14": 1, "k15": 1, "k16": 1, "k17": 1, )"
         R"("k18": 1, "k3": 2}})",
         "view.k3: the key is given twice"},
    };
    // Every case must be refused. The first one that is accepted, or refused with other words, is
    // reported under its own trace.
    ExpectRefused(cases);
}

// A document whose layer L has the given fields and one object with the
// given attributes (JSON texts of the lists' items).
std::string WithAttributes(const std::string& fields, const std::string& attributes) {
    // The layer carries a gis block whose field list is the first argument. Its one object carries
    // the second argument as its attribute values. An empty string gives an object with no values.
    return R"({"format": "gishost 1", "projects": [{"name": "p", "maps": [{"name": "m", "type": 2, "layers": [)"
           R"({"id": "L", "name": "n", "gis": {"name": "g", "geometryType": 1, "fields": [)" +
           fields + R"(]}, "objects": [{"id": "o", "attributes": [)" + attributes + "]}]}]}]}]}";
}

TEST(Json, BadGisDataIsRejectedWithItsPlace) {
    // One 64-bit integer field, so a single value matches the field count unless a case adds
    // fields.
    const std::string field = R"({"name": "f", "type": "Integer64", "subtype": "None", "width": 0, "precision": 0})";
    const std::string layer = "projects[0].maps[0].layers[0]";
    const std::string value = layer + ".objects[0].attributes[0]";
    // An attribute value must be an object with exactly one known key naming its kind. Each kind
    // then has its own spelling. Integers are canonical decimal texts within int64: no plus sign,
    // no leading zero and no -0. Binary is an even count of hex digits.
    const Refused cases[] = {
        {"a bare number would lose int64 digits", WithAttributes(field, "9007199254740993"),
         value + ": an attribute value is an object of one key"},
        {"two kinds at once", WithAttributes(field, R"({"null": true, "unset": true})"),
         value + ": an attribute value is an object of one key"},
        {"no kind", WithAttributes(field, "{}"), value + ": an attribute value is an object of one key"},
        {"a kind not in the list", WithAttributes(field, R"({"boolean": true})"),
         value + ": an attribute value is an object of one key"},
        {"null said false", WithAttributes(field, R"({"null": false})"), value + ".null: must be true"},
        {"an integer as a JSON number", WithAttributes(field, R"({"integer": 5})"),
         value + ".integer: must be a text of a 64-bit integer in decimal"},
        {"an integer past int64", WithAttributes(field, R"({"integer": "9223372036854775808"})"),
         value + ".integer: must be a text of a 64-bit integer"},
        {"an integer with a plus", WithAttributes(field, R"({"integer": "+1"})"), value + ".integer: must be"},
        {"an integer with a leading zero", WithAttributes(field, R"({"integer": "01"})"), value + ".integer: must be"},
        {"minus zero is no integer's form", WithAttributes(field, R"({"integer": "-0"})"), value + ".integer: must be"},
        {"a real in bits too short", WithAttributes(field, R"({"real": "0x1"})"),
         value + ".real: a number must be a JSON number or \"0x\""},
        {"an odd count of hex digits", WithAttributes(field, R"({"binary": "abc"})"),
         value + ".binary: must be a text of hex digits, two a byte"},
        {"a byte that is not hex", WithAttributes(field, R"({"binary": "0g"})"), value + ".binary: must be a text"},
        {"U+0000 in a text value", WithAttributes(field, R"({"text": "a\u0000"})"),
         value + ".text: U+0000 is not allowed in a text"},
        {"a date-time that is a number", WithAttributes(field, R"({"dateTime": 20240517})"),
         value + ".dateTime: must be a text"},
        {"fewer values than fields", WithAttributes(field + ", " + field, R"({"null": true})"),
         "Object 'o' has 1 attribute values, its layer 'L' 2 fields"},
        {"a field type not in the list",
         WithAttributes(R"({"name": "f", "type": "StringList", "subtype": "None", )"
                        R"("width": 0, "precision": 0})",
                        ""),
         layer + ".gis.fields[0].type: Unknown field type 'StringList'"},
        {"a field without a width",
         WithAttributes(R"({"name": "f", "type": "Real", "subtype": "None", "precision": 0})", ""),
         layer + ".gis.fields[0]: missing \"width\""},
        {"a negative geometry type",
         R"({"format": "gishost 1", "projects": [{"name": "p", "maps": [{"name": "m", "type": 2, "layers": [)"
         R"({"id": "L", "name": "n", "gis": {"name": "g", "geometryType": -1}}]}]}]})",
         layer + ".gis.geometryType: must be an unsigned 32-bit integer"},
        {"a FID as a JSON number",
         R"({"format": "gishost 1", "projects": [{"name": "p", "maps": [{"name": "m", "type": 2, "layers": [)"
         R"({"id": "L", "name": "n", "objects": [{"id": "o", "fid": 7}]}]}]}]})",
         layer + ".objects[0].fid: must be a text of a 64-bit integer"},
        {"a source that is a text",
         R"({"format": "gishost 1", "projects": [{"name": "p", "maps": [{"name": "m", "type": 2, "source": "a.shp"}]}]})",
         "projects[0].maps[0].source: must be an object"},
        {"a false easting that is a text",
         R"({"format": "gishost 1", "projects": [{"name": "p", "maps": [{"name": "m", "type": 2, )"
         R"("source": {"falseEasting": "500000"}}]}]})",
         "projects[0].maps[0].source.falseEasting: a number must be"},
    };
    ExpectRefused(cases);
    // The writer uses lower-case hex, but upper case and mixed case are also read.
    const Dataset upper = FromJson(WithAttributes(field, R"({"binary": "ABcd"})"));  // either case reads
    // std::get throws if the value read is not held as Bytes, so this also checks which kind was
    // chosen.
    EXPECT_EQ(std::get<Bytes>(upper.projects[0].maps[0].layers[0].objects[0].attributes[0]), (Bytes{0xab, 0xcd}));
}

// What a hand-edited document may say in other words than the writer's:
// each reads as the value the writer would give back.
TEST(Json, OtherSpellingsReadAsTheirValue) {
    const std::string head = R"({"format": "gishost 1", "projects": [{"name": "p", "maps": [{"name": "m", "type": 2, )";
    // Starts with a UTF-8 byte order mark, which the reader must skip before the document.
    const Dataset data = FromJson(
        "\xEF\xBB\xBF" + head +
        R"("layers": [{"id": "L", "name": "\ud83d\ude00", "objects": [)"
        R"({"id": "a", "number1": -0, "number2": -0.0, "shapes": [[[[-0e5, -0.000E-3, 0], [0.0, -0.5, 1e0]]]]},)"
        R"({"id": "b", "number1": 4e-324, "number2": "0x8000000000000000", "text1": "\/\ud83d\ude00"}]}]}]}],)"
        R"("view": {"left": -0, "top": 0, "right": 10, "bottom": 10, "scale": "0x3FF0000000000000", "originX": -0}})");
    const auto& layer = data.projects[0].maps[0].layers[0];
    const auto& a = layer.objects[0];
    const auto& v = a.shapes[0].parts[0].vertices;
    struct Case {
        const char* why;
        double value;
        std::uint64_t bits;
    };
    const Case cases[] = {
        {"-0 as an integer", a.number1, 0x8000000000000000},
        {"-0.0", a.number2, 0x8000000000000000},
        {"-0 with an exponent", v[0].X, 0x8000000000000000},
        {"-0 with a negative exponent", v[0].Y, 0x8000000000000000},
        {"0 stays +0", v[0].Extra, 0},
        {"0.0 stays +0", v[1].X, 0},
        {"a negative fraction beginning with 0", v[1].Y, Bits(-0.5)},
        {"the hex form's own -0", layer.objects[1].number2, 0x8000000000000000},
        {"rounds to the least subnormal", layer.objects[1].number1, 1},
        {"upper-case hex digits", data.view.scale, 0x3ff0000000000000},
        {"-0 in the view's origin", data.view.originX, 0x8000000000000000},
    };
    // Compares bits, not values, since -0.0 == 0.0 and a NaN equals nothing.
    for (const auto& c : cases) EXPECT_EQ(Bits(c.value), c.bits) << c.why;
    // The view's left edge is an integer, so -0 reads as plain 0 and has no sign to keep.
    EXPECT_EQ(data.view.left, 0);
    EXPECT_EQ(layer.name, "\U0001F600");  // a surrogate pair is one character
    EXPECT_EQ(layer.objects[1].text1, "/\U0001F600");
    // Writing and reading the data again must give the same code point, so the pair is not split
    // in the output.
    EXPECT_EQ(FromJson(ToJson(data)).projects[0].maps[0].layers[0].name, layer.name);
}

}  // namespace
