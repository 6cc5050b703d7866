// What a host provides for its object model to be served: its maps and
// layers, its objects by ID in the stored form, a vertex written, a commit,
// the selection and the map window. The interfaces of Tavrel_TLB.h are
// written once over it (Served.h): index checks, keys, queries, extents,
// the counting of calls and their hook. A host's own rules (what it
// refuses, when it reads its source again) live in its backend.
//
// Every handle may throw tavrel::HostError; the served interfaces pass it
// on as the call's failure.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "host/Tavrel_TLB.h"
#include "hostmodel/model/Dataset.h"

namespace hostmodel {

using hostmodel::MapObject;
using tavrel::Vertex;
using tavrel::WorldPoint;

using tavrel::Excerpt;

// Keys name a served object for good (a bus path's tail); see tavrel::Node.

class LayerOf {
public:
    virtual ~LayerOf() = default;
    virtual std::string Key() const = 0;
    virtual std::string ID() = 0;
    virtual std::string Name() = 0;
    // Its SK-42 CRS's axial meridian, in degrees (an optional operation).
    virtual double AxialMeridian() = 0;
    // Its objects' IDs, in the host's order.
    virtual std::vector<std::string> ObjectIds() = 0;
    // Each object with its ID, in the same order: what QueryInRect matches.
    virtual void ForEachObject(const std::function<void(const std::string& id, const MapObject& object)>& visit) = 0;
};

class MapOf {
public:
    virtual ~MapOf() = default;
    virtual std::string Key() const = 0;
    virtual std::string Name() = 0;
    virtual std::int32_t Type() = 0;
    // Whether it answers the query for the vector-map interface.
    virtual bool IsVector() = 0;
    virtual std::int32_t LayerCount() = 0;
    // index is checked against LayerCount first.
    virtual std::shared_ptr<LayerOf> LayerAt(std::int32_t index) = 0;
};

class EntryOf {
public:
    virtual ~EntryOf() = default;
    virtual std::string Key() const = 0;
    virtual std::shared_ptr<MapOf> Map() = 0;
    virtual bool Visible() = 0;
};

// An object as the host holds it: its texts, numbers and shapes in the
// stored form, writes not committed yet included.
class ObjectOf {
public:
    virtual ~ObjectOf() = default;
    virtual std::string Key() const = 0;
    virtual const MapObject& Data() const = 0;
    // Before its shapes are handed out, a vertex read and a vertex written:
    // a host refuses here what it cannot serve or take.
    virtual void CheckShapes() {}
    virtual void CheckRead() {}
    virtual void CheckWrite() {}
    // The vertex (its index checked) takes value, as the calling client's
    // write until a commit.
    virtual void Write(std::int32_t shape, std::int32_t part, std::int32_t index, const Vertex& value) = 0;
    virtual std::shared_ptr<LayerOf> Layer() = 0;
    // The object said for a shape or part the host has taken away since it
    // was handed out: "… changed in QGIS".
    virtual std::string ChangedText() const { return "The object changed"; }
};

// The map window's edges in device units.
struct DeviceBounds {
    std::int32_t left = 0, top = 0, right = 0, bottom = 0;
};

class Backend {
public:
    virtual ~Backend() = default;
    // Before every call is counted: a host that cannot take calls now throws.
    virtual void BeforeCall() {}
    // Before an optional operation (ops::Link::kOptional) is entered: a
    // host without it throws hr::kUnknownName, and the call is not counted.
    virtual void CheckOptional(std::string_view call) const { static_cast<void>(call); }

    virtual std::int32_t ProjectCount() = 0;
    virtual std::int32_t MapCount(std::int32_t project) = 0;
    virtual std::shared_ptr<MapOf> MapAt(std::int32_t project, std::int32_t index) = 0;
    virtual std::int32_t EntryCount() = 0;
    virtual std::shared_ptr<EntryOf> EntryAt(std::int32_t index) = 0;
    // A layer a query names by its ID (a layer filter's item).
    virtual std::shared_ptr<LayerOf> FilterLayer(const std::string& id) = 0;
    virtual std::shared_ptr<ObjectOf> Object(const std::string& id) = 0;
    virtual void Commit() = 0;
    // The selected objects' IDs, as they stand at this call.
    virtual const std::vector<std::string>& Selection() = 0;
    virtual DeviceBounds Device() = 0;
    virtual WorldPoint DeviceToWorld(std::int32_t x, std::int32_t y) = 0;
};

}  // namespace hostmodel
