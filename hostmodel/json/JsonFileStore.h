// A Storage in a gishost JSON file, for the Windows automation server: every
// commit and control setter writes the whole file again, beside it and
// renamed into place, so the file always holds one whole committed state.
#pragma once

#include <string>
#include <vector>

#include "hostmodel/model/Storage.h"

namespace hostmodel {

class JsonFileStore final : public Storage {
public:
    // Nothing is read before Load.
    explicit JsonFileStore(std::string path);

    // Reads the file; throws JsonError (with the file and the place) or
    // tavrel::HostError (a rule of the model broken).
    Dataset Load() override;
    // Each write throws tavrel::HostError when the file cannot be written;
    // the file and what this store holds stay as they were.
    void WriteParts(const std::vector<std::pair<std::int64_t, const Part*>>& parts) override;
    void WriteSelection(const std::vector<std::string>& ids) override;
    void WriteEntryVisible(std::int32_t index, bool visible) override;
    void WriteView(const View& view) override;

private:
    void Save();
    std::string path_;
    Dataset committed_;
    std::vector<Part*> parts_;  // committed_'s parts in traversal order
};

}  // namespace hostmodel
