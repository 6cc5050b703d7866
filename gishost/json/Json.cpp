#include "Json.h"

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <bit>
#include <cctype>
#include <cmath>
#include <cstdint>
#include <set>
#include <vector>

#include "Files.h"

namespace gishost {
namespace {

constexpr char kFormat[] = "gishost 1";

[[noreturn]] void Bad(const std::string& where, const std::string& what) { throw JsonError(where + ": " + what); }

std::string At(const std::string& where, qsizetype i) { return where + "[" + std::to_string(i) + "]"; }

std::string Member(const std::string& where, const std::string& key) { return where.empty() ? key : where + "." + key; }

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// The character a one-letter escape stands for: \n, \", \/, …
char Unescaped(char c) {
    switch (c) {
        case 'b':
            return '\b';
        case 'f':
            return '\f';
        case 'n':
            return '\n';
        case 'r':
            return '\r';
        case 't':
            return '\t';
        default:
            return c;
    }
}

// Walks the text of a document Qt has parsed, for what its values lose: Qt
// keeps an integral double as an integer, so a -0 arrives as +0, and of a
// key given twice it keeps one value. Finds the places of the -0 literals
// (in the reader's notation) and refuses a key given twice.
class LiteralWalk {
public:
    explicit LiteralWalk(const QByteArray& json) : text_(json) {}

    std::set<std::string> NegativeZeros() {
        Value();
        return zeros_;
    }

private:
    // A step of the path to the value at hand: a key or an index.
    struct Step {
        QString key;
        qsizetype index = -1;
    };

    std::string Path() const {
        std::string path;
        for (const auto& step : path_)
            path = step.index < 0 ? Member(path, step.key.toStdString()) : At(path, step.index);
        return path;
    }

    char Peek() {
        while (i_ < text_.size() && IsSpace(text_[i_])) ++i_;
        return i_ < text_.size() ? text_[i_] : '\0';
    }

    void Value() {
        switch (Peek()) {
            case '{':
                return Object();
            case '[':
                return Array();
            case '"':
                String();
                return;
            default:
                return Scalar();
        }
    }

    void Object() {
        ++i_;
        std::set<QString> keys;
        if (Peek() == '}') {
            ++i_;
            return;
        }
        do {
            Peek();
            path_.push_back({String()});
            if (!keys.insert(path_.back().key).second) Bad(Path(), "the key is given twice");
            Peek();
            ++i_;  // ':'
            Value();
            path_.pop_back();
        } while (Peek() == ',' && ++i_);
        ++i_;  // '}'
    }

    void Array() {
        ++i_;
        if (Peek() == ']') {
            ++i_;
            return;
        }
        path_.push_back({{}, 0});
        do {
            Value();
            ++path_.back().index;
        } while (Peek() == ',' && ++i_);
        path_.pop_back();
        ++i_;  // ']'
    }

    // A string's value; the text is valid JSON, so only escapes need care.
    QString String() {
        QString value;
        qsizetype run = ++i_;
        auto flush = [&] { value += QString::fromUtf8(text_.constData() + run, i_ - run); };
        while (text_[i_] != '"') {
            if (text_[i_] != '\\') {
                ++i_;
                continue;
            }
            flush();
            const char c = text_[i_ + 1];
            i_ += 2;
            if (c == 'u') {
                value += QChar(static_cast<char16_t>(text_.mid(i_, 4).toUShort(nullptr, 16)));
                i_ += 4;
            } else {
                value += QChar::fromLatin1(Unescaped(c));
            }
            run = i_;
        }
        flush();
        ++i_;
        return value;
    }

    // A number (or true, false, null); a minus and only zeros before any
    // exponent is -0.
    void Scalar() {
        const qsizetype start = i_;
        while (i_ < text_.size() && !IsSpace(text_[i_]) && text_[i_] != ',' && text_[i_] != ']' && text_[i_] != '}')
            ++i_;
        if (text_[start] != '-') return;
        for (qsizetype j = start + 1; j < i_ && text_[j] != 'e' && text_[j] != 'E'; ++j)
            if (text_[j] != '0' && text_[j] != '.') return;
        zeros_.insert(Path());
    }

    const QByteArray& text_;
    qsizetype i_ = 0;
    std::vector<Step> path_;
    std::set<std::string> zeros_;
};

// Refuses what a text cannot carry through the database and the bus: U+0000
// (the bus ends a text there) and a lone surrogate (UTF-8 has no form for it).
std::string CheckedText(const QString& text, const std::string& where) {
    for (qsizetype i = 0; i < text.size(); ++i) {
        const QChar c = text[i];
        if (c.isNull()) Bad(where, "U+0000 is not allowed in a text");
        if (c.isHighSurrogate() && i + 1 < text.size() && text[i + 1].isLowSurrogate()) {
            ++i;
            continue;
        }
        if (c.isSurrogate())
            Bad(where, "a lone surrogate (U+" + QString::number(c.unicode(), 16).toUpper().toStdString() +
                           ") is not a character");
    }
    return text.toStdString();
}

QJsonValue Field(const QJsonObject& object, const char* key, const std::string& where) {
    auto value = object.value(QLatin1String(key));
    if (value.isUndefined()) Bad(where, std::string("missing \"") + key + "\"");
    return value;
}

QJsonObject ObjectAt(const QJsonValue& value, const std::string& where) {
    if (!value.isObject()) Bad(where, "must be an object");
    return value.toObject();
}

QJsonArray ArrayAt(const QJsonValue& value, const std::string& where) {
    if (!value.isArray()) Bad(where, "must be an array");
    return value.toArray();
}

// An optional array: absent means empty.
QJsonArray ArrayField(const QJsonObject& object, const char* key, const std::string& where) {
    auto value = object.value(QLatin1String(key));
    return value.isUndefined() ? QJsonArray{} : ArrayAt(value, where + "." + key);
}

std::string TextAt(const QJsonValue& value, const std::string& where) {
    if (!value.isString()) Bad(where, "must be a text");
    return CheckedText(value.toString(), where);
}

std::string TextField(const QJsonObject& object, const char* key, const std::string& where, bool required) {
    auto value = object.value(QLatin1String(key));
    if (value.isUndefined()) {
        if (required) Bad(where, std::string("missing \"") + key + "\"");
        return {};
    }
    return TextAt(value, Member(where, key));
}

std::int32_t IntField(const QJsonObject& object, const char* key, const std::string& where) {
    auto value = Field(object, key, where);
    double d = value.toDouble(NAN);
    if (!value.isDouble() || d != std::trunc(d) || d < INT32_MIN || d > INT32_MAX)
        Bad(where + "." + key, "must be a 32-bit integer");
    return static_cast<std::int32_t>(d);
}

bool BoolField(const QJsonObject& object, const char* key, const std::string& where, bool fallback) {
    auto value = object.value(QLatin1String(key));
    if (value.isUndefined()) return fallback;
    if (!value.isBool()) Bad(where + "." + key, "must be true or false");
    return value.toBool();
}

QJsonArray PartToJson(const Part& part) {
    QJsonArray vertices;
    for (const auto& v : part.vertices)
        vertices.append(QJsonArray{DoubleToJson(v.X), DoubleToJson(v.Y), DoubleToJson(v.Extra)});
    return vertices;
}

QJsonObject ObjectToJson(const MapObject& o) {
    QJsonArray shapes;
    for (const auto& shape : o.shapes) {
        QJsonArray parts;
        for (const auto& part : shape.parts) parts.append(PartToJson(part));
        shapes.append(parts);
    }
    return {{"id", QString::fromStdString(o.id)},       {"text1", QString::fromStdString(o.text1)},
            {"text2", QString::fromStdString(o.text2)}, {"number1", DoubleToJson(o.number1)},
            {"number2", DoubleToJson(o.number2)},       {"shapes", shapes}};
}

QJsonObject MapToJson(const Map& map) {
    QJsonArray layers;
    for (const auto& layer : map.layers) {
        QJsonArray objects;
        for (const auto& object : layer.objects) objects.append(ObjectToJson(object));
        layers.append(QJsonObject{{"id", QString::fromStdString(layer.id)},
                                  {"name", QString::fromStdString(layer.name)},
                                  {"objects", objects}});
    }
    return {{"name", QString::fromStdString(map.name)},
            {"type", map.type},
            {"vectorInterface", map.vectorInterface},
            {"layers", layers}};
}

QJsonObject ViewToJson(const View& v) {
    return {{"left", v.left},
            {"top", v.top},
            {"right", v.right},
            {"bottom", v.bottom},
            {"originX", DoubleToJson(v.originX)},
            {"originY", DoubleToJson(v.originY)},
            {"scale", DoubleToJson(v.scale)}};
}

// The document's tree into a Dataset; knows where the text said -0.
class Reader {
public:
    explicit Reader(std::set<std::string> negativeZeros) : zeros_(std::move(negativeZeros)) {}

    Dataset Read(const QJsonObject& root) {
        if (TextField(root, "format", "the document", true) != kFormat)
            Bad("format", std::string("must be \"") + kFormat + "\"");
        Dataset data;
        const QJsonArray projects = ArrayField(root, "projects", "the document");
        for (qsizetype p = 0; p < projects.size(); ++p) {
            const std::string at = At("projects", p);
            const QJsonObject po = ObjectAt(projects[p], at);
            auto& project = data.AddProject(TextField(po, "name", at, true));
            const QJsonArray maps = ArrayField(po, "maps", at);
            for (qsizetype m = 0; m < maps.size(); ++m) project.maps.push_back(MapFrom(maps[m], At(at + ".maps", m)));
        }
        const QJsonArray entries = ArrayField(root, "entries", "the document");
        for (qsizetype e = 0; e < entries.size(); ++e) {
            const std::string at = At("entries", e);
            const QJsonObject eo = ObjectAt(entries[e], at);
            data.AddEntry(IntField(eo, "project", at), IntField(eo, "map", at), BoolField(eo, "visible", at, true));
        }
        const QJsonArray selection = ArrayField(root, "selection", "the document");
        for (qsizetype s = 0; s < selection.size(); ++s)
            data.selection.push_back(TextAt(selection[s], At("selection", s)));
        data.view = ViewFrom(root);
        return data;
    }

private:
    double Real(const QJsonValue& value, const std::string& where) const {
        const double d = DoubleFromJson(value, where);
        return value.isDouble() && zeros_.count(where) ? -0.0 : d;
    }

    double RealField(const QJsonObject& object, const char* key, const std::string& where) const {
        auto value = object.value(QLatin1String(key));
        return value.isUndefined() ? 0.0 : Real(value, where + "." + key);
    }

    Part PartFrom(const QJsonValue& value, const std::string& where) const {
        Part part;
        const QJsonArray vertices = ArrayAt(value, where);
        for (qsizetype i = 0; i < vertices.size(); ++i) {
            const std::string at = At(where, i);
            const QJsonArray xyz = ArrayAt(vertices[i], at);
            if (xyz.size() != 3) Bad(at, "a vertex is [X, Y, Extra]");
            part.vertices.push_back({Real(xyz[0], At(at, 0)), Real(xyz[1], At(at, 1)), Real(xyz[2], At(at, 2))});
        }
        return part;
    }

    MapObject ObjectFrom(const QJsonValue& value, const std::string& where) const {
        const QJsonObject o = ObjectAt(value, where);
        MapObject object{TextField(o, "id", where, true),     TextField(o, "text1", where, false),
                         TextField(o, "text2", where, false), RealField(o, "number1", where),
                         RealField(o, "number2", where),      {}};
        const QJsonArray shapes = ArrayField(o, "shapes", where);
        for (qsizetype s = 0; s < shapes.size(); ++s) {
            auto& shape = object.AddShape();
            const QJsonArray parts = ArrayAt(shapes[s], At(where + ".shapes", s));
            for (qsizetype p = 0; p < parts.size(); ++p)
                shape.parts.push_back(PartFrom(parts[p], At(At(where + ".shapes", s), p)));
        }
        return object;
    }

    Map MapFrom(const QJsonValue& value, const std::string& where) const {
        const QJsonObject m = ObjectAt(value, where);
        Map map{TextField(m, "name", where, true), IntField(m, "type", where), false, {}};
        map.vectorInterface = BoolField(m, "vectorInterface", where, map.type == kVectorMapType);
        const QJsonArray layers = ArrayField(m, "layers", where);
        for (qsizetype l = 0; l < layers.size(); ++l) {
            const std::string at = At(where + ".layers", l);
            const QJsonObject lo = ObjectAt(layers[l], at);
            auto& layer = map.AddLayer(TextField(lo, "id", at, true), TextField(lo, "name", at, true));
            const QJsonArray objects = ArrayField(lo, "objects", at);
            for (qsizetype o = 0; o < objects.size(); ++o)
                layer.objects.push_back(ObjectFrom(objects[o], At(at + ".objects", o)));
        }
        return map;
    }

    View ViewFrom(const QJsonObject& root) const {
        auto value = root.value(QLatin1String("view"));
        if (value.isUndefined()) return View{};
        const QJsonObject v = ObjectAt(value, "view");
        return View{IntField(v, "left", "view"),
                    IntField(v, "top", "view"),
                    IntField(v, "right", "view"),
                    IntField(v, "bottom", "view"),
                    RealField(v, "originX", "view"),
                    RealField(v, "originY", "view"),
                    Real(Field(v, "scale", "view"), "view.scale")};
    }

    std::set<std::string> zeros_;
};

}  // namespace

QJsonValue DoubleToJson(double value) {
    if (std::isfinite(value) && !(value == 0 && std::signbit(value))) return value;
    return QString::asprintf("0x%016llx", static_cast<unsigned long long>(std::bit_cast<std::uint64_t>(value)));
}

// Exactly "0x" and 16 hex digits: a sign, a space or a second "0x" that a
// number parser would take are not the writer's form.
bool IsBitsText(const QString& text) {
    if (text.size() != 18 || !text.startsWith(QLatin1String("0x"))) return false;
    for (qsizetype i = 2; i < text.size(); ++i)
        if (text[i].unicode() > 0x7f || !std::isxdigit(text[i].unicode())) return false;
    return true;
}

double DoubleFromJson(const QJsonValue& value, const std::string& where) {
    if (value.isDouble()) return value.toDouble();
    if (!value.isString() || !IsBitsText(value.toString()))
        Bad(where, "a number must be a JSON number or \"0x\" and 16 hex digits of its bits");
    return std::bit_cast<double>(static_cast<std::uint64_t>(value.toString().mid(2).toULongLong(nullptr, 16)));
}

QByteArray ToJson(const Dataset& data) {
    QJsonArray projects;
    for (const auto& project : data.projects) {
        QJsonArray maps;
        for (const auto& map : project.maps) maps.append(MapToJson(map));
        projects.append(QJsonObject{{"name", QString::fromStdString(project.name)}, {"maps", maps}});
    }
    QJsonArray entries, selection;
    for (const auto& e : data.entries)
        entries.append(QJsonObject{{"project", e.project}, {"map", e.map}, {"visible", e.visible}});
    for (const auto& id : data.selection) selection.append(QString::fromStdString(id));
    QJsonObject root{{"format", kFormat},
                     {"projects", projects},
                     {"entries", entries},
                     {"selection", selection},
                     {"view", ViewToJson(data.view)}};
    return QJsonDocument(root).toJson(QJsonDocument::Indented);
}

Dataset FromJson(const QByteArray& json) {
    QJsonParseError error;
    const QJsonDocument document = QJsonDocument::fromJson(json, &error);
    if (document.isNull())
        throw JsonError("invalid JSON at offset " + std::to_string(error.offset) + ": " +
                        error.errorString().toStdString());
    if (!document.isObject()) Bad("the document", "must be an object");
    Dataset data = Reader(LiteralWalk(json).NegativeZeros()).Read(document.object());
    Validate(data);
    return data;
}

Dataset ReadJsonFile(const std::string& path) {
    QFile file(QString::fromStdString(path));
    if (!file.open(QIODevice::ReadOnly))
        throw JsonError("cannot read " + path + ": " + file.errorString().toStdString());
    try {
        return FromJson(file.readAll());
    } catch (const std::runtime_error& e) {
        throw JsonError(path + ": " + e.what());
    }
}

void WriteJsonFile(const Dataset& data, const std::string& path) {
    const QByteArray json = ToJson(data);
    try {
        WriteFileAtomically(path, std::string_view(json.constData(), static_cast<std::size_t>(json.size())));
    } catch (const FileError& e) {
        throw JsonError(e.what());
    }
}

}  // namespace gishost
