/*
 * Keeps its own copy of the last committed data set and rewrites the whole file from it on each
 * write. Every write method changes that copy first, then calls Save; an OnFailure guard puts the
 * changed fields back if Save throws, so the copy and the file stay in step. Load must come first,
 * since it fills the copy and the list of part pointers that WriteParts looks up.
 */
#include "hostmodel/json/JsonFileStore.h"

#include <utility>

#include "hostmodel/files/Files.h"
#include "hostmodel/json/Json.h"

namespace hostmodel {
namespace {

// Runs undo when the scope is left by an exception.
template <typename Undo>
class OnFailure {
public:
    explicit OnFailure(Undo undo) : undo_(std::move(undo)) {}
    // Any exit before Done, a throw included, runs undo, so each writer calls Done only after Save
    // has returned.
    ~OnFailure() {
        if (!done_) undo_();
    }
    void Done() { done_ = true; }

private:
    Undo undo_;
    bool done_ = false;
};

}  // namespace

JsonFileStore::JsonFileStore(std::string path) : path_(std::move(path)) {}

Dataset JsonFileStore::Load() {
    committed_ = ReadJsonFile(path_);
    parts_.clear();
    // The order is project, map, layer, object, shape, part. A part's position in this order is
    // the seq that WriteParts receives, so callers must number parts in this same order.
    for (auto& project : committed_.projects)
        for (auto& map : project.maps)
            for (auto& layer : map.layers)
                for (auto& object : layer.objects)
                    for (auto& shape : object.shapes)
                        for (auto& part : shape.parts) parts_.push_back(&part);
    return committed_;
}

void JsonFileStore::Save() {
    try {
        WriteFileAtomically(path_, ToJson(committed_));
    } catch (const FileError& e) {
        throw tavrel::HostError(tavrel::hr::kFail, e.what());
    }
}

void JsonFileStore::WriteParts(const std::vector<std::pair<std::int64_t, const Part*>>& parts) {
    std::vector<std::pair<Part*, std::vector<Vertex>>> earlier;
    OnFailure undo([&] {
        for (auto& [part, vertices] : earlier) part->vertices = std::move(vertices);
    });
    for (const auto& [seq, part] : parts) {
        Part* mine = parts_.at(static_cast<std::size_t>(seq));
        // std::exchange installs the new vertices and hands back the old ones, which are kept for
        // the undo before Save runs.
        earlier.emplace_back(mine, std::exchange(mine->vertices, part->vertices));
    }
    Save();
    undo.Done();
}

void JsonFileStore::WriteSelection(const std::vector<std::string>& ids) {
    OnFailure undo([&, earlier = committed_.selection] { committed_.selection = earlier; });
    committed_.selection = ids;
    Save();
    undo.Done();
}

void JsonFileStore::WriteEntryVisible(std::int32_t index, bool visible) {
    auto& entry = committed_.entries.at(static_cast<std::size_t>(index));
    OnFailure undo([&, earlier = entry.visible] { entry.visible = earlier; });
    entry.visible = visible;
    Save();
    undo.Done();
}

void JsonFileStore::WriteView(const View& view) {
    OnFailure undo([&, earlier = committed_.view] { committed_.view = earlier; });
    committed_.view = view;
    Save();
    undo.Done();
}

}  // namespace hostmodel
