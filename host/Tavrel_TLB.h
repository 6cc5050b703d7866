// The host's automation object model as plain C++ interfaces.
//
// Conventions, the same for every implementation (the proxies of
// HostLink.h over the D-Bus link in host/dbus or the COM link in host/com,
// and the stand-in host's in-process model):
// - texts are UTF-8 std::string; counts and indices int32_t, from 0;
// - 16-bit booleans are Bool16: nonzero is true, kTrue (-1) is what a host
//   gives for true;
// - references are std::shared_ptr and may be empty;
// - every failure is a HostError carrying the host's 32-bit result code.
//
// The cursor's end-of-data flag is spelled Eof(): EOF is a macro of <cstdio>,
// so a member of that name would break any file that includes both. On the
// bus the operation keeps its host name, EOF.
#pragma once

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>

namespace tavrel {

using Bool16 = std::int16_t;
inline constexpr Bool16 kTrue = -1;
inline constexpr Bool16 kFalse = 0;

// Result codes the host and the link use.
namespace hr {
inline constexpr std::uint32_t kNotImpl = 0x80004001;
inline constexpr std::uint32_t kNoInterface = 0x80004002;
inline constexpr std::uint32_t kFail = 0x80004005;
inline constexpr std::uint32_t kUnexpected = 0x8000FFFF;
inline constexpr std::uint32_t kInvalidArg = 0x80070057;
inline constexpr std::uint32_t kAccessDenied = 0x80070005;
// STG_E_MEDIUMFULL: what a full disk is on the original platform.
inline constexpr std::uint32_t kDiskFull = 0x80030070;
inline constexpr std::uint32_t kBadIndex = 0x8002000B;
// DISP_E_UNKNOWNNAME: the host has no operation of that name (the original
// GIS lacks the optional ones below).
inline constexpr std::uint32_t kUnknownName = 0x80020006;
inline constexpr std::uint32_t kDisconnected = 0x80010108;
inline constexpr std::uint32_t kTimeout = 0x8001011F;
}  // namespace hr

// The message a failing call shows: the description trimmed of trailing
// spaces, control characters and full stops; else the text for the code,
// trimmed the same way; else "OLE error XXXXXXXX".
std::string HostErrorMessage(std::uint32_t code, std::string_view description);
// The system's text for a result code, untrimmed; empty when unknown.
std::string_view ResultCodeText(std::uint32_t code);

class HostError : public std::runtime_error {
public:
    HostError(std::uint32_t code, std::string description);
    std::uint32_t code() const noexcept { return code_; }
    // The description as the host gave it, before trimming.
    const std::string& description() const noexcept { return description_; }

private:
    std::uint32_t code_;
    std::string description_;
};

// A refused interface query.
HostError InterfaceNotSupported();

// A client's text as an error quotes it: at most `characters` characters,
// cut on a character boundary and marked "…" when cut.
std::string Excerpt(std::string_view text, std::size_t characters = 200);

struct Vertex {
    double X;  // northing
    double Y;  // easting
    double Extra;
};

struct WorldPoint {
    double X;  // northing
    double Y;  // easting
};

class ITavrelMainWindow;
class ITavrelSelection;
class ITavrelDb;
class ITavrelProject;
class ITavrelMapProjects;
class ITavrelMapProject;
class ITavrelMaps;
class ITavrelMap;
class ITavrelVectorMap;
class ITavrelLayers;
class ITavrelLayer;
class ITavrelMapObjects;
class ITavrelObjectQuery;
class ITavrelMapObject;
class ITavrelShapes;
class ITavrelShape;
class ITavrelContour;
class ITavrelContourPart;
class ITavrelMapEntries;
class ITavrelMapEntry;
class ITavrelMapWindow;
class ITavrelMapView;

class ITavrelApplication {
public:
    virtual ~ITavrelApplication() = default;
    virtual std::shared_ptr<ITavrelMainWindow> MainWindow() = 0;
    virtual std::shared_ptr<ITavrelSelection> Selection() = 0;
    virtual std::shared_ptr<ITavrelDb> ActiveDb() = 0;
    virtual std::shared_ptr<ITavrelProject> ActiveProject() = 0;
};

class ITavrelSelection {
public:
    virtual ~ITavrelSelection() = default;
    virtual std::int32_t Count() = 0;
    virtual std::string IDs(std::int32_t index) = 0;
};

class ITavrelDb {
public:
    virtual ~ITavrelDb() = default;
    virtual std::shared_ptr<ITavrelMapProjects> MapProjects() = 0;
    virtual std::shared_ptr<ITavrelMapObjects> MapObjects() = 0;
};

class ITavrelMapProjects {
public:
    virtual ~ITavrelMapProjects() = default;
    virtual std::shared_ptr<ITavrelMapProject> Item(std::int32_t index) = 0;
};

class ITavrelMapProject {
public:
    virtual ~ITavrelMapProject() = default;
    virtual std::shared_ptr<ITavrelMaps> Maps() = 0;
};

class ITavrelMaps {
public:
    virtual ~ITavrelMaps() = default;
    virtual std::int32_t Count() = 0;
    virtual std::shared_ptr<ITavrelMap> Item(std::int32_t index) = 0;
};

// What MapType answers: the host's codes, of which the tool converts the
// vector maps alone.
namespace map_type {
inline constexpr std::int32_t kOther = 0;
inline constexpr std::int32_t kRaster = 1;
inline constexpr std::int32_t kVector = 2;
}  // namespace map_type

class ITavrelMap {
public:
    virtual ~ITavrelMap() = default;
    virtual std::string Name() = 0;
    virtual std::int32_t MapType() = 0;
    // The interface query for the vector-map interface of the same map;
    // a refusal throws InterfaceNotSupported(). Never returns empty.
    virtual std::shared_ptr<ITavrelVectorMap> QueryVectorMap() = 0;
};

class ITavrelVectorMap {
public:
    virtual ~ITavrelVectorMap() = default;
    virtual std::shared_ptr<ITavrelLayers> Layers() = 0;
};

class ITavrelLayers {
public:
    virtual ~ITavrelLayers() = default;
    virtual std::int32_t Count() = 0;
    virtual std::shared_ptr<ITavrelLayer> Item(std::int32_t index) = 0;
};

class ITavrelLayer {
public:
    virtual ~ITavrelLayer() = default;
    virtual std::string ID() = 0;
    virtual std::string Name() = 0;
    // Optional: the axial meridian of the layer's CRS in degrees, from a host
    // that knows its layers' CRS. Throws hr::kUnknownName when the host has
    // no such operation (the default), hr::kNotImpl when it does not know
    // this layer's CRS, and another code, with a description naming the CRS,
    // when the layer is not in SK-42 Gauss–Krüger.
    virtual double AxialMeridian();
};

class ITavrelMapObjects {
public:
    virtual ~ITavrelMapObjects() = default;
    virtual std::shared_ptr<ITavrelMapObject> GetObject(const std::string& id) = 0;
    virtual void CommitChanges() = 0;
    // layers: one layer's ID. x1, x2: northings of the bottom and top edge;
    // y1, y2: eastings of the left and right edge. inside nonzero: objects
    // wholly inside only; zero: also those crossing the edge.
    virtual std::shared_ptr<ITavrelObjectQuery> QueryInRect(const std::string& layers, double x1, double x2, double y1,
                                                            double y2, Bool16 inside) = 0;
    virtual std::shared_ptr<ITavrelObjectQuery> QueryByLayers(const std::string& layers) = 0;
};

class ITavrelObjectQuery {
public:
    virtual ~ITavrelObjectQuery() = default;
    virtual Bool16 Eof() = 0;  // the host's EOF, see the note at the top
    virtual std::string ObjectID() = 0;
    virtual void MoveNext() = 0;
};

class ITavrelMapObject {
public:
    virtual ~ITavrelMapObject() = default;
    virtual std::string Text1() = 0;
    virtual double Number1() = 0;
    virtual double Number2() = 0;
    virtual std::shared_ptr<ITavrelShapes> Shapes() = 0;
    virtual std::string Text2() = 0;
    // Optional: the layer the object belongs to; hr::kUnknownName from a
    // host without the operation (the default).
    virtual std::shared_ptr<ITavrelLayer> Layer();
};

class ITavrelShapes {
public:
    virtual ~ITavrelShapes() = default;
    virtual std::int32_t Count() = 0;
    virtual std::shared_ptr<ITavrelShape> Item(std::int32_t index) = 0;
};

class ITavrelShape {
public:
    virtual ~ITavrelShape() = default;
    virtual std::shared_ptr<ITavrelContour> Contour() = 0;
};

class ITavrelContour {
public:
    virtual ~ITavrelContour() = default;
    virtual std::int32_t Count() = 0;
    virtual std::shared_ptr<ITavrelContourPart> Item(std::int32_t index) = 0;
};

class ITavrelContourPart {
public:
    virtual ~ITavrelContourPart() = default;
    virtual std::int32_t VertexCount() = 0;
    virtual Vertex GetVertex(std::int32_t index) = 0;
    virtual void UpdateVertex(std::int32_t index, double X, double Y, double Extra) = 0;

    // The same calls in the same order, for a link that can overlap them
    // with the wait for earlier answers; by default the plain calls.
    struct VertexAndCount {
        Vertex vertex;
        std::int32_t count;
    };
    // GetVertex(index), then VertexCount().
    virtual VertexAndCount GetVertexAndCount(std::int32_t index) { return {GetVertex(index), VertexCount()}; }
    // UpdateVertex, whose failure may instead be thrown by the next call
    // through the same link: the caller makes one before it writes, commits
    // or shows anything further.
    virtual void UpdateVertexUnawaited(std::int32_t index, double X, double Y, double Extra) {
        UpdateVertex(index, X, Y, Extra);
    }
};

class ITavrelProject {
public:
    virtual ~ITavrelProject() = default;
    virtual std::shared_ptr<ITavrelMapEntries> MapEntries() = 0;
};

class ITavrelMapEntries {
public:
    virtual ~ITavrelMapEntries() = default;
    virtual std::int32_t Count() = 0;
    virtual std::shared_ptr<ITavrelMapEntry> Item(std::int32_t index) = 0;
};

class ITavrelMapEntry {
public:
    virtual ~ITavrelMapEntry() = default;
    virtual std::shared_ptr<ITavrelMap> Map() = 0;
    virtual Bool16 Visible() = 0;
};

class ITavrelMainWindow {
public:
    virtual ~ITavrelMainWindow() = default;
    virtual std::shared_ptr<ITavrelMapWindow> MapWindow() = 0;
};

class ITavrelMapWindow {
public:
    virtual ~ITavrelMapWindow() = default;
    virtual std::shared_ptr<ITavrelMapView> MapView() = 0;
};

class ITavrelMapView {
public:
    virtual ~ITavrelMapView() = default;
    virtual std::int32_t DeviceLeft() = 0;
    virtual std::int32_t DeviceTop() = 0;
    virtual std::int32_t DeviceRight() = 0;
    virtual std::int32_t DeviceBottom() = 0;
    virtual WorldPoint DeviceToWorld(std::int32_t devX, std::int32_t devY) = 0;
};

// The running host's application object; empty when no host runs (or, on
// Linux, no session bus is reachable). Never throws for a missing host.
// Defined by the link of the build: the D-Bus client (target host_dbus) on
// Linux, the COM client (target host_com) on Windows.
std::shared_ptr<ITavrelApplication> AttachToHost();

}  // namespace tavrel
