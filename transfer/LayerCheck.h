// What a host that knows its layers' CRS says of the layers a command is
// about to touch, checked against the typed meridian before anything is
// written. A host without the optional operations (the original GIS) is
// asked once, at the first layer a command reaches, and nothing more.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "geodesy/Domain.h"
#include "host/Tavrel_TLB.h"
#include "transfer/CommandWindow.h"

namespace transfer {

// Meridians closer than this (degrees) are the same. 1e-6° of longitude is
// at most 11 cm on the ground (6 cm at 55°N), the size of the series' own
// departure from a rigorous transverse Mercator: it takes a CRS's meridian
// however its text rounds it (15 digits and more) and 61°02′ typed to six
// decimals, and refuses 61.0333 for it (3.3e-5°, 2 m).
inline constexpr long double kSameMeridian = 1e-6L;

bool SameMeridian(long double typed, double stated);

// A layer's answer to AxialMeridian, for the layers the host knows.
struct LayerCrs {
    std::string name;
    std::optional<double> meridian;  // stated; none: the layer cannot be converted
    std::string why;                 // the host's words when it cannot
};

// The refusal of a command for the layers whose meridian differs from typed
// or that cannot be converted, in the window's words; "" when there are none.
std::string RefusalText(std::span<const LayerCrs> layers, long double typed, char32_t separator);

// Where a vertex outside the series' domain lies, in the window's words and
// with its decimal separator.
std::string DomainText(const geodesy::DomainMiss& miss, char32_t separator);

// The meridian the host stated for a layer: its vertices are converted
// within the series' domain, and only with a typed meridian that agrees.
struct StatedLayer {
    std::string name;
    double meridian;
};

class LayerCheck {
public:
    // Calls visit with every layer the command will touch, in its order,
    // reached through references of its own.
    using Walk = std::function<void(const std::function<void(tavrel::ITavrelLayer&)>& visit)>;
    LayerCheck(CommandWindow& window, Walk walk);

    // At the first layer the command reaches, before it writes anything: a
    // host that has no AxialMeridian is left alone from then on; one that
    // has it gets every layer of the walk asked, and the command is refused
    // (std::runtime_error) when a layer disagrees with the typed meridian or
    // cannot be converted. Later layers pass.
    void AtLayer(tavrel::ITavrelLayer& first);

    // For a layer reached by the walk, by its ID; null where nothing is stated.
    const StatedLayer* Stated(const std::string& layerId) const;

private:
    void CheckAll();

    CommandWindow& window_;
    Walk walk_;
    bool asked_ = false;
    std::map<std::string, StatedLayer> stated_;
};

// The selected object's layer, which the host gives through the object:
// nothing when it has no such operation or does not know the layer's CRS;
// the layer's meridian when it states one that agrees with the typed one;
// otherwise the command is refused.
std::optional<StatedLayer> CheckObjectLayer(CommandWindow& window, tavrel::ITavrelMapObject& object);

}  // namespace transfer
