#include "transfer/Commands.h"

#include <string_view>
#include <vector>

#include "geodesy/Geodesy.h"
#include "text/NumberText.h"
#include "transfer/HostReferences.h"

namespace transfer {
namespace {

using tavrel::Bool16;
using tavrel::ITavrelLayer;
using tavrel::ITavrelObjectQuery;

constexpr std::int32_t kVectorMap = 2;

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

void TransferVertex(CommandWindow& window, const std::shared_ptr<tavrel::ITavrelContourPart>& part, std::int32_t i,
                    std::int32_t p, ShapeUndo& undo) {
    // These reads also collect the answer to the previous vertex's write.
    const auto [v, count] = part->GetVertexAndCount(i);
    if (count != 0) window.SetVertexProgress(Percent(i, count));  // a zero count keeps the position
    window.ProcessMessages();

    const char32_t separator = window.DecimalSeparator();
    const long double meridian = text::ParseFloat(window.MeridianText(), separator);
    const geodesy::PlanePoint moved = geodesy::ReprojectPoint(v.X, v.Y, meridian, window.ZoneText());
    window.AppendLog(VertexLine(i, moved, p, separator));
    undo.Remember(part, i, v);  // before the write: a write that fails may still have landed
    // Checked by the next vertex's reads or the object's property reads,
    // which always follow before anything is logged, written or committed.
    part->UpdateVertexUnawaited(i, moved.x, moved.y, v.Extra);
}

void TransferPart(CommandWindow& window, std::int32_t p, ShapeUndo& undo) {
    HostReferences& ref = SharedReferences();
    ref.contourPart = ref.contour->Item(p);
    const std::int32_t vertices = ref.contourPart->VertexCount();
    for (std::int32_t i = 0; i < vertices; ++i) TransferVertex(window, ref.contourPart, i, p, undo);
    window.AppendLog(PropertyLine(*ref.object, window.DecimalSeparator()));
}

void TransferShape(CommandWindow& window, std::int32_t s) {
    HostReferences& ref = SharedReferences();
    ShapeUndo undo;
    try {
        ref.shapes = ref.object->Shapes();
        ref.contour = ref.shapes->Item(s)->Contour();
        const std::int32_t parts = ref.contour->Count();
        for (std::int32_t p = 0; p < parts; ++p) TransferPart(window, p, undo);
        ref.objectStore->CommitChanges();
    } catch (...) {
        undo.Restore();
        throw;
    }
    const std::int32_t count = ref.object->Shapes()->Count();
    if (count != 0) window.SetShapeProgress(Percent(s, count));
    window.ProcessMessages();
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

// How the layer walk asks for the objects of one layer, and how it logs one.
struct WalkStyle {
    std::function<std::shared_ptr<ITavrelObjectQuery>(ITavrelLayer& layer)> query;
    bool logLayerName;
};

void WalkLayer(CommandWindow& window, const WalkStyle& style) {
    HostReferences& ref = SharedReferences();
    ref.query = style.query(*ref.layer);
    while (ref.query->Eof() == 0) {
        const std::string id = ref.query->ObjectID();
        window.AppendLog(style.logLayerName ? Join({id, ref.layer->Name()}) : id);
        TransferObject(window, ref.query->ObjectID());
        ref.query->MoveNext();
        window.ProcessMessages();
    }
}

// The walk of the shared current map: vector maps only, layer by layer.
void WalkMap(CommandWindow& window, const WalkStyle& style) {
    HostReferences& ref = SharedReferences();
    if (ref.map->MapType() != kVectorMap) return;
    ref.vectorMap = ref.map->QueryVectorMap();
    ref.layers = ref.vectorMap->Layers();
    const std::int32_t count = ref.layers->Count();
    for (std::int32_t i = 0; i < count; ++i) {
        ref.layer = ref.layers->Item(i);
        WalkLayer(window, style);
    }
}

void WalkFirstProjectMaps(CommandWindow& window, const WalkStyle& style) {
    HostReferences& ref = SharedReferences();
    const std::int32_t count = FetchFirstProjectMaps();
    for (std::int32_t i = 0; i < count; ++i) {
        ref.map = ref.maps->Item(i);
        WalkMap(window, style);
    }
}

// Queries go to the object store fetched last: each transfer fetches it anew.
WalkStyle ByLayers() {
    return {[](ITavrelLayer& layer) { return SharedReferences().objectStore->QueryByLayers(layer.ID()); }, true};
}

}  // namespace

void TransferObject(CommandWindow& window, const std::string& id) {
    HostReferences& ref = SharedReferences();
    ref.objectStore = ref.application->ActiveDb()->MapObjects();
    ref.object = ref.objectStore->GetObject(id);
    const std::int32_t shapes = ref.object->Shapes()->Count();
    for (std::int32_t s = 0; s < shapes; ++s) TransferShape(window, s);
}

void Button1Click(CommandWindow& window, const AttachFunction& attach) {
    if (!Attach(window, attach)) return;
    HostReferences& ref = SharedReferences();
    if (ref.application->Selection()->Count() != 1) {
        window.ShowMessage("Выберите один объект.");
        return;
    }
    const std::string id = ref.application->Selection()->IDs(0);
    if (!window.Confirm("Будете переносить объект?  " + id)) return;
    TransferObject(window, id);
    window.ShowMessage("Объект перенесен");
}

void Button4Click(CommandWindow& window, const AttachFunction& attach) {
    if (!Attach(window, attach)) return;
    FetchObjectStore();
    WalkFirstProjectMaps(window, ByLayers());
    window.ShowMessage("End");
}

void SpeedButton1Click(CommandWindow& window, const AttachFunction& attach) {
    if (!Attach(window, attach)) return;
    HostReferences& ref = SharedReferences();
    FetchObjectStore();
    ref.project = ref.application->ActiveProject();
    ref.mapEntries = ref.project->MapEntries();
    const std::int32_t count = ref.mapEntries->Count();
    for (std::int32_t i = 0; i < count; ++i) {
        ref.mapEntry = ref.mapEntries->Item(i);
        ref.map = ref.mapEntry->Map();
        const bool visible = ref.mapEntry->Visible() != 0;
        if (visible != window.VisibleMapsChecked()) continue;
        window.AppendLog(ref.map->Name());
        WalkMap(window, ByLayers());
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
    const WalkStyle inRect{[&window, x1, x2, y1, y2](ITavrelLayer& layer) {
                               const Bool16 inside = window.WhollyInsideChecked() ? tavrel::kTrue : tavrel::kFalse;
                               const std::string filter = layer.ID();
                               return SharedReferences().objectStore->QueryInRect(filter, x1, x2, y1, y2, inside);
                           },
                           false};
    WalkFirstProjectMaps(window, inRect);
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
