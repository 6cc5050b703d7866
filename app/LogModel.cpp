#include "LogModel.h"

#include <QSize>
#include <QString>

#include <algorithm>
#include <new>
#include <stdexcept>

namespace {

constexpr std::size_t ChunkSize = std::size_t{1} << 20;
constexpr std::size_t MaxOffset = std::numeric_limits<std::uint32_t>::max();

[[noreturn]] void ThrowInsertError() { throw std::runtime_error("Unable to insert a line"); }

}  // namespace

LogModel::LogModel(int maxLines, QObject* parent) : QAbstractListModel(parent), maxLines_(maxLines) {}

void LogModel::Append(std::string_view line) {
    if (static_cast<int>(starts_.size()) >= maxLines_ || line.size() > MaxOffset) ThrowInsertError();
    try {
        ReserveRow();
        StoreText(line);
    } catch (const std::bad_alloc&) {
        ThrowInsertError();
    }
    const int row = static_cast<int>(starts_.size());
    beginInsertRows(QModelIndex(), row, row);
    const std::size_t chunk = chunks_.size() - 1;
    const std::size_t offset = chunks_.back().size() - line.size();
    starts_.push_back(chunk << 32 | offset);  // capacity reserved: no throw
    endInsertRows();
}

// Grows the positions ahead of time so that the insertion itself cannot fail
// between beginInsertRows and endInsertRows.
void LogModel::ReserveRow() {
    if (starts_.size() < starts_.capacity()) return;
    const std::size_t wanted = std::max<std::size_t>(1024, starts_.capacity() * 2);
    starts_.reserve(std::min<std::size_t>(wanted, static_cast<std::size_t>(maxLines_)));
}

void LogModel::StoreText(std::string_view line) {
    const bool fits = !chunks_.empty() && chunks_.back().capacity() - chunks_.back().size() >= line.size();
    if (!fits) {
        if (chunks_.size() > MaxOffset) ThrowInsertError();
        std::string chunk;
        chunk.reserve(std::max(ChunkSize, line.size()));
        chunks_.push_back(std::move(chunk));
    }
    chunks_.back().append(line);
}

std::string_view LogModel::Line(int row) const {
    const std::size_t index = static_cast<std::size_t>(row);
    const std::uint64_t start = starts_[index];
    const std::size_t chunk = start >> 32;
    const std::size_t offset = start & MaxOffset;
    std::size_t end = chunks_[chunk].size();
    if (index + 1 < starts_.size() && (starts_[index + 1] >> 32) == chunk) end = starts_[index + 1] & MaxOffset;
    return std::string_view(chunks_[chunk]).substr(offset, end - offset);
}

std::size_t LogModel::BytesReserved() const {
    std::size_t bytes = starts_.capacity() * sizeof(std::uint64_t) + chunks_.capacity() * sizeof(std::string);
    for (const std::string& chunk : chunks_) bytes += chunk.capacity();
    return bytes;
}

int LogModel::rowCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : static_cast<int>(starts_.size());
}

QVariant LogModel::data(const QModelIndex& index, int role) const {
    if (!index.isValid() || index.row() >= rowCount()) return {};
    if (role == Qt::DisplayRole) {
        const std::string_view line = Line(index.row());
        return QString::fromUtf8(line.data(), static_cast<qsizetype>(line.size()));
    }
    if (role == Qt::SizeHintRole) return QSize(0, LineHeight);
    return {};
}
