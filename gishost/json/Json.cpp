#include "Json.h"

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSaveFile>
#include <bit>
#include <cmath>
#include <cstdint>

namespace gishost {
namespace {

constexpr char kFormat[] = "gishost 1";

[[noreturn]] void Bad(const std::string& where, const std::string& what) { throw JsonError(where + ": " + what); }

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

std::string TextField(const QJsonObject& object, const char* key, const std::string& where, bool required) {
    auto value = object.value(QLatin1String(key));
    if (value.isUndefined()) {
        if (required) Bad(where, std::string("missing \"") + key + "\"");
        return {};
    }
    if (!value.isString()) Bad(where + "." + key, "must be a text");
    return value.toString().toStdString();
}

double RealField(const QJsonObject& object, const char* key, const std::string& where) {
    auto value = object.value(QLatin1String(key));
    return value.isUndefined() ? 0.0 : DoubleFromJson(value, where + "." + key);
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

std::string At(const std::string& where, qsizetype i) { return where + "[" + std::to_string(i) + "]"; }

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

Part PartFromJson(const QJsonValue& value, const std::string& where) {
    Part part;
    const QJsonArray vertices = ArrayAt(value, where);
    for (qsizetype i = 0; i < vertices.size(); ++i) {
        const std::string at = At(where, i);
        const QJsonArray xyz = ArrayAt(vertices[i], at);
        if (xyz.size() != 3) Bad(at, "a vertex is [X, Y, Extra]");
        part.vertices.push_back({DoubleFromJson(xyz[0], at), DoubleFromJson(xyz[1], at), DoubleFromJson(xyz[2], at)});
    }
    return part;
}

MapObject ObjectFromJson(const QJsonValue& value, const std::string& where) {
    const QJsonObject o = ObjectAt(value, where);
    MapObject object{TextField(o, "id", where, true),     TextField(o, "text1", where, false),
                     TextField(o, "text2", where, false), RealField(o, "number1", where),
                     RealField(o, "number2", where),      {}};
    const QJsonArray shapes = ArrayField(o, "shapes", where);
    for (qsizetype s = 0; s < shapes.size(); ++s) {
        auto& shape = object.AddShape();
        const QJsonArray parts = ArrayAt(shapes[s], At(where + ".shapes", s));
        for (qsizetype p = 0; p < parts.size(); ++p)
            shape.parts.push_back(PartFromJson(parts[p], At(At(where + ".shapes", s), p)));
    }
    return object;
}

Map MapFromJson(const QJsonValue& value, const std::string& where) {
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
            layer.objects.push_back(ObjectFromJson(objects[o], At(at + ".objects", o)));
    }
    return map;
}

View ViewFromJson(const QJsonObject& root) {
    auto value = root.value(QLatin1String("view"));
    if (value.isUndefined()) return View{};
    const QJsonObject v = ObjectAt(value, "view");
    return View{IntField(v, "left", "view"),
                IntField(v, "top", "view"),
                IntField(v, "right", "view"),
                IntField(v, "bottom", "view"),
                RealField(v, "originX", "view"),
                RealField(v, "originY", "view"),
                DoubleFromJson(Field(v, "scale", "view"), "view.scale")};
}

}  // namespace

QJsonValue DoubleToJson(double value) {
    if (std::isfinite(value) && !(value == 0 && std::signbit(value))) return value;
    return QString::asprintf("0x%016llx", static_cast<unsigned long long>(std::bit_cast<std::uint64_t>(value)));
}

double DoubleFromJson(const QJsonValue& value, const std::string& where) {
    if (value.isDouble()) return value.toDouble();
    const QString text = value.toString();
    bool ok = false;
    const auto bits = text.size() == 18 && text.startsWith(QLatin1String("0x")) ? text.mid(2).toULongLong(&ok, 16) : 0;
    if (!value.isString() || !ok) Bad(where, "a number must be a JSON number or \"0x\" and 16 hex digits of its bits");
    return std::bit_cast<double>(static_cast<std::uint64_t>(bits));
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
    const QJsonObject root = document.object();
    if (TextField(root, "format", "the document", true) != kFormat)
        Bad("format", std::string("must be \"") + kFormat + "\"");
    Dataset data;
    const QJsonArray projects = ArrayField(root, "projects", "the document");
    for (qsizetype p = 0; p < projects.size(); ++p) {
        const std::string at = At("projects", p);
        const QJsonObject po = ObjectAt(projects[p], at);
        auto& project = data.AddProject(TextField(po, "name", at, true));
        const QJsonArray maps = ArrayField(po, "maps", at);
        for (qsizetype m = 0; m < maps.size(); ++m) project.maps.push_back(MapFromJson(maps[m], At(at + ".maps", m)));
    }
    const QJsonArray entries = ArrayField(root, "entries", "the document");
    for (qsizetype e = 0; e < entries.size(); ++e) {
        const std::string at = At("entries", e);
        const QJsonObject eo = ObjectAt(entries[e], at);
        data.AddEntry(IntField(eo, "project", at), IntField(eo, "map", at), BoolField(eo, "visible", at, true));
    }
    const QJsonArray selection = ArrayField(root, "selection", "the document");
    for (qsizetype s = 0; s < selection.size(); ++s) {
        if (!selection[s].isString()) Bad(At("selection", s), "must be a text");
        data.selection.push_back(selection[s].toString().toStdString());
    }
    data.view = ViewFromJson(root);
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
    QSaveFile file(QString::fromStdString(path));
    if (!file.open(QIODevice::WriteOnly) || file.write(ToJson(data)) < 0 || !file.commit())
        throw JsonError("cannot write " + path + ": " + file.errorString().toStdString());
}

}  // namespace gishost
