// The log's lines, stored compactly so that millions of them stay cheap:
// UTF-8 text in large shared chunks plus one packed position per line.
#pragma once

#include <QAbstractListModel>

#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

class LogModel : public QAbstractListModel {
    Q_OBJECT
public:
    static constexpr int LineHeight = 13;

    // maxLines below int's range lets tests reach the limit.
    explicit LogModel(int maxLines = std::numeric_limits<int>::max(), QObject* parent = nullptr);

    // Appends one line at the end. Throws std::runtime_error("Unable to
    // insert a line") when no further line fits; the log is then unchanged.
    void Append(std::string_view line);

    std::string_view Line(int row) const;
    std::size_t BytesReserved() const;  // text chunks and positions

    int rowCount(const QModelIndex& parent = QModelIndex()) const override;
    QVariant data(const QModelIndex& index, int role) const override;

private:
    void StoreText(std::string_view line);
    void ReserveRow();

    int maxLines_;
    // A line never spans chunks, so growing never moves stored text.
    std::vector<std::string> chunks_;
    // Per line: chunk index in the high 32 bits, offset in the low 32.
    std::vector<std::uint64_t> starts_;
};
