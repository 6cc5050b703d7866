// Where a Host keeps what is committed: the whole content is loaded once,
// then written piece by piece. A write lands whole or throws and leaves the
// earlier content in place; the Host then keeps its changes pending.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "hostmodel/model/Dataset.h"

namespace hostmodel {

class Storage {
public:
    virtual ~Storage() = default;

    virtual Dataset Load() = 0;
    // Parts by their position in traversal order (project, map, layer, object,
    // shape, part), written together.
    virtual void WriteParts(const std::vector<std::pair<std::int64_t, const Part*>>& parts) = 0;
    virtual void WriteSelection(const std::vector<std::string>& ids) = 0;
    virtual void WriteEntryVisible(std::int32_t index, bool visible) = 0;
    virtual void WriteView(const View& view) = 0;
};

}  // namespace hostmodel
