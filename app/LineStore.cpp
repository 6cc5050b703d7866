#include "app/LineStore.h"

#include <algorithm>
#include <new>
#include <stdexcept>

namespace {

constexpr std::size_t ChunkSize = std::size_t{1} << 20;
constexpr std::size_t MaxOffset = std::numeric_limits<std::uint32_t>::max();

[[noreturn]] void ThrowInsertError() { throw std::runtime_error("Unable to insert a line"); }

}  // namespace

LineStore::LineStore(std::size_t maxLines) : maxLines_(maxLines) {}

void LineStore::Append(std::string_view line) {
    if (starts_.size() >= maxLines_ || line.size() > MaxOffset) ThrowInsertError();
    try {
        ReserveRow();
        StoreText(line);
    } catch (const std::bad_alloc&) {
        ThrowInsertError();
    }
    const std::size_t chunk = chunks_.size() - 1;
    const std::size_t offset = chunks_.back().size() - line.size();
    starts_.push_back(std::uint64_t{chunk} << 32 | offset);  // capacity reserved: no throw
}

// Grows the positions ahead of time so that recording the line cannot fail
// once its text is stored.
void LineStore::ReserveRow() {
    if (starts_.size() < starts_.capacity()) return;
    const std::size_t wanted = std::max<std::size_t>(1024, starts_.capacity() * 2);
    starts_.reserve(std::min(wanted, maxLines_));
}

// A failure here leaves at most an unused chunk or spare capacity behind,
// never a line.
void LineStore::StoreText(std::string_view line) {
    const bool fits = !chunks_.empty() && chunks_.back().capacity() - chunks_.back().size() >= line.size();
    if (!fits) {
        if (chunks_.size() > MaxOffset) ThrowInsertError();
        std::string chunk;
        chunk.reserve(std::max(ChunkSize, line.size()));
        chunks_.push_back(std::move(chunk));
    }
    chunks_.back().append(line);
}

std::string_view LineStore::Line(std::size_t row) const {
    const std::uint64_t start = starts_[row];
    const std::size_t chunk = start >> 32;
    const std::size_t offset = start & MaxOffset;
    std::size_t end = chunks_[chunk].size();
    if (row + 1 < starts_.size() && (starts_[row + 1] >> 32) == chunk) end = starts_[row + 1] & MaxOffset;
    return std::string_view(chunks_[chunk]).substr(offset, end - offset);
}

std::size_t LineStore::BytesReserved() const {
    std::size_t bytes = starts_.capacity() * sizeof(std::uint64_t) + chunks_.capacity() * sizeof(std::string);
    for (const std::string& chunk : chunks_) bytes += chunk.capacity();
    return bytes;
}
