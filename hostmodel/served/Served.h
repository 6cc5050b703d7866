// The host's interfaces (Tavrel_TLB.h) served over a Backend, once for
// every host: the stand-in host's model and a GIS behind a plugin are two
// backends of it.
#pragma once

#include <memory>

#include "host/ServedModel.h"
#include "hostmodel/served/Backend.h"

namespace hostmodel {

class Served {
public:
    explicit Served(std::shared_ptr<Backend> backend);

    // The root; every object reached from it calls backend.
    std::shared_ptr<tavrel::ITavrelApplication> Application() const;
    // Told of every call as it is entered (ops::kCall's names), after the
    // backend's BeforeCall.
    void SetCallHook(tavrel::CallHook hook);

    struct Core;

private:
    std::shared_ptr<Core> core_;
};

}  // namespace hostmodel
