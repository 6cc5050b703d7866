// The stand-in host's object model, in process: the Tavrel_TLB.h interfaces
// over a Dataset held in memory (the working copy) and its Storage.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "host/FaultPlan.h"
#include "host/ServedModel.h"
#include "host/Tavrel_TLB.h"
#include "hostmodel/model/Dataset.h"
#include "hostmodel/model/Storage.h"
#include "hostmodel/served/Served.h"

namespace hostmodel {

using tavrel::CallHook;
using tavrel::Node;

// What a change touched, as bits; a window redraws from these.
enum Change : unsigned {
    kGeometryChanged = 1,
    kSelectionChanged = 2,
    kVisibilityChanged = 4,
    kViewChanged = 8,
};
// Told after a commit that wrote something, after a client's changes were
// dropped, and after each control setter. It runs inside the call: it must
// only take note, never do slow work.
using ChangeHook = std::function<void(unsigned changes)>;

// What a host that knows its maps' CRS says of a map: the axial meridian in
// degrees of its SK-42 Gauss–Krüger CRS; or it throws tavrel::HostError,
// hr::kNotImpl when the map's CRS is not known, another code with a
// description naming the CRS when it is not SK-42 Gauss–Krüger.
using MapMeridian = std::function<double(const Map& map)>;

class Host : public tavrel::ServedModel {
public:
    // Serves the content of store; the store is written only by
    // CommitChanges and the control setters.
    explicit Host(std::unique_ptr<Storage> store);
    // Serves data with no file behind it (tests); commits change memory only.
    explicit Host(Dataset data);
    ~Host() override;

    std::shared_ptr<tavrel::ITavrelApplication> Application() override;
    void SetCallHook(CallHook hook) override;
    void SetChangeHook(ChangeHook hook);
    // Serves the optional operations (ITavrelLayer.AxialMeridian, answered
    // once a map from meridianOf, and ITavrelMapObject.Layer). Without it the
    // host lacks them as the original GIS does: hr::kUnknownName, and no
    // call is made or counted.
    void KnowLayerCrs(MapMeridian meridianOf);

    // Control, for tests and the bus's control interface: no hook, written
    // through to the file.
    void SetSelection(std::vector<std::string> ids);
    void SetEntryVisible(std::int32_t index, bool visible);
    void SetView(const View& view);
    // The window's own view as it pans and zooms: answered at once, no change
    // report, written to the file only by SaveView (a file write per mouse
    // move would make dragging stutter).
    void ShowView(const View& view);
    void SaveView();

    // Who makes the calls that follow: the server names the bus client of
    // each call; in-process callers are the default client, "".
    void SetClient(std::string client) override;
    // Puts every vertex whose last writer is client, and that nobody has
    // committed since, back to its committed value (a client that leaves
    // mid-shape must not have its half-done shape committed by another).
    // A part with nothing left pending is no longer pending. Tells the change
    // hook (geometry) when anything went back; returns how many vertices did.
    std::size_t DropChangesOf(const std::string& client) override;

    // The working copy, pending changes included.
    const Dataset& Data() const;
    bool HasPendingChanges() const;
    // Vertices changed and not committed yet, of every client.
    std::size_t PendingVertices() const override;

    struct State;

private:
    std::shared_ptr<State> state_;
    hostmodel::Served served_;
};

using tavrel::Excerpt;

using tavrel::FaultPlan;

}  // namespace hostmodel
