// The log's lines behind a Qt model: the compact store of both windows.
#pragma once

#include "app/LineStore.h"

#include <QAbstractListModel>

#include <limits>
#include <string_view>

class LogModel : public QAbstractListModel {
    Q_OBJECT
public:
    static constexpr int LineHeight = 13;

    // maxLines below int's range lets tests reach the limit.
    explicit LogModel(int maxLines = std::numeric_limits<int>::max(), QObject* parent = nullptr);

    // Appends one line at the end. Throws std::runtime_error("Unable to
    // insert a line") when no further line fits; the log is then unchanged.
    void Append(std::string_view line);

    std::string_view Line(int row) const { return store_.Line(static_cast<std::size_t>(row)); }
    std::size_t BytesReserved() const { return store_.BytesReserved(); }
    const LineStore& Store() const { return store_; }

    int rowCount(const QModelIndex& parent = QModelIndex()) const override;
    QVariant data(const QModelIndex& index, int role) const override;

private:
    LineStore store_;
    int rows_ = 0;  // what the views have been told of
};
