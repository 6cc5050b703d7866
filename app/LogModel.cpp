#include "app/LogModel.h"

#include <QSize>
#include <QString>

LogModel::LogModel(int maxLines, QObject* parent)
    : QAbstractListModel(parent), store_(static_cast<std::size_t>(maxLines)) {}

// The store takes the line whole or not at all, so the views hear of a row
// only once it exists.
void LogModel::Append(std::string_view line) {
    store_.Append(line);
    beginInsertRows(QModelIndex(), rows_, rows_);
    ++rows_;
    endInsertRows();
}

int LogModel::rowCount(const QModelIndex& parent) const { return parent.isValid() ? 0 : rows_; }

QVariant LogModel::data(const QModelIndex& index, int role) const {
    if (!index.isValid() || index.row() >= rowCount()) return {};
    if (role == Qt::DisplayRole) {
        const std::string_view line = Line(index.row());
        return QString::fromUtf8(line.data(), static_cast<qsizetype>(line.size()));
    }
    if (role == Qt::SizeHintRole) return QSize(0, LineHeight);
    return {};
}
