/*
 * Converts a Dataset to and from the "gishost 1" JSON text and reads or writes that text as a
 * file. ToJson reserves a buffer from RoomFor, then drives a Writer through the Write* helpers,
 * which emit keys in alphabetical order. Doubles are written as their shortest text, or as quoted
 * bit patterns when they are not finite or are -0, and 64-bit integers are written as decimal
 * texts. FromJson parses into a json::Tree, and DatasetFrom walks it through the *From helpers,
 * which check each value's type and form and throw JsonError naming its path; Validate then runs
 * on the finished Dataset. CheckTexts walks a Dataset's texts and refuses non-UTF-8 bytes, which
 * AppendText would otherwise replace with U+FFFD.
 */
#include "hostmodel/json/Json.h"

#include <algorithm>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <type_traits>
#include <variant>
#include <vector>

#include "hostmodel/files/Files.h"
#include "text/Hex.h"
#include "text/Quoted.h"
#include "text/Unicode.h"

namespace hostmodel {
namespace {

using json::Value;

// The only format tag DatasetFrom accepts, and the one ToJson writes under "format".
constexpr char kFormat[] = "gishost 1";

// The text form of a double, as gishost has always written it: an integral
// value up to 2^53 as an integer, else the shortest digits that read back,
// placed in decimal or exponent form, whichever is shorter (exponents of at
// least two digits, "1e-05").
void AppendNumber(std::string& out, double d) {
    char buffer[40];
    // Integral values within ±2^53 are exact both as a double and as an int64, so the cast loses
    // nothing: 3.0 becomes "3", and -0.0 would become "0", which is why Writer::Double sends -0
    // elsewhere.
    if (d == std::trunc(d) && std::fabs(d) <= 9007199254740992.0) {
        const auto end = std::to_chars(buffer, buffer + sizeof buffer, static_cast<std::int64_t>(d)).ptr;
        out.append(buffer, end);
        return;
    }
    // "-d.ddde-xx": the digits without the point, and the exponent.
    const char* end = std::to_chars(buffer, buffer + sizeof buffer, d, std::chars_format::scientific).ptr;
    const char* first = buffer;
    if (*first == '-') {
        out += '-';
        ++first;
    }
    // digits collects the significant digits with the point removed, and count is how many there
    // are; "1.5e+00" gives "15" with count 2.
    const char* e = std::find(first, end, 'e');
    char digits[24];
    int count = 0;
    for (const char* c = first; c < e; ++c)
        if (*c != '.') digits[count++] = *c;
    int exponent = 0;
    // A leading '+' is skipped because from_chars does not take it for integers; a '-' is kept, so
    // exponent comes out negative.
    std::from_chars(e + (e[1] == '+' ? 2 : 1), end, exponent);
    // decpt is where the point falls, counted from the first digit: 1 for 1.5, -4 for 1e-05.
    const int decpt = exponent + 1;
    int bias = 4;  // 'e', its sign and two digits
    if (count <= decpt && count > 1)
        ++bias;  // the decimal form drops the point
    else if (count == 1 && decpt <= 0)
        --bias;  // the exponent form drops the point
    // Each case compares the characters the decimal form adds to the digits against bias, and ties
    // go to decimal. With 0.001, digits "1", decpt -2 and bias 3 give 1-decpt = 3 ≤ 3, so "0.001".
    // For 1e-05, 5 > 3, so the exponent form is used. For 2^60 there are 16 digits, decpt 19 and
    // bias 5, and 19 ≤ 21 gives "1152921504606847000". A point inside the digits is always
    // decimal.
    const bool decimal = decpt <= 0 ? 1 - decpt <= bias : decpt <= count ? true : decpt <= count + bias;
    // Exponent form: the first digit, then a point and the rest if more than one, then the sign
    // and at least two exponent digits.
    if (!decimal) {
        out += digits[0];
        if (count > 1) (out += '.').append(digits + 1, static_cast<std::size_t>(count - 1));
        out += exponent < 0 ? "e-" : "e+";
        const int magnitude = std::abs(exponent);
        if (magnitude < 10) out += '0';
        out += std::to_string(magnitude);
    } else if (decpt <= 0) {
        out += "0.";
        out.append(static_cast<std::size_t>(-decpt), '0');
        out.append(digits, static_cast<std::size_t>(count));
    } else if (decpt >= count) {
        out.append(digits, static_cast<std::size_t>(count));
        out.append(static_cast<std::size_t>(decpt - count), '0');
    } else {
        out.append(digits, static_cast<std::size_t>(decpt));
        (out += '.').append(digits + decpt, static_cast<std::size_t>(count - decpt));
    }
}

// A text in quotes: '"', '\' and control characters escaped, everything
// else as it is; a byte that is no part of well-formed UTF-8 becomes U+FFFD.
void AppendText(std::string& out, std::string_view text) {
    constexpr const char* kHex = ::text::kHexDigits;
    out += '"';
    for (std::size_t i = 0; i < text.size();) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        // Bytes from 0x80 up are copied as a whole sequence when Utf8Length reports a well-formed
        // one starting at i. Otherwise one replacement is written and the loop moves on by a
        // single byte and tries again from there.
        if (c >= 0x80) {
            const std::size_t n = text::Utf8Length(text, i);
            if (n)
                out.append(text, i, n);
            else
                out += "\xEF\xBF\xBD";
            i += n ? n : 1;
            continue;
        }
        ++i;
        // Printable ASCII passes through, and so does 0x7F; only the quote, the backslash and
        // bytes below 0x20 are escaped.
        if (c >= 0x20 && c != '"' && c != '\\') {
            out += static_cast<char>(c);
            continue;
        }
        out += '\\';
        switch (c) {
            case '"':
            case '\\':
                out += static_cast<char>(c);
                break;
            case '\b':
                out += 'b';
                break;
            case '\f':
                out += 'f';
                break;
            case '\n':
                out += 'n';
                break;
            case '\r':
                out += 'r';
                break;
            case '\t':
                out += 't';
                break;
            default:
                ((out += "u00") += kHex[c >> 4]) += kHex[c & 0xF];
        }
    }
    out += '"';
}

// Four-space indentation, one value per line, an empty container as
// "[" newline "]"; the caller writes keys in sorted order.
class Writer {
public:
    // room is only a capacity hint from RoomFor; the string still grows past it if the estimate is
    // short.
    explicit Writer(std::size_t room) { out_.reserve(room); }
    // Call this once, after the outermost Close.
    std::string Take() { return std::move(out_); }

    // Pushes a "no item yet" flag for the new container. Except at the top level, Item or Key must
    // come first, and one Close must match each Open, since Close and Item use back().
    void Open(char mark) {
        out_ += mark;
        out_ += '\n';
        first_.push_back(true);
    }
    // A newline is written only if the container got items, then the indentation of the outer
    // depth. An empty array therefore comes out as "[", a newline, the indentation, "]".
    void Close(char mark) {
        if (!first_.back()) out_ += '\n';
        first_.pop_back();
        out_.append(4 * first_.size(), ' ');
        out_ += mark;
    }
    // Siblings after the first are separated by ",\n". Indentation is four spaces per open
    // container, so a value at depth 2 gets 8. Returns *this so a value call can follow.
    Writer& Item() {
        if (!first_.back()) out_ += ",\n";
        first_.back() = false;
        out_.append(4 * first_.size(), ' ');
        return *this;
    }
    // The key is written without escaping, so it must be a plain literal like every key passed in
    // this file.
    Writer& Key(const char* key) {
        Item();
        ((out_ += '"') += key) += "\": ";
        return *this;
    }
    void Text(std::string_view text) { AppendText(out_, text); }
    void Int(std::int64_t value) { out_ += std::to_string(value); }
    void Bool(bool value) { out_ += value ? "true" : "false"; }
    // A number when finite and not -0, else "0x" and the sixteen hex digits
    // of its bits.
    void Double(double value) {
        // Non-finite values and -0 have no JSON number form that reads back the same, so they go
        // out as a quoted "0x" text of their 16 hex bit digits, and Real decodes that form.
        if (std::isfinite(value) && !(value == 0 && std::signbit(value))) return AppendNumber(out_, value);
        char text[24];
        std::snprintf(text, sizeof text, "\"0x%016llx\"",
                      static_cast<unsigned long long>(std::bit_cast<std::uint64_t>(value)));
        out_ += text;
    }

private:
    // The document text built so far.
    std::string out_;
    // One flag per open container, true until that container receives its first item; its size is
    // the current depth.
    std::vector<bool> first_;
};

// Each vertex becomes its own array of three numbers, X, Y and Extra, one per line, which is the
// shape PartFrom requires.
void WritePart(Writer& w, const Part& part) {
    w.Open('[');
    for (const auto& v : part.vertices) {
        w.Item().Open('[');
        w.Item().Double(v.X);
        w.Item().Double(v.Y);
        w.Item().Double(v.Extra);
        w.Close(']');
    }
    w.Close(']');
}

// Integers of 64 bits as decimal texts: a JSON number reads as a double.
std::string Decimal(std::int64_t value) { return std::to_string(value); }

// High nibble first, two characters per byte; an empty Bytes gives an empty text, which BytesAt
// reads back as empty.
std::string HexBytes(const Bytes& bytes) {
    constexpr const char* kHex = ::text::kHexDigits;
    std::string text;
    text.reserve(2 * bytes.size());
    for (std::uint8_t b : bytes) (text += kHex[b >> 4]) += kHex[b & 0xF];
    return text;
}

// An attribute value: an object of one key, its kind.
void WriteAttribute(Writer& w, const Attribute& value) {
    w.Open('{');
    // The alternative held picks the key; the final else takes every alternative not named above
    // and writes it as hex bytes.
    std::visit(
        [&](const auto& v) {
            using T = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<T, Unset>)
                w.Key("unset").Bool(true);
            else if constexpr (std::is_same_v<T, Null>)
                w.Key("null").Bool(true);
            else if constexpr (std::is_same_v<T, std::int64_t>)
                w.Key("integer").Text(Decimal(v));
            else if constexpr (std::is_same_v<T, double>)
                w.Key("real").Double(v);
            else if constexpr (std::is_same_v<T, std::string>)
                w.Key("text").Text(v);
            else if constexpr (std::is_same_v<T, DateTime>)
                w.Key("dateTime").Text(v.text);
            else
                w.Key("binary").Text(HexBytes(v));
        },
        value);
    w.Close('}');
}

// Keys come in alphabetical order. attributes, fid and geometryType are left out when empty or
// unset, and the reader treats them as empty or absent. shapes nests shape, then part, then vertex
// arrays.
void WriteObject(Writer& w, const MapObject& o) {
    w.Open('{');
    if (!o.attributes.empty()) {
        w.Key("attributes").Open('[');
        for (const auto& value : o.attributes) WriteAttribute(w.Item(), value);
        w.Close(']');
    }
    if (o.fid) w.Key("fid").Text(Decimal(*o.fid));
    if (o.geometryType) w.Key("geometryType").Int(*o.geometryType);
    w.Key("id").Text(o.id);
    w.Key("number1").Double(o.number1);
    w.Key("number2").Double(o.number2);
    w.Key("shapes").Open('[');
    for (const auto& shape : o.shapes) {
        w.Item().Open('[');
        for (const auto& part : shape.parts) WritePart(w.Item(), part);
        w.Close(']');
    }
    w.Close(']');
    w.Key("text1").Text(o.text1);
    w.Key("text2").Text(o.text2);
    w.Close('}');
}

// Field keys are sorted. The type and subtype enums are written as names through Name and read
// back through FieldTypeNamed and FieldSubtypeNamed.
void WriteGis(Writer& w, const GisLayer& gis) {
    w.Open('{');
    w.Key("fields").Open('[');
    for (const auto& f : gis.fields) {
        w.Item().Open('{');
        w.Key("name").Text(f.name);
        w.Key("nullable").Bool(f.nullable);
        w.Key("precision").Int(f.precision);
        w.Key("subtype").Text(Name(f.subtype));
        w.Key("type").Text(Name(f.type));
        w.Key("width").Int(f.width);
        w.Close('}');
    }
    w.Close(']');
    w.Key("geometryType").Int(gis.geometryType);
    w.Key("name").Text(gis.name);
    w.Close('}');
}

// falseEasting is omitted when unset. The three texts are always written, even empty, and
// SourceFrom reads an empty text and an absent one alike.
void WriteSource(Writer& w, const MapSource& source) {
    w.Open('{');
    w.Key("crsWkt").Text(source.crsWkt);
    w.Key("driver").Text(source.driver);
    if (source.falseEasting) w.Key("falseEasting").Double(*source.falseEasting);
    w.Key("file").Text(source.file);
    w.Close('}');
}

// A layer's gis and the map's source appear only when present; everything else is always written.
void WriteMap(Writer& w, const Map& map) {
    w.Open('{');
    w.Key("layers").Open('[');
    for (const auto& layer : map.layers) {
        w.Item().Open('{');
        if (layer.gis) WriteGis(w.Key("gis"), *layer.gis);
        w.Key("id").Text(layer.id);
        w.Key("name").Text(layer.name);
        w.Key("objects").Open('[');
        for (const auto& object : layer.objects) WriteObject(w.Item(), object);
        w.Close(']');
        w.Close('}');
    }
    w.Close(']');
    w.Key("name").Text(map.name);
    if (map.source) WriteSource(w.Key("source"), *map.source);
    w.Key("type").Int(map.type);
    w.Key("vectorInterface").Bool(map.vectorInterface);
    w.Close('}');
}

// left, top, right and bottom are written as integers and the origins and scale as doubles, all
// under sorted keys.
void WriteView(Writer& w, const View& v) {
    w.Open('{');
    w.Key("bottom").Int(v.bottom);
    w.Key("left").Int(v.left);
    w.Key("originX").Double(v.originX);
    w.Key("originY").Double(v.originY);
    w.Key("right").Int(v.right);
    w.Key("scale").Double(v.scale);
    w.Key("top").Int(v.top);
    w.Close('}');
}

// Every reader error passes through here with the path of the bad value first, for example
// "projects[0].name: must be a text".
[[noreturn]] void Bad(const std::string& where, const std::string& what) { throw JsonError(where + ": " + what); }

// At("projects", 2) gives "projects[2]".
std::string At(const std::string& where, std::size_t i) { return where + "[" + std::to_string(i) + "]"; }

// An empty where gives the bare key; otherwise the key is joined with a dot, as in "view.scale".
std::string Member(const std::string& where, const std::string& key) { return where.empty() ? key : where + "." + key; }

// Uppercase hex without zero padding, so the unit D800 reads "U+D800".
std::string Hex(char16_t unit) {
    char text[8];
    std::snprintf(text, sizeof text, "%X", static_cast<unsigned>(unit));
    return text;
}

// Refuses what a text cannot carry through the database and the bus: U+0000
// (the bus ends a text there) and a lone surrogate (UTF-8 has no form for it).
std::string TextAt(const Value& value, const std::string& where) {
    // When Flaw reports something, a NUL takes precedence in the message; otherwise the surrogate
    // unit it names is shown.
    if (!value.IsText()) Bad(where, "must be a text");
    if (const auto flaw = value.Flaw()) {
        if (flaw->nul) Bad(where, "U+0000 is not allowed in a text");
        Bad(where, "a lone surrogate (U+" + Hex(flaw->unit) + ") is not a character");
    }
    return std::string(value.Text());
}

// A required member of any kind; the caller checks its type.
Value Field(const Value& object, const char* key, const std::string& where) {
    auto value = object.Find(key);
    if (!value) Bad(where, std::string("missing \"") + key + "\"");
    return *value;
}

// Returns the value unchanged so the check can sit in an initialiser.
Value ObjectAt(const Value& value, const std::string& where) {
    if (!value.IsObject()) Bad(where, "must be an object");
    return value;
}

std::vector<Value> ArrayAt(const Value& value, const std::string& where) {
    if (!value.IsArray()) Bad(where, "must be an array");
    return value.Items();
}

// An optional array: absent means empty.
std::vector<Value> ArrayField(const Value& object, const char* key, const std::string& where) {
    auto value = object.Find(key);
    return value ? ArrayAt(*value, where + "." + key) : std::vector<Value>{};
}

// An absent member gives an empty string unless required; a present one must be a valid text
// either way.
std::string TextField(const Value& object, const char* key, const std::string& where, bool required) {
    auto value = object.Find(key);
    if (!value) {
        if (required) Bad(where, std::string("missing \"") + key + "\"");
        return {};
    }
    return TextAt(*value, Member(where, key));
}

std::int32_t IntField(const Value& object, const char* key, const std::string& where) {
    auto value = Field(object, key, where);
    // A non-number becomes NaN, which fails every comparison and is refused with the same message.
    // 3.5 fails the trunc test, 2147483648 fails the range, and -0 passes as 0.
    const double d = value.IsNumber() ? value.Number() : NAN;
    if (!(d == std::trunc(d) && d >= INT32_MIN && d <= INT32_MAX)) Bad(where + "." + key, "must be a 32-bit integer");
    return static_cast<std::int32_t>(d);
}

// Absent gives fallback; present must be a JSON true or false, not a number or text.
bool BoolField(const Value& object, const char* key, const std::string& where, bool fallback) {
    auto value = object.Find(key);
    if (!value) return fallback;
    if (!value->IsBool()) Bad(where + "." + key, "must be true or false");
    return value->Bool();
}

// Exactly "0x" and 16 hex digits: a sign, a space or a second "0x" that a
// number parser would take are not the writer's form.
bool IsBitsText(std::string_view text) {
    // 18 characters: "0x" plus 16 digits. Either case is accepted, though the writer uses
    // lowercase.
    if (text.size() != 18 || !text.starts_with("0x")) return false;
    for (char c : text.substr(2))
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) return false;
    return true;
}

// where is called only for a bad value: the paths of millions of vertices
// are never built.
template <typename Where>
double Real(const Value& value, Where&& where) {
    // A JSON number is taken as it is; a text must be the bit form that Writer::Double writes.
    if (value.IsNumber()) return value.Number();
    if (!value.IsText() || !IsBitsText(value.Text()))
        Bad(where(), "a number must be a JSON number or \"0x\" and 16 hex digits of its bits");
    std::uint64_t bits = 0;
    const auto text = value.Text();
    // Parsing starts after "0x" because from_chars in base 16 does not accept the prefix.
    // IsBitsText guarantees exactly 16 digits, which fill 64 bits without overflow.
    std::from_chars(text.data() + 2, text.data() + text.size(), bits, 16);
    return std::bit_cast<double>(bits);
}

// An absent member reads as 0.0.
double RealField(const Value& object, const char* key, const std::string& where) {
    auto value = object.Find(key);
    return value ? Real(*value, [&] { return where + "." + key; }) : 0.0;
}

std::int64_t DecimalAt(const Value& value, const std::string& where) {
    static constexpr char kForm[] = "must be a text of a 64-bit integer in decimal";
    if (!value.IsText()) Bad(where, kForm);
    const auto text = value.Text();
    std::int64_t result = 0;
    // from_chars alone would take "007" as 7 and "12x" as 12. The end check refuses "12x", the
    // round-trip through Decimal refuses "007" and "-0", and "+5" already fails in from_chars.
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), result);
    // The writer's form only: no "+", no leading zeros, no "-0".
    if (error != std::errc() || end != text.data() + text.size() || Decimal(result) != text) Bad(where, kForm);
    return result;
}

// Returns -1 for anything that is not a hex digit.
int HexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

Bytes BytesAt(const Value& value, const std::string& where) {
    static constexpr char kForm[] = "must be a text of hex digits, two a byte";
    // An odd length is refused before decoding. Either case of hex digit is accepted, and an empty
    // text gives empty Bytes.
    if (!value.IsText() || value.Text().size() % 2 != 0) Bad(where, kForm);
    const auto text = value.Text();
    Bytes bytes(text.size() / 2);
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        const int high = HexDigit(text[2 * i]), low = HexDigit(text[2 * i + 1]);
        if (high < 0 || low < 0) Bad(where, kForm);
        bytes[i] = static_cast<std::uint8_t>(high << 4 | low);
    }
    return bytes;
}

void MustBeTrue(const Value& value, const std::string& where) {
    if (!value.IsBool() || !value.Bool()) Bad(where, "must be true");
}

Attribute AttributeFrom(const Value& value, const std::string& where) {
    // With exactly one key, at most one Find below succeeds; an object whose single key is none of
    // these falls through to the final Bad.
    if (!value.IsObject() || value.Size() != 1)
        Bad(where, "an attribute value is an object of one key: unset, null, integer, real, text, dateTime or binary");
    // The comma operator runs MustBeTrue, which throws unless the value is true, then returns the
    // Attribute, so "unset": false is refused.
    if (auto v = value.Find("unset")) return MustBeTrue(*v, where + ".unset"), Attribute{Unset{}};
    if (auto v = value.Find("null")) return MustBeTrue(*v, where + ".null"), Attribute{Null{}};
    if (auto v = value.Find("integer")) return DecimalAt(*v, where + ".integer");
    if (auto v = value.Find("real")) return Real(*v, [&] { return where + ".real"; });
    if (auto v = value.Find("text")) return TextAt(*v, where + ".text");
    if (auto v = value.Find("dateTime")) return DateTime{TextAt(*v, where + ".dateTime")};
    if (auto v = value.Find("binary")) return BytesAt(*v, where + ".binary");
    Bad(where, "an attribute value is an object of one key: unset, null, integer, real, text, dateTime or binary");
}

std::uint32_t GeometryTypeField(const Value& object, const std::string& where) {
    auto value = Field(object, "geometryType", where);
    // A non-number becomes NaN and fails the check; the accepted range is 0 to 4294967295,
    // integral only.
    const double d = value.IsNumber() ? value.Number() : NAN;
    if (!(d == std::trunc(d) && d >= 0 && d <= UINT32_MAX))
        Bad(where + ".geometryType", "must be an unsigned 32-bit integer");
    return static_cast<std::uint32_t>(d);
}

// A name from the model's list, refused with its place.
template <typename Enum>
Enum NamedField(const Value& object, const char* key, const std::string& where, Enum (*named)(std::string_view)) {
    // The text is required. named throws HostError for a name it does not know, and that error is
    // rethrown as a JsonError carrying the member path.
    const std::string text = TextField(object, key, where, true);
    try {
        return named(text);
    } catch (const tavrel::HostError& e) {
        Bad(where + "." + key, e.what());
    }
}

FieldDef FieldFrom(const Value& value, const std::string& where) {
    const Value f = ObjectAt(value, where);
    // A braced initialiser evaluates left to right, so the first bad member in this order is the
    // one reported. width and precision are required; nullable defaults to true.
    return FieldDef{TextField(f, "name", where, true),
                    NamedField(f, "type", where, &FieldTypeNamed),
                    NamedField(f, "subtype", where, &FieldSubtypeNamed),
                    IntField(f, "width", where),
                    IntField(f, "precision", where),
                    BoolField(f, "nullable", where, true)};
}

GisLayer GisFrom(const Value& value, const std::string& where) {
    const Value g = ObjectAt(value, where);
    // name and geometryType are required; fields is optional and read afterwards.
    GisLayer gis{TextField(g, "name", where, true), GeometryTypeField(g, where), {}};
    const auto fields = ArrayField(g, "fields", where);
    for (std::size_t i = 0; i < fields.size(); ++i)
        gis.fields.push_back(FieldFrom(fields[i], At(where + ".fields", i)));
    return gis;
}

MapSource SourceFrom(const Value& value, const std::string& where) {
    const Value s = ObjectAt(value, where);
    // All three texts are optional and default to empty.
    MapSource source{TextField(s, "file", where, false),
                     TextField(s, "driver", where, false),
                     TextField(s, "crsWkt", where, false),
                     {}};
    if (auto fe = s.Find("falseEasting")) source.falseEasting = Real(*fe, [&] { return where + ".falseEasting"; });
    return source;
}

Part PartFrom(const Value& value, const std::string& where) {
    Part part;
    const auto vertices = ArrayAt(value, where);
    // Each vertex must be an array of exactly three numbers; reserving from the count avoids
    // regrowth on large parts.
    part.vertices.reserve(vertices.size());
    for (std::size_t i = 0; i < vertices.size(); ++i) {
        const Value& xyz = vertices[i];
        if (!xyz.IsArray()) Bad(At(where, i), "must be an array");
        if (xyz.Size() != 3) Bad(At(where, i), "a vertex is [X, Y, Extra]");
        const auto c = xyz.Items();
        // at(k) yields a lambda that copies k and refers to where and i, so the path "…[i][k]" is
        // built only when Real refuses a value. It is used inside the same push_back, while those
        // references are live.
        auto at = [&](std::size_t k) { return [&, k] { return At(At(where, i), k); }; };
        part.vertices.push_back({Real(c[0], at(0)), Real(c[1], at(1)), Real(c[2], at(2))});
    }
    return part;
}

MapObject ObjectFrom(const Value& value, const std::string& where) {
    const Value o = ObjectAt(value, where);
    // id is required; the texts default to empty and the numbers to 0.0. The last four members
    // start empty and are filled below.
    MapObject object{TextField(o, "id", where, true),
                     TextField(o, "text1", where, false),
                     TextField(o, "text2", where, false),
                     RealField(o, "number1", where),
                     RealField(o, "number2", where),
                     {},
                     {},
                     {},
                     {}};
    if (auto fid = o.Find("fid")) object.fid = DecimalAt(*fid, where + ".fid");
    // Read only when present; GeometryTypeField looks the member up again and checks its range.
    if (o.Find("geometryType")) object.geometryType = GeometryTypeField(o, where);
    const auto attributes = ArrayField(o, "attributes", where);
    for (std::size_t i = 0; i < attributes.size(); ++i)
        object.attributes.push_back(AttributeFrom(attributes[i], At(where + ".attributes", i)));
    const auto shapes = ArrayField(o, "shapes", where);
    for (std::size_t s = 0; s < shapes.size(); ++s) {
        // AddShape returns a reference to the new shape, which is filled in place.
        auto& shape = object.AddShape();
        const std::string at = At(where + ".shapes", s);
        const auto parts = ArrayAt(shapes[s], at);
        for (std::size_t p = 0; p < parts.size(); ++p) shape.parts.push_back(PartFrom(parts[p], At(at, p)));
    }
    return object;
}

Map MapFrom(const Value& value, const std::string& where) {
    const Value m = ObjectAt(value, where);
    // type is read before vectorInterface because the latter's default depends on it: when absent,
    // it is true exactly when type equals kVector.
    Map map{TextField(m, "name", where, true), IntField(m, "type", where), false, {}, {}};
    map.vectorInterface = BoolField(m, "vectorInterface", where, map.type == tavrel::map_type::kVector);
    if (auto source = m.Find("source")) map.source = SourceFrom(*source, where + ".source");
    const auto layers = ArrayField(m, "layers", where);
    for (std::size_t l = 0; l < layers.size(); ++l) {
        const std::string at = At(where + ".layers", l);
        const Value lo = ObjectAt(layers[l], at);
        // AddLayer takes the required id and name and returns the new layer, which is then filled
        // in place.
        auto& layer = map.AddLayer(TextField(lo, "id", at, true), TextField(lo, "name", at, true));
        if (auto gis = lo.Find("gis")) layer.gis = GisFrom(*gis, at + ".gis");
        const auto objects = ArrayField(lo, "objects", at);
        for (std::size_t o = 0; o < objects.size(); ++o)
            layer.objects.push_back(ObjectFrom(objects[o], At(at + ".objects", o)));
    }
    return map;
}

View ViewFrom(const Value& root) {
    auto value = root.Find("view");
    // With no view the default View is used. Otherwise the four integers and scale are required,
    // and originX and originY default to 0.
    if (!value) return View{};
    const Value v = ObjectAt(*value, "view");
    return View{IntField(v, "left", "view"),
                IntField(v, "top", "view"),
                IntField(v, "right", "view"),
                IntField(v, "bottom", "view"),
                RealField(v, "originX", "view"),
                RealField(v, "originY", "view"),
                Real(Field(v, "scale", "view"), [] { return std::string("view.scale"); })};
}

Dataset DatasetFrom(const Value& root) {
    // The format is checked first, so a document of another format fails before anything else is
    // read.
    if (TextField(root, "format", "the document", true) != kFormat)
        Bad("format", std::string("must be \"") + kFormat + "\"");
    Dataset data;
    const auto projects = ArrayField(root, "projects", "the document");
    for (std::size_t p = 0; p < projects.size(); ++p) {
        const std::string at = At("projects", p);
        const Value po = ObjectAt(projects[p], at);
        auto& project = data.AddProject(TextField(po, "name", at, true));
        const auto maps = ArrayField(po, "maps", at);
        for (std::size_t m = 0; m < maps.size(); ++m) project.maps.push_back(MapFrom(maps[m], At(at + ".maps", m)));
    }
    const auto entries = ArrayField(root, "entries", "the document");
    for (std::size_t e = 0; e < entries.size(); ++e) {
        const std::string at = At("entries", e);
        const Value eo = ObjectAt(entries[e], at);
        // project and map are plain 32-bit integers here; visible defaults to true.
        data.AddEntry(IntField(eo, "project", at), IntField(eo, "map", at), BoolField(eo, "visible", at, true));
    }
    const auto selection = ArrayField(root, "selection", "the document");
    for (std::size_t s = 0; s < selection.size(); ++s)
        data.selection.push_back(TextAt(selection[s], At("selection", s)));
    data.view = ViewFrom(root);
    return data;
}

}  // namespace

// Room for the whole document at once: a vertex takes about 300 bytes
// (mostly indentation); pages that are not written are never touched.
std::size_t RoomFor(const Dataset& data) {
    // Counts objects and vertices across the whole tree. For example, 1000 vertices in 10 objects
    // reserve 65536 + 400000 + 10240 = 475776 bytes.
    std::size_t vertices = 0, objects = 0;
    for (const auto& project : data.projects)
        for (const auto& map : project.maps)
            for (const auto& layer : map.layers)
                for (const auto& object : layer.objects) {
                    ++objects;
                    for (const auto& shape : object.shapes)
                        for (const auto& part : shape.parts) vertices += part.vertices.size();
                }
    return 65536 + 400 * vertices + 1024 * objects;
}

namespace {

using ::text::Quoted;

void CheckText(const std::string& text, const std::string& what) {
    // The message names the owner of the text in what and ends by saying nothing was written.
    if (!text::IsUtf8(text))
        throw JsonError(what + " holds bytes that are not UTF-8, which the JSON form cannot carry; nothing written");
}

void CheckObject(const MapObject& o, const Layer& layer) {
    const std::string object = "object " + Quoted(o.id);
    CheckText(o.id, object + ": its ID");
    CheckText(o.text1, object + ": Text1");
    CheckText(o.text2, object + ": Text2");
    for (std::size_t i = 0; i < o.attributes.size(); ++i) {
        // The label is the quoted GIS field name when the layer declares a field at that index,
        // else the 1-based position, such as "field 3" for the third attribute.
        const std::string field = layer.gis && i < layer.gis->fields.size() ? Quoted(layer.gis->fields[i].name)
                                                                             : std::to_string(i + 1);
        // Only text and dateTime attributes carry free text; the other kinds have no bytes to
        // check.
        if (const auto* text = std::get_if<std::string>(&o.attributes[i])) CheckText(*text, object + ": field " + field);
        if (const auto* time = std::get_if<DateTime>(&o.attributes[i])) CheckText(time->text, object + ": field " + field);
    }
}

}  // namespace

// Stops at the first text that is not UTF-8, naming its project, map, layer, object or selection
// entry. The bytes are refused here rather than turned into U+FFFD by AppendText.
void CheckTexts(const Dataset& data) {
    for (const auto& project : data.projects) {
        CheckText(project.name, "project " + Quoted(project.name) + ": its name");
        for (const auto& map : project.maps) {
            const std::string where = "map " + Quoted(map.name);
            CheckText(map.name, where + ": its name");
            if (map.source) {
                CheckText(map.source->file, where + ": its source file");
                CheckText(map.source->driver, where + ": its source driver");
                CheckText(map.source->crsWkt, where + ": its source CRS");
            }
            for (const auto& layer : map.layers) {
                CheckText(layer.id, "layer " + Quoted(layer.id) + ": its ID");
                CheckText(layer.name, "layer " + Quoted(layer.id) + ": its name");
                if (layer.gis) {
                    CheckText(layer.gis->name, "layer " + Quoted(layer.id) + ": its name in its file");
                    for (const auto& f : layer.gis->fields)
                        CheckText(f.name, "layer " + Quoted(layer.id) + ": field " + Quoted(f.name) + "'s name");
                }
                for (const auto& object : layer.objects) CheckObject(object, layer);
            }
        }
    }
    for (const auto& id : data.selection) CheckText(id, "the selection's ID " + Quoted(id));
}

std::string ToJson(const Dataset& data) {
    // The buffer is reserved once from RoomFor, before anything is written.
    Writer w(RoomFor(data));
    // Top-level keys in alphabetical order: entries, format, projects, selection, view.
    w.Open('{');
    w.Key("entries").Open('[');
    for (const auto& e : data.entries) {
        w.Item().Open('{');
        w.Key("map").Int(e.map);
        w.Key("project").Int(e.project);
        w.Key("visible").Bool(e.visible);
        w.Close('}');
    }
    w.Close(']');
    w.Key("format").Text(kFormat);
    w.Key("projects").Open('[');
    for (const auto& project : data.projects) {
        w.Item().Open('{');
        w.Key("maps").Open('[');
        for (const auto& map : project.maps) WriteMap(w.Item(), map);
        w.Close(']');
        w.Key("name").Text(project.name);
        w.Close('}');
    }
    w.Close(']');
    w.Key("selection").Open('[');
    for (const auto& id : data.selection) w.Item().Text(id);
    w.Close(']');
    WriteView(w.Key("view"), data.view);
    w.Close('}');
    std::string json = w.Take();
    // The document ends with a newline after the closing brace.
    json += '\n';
    return json;
}

Dataset FromJson(std::string_view json) {
    const json::Tree tree(json);
    // The root must be an object before any member is looked up.
    if (!tree.Root().IsObject()) Bad("the document", "must be an object");
    Dataset data = DatasetFrom(tree.Root());
    // Validate runs only once every member has been read into the Dataset.
    Validate(data);
    return data;
}

Dataset ReadJsonFile(const std::string& path) {
    std::string json;
    try {
        json = ReadWholeFile(path);
    } catch (const FileError& e) {
        // A read failure keeps its own message and only changes type.
        throw JsonError(e.what());
    }
    try {
        return FromJson(json);
    } catch (const std::runtime_error& e) {
        // Errors from parsing, reading fields or validation gain the path in front, as in "<path>:
        // projects[0].name: must be a text".
        throw JsonError(path + ": " + e.what());
    }
}

void WriteJsonFile(const Dataset& data, const std::string& path) {
    try {
        // ToJson runs completely before WriteFileAtomically is called, so if building the text
        // throws, nothing is written.
        WriteFileAtomically(path, ToJson(data));
    } catch (const FileError& e) {
        throw JsonError(e.what());
    }
}

}  // namespace hostmodel
