// The host's operations as data: every interface of Tavrel_TLB.h with its
// identity and, in the host's order, each operation's name, argument types
// and result types. The D-Bus client and server take their signatures from
// here, the COM client its argument and result types, and the COM server's
// type library is checked against it.
//
// Types, one letter each (D-Bus letters where there is one):
//   i  int32 (COM VT_I4)          d  double (VT_R8)
//   s  text (UTF-8; BSTR)         n  16-bit boolean (VARIANT_BOOL)
//   o  a reference to `refers`    l  a layer filter: text on the bus, a
//                                    VARIANT holding the layer ID's BSTR on COM
//   b  bool (the bus's own interface query only)
// One result is the COM method's [out, retval]; several are [out] arguments
// passed by reference, in order.
#pragma once

#include <array>
#include <iterator>
#include <span>
#include <string>
#include <string_view>

namespace tavrel::ops {

// kOptional: an operation the original GIS lacks. A host that knows it
// serves it on the bus; COM asks for it by name, and the original (like the
// stand-in automation server, which plays it) answers DISP_E_UNKNOWNNAME.
enum class Link { kBoth, kBusOnly, kOptional };

struct Operation {
    std::string_view name;
    std::string_view in;
    std::string_view out;
    std::string_view refers = {};  // the interface an 'o' result refers to
    // The bus's QueryInterface and Release stand for COM's own IUnknown calls;
    // PeerAddress has no COM counterpart.
    Link link = Link::kBoth;
};

struct Interface {
    std::string_view name;
    std::string_view iid;  // without braces
    std::span<const Operation> operations;
};

namespace detail {
using O = Operation;
inline constexpr Link kBus = Link::kBusOnly;
inline constexpr Link kOpt = Link::kOptional;

inline constexpr O kApplication[] = {
    {"MainWindow", "", "o", "ITavrelMainWindow"},
    {"Selection", "", "o", "ITavrelSelection"},
    {"ActiveDb", "", "o", "ITavrelDb"},
    {"ActiveProject", "", "o", "ITavrelProject"},
    // The address of a direct link to the host for the caller alone; calls
    // over it count as the caller's own.
    {"PeerAddress", "", "s", {}, kBus},
};
inline constexpr O kSelection[] = {{"Count", "", "i"}, {"IDs", "i", "s"}};
inline constexpr O kDb[] = {{"MapProjects", "", "o", "ITavrelMapProjects"},
                            {"MapObjects", "", "o", "ITavrelMapObjects"}};
inline constexpr O kProject[] = {{"MapEntries", "", "o", "ITavrelMapEntries"}};
inline constexpr O kMapEntries[] = {{"Count", "", "i"}, {"Item", "i", "o", "ITavrelMapEntry"}};
inline constexpr O kMapEntry[] = {{"Map", "", "o", "ITavrelMap"}, {"Visible", "", "n"}};
inline constexpr O kMapProjects[] = {{"Item", "i", "o", "ITavrelMapProject"}};
inline constexpr O kMapProject[] = {{"Maps", "", "o", "ITavrelMaps"}};
inline constexpr O kMaps[] = {{"Count", "", "i"}, {"Item", "i", "o", "ITavrelMap"}};
inline constexpr O kMap[] = {{"Name", "", "s"}, {"MapType", "", "i"}, {"QueryInterface", "s", "b", {}, kBus}};
inline constexpr O kVectorMap[] = {{"Layers", "", "o", "ITavrelLayers"}};
inline constexpr O kLayers[] = {{"Count", "", "i"}, {"Item", "i", "o", "ITavrelLayer"}};
// AxialMeridian and the object's Layer are optional: the original GIS has
// neither, and a client asks for them knowing so.
inline constexpr O kLayer[] = {{"ID", "", "s"}, {"Name", "", "s"}, {"AxialMeridian", "", "d", {}, kOpt}};
inline constexpr O kMapObjects[] = {
    {"GetObject", "s", "o", "ITavrelMapObject"},
    {"CommitChanges", "", ""},
    {"QueryInRect", "lddddn", "o", "ITavrelObjectQuery"},
    {"QueryByLayers", "l", "o", "ITavrelObjectQuery"},
};
inline constexpr O kObjectQuery[] = {
    {"EOF", "", "n"}, {"ObjectID", "", "s"}, {"MoveNext", "", ""}, {"Release", "", "", {}, kBus}};
inline constexpr O kMapObject[] = {{"Text1", "", "s"},
                                   {"Number1", "", "d"},
                                   {"Number2", "", "d"},
                                   {"Shapes", "", "o", "ITavrelShapes"},
                                   {"Text2", "", "s"},
                                   {"Layer", "", "o", "ITavrelLayer", kOpt}};
inline constexpr O kShapes[] = {{"Count", "", "i"}, {"Item", "i", "o", "ITavrelShape"}};
inline constexpr O kShape[] = {{"Contour", "", "o", "ITavrelContour"}};
inline constexpr O kContour[] = {{"Count", "", "i"}, {"Item", "i", "o", "ITavrelContourPart"}};
inline constexpr O kContourPart[] = {{"VertexCount", "", "i"}, {"GetVertex", "i", "ddd"}, {"UpdateVertex", "iddd", ""}};
inline constexpr O kMainWindow[] = {{"MapWindow", "", "o", "ITavrelMapWindow"}};
inline constexpr O kMapWindow[] = {{"MapView", "", "o", "ITavrelMapView"}};
inline constexpr O kMapView[] = {{"DeviceLeft", "", "i"},
                                 {"DeviceTop", "", "i"},
                                 {"DeviceRight", "", "i"},
                                 {"DeviceBottom", "", "i"},
                                 {"DeviceToWorld", "ii", "dd"}};
}  // namespace detail

// The application's and the vector map's IIDs are the host's; the rest are ours.
inline constexpr std::array<Interface, 23> kInterfaces{{
    {"ITavrelApplication", "8D1AFC63-603C-11D3-9632-000021C6D845", detail::kApplication},
    {"ITavrelSelection", "C6FDE848-2CF1-425A-A628-F9B55C19704A", detail::kSelection},
    {"ITavrelDb", "E9643677-493A-4ACB-9489-35ACA91F5CDA", detail::kDb},
    {"ITavrelProject", "B9DCABED-A05E-4708-99EE-3597A0B6EC99", detail::kProject},
    {"ITavrelMapEntries", "47BBEAEC-C274-40BE-81F4-DF5C7E958FA5", detail::kMapEntries},
    {"ITavrelMapEntry", "AD1790B8-ABC8-4D04-9381-B369476F2AA4", detail::kMapEntry},
    {"ITavrelMapProjects", "6A4F51C8-4F75-41CB-95FB-0E2E9A946F50", detail::kMapProjects},
    {"ITavrelMapProject", "2929A9ED-4C72-46E4-AFFA-1A7F9F3057F5", detail::kMapProject},
    {"ITavrelMaps", "98BEC5A1-9CF0-4B97-8444-E9B729A2DB4E", detail::kMaps},
    {"ITavrelMap", "D0F78024-2984-469D-8C72-B069CC2BB7C4", detail::kMap},
    {"ITavrelVectorMap", "2E582B80-8794-11D3-966C-000021C6D845", detail::kVectorMap},
    {"ITavrelLayers", "53505D8E-1221-462E-894E-A5866911D48D", detail::kLayers},
    {"ITavrelLayer", "09595005-538E-4364-B40E-E4928970A233", detail::kLayer},
    {"ITavrelMapObjects", "3A5E97D9-3BF7-404F-B4A0-724BBCF5115D", detail::kMapObjects},
    {"ITavrelObjectQuery", "6CE527DB-9A8A-4345-B2FD-F6F0A5ED8918", detail::kObjectQuery},
    {"ITavrelMapObject", "47C589D2-C9C9-44B6-B7D9-B1CC4CF12822", detail::kMapObject},
    {"ITavrelShapes", "48D65084-7BE2-48D4-8E66-F98859E8FEC3", detail::kShapes},
    {"ITavrelShape", "4661DECE-F7C5-4FA8-84E6-AE08042B389D", detail::kShape},
    {"ITavrelContour", "DCFB791A-9133-427D-8C66-297A172A6567", detail::kContour},
    {"ITavrelContourPart", "EED03449-9B4C-42C1-A6D7-C9BEB281B888", detail::kContourPart},
    {"ITavrelMainWindow", "CCE5F016-769D-468E-88DD-1441A62DD478", detail::kMainWindow},
    {"ITavrelMapWindow", "581FFD89-7A2A-4D01-93F5-32259FF3D7D3", detail::kMapWindow},
    {"ITavrelMapView", "E7008DA6-6D96-4BA9-9E5D-C299BCA65ABC", detail::kMapView},
}};

// The class whose running object is the host's application.
inline constexpr std::string_view kHostClassId = "04088492-0485-11D4-9719-000021C6D845";

constexpr const Interface* FindInterface(std::string_view name) {
    for (const Interface& iface : kInterfaces)
        if (iface.name == name) return &iface;
    return nullptr;
}

constexpr const Operation* FindOperation(std::string_view iface, std::string_view name) {
    const Interface* found = FindInterface(iface);
    if (!found) return nullptr;
    for (const Operation& op : found->operations)
        if (op.name == name) return &op;
    return nullptr;
}

// A name the code spells, as a template argument: Op<"ITavrelMap", "Name">().
template <std::size_t N>
struct Name {
    char text[N]{};
    consteval Name(const char (&name)[N]) {
        for (std::size_t i = 0; i < N; ++i) text[i] = name[i];
    }
    constexpr std::string_view view() const { return {text, N - 1}; }
};

namespace detail {
// Not constexpr: reaching it while compiling is the error the compiler shows.
inline void NotInTheHostsTable() {}
}  // namespace detail

// The interface or operation the code names, found when it compiles: a name
// the table lacks does not build. By index, with no iterator or null pointer:
// GCC 12's UBSan makes neither a constant expression.
consteval const Interface& InterfaceOf(std::string_view name) {
    for (std::size_t i = 0; i < kInterfaces.size(); ++i)
        if (kInterfaces[i].name == name) return kInterfaces[i];
    detail::NotInTheHostsTable();
    return kInterfaces[0];
}

consteval const Operation& OperationOf(std::string_view iface, std::string_view name) {
    const std::span<const Operation> operations = InterfaceOf(iface).operations;
    for (std::size_t i = 0; i < operations.size(); ++i)
        if (operations[i].name == name) return operations[i];
    detail::NotInTheHostsTable();
    return operations[0];
}

template <Name kIface, Name kName>
consteval const Operation& Op() {
    return OperationOf(kIface.view(), kName.view());
}

namespace detail {
template <Name kIface, Name kName>
inline constexpr auto kCallText = [] {
    static_cast<void>(Op<kIface, kName>());
    std::array<char, kIface.view().size() + kName.view().size() + 2> text{};
    std::size_t at = 0;
    for (char c : kIface.view()) text[at++] = c;
    text[at++] = '.';
    for (char c : kName.view()) text[at++] = c;
    return text;
}();
}  // namespace detail

// "ITavrelMap.Name", as a call hook and the fault controls name a call, of
// an operation the table has: kCall<"ITavrelMap", "Name">.
template <Name kIface, Name kName>
inline constexpr std::string_view kCall{detail::kCallText<kIface, kName>.data(),
                                        detail::kCallText<kIface, kName>.size() - 1};

// Whether a fault control's name for calls is known: "*" (every call), an
// operation's own name ("GetVertex") or its full one ("ITavrelContourPart.GetVertex").
bool NamesCalls(std::string_view pattern);

// An operation of kIface named by a literal where it is passed: a proxy of
// ITavrelLayer writes Text("ID").
template <Name kIface>
struct Member {
    consteval Member(const char* name) : op(OperationOf(kIface.view(), name)) {}
    const Operation& op;
};

// The operation or a std::logic_error, for names that come from data.
const Operation& Lookup(std::string_view iface, std::string_view name);

// The control object's methods, which tests and scripts drive a host with
// (not the host's own operations: no client of the tool calls them). A host
// serves those it has; each is named once, here, with its D-Bus arguments
// and results.
struct Control {
    std::string_view name;
    std::string_view in;
    std::string_view out;
};

namespace detail {
inline constexpr Control kControls[] = {
    // Every host: what a user would do in its window.
    {"SetSelection", "as", ""},
    {"SetEntryVisible", "ib", ""},
    {"SetView", "iiiiddd", ""},  // the stand-in host: edges, then origin and scale
    {"SetExtent", "dddd", ""},   // QGIS: the canvas's extent
    // QGIS: the marking.
    {"ConvertedLayers", "", "as"},
    {"MarkLayer", "si", ""},
    // Faults, by the names of kCall (or a bare name, or "*").
    {"FailCall", "stus", ""},
    {"ExitAtCall", "st", ""},
    {"ClearFaults", "", ""},
    // The server's own.
    {"StartCallLog", "", ""},
    {"CallLog", "", "as"},
    {"LiveLinks", "", "u"},
    {"LiveQueries", "", "u"},
    {"PendingVertices", "", "u"},
};
}  // namespace detail

consteval const Control& ControlOf(std::string_view name) {
    for (std::size_t i = 0; i < std::size(detail::kControls); ++i)
        if (detail::kControls[i].name == name) return detail::kControls[i];
    detail::NotInTheHostsTable();
    return detail::kControls[0];
}

// A control named by a literal where it is passed: Control("SetView"). A
// name the table lacks does not build.
struct ControlName {
    consteval ControlName(const char* name) : control(&ControlOf(name)) {}
    const Control* control;
    std::string_view Name() const { return control->name; }
};

// On the bus (Linux): the host's well-known name is made from its class id,
// each interface is the prefix and its name (org.tavrel.ITavrelMap), a
// failure's name is the error prefix and 8 hex digits of its code, every
// object's path is under the root and the application's is fixed.
inline constexpr std::string_view kBusPrefix = "org.tavrel.";
inline constexpr std::string_view kBusRoot = "/h";

namespace detail {
// The texts one after another and a NUL, for the C strings Qt and sd-bus take.
template <const std::string_view&... kParts>
inline constexpr auto kJoined = [] {
    const std::string_view parts[] = {kParts...};
    std::array<char, (kParts.size() + ... + 1)> text{};
    std::size_t at = 0;
    for (std::size_t p = 0; p < sizeof...(kParts); ++p)
        for (std::size_t i = 0; i < parts[p].size(); ++i) text[at++] = parts[p][i];
    return text;
}();
template <const std::string_view&... kParts>
inline constexpr std::string_view kJoinedView{kJoined<kParts...>.data(), kJoined<kParts...>.size() - 1};

// A bus name takes no '-': the class id with '_' in their place.
inline constexpr auto kClassIdOnBus = [] {
    std::array<char, kHostClassId.size()> id{};
    for (std::size_t i = 0; i < id.size(); ++i) id[i] = kHostClassId[i] == '-' ? '_' : kHostClassId[i];
    return id;
}();
inline constexpr std::string_view kClassIdOnBusView{kClassIdOnBus.data(), kClassIdOnBus.size()};
inline constexpr std::string_view kRunning = "Running.C";
inline constexpr std::string_view kError = "Error.E";
inline constexpr std::string_view kApp = "/app";
inline constexpr std::string_view kControlName = "Control";
}  // namespace detail

inline constexpr std::string_view kBusService =
    detail::kJoinedView<kBusPrefix, detail::kRunning, detail::kClassIdOnBusView>;
inline constexpr std::string_view kBusErrorPrefix = detail::kJoinedView<kBusPrefix, detail::kError>;
inline constexpr std::string_view kBusAppPath = detail::kJoinedView<kBusRoot, detail::kApp>;
// The control object, outside the host's tree.
inline constexpr std::string_view kBusControlPath = "/control";
inline constexpr std::string_view kBusControlInterface = detail::kJoinedView<kBusPrefix, detail::kControlName>;
static_assert(kBusService == "org.tavrel.Running.C04088492_0485_11D4_9719_000021C6D845");

// The D-Bus interface of a host interface: "org.tavrel.ITavrelMap".
std::string BusInterface(std::string_view iface);

// The D-Bus signature of a list of types ('l' travels as 's').
std::string BusSignature(std::string_view types);

}  // namespace tavrel::ops
