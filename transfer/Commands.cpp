#include "transfer/Commands.h"

#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "geodesy/Domain.h"
#include "geodesy/Geodesy.h"
#include "text/NumberText.h"
#include "transfer/HostReferences.h"
#include "transfer/LayerCheck.h"

namespace transfer {
namespace {

using tavrel::Bool16;
using tavrel::ITavrelLayer;
using tavrel::ITavrelObjectQuery;
namespace map_type = tavrel::map_type;

int Percent(std::int32_t done, std::int32_t count) {
    return text::RoundHalfEven(static_cast<double>(done) / count * 100.0);
}

// A log line: the fields joined by single spaces.
std::string Join(std::initializer_list<std::string_view> fields) {
    std::string line;
    bool first = true;
    for (std::string_view field : fields) {
        if (!first) line += ' ';
        line += field;
        first = false;
    }
    return line;
}

std::string VertexLine(std::int32_t i, const geodesy::PlanePoint& p, std::int32_t part, char32_t separator) {
    return Join({std::to_string(i), text::FormatGeneral(p.x, separator), text::FormatGeneral(p.y, separator),
                 std::to_string(part)});
}

// The host is asked in this order: Text1, Text2, Number1, Number2.
std::string PropertyLine(tavrel::ITavrelMapObject& object, char32_t separator) {
    const std::string text1 = object.Text1();
    const std::string text2 = object.Text2();
    const std::string number1 = text::FormatGeneral(object.Number1(), separator);
    const std::string number2 = text::FormatGeneral(object.Number2(), separator);
    return Join({text1, text2, number1, number2});
}

// The vertices written in the shape under way, with the values they had.
// A shape the command cannot finish is put back as it was before the error
// is shown, so that no later commit makes half of it permanent.
class ShapeUndo {
public:
    void Remember(const std::shared_ptr<tavrel::ITavrelContourPart>& part, std::int32_t i, const tavrel::Vertex& v) {
        written_.push_back({part, i, v});
    }
    // Best effort: a host that refuses one vertex still gets the others back;
    // a link that is gone or hung ends it, and the host drops what a client
    // that leaves did not commit.
    void Restore() noexcept {
        for (auto it = written_.rbegin(); it != written_.rend(); ++it) {
            try {
                it->part->UpdateVertex(it->index, it->original.X, it->original.Y, it->original.Extra);
            } catch (const tavrel::HostError& e) {
                if (e.code() == tavrel::hr::kDisconnected || e.code() == tavrel::hr::kTimeout) return;
            } catch (...) {
            }
        }
    }

private:
    struct Written {
        std::shared_ptr<tavrel::ITavrelContourPart> part;
        std::int32_t index;
        tavrel::Vertex original;
    };
    std::vector<Written> written_;
};

// The object under way, and what its host stated of its layer.
struct ObjectInfo {
    const std::string& id;
    const StatedLayer* layer;  // null: nothing stated, converted as the original did
};

// Where the host stated the layer's meridian, a typed meridian changed since
// the check is refused, and so is a vertex outside the series' domain at
// either end; elsewhere the conversion is the original's.
geodesy::PlanePoint Convert(CommandWindow& window, const ObjectInfo& object, const tavrel::Vertex& v,
                            long double meridian, std::int32_t i, std::int32_t p) {
    if (!object.layer) return geodesy::ReprojectPoint(v.X, v.Y, meridian, window.ZoneText());
    if (!SameMeridian(meridian, object.layer->meridian)) {
        const LayerCrs crs{object.layer->name, object.layer->meridian, {}};
        throw std::runtime_error(RefusalText({&crs, 1}, meridian, window.DecimalSeparator()));
    }
    try {
        return geodesy::ReprojectInDomain(v.X, v.Y, meridian, window.ZoneText());
    } catch (const geodesy::DomainError& e) {
        throw std::runtime_error("Слой '" + object.layer->name + "', объект '" + object.id + "', часть " +
                                 std::to_string(p) + ", вершина " + std::to_string(i) + ": " +
                                 DomainText(e.miss(), window.DecimalSeparator()));
    }
}

void TransferVertex(CommandWindow& window, const std::shared_ptr<tavrel::ITavrelContourPart>& part, std::int32_t i,
                    std::int32_t p, const ObjectInfo& object, ShapeUndo& undo) {
    // These reads also collect the answer to the previous vertex's write.
    const auto [v, count] = part->GetVertexAndCount(i);
    if (count != 0) window.SetVertexProgress(Percent(i, count));  // a zero count keeps the position
    window.ProcessMessages();

    const char32_t separator = window.DecimalSeparator();
    const long double meridian = text::ParseFloat(window.MeridianText(), separator);
    const geodesy::PlanePoint moved = Convert(window, object, v, meridian, i, p);
    window.AppendLog(VertexLine(i, moved, p, separator));
    undo.Remember(part, i, v);  // before the write: a write that fails may still have landed
    // Checked by the next vertex's reads or the object's property reads,
    // which always follow before anything is logged, written or committed.
    part->UpdateVertexUnawaited(i, moved.x, moved.y, v.Extra);
}

void TransferPart(CommandWindow& window, std::int32_t p, const ObjectInfo& object, ShapeUndo& undo) {
    HostReferences& ref = SharedReferences();
    ref.contourPart = ref.contour->Item(p);
    const std::int32_t vertices = ref.contourPart->VertexCount();
    for (std::int32_t i = 0; i < vertices; ++i) TransferVertex(window, ref.contourPart, i, p, object, undo);
    window.AppendLog(PropertyLine(*ref.object, window.DecimalSeparator()));
}

void TransferShape(CommandWindow& window, std::int32_t s, const ObjectInfo& object) {
    HostReferences& ref = SharedReferences();
    ShapeUndo undo;
    try {
        ref.shapes = ref.object->Shapes();
        ref.contour = ref.shapes->Item(s)->Contour();
        const std::int32_t parts = ref.contour->Count();
        for (std::int32_t p = 0; p < parts; ++p) TransferPart(window, p, object, undo);
        ref.objectStore->CommitChanges();
    } catch (...) {
        undo.Restore();
        throw;
    }
    const std::int32_t count = ref.object->Shapes()->Count();
    if (count != 0) window.SetShapeProgress(Percent(s, count));
    window.ProcessMessages();
}

// The shapes of the shared current object, one commit each.
void TransferShapes(CommandWindow& window, const ObjectInfo& object) {
    HostReferences& ref = SharedReferences();
    const std::int32_t shapes = ref.object->Shapes()->Count();
    for (std::int32_t s = 0; s < shapes; ++s) TransferShape(window, s, object);
}

// The object as the shared current one, from the object store fetched anew.
void FetchObject(const std::string& id) {
    HostReferences& ref = SharedReferences();
    ref.objectStore = ref.application->ActiveDb()->MapObjects();
    ref.object = ref.objectStore->GetObject(id);
}

void TransferObjectOf(CommandWindow& window, const std::string& id, const StatedLayer* layer) {
    FetchObject(id);
    TransferShapes(window, {id, layer});
}

// Stores the attached host as the shared application; false (after telling
// the user) when no host runs.
bool Attach(CommandWindow& window, const AttachFunction& attach) {
    HostReferences& ref = SharedReferences();
    ref.application = attach();
    if (ref.application) return true;
    window.ShowMessage("ГИС не запущена");
    return false;
}

void FetchObjectStore() {
    HostReferences& ref = SharedReferences();
    ref.database = ref.application->ActiveDb();
    ref.objectStore = ref.database->MapObjects();
}

// The maps of the active database's first map project.
std::int32_t FetchFirstProjectMaps() {
    HostReferences& ref = SharedReferences();
    ref.database = ref.application->ActiveDb();
    ref.mapProjects = ref.database->MapProjects();
    ref.mapProject = ref.mapProjects->Item(0);
    ref.maps = ref.mapProject->Maps();
    return ref.maps->Count();
}

// How the layer walk asks for the objects of one layer (by its ID), and
// how it logs one.
struct WalkStyle {
    std::function<std::shared_ptr<ITavrelObjectQuery>(const std::string& layerId)> query;
    bool logLayerName;
};

void WalkLayer(CommandWindow& window, const WalkStyle& style, const LayerCheck& check) {
    HostReferences& ref = SharedReferences();
    const std::string layerId = ref.layer->ID();
    ref.query = style.query(layerId);
    const StatedLayer* stated = check.Stated(layerId);
    while (ref.query->Eof() == 0) {
        const std::string id = ref.query->ObjectID();
        window.AppendLog(style.logLayerName ? Join({id, ref.layer->Name()}) : id);
        TransferObjectOf(window, ref.query->ObjectID(), stated);
        ref.query->MoveNext();
        window.ProcessMessages();
    }
}

// The walk of the shared current map: vector maps only, layer by layer.
// Nothing is written before the first layer, where the layers are checked.
void WalkMap(CommandWindow& window, const WalkStyle& style, LayerCheck& check) {
    HostReferences& ref = SharedReferences();
    if (ref.map->MapType() != map_type::kVector) return;
    ref.vectorMap = ref.map->QueryVectorMap();
    ref.layers = ref.vectorMap->Layers();
    const std::int32_t count = ref.layers->Count();
    for (std::int32_t i = 0; i < count; ++i) {
        ref.layer = ref.layers->Item(i);
        check.AtLayer(*ref.layer);
        WalkLayer(window, style, check);
    }
}

using Visit = std::function<void(ITavrelLayer&)>;

// The layers of one map as the walk reaches them, through references of the
// check's own.
void VisitMapLayers(tavrel::ITavrelMap& map, const Visit& visit) {
    if (map.MapType() != map_type::kVector) return;
    const auto layers = map.QueryVectorMap()->Layers();
    const std::int32_t count = layers->Count();
    for (std::int32_t i = 0; i < count; ++i) visit(*layers->Item(i));
}

// The layers of the shared first project's maps.
void VisitFirstProjectLayers(const Visit& visit) {
    const auto maps = SharedReferences().maps;
    const std::int32_t count = maps->Count();
    for (std::int32_t i = 0; i < count; ++i) VisitMapLayers(*maps->Item(i), visit);
}

void WalkFirstProjectMaps(CommandWindow& window, const WalkStyle& style, LayerCheck& check) {
    HostReferences& ref = SharedReferences();
    const std::int32_t count = FetchFirstProjectMaps();
    for (std::int32_t i = 0; i < count; ++i) {
        ref.map = ref.maps->Item(i);
        WalkMap(window, style, check);
    }
}

// Queries go to the object store fetched last: each transfer fetches it anew.
WalkStyle ByLayers() {
    return {[](const std::string& layerId) { return SharedReferences().objectStore->QueryByLayers(layerId); }, true};
}

}  // namespace

void TransferObject(CommandWindow& window, const std::string& id) { TransferObjectOf(window, id, nullptr); }

void Button1Click(CommandWindow& window, const AttachFunction& attach) {
    if (!Attach(window, attach)) return;
    HostReferences& ref = SharedReferences();
    if (ref.application->Selection()->Count() != 1) {
        window.ShowMessage("Выберите один объект.");
        return;
    }
    const std::string id = ref.application->Selection()->IDs(0);
    if (!window.Confirm("Будете переносить объект?  " + id)) return;
    FetchObject(id);
    const std::optional<StatedLayer> layer = CheckObjectLayer(window, *ref.object);
    TransferShapes(window, {id, layer ? &*layer : nullptr});
    window.ShowMessage("Объект перенесен");
}

void Button4Click(CommandWindow& window, const AttachFunction& attach) {
    if (!Attach(window, attach)) return;
    FetchObjectStore();
    LayerCheck check(window, VisitFirstProjectLayers);
    WalkFirstProjectMaps(window, ByLayers(), check);
    window.ShowMessage("End");
}

void SpeedButton1Click(CommandWindow& window, const AttachFunction& attach) {
    if (!Attach(window, attach)) return;
    HostReferences& ref = SharedReferences();
    FetchObjectStore();
    ref.project = ref.application->ActiveProject();
    ref.mapEntries = ref.project->MapEntries();
    // The maps whose entries are as the check box asks when the check runs.
    LayerCheck check(window, [&window](const Visit& visit) {
        const auto entries = SharedReferences().mapEntries;
        const std::int32_t count = entries->Count();
        for (std::int32_t i = 0; i < count; ++i) {
            const auto entry = entries->Item(i);
            if ((entry->Visible() != 0) == window.VisibleMapsChecked()) VisitMapLayers(*entry->Map(), visit);
        }
    });
    const std::int32_t count = ref.mapEntries->Count();
    for (std::int32_t i = 0; i < count; ++i) {
        ref.mapEntry = ref.mapEntries->Item(i);
        ref.map = ref.mapEntry->Map();
        const bool visible = ref.mapEntry->Visible() != 0;
        if (visible != window.VisibleMapsChecked()) continue;
        window.AppendLog(ref.map->Name());
        WalkMap(window, ByLayers(), check);
    }
    window.ShowMessage("END");
}

void Button2Click(CommandWindow& window, const AttachFunction& attach) {
    if (!Attach(window, attach)) return;
    HostReferences& ref = SharedReferences();
    // The view is held for this run only.
    const auto view = ref.application->MainWindow()->MapWindow()->MapView();
    const std::int32_t bottom = view->DeviceBottom();
    const std::int32_t left = view->DeviceLeft();
    const tavrel::WorldPoint lowerLeft = view->DeviceToWorld(left, bottom);
    const std::int32_t top = view->DeviceTop();
    const std::int32_t right = view->DeviceRight();
    const tavrel::WorldPoint upperRight = view->DeviceToWorld(right, top);
    const double x1 = lowerLeft.X, y1 = lowerLeft.Y, x2 = upperRight.X, y2 = upperRight.Y;

    const char32_t separator = window.DecimalSeparator();
    window.AppendLog(Join({"левая", text::FormatGeneral(y1, separator)}));
    window.AppendLog(Join({"нижняя", text::FormatGeneral(x1, separator)}));
    window.AppendLog(Join({"правая", text::FormatGeneral(y2, separator)}));
    window.AppendLog(Join({"верхняя", text::FormatGeneral(x2, separator)}));

    FetchObjectStore();
    const auto query = [&window, x1, x2, y1, y2](const std::string& layerId) {
        const Bool16 inside = window.WhollyInsideChecked() ? tavrel::kTrue : tavrel::kFalse;
        return SharedReferences().objectStore->QueryInRect(layerId, x1, x2, y1, y2, inside);
    };
    // A layer with nothing in the window is not touched: its CRS is no matter.
    LayerCheck check(window, [&query](const Visit& visit) {
        VisitFirstProjectLayers([&](ITavrelLayer& layer) {
            if (query(layer.ID())->Eof() == 0) visit(layer);
        });
    });
    WalkFirstProjectMaps(window, {query, false}, check);
    window.ShowMessage("End");
}

WindowCommands BindCommands(AttachFunction attach) {
    return {
        [attach](CommandWindow& window) { Button1Click(window, attach); },
        [attach](CommandWindow& window) { Button4Click(window, attach); },
        [attach](CommandWindow& window) { SpeedButton1Click(window, attach); },
        [attach](CommandWindow& window) { Button2Click(window, attach); },
    };
}

HostReferences& SharedReferences() {
    static HostReferences references;
    return references;
}

void ReleaseHostReferences() { SharedReferences() = HostReferences{}; }

}  // namespace transfer
