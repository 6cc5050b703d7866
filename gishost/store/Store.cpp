/*
 * Saves a whole Dataset in SQLite and loads it back. Replace validates the data, then drops,
 * recreates and refills every table in one immediate transaction, while the Write methods change
 * one piece of host state each in a transaction of their own. Each row's seq is its position in a
 * depth-first walk of projects, maps, layers, objects, shapes and parts, and each child row names
 * its parent's seq. Load rebuilds the tree table by table through those links, then attaches the
 * optional GIS tables by the same numbering, then entries, selection and view, and validates the
 * result. Doubles are stored as INTEGER columns holding their 64-bit pattern, and every SQLite
 * failure is thrown as a HostError naming the file.
 */
#include "gishost/store/Store.h"

#include <sqlite3.h>

#include <array>
#include <bit>
#include <cstring>
#include <iterator>
#include <system_error>
#include <type_traits>
#include <unordered_map>
#include <variant>

namespace gishost {

using namespace hostmodel;
namespace {

// A double travels as the int64 with the same bits, so it comes back unchanged bit for bit.
std::int64_t Bits(double value) { return std::bit_cast<std::int64_t>(value); }
double FromBits(std::int64_t bits) { return std::bit_cast<double>(bits); }

// Each vertex takes 24 bytes: X, Y and Extra, 8 bytes each, least significant byte first whatever
// the machine's byte order. Two vertices make 48 bytes, and the second vertex's Extra starts at
// offset 40.
std::string PackVertices(const std::vector<Vertex>& vertices) {
    std::string blob(vertices.size() * 24, '\0');
    std::size_t at = 0;
    for (const auto& v : vertices)
        for (double d : {v.X, v.Y, v.Extra}) {
            auto bits = std::bit_cast<std::uint64_t>(d);
            for (int b = 0; b < 8; ++b) blob[at++] = static_cast<char>((bits >> (8 * b)) & 0xFF);
        }
    return blob;
}

double ReadWord(const unsigned char* p) {
    std::uint64_t bits = 0;
    // The reverse of PackVertices. The loop starts at byte 7 and shifts left, so byte 0 ends up as
    // the lowest eight bits.
    for (int b = 7; b >= 0; --b) bits = (bits << 8) | p[b];
    return std::bit_cast<double>(bits);
}

std::vector<Vertex> UnpackVertices(const unsigned char* p, std::size_t size) {
    // Trailing bytes short of a whole vertex would be dropped. Vertices refuses such sizes before
    // calling this.
    std::vector<Vertex> vertices(size / 24);
    for (auto& v : vertices) {
        v = {ReadWord(p), ReadWord(p + 8), ReadWord(p + 16)};
        p += 24;
    }
    return vertices;
}

// Each seq is a position in traversal order assigned by Rows, and each parent column holds the
// parent row's seq. INTEGER columns for numbers, origins and scale hold the Bits of a double.
// Layer and object ids are unique across the whole file. The CHECK on view allows at most one row.
constexpr const char* kSchema = R"sql(
CREATE TABLE project(seq INTEGER PRIMARY KEY, name TEXT NOT NULL);
CREATE TABLE map(seq INTEGER PRIMARY KEY, project INTEGER NOT NULL, name TEXT NOT NULL,
                 type INTEGER NOT NULL, vector INTEGER NOT NULL);
CREATE TABLE layer(seq INTEGER PRIMARY KEY, map INTEGER NOT NULL, id TEXT NOT NULL UNIQUE,
                   name TEXT NOT NULL);
CREATE TABLE object(seq INTEGER PRIMARY KEY, layer INTEGER NOT NULL, id TEXT NOT NULL UNIQUE,
                    text1 TEXT NOT NULL, text2 TEXT NOT NULL,
                    number1 INTEGER NOT NULL, number2 INTEGER NOT NULL);
CREATE TABLE shape(seq INTEGER PRIMARY KEY, object INTEGER NOT NULL);
CREATE TABLE part(seq INTEGER PRIMARY KEY, shape INTEGER NOT NULL, vertices BLOB NOT NULL);
CREATE TABLE entry(seq INTEGER PRIMARY KEY, project INTEGER NOT NULL, map INTEGER NOT NULL,
                   visible INTEGER NOT NULL);
CREATE TABLE selection(seq INTEGER PRIMARY KEY, id TEXT NOT NULL);
CREATE TABLE view(one INTEGER PRIMARY KEY CHECK (one = 1), left INTEGER, top INTEGER,
                  right INTEGER, bottom INTEGER, origin_x INTEGER, origin_y INTEGER,
                  scale INTEGER);
)sql";

// What a GIS file brought, by the seq of the row it belongs to. A database
// written before these tables existed has none of them and loads as before.
// An attribute's value is NULL (unset, null), an INTEGER (integer; a real's
// bits), a TEXT (text, date-time) or a BLOB (binary), as its kind says.
constexpr const char* kGisSchema = R"sql(
CREATE TABLE map_source(map INTEGER PRIMARY KEY, file TEXT NOT NULL, driver TEXT NOT NULL,
                        crs_wkt TEXT NOT NULL, false_easting INTEGER);
CREATE TABLE layer_gis(layer INTEGER PRIMARY KEY, name TEXT NOT NULL, geometry_type INTEGER NOT NULL);
CREATE TABLE field(seq INTEGER PRIMARY KEY, layer INTEGER NOT NULL, name TEXT NOT NULL, type TEXT NOT NULL,
                   subtype TEXT NOT NULL, width INTEGER NOT NULL, precision INTEGER NOT NULL,
                   nullable INTEGER NOT NULL);
CREATE TABLE object_gis(object INTEGER PRIMARY KEY, fid INTEGER, geometry_type INTEGER);
CREATE TABLE attribute(object INTEGER NOT NULL, field INTEGER NOT NULL, kind INTEGER NOT NULL, value,
                       PRIMARY KEY(object, field)) WITHOUT ROWID;
)sql";

// HasSchema requires every table in the first list. The GIS tables must be all present or all
// absent.
constexpr const char* kTables[] = {"project", "map", "layer", "object", "shape", "part", "entry", "selection", "view"};
constexpr const char* kGisTables[] = {"map_source", "layer_gis", "field", "object_gis", "attribute"};

// Drops every table of both schemas. IF EXISTS lets it run on an empty file and on one written
// before the GIS tables existed.
constexpr const char* kClear =
    "DROP TABLE IF EXISTS project; DROP TABLE IF EXISTS map; DROP TABLE IF EXISTS layer;"
    "DROP TABLE IF EXISTS object; DROP TABLE IF EXISTS shape; DROP TABLE IF EXISTS part;"
    "DROP TABLE IF EXISTS entry; DROP TABLE IF EXISTS selection; DROP TABLE IF EXISTS view;"
    "DROP TABLE IF EXISTS map_source; DROP TABLE IF EXISTS layer_gis; DROP TABLE IF EXISTS field;"
    "DROP TABLE IF EXISTS object_gis; DROP TABLE IF EXISTS attribute;";

// An attribute's kind in the database: its index in Attribute.
enum AttributeKind : std::int64_t { kUnset, kNull, kInteger, kReal, kText, kDateTime, kBinary, kKinds };
// These assertions tie AttributeKind to the order of Attribute's alternatives. Adding or
// reordering alternatives stops the build instead of misreading stored kinds.
static_assert(std::variant_size_v<Attribute> == kKinds);
static_assert(std::is_same_v<std::variant_alternative_t<kReal, Attribute>, double>);
static_assert(std::is_same_v<std::variant_alternative_t<kDateTime, Attribute>, DateTime>);

}  // namespace

// Owns one prepared statement and finalises it on destruction, including when Store::Fail or
// Corrupt throws mid-use. Bind indexes start at 1 and column indexes at 0, as in SQLite. Binds
// return the statement so they can be chained before Run.
class Store::Statement {
public:
    Statement(Store& store, const char* sql) : store_(store) {
        if (sqlite3_prepare_v2(store.db_, sql, -1, &stmt_, nullptr) != SQLITE_OK) store.Fail("prepare");
    }
    ~Statement() { sqlite3_finalize(stmt_); }
    Statement& Bind(int i, std::int64_t v) { return Check(sqlite3_bind_int64(stmt_, i, v)); }
    Statement& Bind(int i, const std::string& v) {
        // SQLITE_TRANSIENT makes SQLite copy the bytes. That copy is needed because arguments such
        // as PackVertices' result are temporaries that die before Run.
        return Check(sqlite3_bind_text(stmt_, i, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT));
    }
    Statement& BindBlob(int i, const std::string& v) {
        return Check(sqlite3_bind_blob(stmt_, i, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT));
    }
    // A blob of no bytes is still a blob, not NULL.
    Statement& BindBlob(int i, const Bytes& v) {
        // An empty vector's data() may be null, and SQLite binds a null pointer as NULL. "" gives
        // a non-null pointer with a length of 0 instead.
        return Check(sqlite3_bind_blob(stmt_, i, v.empty() ? "" : static_cast<const void*>(v.data()),
                                       static_cast<int>(v.size()), SQLITE_TRANSIENT));
    }
    Statement& BindNull(int i) { return Check(sqlite3_bind_null(stmt_, i)); }
    bool IsNull(int col) { return sqlite3_column_type(stmt_, col) == SQLITE_NULL; }
    int Type(int col) { return sqlite3_column_type(stmt_, col); }
    Bytes Blob(int col) {
        auto* p = static_cast<const std::uint8_t*>(sqlite3_column_blob(stmt_, col));
        // SQLite returns a null pointer for a zero-length blob, which becomes empty Bytes.
        return p ? Bytes(p, p + sqlite3_column_bytes(stmt_, col)) : Bytes{};
    }
    // Runs an insert or update to its end and makes the statement reusable.
    void Run() {
        // Any result other than SQLITE_DONE fails. The reset and clear let the next Bind and Run
        // start afresh, so a parameter not bound again reads as NULL.
        if (sqlite3_step(stmt_) != SQLITE_DONE) store_.Fail("write");
        sqlite3_reset(stmt_);
        sqlite3_clear_bindings(stmt_);
    }
    bool Next() {
        int rc = sqlite3_step(stmt_);
        if (rc == SQLITE_ROW) return true;
        // True for each row and false at the end. Any other result throws through Fail.
        if (rc != SQLITE_DONE) store_.Fail("read");
        return false;
    }
    std::int64_t Int(int col) { return sqlite3_column_int64(stmt_, col); }
    std::string Text(int col) {
        auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, col));
        // A NULL column gives a null pointer and so an empty string. The byte count keeps any
        // embedded zero bytes.
        return p ? std::string(p, sqlite3_column_bytes(stmt_, col)) : std::string();
    }
    // The vertices of the part in this row.
    std::vector<Vertex> Vertices(int col, std::int64_t part) {
        const std::string row = "part " + std::to_string(part);
        // The type is checked before sqlite3_column_blob, which would otherwise turn a text or a
        // number into bytes.
        if (const int type = sqlite3_column_type(stmt_, col); type != SQLITE_BLOB)
            store_.Corrupt(row + " holds " + (type == SQLITE_TEXT ? "a text" : "a number") +
                           " in place of its vertices");
        auto* p = static_cast<const unsigned char*>(sqlite3_column_blob(stmt_, col));
        auto size = static_cast<std::size_t>(sqlite3_column_bytes(stmt_, col));
        // For example, 48 bytes are two vertices, while 50 bytes are refused.
        if (size % 24 != 0)
            store_.Corrupt(row + " holds " + std::to_string(size) +
                           " bytes of vertices, not a whole number of 24-byte vertices");
        // A zero-length blob has a null pointer and gives a part with no vertices.
        return p ? UnpackVertices(p, size) : std::vector<Vertex>{};
    }

private:
    Statement& Check(int rc) {
        if (rc != SQLITE_OK) store_.Fail("bind");
        return *this;
    }
    Store& store_;
    sqlite3_stmt* stmt_ = nullptr;
};

// The file is opened for reading and writing and created when absent. On failure SQLite may still
// hand back a handle carrying the error text, which is read before the handle is closed. A null
// handle means SQLite could not allocate one.
Store::Store(const std::string& path) : path_(path) {
    if (sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) != SQLITE_OK) {
        std::string message = db_ ? sqlite3_errmsg(db_) : "out of memory";
        sqlite3_close(db_);
        db_ = nullptr;
        throw tavrel::HostError(tavrel::hr::kFail, "Cannot open database '" + path + "': " + message);
    }
    // Before failing as busy, SQLite waits up to 2000 ms for a lock held by another connection.
    sqlite3_busy_timeout(db_, 2000);
}

Store::~Store() { sqlite3_close(db_); }

// The message joins the step that failed, SQLite's own text and, for I/O failures, the system's
// reason.
void Store::Fail(const std::string& what) {
    std::string message = "Database '" + path_ + "' failed to " + what + ": " + sqlite3_errmsg(db_);
    if (const int error = SystemError(); error != 0)
        message += " (" + std::generic_category().message(error) + ")";  // "File too large", "No space left on device"
    throw tavrel::HostError(tavrel::hr::kFail, message);
}

// The system's cause of a failed read or write, or 0: SQLite keeps it for
// the statement, and for the database file also in the file.
int Store::SystemError() {
    const int code = sqlite3_errcode(db_);
    // Only for these codes does an errno belong to the failure. Any other code returns 0, so no
    // stale errno is appended.
    if (code != SQLITE_IOERR && code != SQLITE_FULL && code != SQLITE_CANTOPEN) return 0;
    int error = sqlite3_system_errno(db_);
    // When SQLite kept no errno on the connection, the last errno of the main database file is
    // asked for through file control.
    if (error == 0) sqlite3_file_control(db_, "main", SQLITE_FCNTL_LAST_ERRNO, &error);
    return error;
}

void Store::Corrupt(const std::string& what) {
    throw tavrel::HostError(tavrel::hr::kFail, "Database '" + path_ + "': " + what);
}

void Store::Exec(const char* sql) {
    // sqlite3_exec runs every statement in the text, which is what lets kSchema and kClear run in
    // one call.
    if (sqlite3_exec(db_, sql, nullptr, nullptr, nullptr) != SQLITE_OK) Fail("execute");
}

template <typename Body>
void Store::InTransaction(Body&& body) {
    // IMMEDIATE takes the write lock at BEGIN, so a competing writer makes BEGIN wait or fail
    // before any change is made.
    Exec("BEGIN IMMEDIATE");
    try {
        body();
        Exec("COMMIT");
    } catch (...) {
        // ROLLBACK's own result is ignored because the original exception is rethrown. Settle then
        // leaves the file whole.
        sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
        Settle();
        throw;
    }
}

// A write that fails while SQLite spills its cache to the file (a full disk)
// leaves the changed pages in the file and the old ones in the journal, and
// SQLite puts them back only when the file is next read. Read now, so that
// the file is whole by itself however soon the process ends.
void Store::Settle() { sqlite3_exec(db_, "SELECT count(*) FROM sqlite_master", nullptr, nullptr, nullptr); }

// Names must match exactly; the unrelated tables of another program do not count.
bool Store::HasSchema() { return CountTables(kTables, std::size(kTables)) == std::size(kTables); }

std::size_t Store::CountTables(const char* const* tables, std::size_t count) {
    Statement st(*this, "SELECT name FROM sqlite_master WHERE type = 'table'");
    std::size_t found = 0;
    while (st.Next())
        for (std::size_t i = 0; i < count; ++i) found += st.Text(0) == tables[i];
    return found;
}

// Whether the file has the tables of what GIS files bring: all or, when
// written before they existed, none.
bool Store::HasGisSchema() {
    const std::size_t found = CountTables(kGisTables, std::size(kGisTables));
    // Finding some but not all of the GIS tables is treated as damage, not as an old file.
    if (found != 0 && found != std::size(kGisTables)) Corrupt("some tables of GIS data are missing");
    return found != 0;
}

bool Store::IsEmpty() {
    Statement st(*this, "SELECT count(*) FROM sqlite_master");
    // A count of 0 means no schema objects at all, as in a new file.
    return st.Next() && st.Int(0) == 0;
}

void Store::CreateSchema() {
    Exec(kSchema);
    Exec(kGisSchema);
}

void Store::Replace(const Dataset& data) {
    // Validated before the transaction, so data that breaks the model never touches the file.
    Validate(data);
    InTransaction([&] {
        // The checks and the rewrite share one transaction, so any failure leaves the old content
        // as it was.
        if (!IsEmpty() && !HasSchema()) NotAHostDatabase();  // another program's file keeps its tables
        Exec(kClear);
        CreateSchema();
        InsertAll(data);
    });
}

// The rows of the tree, numbered in traversal order.
class Store::Rows {
public:
    // Prepares each insert once; Run resets a statement for the next row. Each counter holds the
    // next seq for its table and advances after a row and its children are written. This gives the
    // traversal numbering that LoadTree and BySeq rely on.
    explicit Rows(Store& store)
        : project_(store, "INSERT INTO project VALUES (?, ?)"),
          map_(store, "INSERT INTO map VALUES (?, ?, ?, ?, ?)"),
          layer_(store, "INSERT INTO layer VALUES (?, ?, ?, ?)"),
          object_(store, "INSERT INTO object VALUES (?, ?, ?, ?, ?, ?, ?)"),
          shape_(store, "INSERT INTO shape VALUES (?, ?)"),
          part_(store, "INSERT INTO part VALUES (?, ?, ?)"),
          source_(store, "INSERT INTO map_source VALUES (?, ?, ?, ?, ?)"),
          gis_(store, "INSERT INTO layer_gis VALUES (?, ?, ?)"),
          field_(store, "INSERT INTO field VALUES (?, ?, ?, ?, ?, ?, ?, ?)"),
          objectGis_(store, "INSERT INTO object_gis VALUES (?, ?, ?)"),
          attribute_(store, "INSERT INTO attribute VALUES (?, ?, ?, ?)") {}

    void Add(const Project& project) {
        // The project row goes first and p_ advances only after its maps, because every map binds
        // p_ as its parent.
        project_.Bind(1, p_).Bind(2, project.name).Run();
        for (const auto& map : project.maps) Add(map);
        ++p_;
    }

private:
    void Add(const Map& map) {
        map_.Bind(1, m_).Bind(2, p_).Bind(3, map.name).Bind(4, map.type).Bind(5, map.vectorInterface).Run();
        if (const auto& s = map.source) {
            source_.Bind(1, m_).Bind(2, s->file).Bind(3, s->driver).Bind(4, s->crsWkt);
            (s->falseEasting ? source_.Bind(5, Bits(*s->falseEasting)) : source_.BindNull(5)).Run();
        }
        for (const auto& layer : map.layers) Add(layer);
        ++m_;
    }
    void Add(const Layer& layer) {
        layer_.Bind(1, l_).Bind(2, m_).Bind(3, layer.id).Bind(4, layer.name).Run();
        if (const auto& g = layer.gis) {
            gis_.Bind(1, l_).Bind(2, g->name).Bind(3, std::int64_t{g->geometryType}).Run();
            for (const auto& f : g->fields) {
                // f_ counts fields across all layers. Loading by seq order restores each layer's
                // fields in their original order.
                field_.Bind(1, f_++).Bind(2, l_).Bind(3, f.name).Bind(4, std::string(Name(f.type)));
                field_.Bind(5, std::string(Name(f.subtype))).Bind(6, f.width).Bind(7, f.precision);
                field_.Bind(8, f.nullable).Run();
            }
        }
        for (const auto& object : layer.objects) Add(object);
        ++l_;
    }
    void Add(const MapObject& o) {
        object_.Bind(1, o_).Bind(2, l_).Bind(3, o.id).Bind(4, o.text1).Bind(5, o.text2);
        object_.Bind(6, Bits(o.number1)).Bind(7, Bits(o.number2)).Run();
        // An object_gis row is written only when the object has a fid or a geometry type. A
        // missing one of the two is stored as NULL.
        if (o.fid || o.geometryType) {
            objectGis_.Bind(1, o_);
            o.fid ? objectGis_.Bind(2, *o.fid) : objectGis_.BindNull(2);
            o.geometryType ? objectGis_.Bind(3, std::int64_t{*o.geometryType}) : objectGis_.BindNull(3);
            objectGis_.Run();
        }
        // An attribute's field column is its position in attributes. LoadGis requires these to run
        // 0, 1, 2 with no gap.
        for (std::size_t i = 0; i < o.attributes.size(); ++i)
            AddAttribute(static_cast<std::int64_t>(i), o.attributes[i]);
        for (const auto& shape : o.shapes) {
            shape_.Bind(1, s_).Bind(2, o_).Run();
            for (const auto& part : shape.parts)
                part_.Bind(1, q_++).Bind(2, s_).BindBlob(3, PackVertices(part.vertices)).Run();
            ++s_;
        }
        ++o_;
    }

    void AddAttribute(std::int64_t field, const Attribute& value) {
        // The kind column is the variant's index, which the static_asserts keep equal to
        // AttributeKind.
        attribute_.Bind(1, o_).Bind(2, field).Bind(3, static_cast<std::int64_t>(value.index()));
        std::visit(
            [&](const auto& v) {
                using T = std::decay_t<decltype(v)>;
                // Integers and texts bind as they are, reals as their Bits, DateTime as its text
                // and Bytes as a blob. Unset and Null both store NULL and are told apart by the
                // kind column.
                if constexpr (std::is_same_v<T, std::int64_t> || std::is_same_v<T, std::string>)
                    attribute_.Bind(4, v);
                else if constexpr (std::is_same_v<T, double>)
                    attribute_.Bind(4, Bits(v));
                else if constexpr (std::is_same_v<T, DateTime>)
                    attribute_.Bind(4, v.text);
                else if constexpr (std::is_same_v<T, Bytes>)
                    attribute_.BindBlob(4, v);
                else
                    attribute_.BindNull(4);
            },
            value);
        attribute_.Run();
    }

    Statement project_, map_, layer_, object_, shape_, part_, source_, gis_, field_, objectGis_, attribute_;
    // The next seq for projects, maps, layers, objects, shapes, parts and fields.
    std::int64_t p_ = 0, m_ = 0, l_ = 0, o_ = 0, s_ = 0, q_ = 0, f_ = 0;
};

void Store::InsertAll(const Dataset& data) {
    Rows rows(*this);
    // Entries are numbered from 0 in list order, and WriteEntryVisible uses that number as the
    // entry's index.
    for (const auto& project : data.projects) rows.Add(project);
    Statement entry(*this, "INSERT INTO entry VALUES (?, ?, ?, ?)");
    std::int64_t e = 0;
    for (const auto& en : data.entries)
        entry.Bind(1, e++).Bind(2, en.project).Bind(3, en.map).Bind(4, en.visible).Run();
    // The single view row is inserted with zeros first, because UpdateView's UPDATE has no WHERE
    // and needs a row to change.
    Statement(*this, "INSERT INTO view VALUES (1, 0, 0, 0, 0, 0, 0, 0)").Run();
    UpdateView(data.view);
    InsertSelection(data.selection);
}

namespace {

// Where a row's parent sits in the data set being loaded.
template <std::size_t N>
using Locations = std::unordered_map<std::int64_t, std::array<std::size_t, N>>;

// A row that names its parent: "map 3 belongs to project 1".
struct Link {
    // The four members serve only to build the error message for a missing parent.
    const char* table;
    std::int64_t seq;
    const char* parentTable;
    std::int64_t parent;
};

template <std::size_t N>
const std::array<std::size_t, N>& Parent(const Locations<N>& at, const Link& link, const std::string& path) {
    // The parent's location is looked up by its seq. A missing one gives a message such as "map 3
    // belongs to project 1, which is missing".
    auto it = at.find(link.parent);
    if (it == at.end())
        throw tavrel::HostError(tavrel::hr::kFail, "Database '" + path + "': " + link.table + " " +
                                                       std::to_string(link.seq) + " belongs to " + link.parentTable +
                                                       " " + std::to_string(link.parent) + ", which is missing");
    return it->second;
}

}  // namespace

void Store::NotAHostDatabase() {
    throw tavrel::HostError(tavrel::hr::kFail, "File '" + path_ + "' holds no host database");
}

Dataset Store::Load() {
    // The base tables are required, while the GIS tables are loaded only when present. Validation
    // runs last, so a file whose rows break the model's rules fails here rather than in the host.
    if (!HasSchema()) NotAHostDatabase();
    Dataset data;
    LoadTree(data);
    if (HasGisSchema()) LoadGis(data);
    LoadHostState(data);
    Validate(data);
    return data;
}

void Store::LoadTree(Dataset& data) {
    // Each table is read in seq order after its parent table, so every parent's position is
    // already known. The position is a path of indexes; for example, layer 5 might map to {0, 2,
    // 1}, meaning project 0, map 2, layer 1.
    Locations<1> projects;
    Locations<2> maps;
    Locations<3> layers;
    Locations<4> objects;
    Locations<5> shapes;
    for (Statement st(*this, "SELECT seq, name FROM project ORDER BY seq"); st.Next();) {
        projects[st.Int(0)] = {data.projects.size()};
        data.AddProject(st.Text(1));
    }
    for (Statement st(*this, "SELECT seq, project, name, type, vector FROM map ORDER BY seq"); st.Next();) {
        auto [p] = Parent(projects, {"map", st.Int(0), "project", st.Int(1)}, path_);
        auto& list = data.projects[p].maps;
        // The location is recorded before push_back, so list.size() is the index the new element
        // takes.
        maps[st.Int(0)] = {p, list.size()};
        list.push_back(Map{st.Text(2), static_cast<std::int32_t>(st.Int(3)), st.Int(4) != 0, {}, {}});
    }
    for (Statement st(*this, "SELECT seq, map, id, name FROM layer ORDER BY seq"); st.Next();) {
        auto [p, m] = Parent(maps, {"layer", st.Int(0), "map", st.Int(1)}, path_);
        auto& list = data.projects[p].maps[m].layers;
        layers[st.Int(0)] = {p, m, list.size()};
        list.push_back(Layer{st.Text(2), st.Text(3), {}, {}});
    }
    for (Statement st(*this, "SELECT seq, layer, id, text1, text2, number1, number2 FROM object ORDER BY seq");
         st.Next();) {
        auto [p, m, l] = Parent(layers, {"object", st.Int(0), "layer", st.Int(1)}, path_);
        auto& list = data.projects[p].maps[m].layers[l].objects;
        objects[st.Int(0)] = {p, m, l, list.size()};
        list.push_back(
            MapObject{st.Text(2), st.Text(3), st.Text(4), FromBits(st.Int(5)), FromBits(st.Int(6)), {}, {}, {}, {}});
    }
    for (Statement st(*this, "SELECT seq, object FROM shape ORDER BY seq"); st.Next();) {
        auto [p, m, l, o] = Parent(objects, {"shape", st.Int(0), "object", st.Int(1)}, path_);
        auto& list = data.projects[p].maps[m].layers[l].objects[o].shapes;
        shapes[st.Int(0)] = {p, m, l, o, list.size()};
        list.emplace_back();
    }
    for (Statement st(*this, "SELECT seq, shape, vertices FROM part ORDER BY seq"); st.Next();) {
        auto [p, m, l, o, s] = Parent(shapes, {"part", st.Int(0), "shape", st.Int(1)}, path_);
        // The part's seq goes along only to name the row in a corruption message.
        data.projects[p].maps[m].layers[l].objects[o].shapes[s].AddPart(st.Vertices(2, st.Int(0)));
    }
}

namespace {

// The rows of one kind of the tree, by seq, in traversal order.
template <typename T, typename Each>
std::unordered_map<std::int64_t, T*> BySeq(Dataset& data, Each&& each) {
    // Rows are numbered 0, 1, 2 in the same traversal order Rows used for seq, so a GIS row's seq
    // finds its element. The pointers stay valid because LoadGis adds no projects, maps, layers or
    // objects.
    std::unordered_map<std::int64_t, T*> rows;
    std::int64_t seq = 0;
    each(data, [&](T& row) { rows[seq++] = &row; });
    return rows;
}

template <typename Visit>
void EachMap(Dataset& data, Visit&& visit) {
    // Projects, then their maps, then layers, then objects: the same nesting order as Rows.
    for (auto& project : data.projects)
        for (auto& map : project.maps) visit(map);
}

template <typename Visit>
void EachLayer(Dataset& data, Visit&& visit) {
    EachMap(data, [&](Map& map) {
        for (auto& layer : map.layers) visit(layer);
    });
}

template <typename Visit>
void EachObject(Dataset& data, Visit&& visit) {
    EachLayer(data, [&](Layer& layer) {
        for (auto& object : layer.objects) visit(object);
    });
}

}  // namespace

template <typename T>
T& Store::Row(const std::unordered_map<std::int64_t, T*>& rows, const char* table, std::int64_t seq,
              const char* parentTable) {
    // A seq with no element of that kind is reported as corruption naming the table.
    auto it = rows.find(seq);
    if (it == rows.end())
        Corrupt(std::string(table) + " row belongs to " + parentTable + " " + std::to_string(seq) +
                ", which is missing");
    return *it->second;
}

void Store::LoadGis(Dataset& data) {
    const auto maps = BySeq<Map>(data, [](Dataset& d, auto add) { EachMap(d, add); });
    for (Statement st(*this, "SELECT map, file, driver, crs_wkt, false_easting FROM map_source"); st.Next();) {
        // map_source is keyed by the map's seq.
        auto& map = Row(maps, "map_source", st.Int(0), "map");
        map.source = MapSource{st.Text(1), st.Text(2), st.Text(3), {}};
        // A NULL false_easting leaves the map's falseEasting empty.
        if (!st.IsNull(4)) map.source->falseEasting = FromBits(st.Int(4));
    }
    const auto layers = BySeq<Layer>(data, [](Dataset& d, auto add) { EachLayer(d, add); });
    for (Statement st(*this, "SELECT layer, name, geometry_type FROM layer_gis"); st.Next();)
        Row(layers, "layer_gis", st.Int(0), "layer").gis =
            GisLayer{st.Text(1), static_cast<std::uint32_t>(st.Int(2)), {}};
    for (Statement st(*this, "SELECT layer, name, type, subtype, width, precision, nullable FROM field ORDER BY seq");
         st.Next();) {
        auto& layer = Row(layers, "field", st.Int(0), "layer");
        // layer_gis rows are attached before fields, so a field whose layer has no GIS data is
        // refused.
        if (!layer.gis) Corrupt("a field belongs to layer '" + layer.id + "', which has no GIS data");
        try {
            // A HostError from reading a type or subtype name is reported as corruption of this
            // layer.
            layer.gis->fields.push_back(FieldDef{st.Text(1), FieldTypeNamed(st.Text(2)), FieldSubtypeNamed(st.Text(3)),
                                                 static_cast<std::int32_t>(st.Int(4)),
                                                 static_cast<std::int32_t>(st.Int(5)), st.Int(6) != 0});
        } catch (const tavrel::HostError& e) {
            Corrupt("layer '" + layer.id + "': " + e.what());
        }
    }
    const auto objects = BySeq<MapObject>(data, [](Dataset& d, auto add) { EachObject(d, add); });
    for (Statement st(*this, "SELECT object, fid, geometry_type FROM object_gis"); st.Next();) {
        auto& object = Row(objects, "object_gis", st.Int(0), "object");
        if (!st.IsNull(1)) object.fid = st.Int(1);
        if (!st.IsNull(2)) object.geometryType = static_cast<std::uint32_t>(st.Int(2));
    }
    // Ordered by object and then field, so each object's values arrive in field order. Each field
    // must equal the number of values already read: 0, 1, 2 loads, while 0, 2 is refused at 2.
    for (Statement st(*this, "SELECT object, field, kind, value FROM attribute ORDER BY object, field"); st.Next();) {
        auto& object = Row(objects, "attribute", st.Int(0), "object");
        if (st.Int(1) != static_cast<std::int64_t>(object.attributes.size()))
            Corrupt("object '" + object.id + "' lacks the value of field " + std::to_string(object.attributes.size()));
        object.attributes.push_back(AttributeAt(st, object.id));
    }
}

// The value in columns 2 (kind) and 3 of an attribute row, which must
// hold what its kind says.
Attribute Store::AttributeAt(Statement& st, const std::string& object) {
    // The storage class each kind must have, indexed by kind. Unset and Null are NULL, Real is
    // INTEGER because it holds bits, and DateTime is TEXT.
    static constexpr int kTypes[] = {SQLITE_NULL, SQLITE_NULL, SQLITE_INTEGER, SQLITE_INTEGER,
                                     SQLITE_TEXT, SQLITE_TEXT, SQLITE_BLOB};
    const std::int64_t kind = st.Int(2);
    // The range is checked before kind indexes kTypes.
    if (kind < 0 || kind >= kKinds)
        Corrupt("object '" + object + "' holds a value of unknown kind " + std::to_string(kind));
    if (st.Type(3) != kTypes[kind])
        Corrupt("object '" + object + "' holds a value that is not of its kind " + std::to_string(kind));
    switch (kind) {
        case kUnset:
            return Unset{};
        case kNull:
            return Null{};
        case kInteger:
            return st.Int(3);
        case kReal:
            return FromBits(st.Int(3));
        case kText:
            return st.Text(3);
        case kDateTime:
            return DateTime{st.Text(3)};
        // Only kBinary reaches this point, since kind was range-checked above.
        default:
            return st.Blob(3);
    }
}

void Store::LoadHostState(Dataset& data) {
    // Entries are read back as stored; Load's Validate then refuses any entry that names no map.
    for (Statement st(*this, "SELECT project, map, visible FROM entry ORDER BY seq"); st.Next();)
        data.AddEntry(static_cast<std::int32_t>(st.Int(0)), static_cast<std::int32_t>(st.Int(1)), st.Int(2) != 0);
    for (Statement st(*this, "SELECT id FROM selection ORDER BY seq"); st.Next();) data.selection.push_back(st.Text(0));
    Statement view(*this, "SELECT left, top, right, bottom, origin_x, origin_y, scale FROM view");
    // Without a view row the Dataset keeps the default View.
    if (view.Next()) {
        auto i32 = [&](int c) { return static_cast<std::int32_t>(view.Int(c)); };
        data.view =
            View{i32(0), i32(1), i32(2), i32(3), FromBits(view.Int(4)), FromBits(view.Int(5)), FromBits(view.Int(6))};
    }
}

// Each part is given by its traversal seq, and all parts are rewritten in one transaction. A seq
// that matches no row updates nothing.
void Store::WriteParts(const std::vector<std::pair<std::int64_t, const Part*>>& parts) {
    InTransaction([&] {
        Statement st(*this, "UPDATE part SET vertices = ? WHERE seq = ?");
        for (const auto& [seq, part] : parts) st.BindBlob(1, PackVertices(part->vertices)).Bind(2, seq).Run();
    });
}

// Runs in no transaction of its own; callers wrap it. The delete empties the table, and the ids
// are renumbered from 0 in their given order.
void Store::InsertSelection(const std::vector<std::string>& ids) {
    Exec("DELETE FROM selection");
    Statement st(*this, "INSERT INTO selection VALUES (?, ?)");
    std::int64_t seq = 0;
    for (const auto& id : ids) st.Bind(1, seq++).Bind(2, id).Run();
}

void Store::WriteSelection(const std::vector<std::string>& ids) {
    InTransaction([&] { InsertSelection(ids); });
}

void Store::WriteEntryVisible(std::int32_t index, bool visible) {
    InTransaction([&] {
        // index is the entry's seq, that is, its position in the entries InsertAll wrote.
        Statement st(*this, "UPDATE entry SET visible = ? WHERE seq = ?");
        st.Bind(1, visible).Bind(2, index).Run();
    });
}

void Store::WriteView(const View& view) {
    InTransaction([&] { UpdateView(view); });
}

void Store::UpdateView(const View& v) {
    // With no WHERE, this changes the single view row that InsertAll creates.
    Statement st(*this,
                 "UPDATE view SET left = ?, top = ?, right = ?, bottom = ?, origin_x = ?, origin_y = ?, scale = ?");
    st.Bind(1, v.left).Bind(2, v.top).Bind(3, v.right).Bind(4, v.bottom);
    st.Bind(5, Bits(v.originX)).Bind(6, Bits(v.originY)).Bind(7, Bits(v.scale)).Run();
}

}  // namespace gishost
