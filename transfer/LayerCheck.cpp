/*
 * Asks the host for each layer's axial meridian and turns the answers into the window's words. It
 * also words a vertex that lies outside the series' domain. LayerCheck does nothing until AtLayer
 * sees the first layer; unless that layer's host has no AxialMeridian name, CheckAll walks every
 * layer once by ID, keeps the stated meridians for Stated, and refuses the command through Refuse.
 * CheckObjectLayer runs the same ask-and-refuse for the one layer of a selected object. Long lists
 * of names and reasons are cut short with a count of the rest.
 */
#include "transfer/LayerCheck.h"

#include <cmath>
#include <cstdio>
#include <set>
#include <stdexcept>
#include <utility>

#include "text/NumberText.h"
#include "text/Quoted.h"
#include "text/Unicode.h"

namespace transfer {
namespace {

using tavrel::HostError;
namespace hr = tavrel::hr;

// A list of names in a message stops here, and says how many more there are.
constexpr std::size_t kNamesShown = 5;
// At most this many refusal reasons are listed, the rest counted.
constexpr std::size_t kReasonsShown = 3;

// kAbsent means the host has no such name, kUnknown means it has the name without an
// implementation, and kRefused means any other error or a non-finite value, carried with its
// words.
enum class Answer { kAbsent, kUnknown, kStated, kRefused };

struct Asked {
    Answer answer;
    double meridian = 0;
    std::string why;
};

// A link that fails is no answer about the layer: it ends the command as it
// would anywhere else.
Asked Ask(tavrel::ITavrelLayer& layer) {
    try {
        const double meridian = layer.AxialMeridian();
        if (!std::isfinite(meridian)) return {Answer::kRefused, 0, "ГИС дала осевой меридиан, который не число"};
        return {Answer::kStated, meridian, {}};
    } catch (const HostError& e) {
        switch (e.code()) {
            case hr::kUnknownName:
                return {Answer::kAbsent, 0, {}};
            case hr::kNotImpl:
                return {Answer::kUnknown, 0, {}};
            case hr::kDisconnected:
            case hr::kTimeout:
                throw;
        }
        // Codes the switch does not name end here as a refusal in the host's own words.
        return {Answer::kRefused, 0, e.what()};
    }
}

using text::Quoted;

std::string NameList(const std::vector<std::string>& names) {
    std::string list;
    // With seven names, the first five are quoted and joined with ", ", then " и ещё 2" is added.
    for (std::size_t i = 0; i < names.size() && i < kNamesShown; ++i) list += (i ? ", " : "") + Quoted(names[i]);
    if (names.size() > kNamesShown) list += " и ещё " + std::to_string(names.size() - kNamesShown);
    return list;
}

std::string Mismatches(std::span<const LayerCrs> layers, long double typed, char32_t separator) {
    // Layers by meridian, in the order the meridians first come.
    std::vector<std::pair<double, std::vector<std::string>>> groups;
    std::size_t count = 0;
    for (const LayerCrs& layer : layers) {
        // Layers with no meridian are left to Refusals, and layers that agree within kSameMeridian
        // are no mismatch.
        if (!layer.meridian || SameMeridian(typed, *layer.meridian)) continue;
        ++count;
        auto group = groups.begin();
        while (group != groups.end() && group->first != *layer.meridian) ++group;
        if (group == groups.end()) group = groups.insert(groups.end(), {*layer.meridian, {}});
        group->second.push_back(layer.name);
    }
    if (count == 0) return {};
    const std::string entered = ", а введён " + text::FormatGeneral(static_cast<double>(typed), separator);
    // With a single group, "Слой" or "Слои" follows the count of layers, not of groups.
    if (groups.size() == 1) {
        const std::string meridian = text::FormatGeneral(groups[0].first, separator);
        return (count == 1 ? "Слой " : "Слои ") + NameList(groups[0].second) + " в системе с осевым меридианом " +
               meridian + entered;
    }
    std::string text = "Слои в системах с другими осевыми меридианами" + entered + ": ";
    for (std::size_t g = 0; g < groups.size(); ++g)
        text += (g ? "; " : "") + NameList(groups[g].second) + " — " + text::FormatGeneral(groups[g].first, separator);
    return text;
}

std::string Refusals(std::span<const LayerCrs> layers) {
    std::vector<const LayerCrs*> refused;
    for (const LayerCrs& layer : layers)
        if (!layer.meridian) refused.push_back(&layer);
    if (refused.empty()) return {};
    if (refused.size() == 1) return "Слой " + Quoted(refused[0]->name) + " нельзя перенести: " + refused[0]->why;
    std::string text = "Слои нельзя перенести: ";
    for (std::size_t i = 0; i < refused.size() && i < kReasonsShown; ++i)
        text += (i ? "; " : "") + Quoted(refused[i]->name) + " — " + refused[i]->why;
    if (refused.size() > kReasonsShown) text += "; и ещё " + std::to_string(refused.size() - kReasonsShown);
    return text;
}

long double TypedMeridian(CommandWindow& window) {
    return text::ParseFloat(window.MeridianText(), window.DecimalSeparator());
}

bool AnyStated(std::span<const LayerCrs> layers) {
    for (const LayerCrs& layer : layers)
        if (layer.meridian) return true;
    return false;
}

// The typed meridian is read only where a layer states one to compare with:
// otherwise a wrong one is refused at the first vertex, as always.
void Refuse(CommandWindow& window, std::span<const LayerCrs> layers) {
    const long double typed = AnyStated(layers) ? TypedMeridian(window) : 0;
    // RefusalText throws nothing itself; a non-empty text becomes the exception that ends the
    // command before it writes.
    if (std::string text = RefusalText(layers, typed, window.DecimalSeparator()); !text.empty())
        throw std::runtime_error(text);
}

// A number to `decimals` places with the window's separator.
std::string Fixed(double value, int decimals, char32_t separator) {
    char digits[64];
    // Each '.' the formatting gives is replaced by the separator in UTF-8, so 60.5 with ','
    // becomes "60,5".
    std::snprintf(digits, sizeof digits, "%.*f", decimals, value);
    std::string text;
    for (const char* c = digits; *c; ++c)
        if (*c == '.')
            text::AppendUtf8(text, separator);
        else
            text += *c;
    return text;
}

std::string Limit(double degrees, char32_t separator) {
    // Whole degrees print with no decimals and others with one, so 4.5 gives "4.5°".
    return Fixed(degrees, degrees == std::floor(degrees) ? 0 : 1, separator) + "°";
}

// The likely slip behind a vertex too far from the zone's meridian: another
// zone was meant.
std::string NearestZone(double longitude) {
    const geodesy::ZoneRow& nearest = geodesy::NearestZone(longitude);
    // A nearest zone still farther than the target limit means no zone covers the point.
    if (std::fabs(nearest.meridian - longitude) > geodesy::kTargetLongitude)
        return "; эти данные далеко от всех зон МСК-74";
    return "; ближе всех к этим данным зона " + std::string(nearest.text);
}

}  // namespace

std::string DomainText(const geodesy::DomainMiss& miss, char32_t separator) {
    using geodesy::DomainSide;
    // A NaN easting marks a vertex whose coordinates are not finite.
    if (std::isnan(miss.eastingKm)) return "не является конечным числом";
    const bool source = miss.side == DomainSide::kSource;
    const std::string verb = source ? "лежит " : "после пересчёта легла бы ";
    const std::string latitudes = "; пересчёт верен до широты " + Limit(geodesy::kDomainLatitude, separator);
    // A known latitude is shown to two places; a NaN latitude means beyond the pole.
    if (miss.latitudeBeyond && !std::isnan(miss.latitude))
        return verb + "на широте " + Fixed(miss.latitude, 2, separator) + "°" + latitudes;
    if (miss.latitudeBeyond) return verb + "дальше полюса по северной координате" + latitudes;
    // For example, an easting of 400 km east gives "в 400.0 км (6.23°) к востоку от".
    std::string text = verb + "в " + Fixed(std::fabs(miss.eastingKm), 1, separator) + " км";
    if (!std::isnan(miss.longitude)) text += " (" + Fixed(std::fabs(miss.longitude), 2, separator) + "°)";
    text += miss.eastingKm < 0 ? " к западу от " : " к востоку от ";
    text += source ? "осевого меридиана " : "меридиана зоны МСК-74 ";
    const double limit = source ? geodesy::kSourceLongitude : geodesy::kTargetLongitude;
    text += geodesy::MeridianText(miss.meridian) + "; пересчёт верен в пределах " + Limit(limit, separator) + " от него";
    // miss.longitude is relative to miss.meridian, so their sum is the absolute longitude used to
    // find the nearest zone.
    return source ? text : text + NearestZone(miss.meridian + miss.longitude);
}

bool SameMeridian(long double typed, double stated) { return std::fabs(typed - stated) <= kSameMeridian; }

std::string RefusalText(std::span<const LayerCrs> layers, long double typed, char32_t separator) {
    const std::string mismatches = Mismatches(layers, typed, separator);
    const std::string refusals = Refusals(layers);
    // The two parts are joined with ". " only when both are present.
    if (mismatches.empty() || refusals.empty()) return mismatches + refusals;
    return mismatches + ". " + refusals;
}

LayerCheck::LayerCheck(CommandWindow& window, Walk walk) : window_(window), walk_(std::move(walk)) {}

void LayerCheck::AtLayer(tavrel::ITavrelLayer& first) {
    // Only the first call does anything; every later layer passes.
    if (std::exchange(asked_, true)) return;
    // Only a missing name spares the walk: unknown or refused answers at the first layer still get
    // every layer checked.
    if (Ask(first).answer != Answer::kAbsent) CheckAll();
}

void LayerCheck::CheckAll() {
    std::vector<LayerCrs> answered;
    std::set<std::string> seen;
    walk_([&](tavrel::ITavrelLayer& layer) {
        std::string id = layer.ID();
        // A layer reached twice is asked once.
        if (!seen.insert(id).second) return;
        const Asked asked = Ask(layer);
        // Layers whose CRS the host does not know play no part in the refusal.
        if (asked.answer == Answer::kAbsent || asked.answer == Answer::kUnknown) return;
        // A refused layer gets an entry with no meridian, carrying the host's words.
        LayerCrs& crs = answered.emplace_back(LayerCrs{layer.Name(), {}, asked.why});
        if (asked.answer != Answer::kStated) return;
        crs.meridian = asked.meridian;
        // Only stated layers are kept, keyed by ID, for Stated.
        stated_.emplace(std::move(id), StatedLayer{crs.name, asked.meridian});
    });
    // Throws before the command writes anything when any layer disagrees or cannot be converted.
    Refuse(window_, answered);
}

const StatedLayer* LayerCheck::Stated(const std::string& layerId) const {
    const auto found = stated_.find(layerId);
    return found == stated_.end() ? nullptr : &found->second;
}

std::optional<StatedLayer> CheckObjectLayer(CommandWindow& window, tavrel::ITavrelMapObject& object) {
    std::shared_ptr<tavrel::ITavrelLayer> layer;
    try {
        layer = object.Layer();
    } catch (const HostError& e) {
        // A missing Layer operation means nothing to check; any other host error ends the command.
        if (e.code() == hr::kUnknownName) return std::nullopt;
        throw;
    }
    if (!layer) return std::nullopt;
    const Asked asked = Ask(*layer);
    if (asked.answer == Answer::kAbsent || asked.answer == Answer::kUnknown) return std::nullopt;
    LayerCrs crs{layer->Name(), {}, asked.why};
    if (asked.answer == Answer::kStated) crs.meridian = asked.meridian;
    Refuse(window, {&crs, 1});
    // Reached only when Refuse did not throw, so the layer's meridian was stated and agrees.
    return StatedLayer{crs.name, asked.meridian};
}

}  // namespace transfer
