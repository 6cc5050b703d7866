// The log's lines, stored compactly so that millions of them stay cheap:
// UTF-8 text in large shared chunks plus one packed position per line.
// Plain C++, shared by the Qt window's model and the Win32 window's list.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

class LineStore {
public:
    // maxLines below int's range lets tests reach the limit; both windows
    // count rows in int.
    explicit LineStore(std::size_t maxLines = std::numeric_limits<int>::max());

    // Appends one line at the end. Throws std::runtime_error("Unable to
    // insert a line") when no further line fits; the store is then unchanged.
    void Append(std::string_view line);

    std::size_t Count() const { return starts_.size(); }
    std::string_view Line(std::size_t row) const;
    std::size_t BytesReserved() const;  // text chunks and positions

private:
    void StoreText(std::string_view line);
    void ReserveRow();

    std::size_t maxLines_;
    // A line never spans chunks, so growing never moves stored text.
    std::vector<std::string> chunks_;
    // Per line: chunk index in the high 32 bits, offset in the low 32.
    std::vector<std::uint64_t> starts_;
};
