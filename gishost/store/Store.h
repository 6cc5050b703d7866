// The host's database file: SQLite over its C API. Doubles are kept as the
// 64 bits of their value (INTEGER columns, vertex blobs of little-endian
// words), so every value comes back bit for bit.
#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "hostmodel/model/Storage.h"

struct sqlite3;

namespace gishost {

class Store final : public hostmodel::Storage {
public:
    // Opens (and creates when missing) the file; throws tavrel::HostError.
    explicit Store(const std::string& path);
    ~Store() override;
    Store(const Store&) = delete;
    Store& operator=(const Store&) = delete;

    // Whether the file holds every table of a host database.
    bool HasSchema();
    hostmodel::Dataset Load() override;
    // Replaces the whole content in one transaction. Refuses a file that
    // holds anything but a host database: another program's tables stay.
    void Replace(const hostmodel::Dataset& data);
    // Parts by their position in traversal order (project, map, layer, object,
    // shape, part), written in one transaction.
    void WriteParts(const std::vector<std::pair<std::int64_t, const hostmodel::Part*>>& parts) override;
    void WriteSelection(const std::vector<std::string>& ids) override;
    void WriteEntryVisible(std::int32_t index, bool visible) override;
    void WriteView(const hostmodel::View& view) override;

private:
    class Statement;
    class Rows;
    void Exec(const char* sql);
    template <typename Body>
    void InTransaction(Body&& body);
    void Settle();
    bool IsEmpty();
    std::size_t CountTables(const char* const* tables, std::size_t count);
    bool HasGisSchema();
    void CreateSchema();
    void LoadTree(hostmodel::Dataset& data);
    void LoadGis(hostmodel::Dataset& data);
    hostmodel::Attribute AttributeAt(Statement& st, const std::string& object);
    template <typename T>
    T& Row(const std::unordered_map<std::int64_t, T*>& rows, const char* table, std::int64_t seq,
           const char* parentTable);
    void LoadHostState(hostmodel::Dataset& data);
    void InsertAll(const hostmodel::Dataset& data);
    void InsertSelection(const std::vector<std::string>& ids);
    void UpdateView(const hostmodel::View& view);
    [[noreturn]] void Fail(const std::string& what);
    int SystemError();
    [[noreturn]] void Corrupt(const std::string& what);
    [[noreturn]] void NotAHostDatabase();

    sqlite3* db_ = nullptr;
    std::string path_;
};

}  // namespace gishost
