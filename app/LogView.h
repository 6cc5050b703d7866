// The log's list view. Every row has the same height, so it finds, paints
// and scrolls rows by arithmetic alone: appending costs the same with ten
// lines as with ten million (a stock list view lays out every row again on
// each insertion).
#pragma once

#include <QAbstractItemView>
#include <QElapsedTimer>
#include <QTimer>

class LogView : public QAbstractItemView {
    Q_OBJECT
public:
    explicit LogView(QWidget* parent = nullptr);

    QRect visualRect(const QModelIndex& index) const override;
    void scrollTo(const QModelIndex& index, ScrollHint hint = EnsureVisible) override;
    QModelIndex indexAt(const QPoint& point) const override;

protected:
    QModelIndex moveCursor(CursorAction action, Qt::KeyboardModifiers modifiers) override;
    int horizontalOffset() const override;
    int verticalOffset() const override;
    bool isIndexHidden(const QModelIndex& index) const override;
    void setSelection(const QRect& rect, QItemSelectionModel::SelectionFlags flags) override;
    QRegion visualRegionForSelection(const QItemSelection& selection) const override;
    void paintEvent(QPaintEvent* event) override;
    void scrollContentsBy(int dx, int dy) override;
    void updateGeometries() override;
    void rowsInserted(const QModelIndex& parent, int start, int end) override;

private:
    int RowCount() const;
    int FirstVisibleRow() const;
    int VisibleRows() const;  // rows that fit whole
    int RowAt(int y) const;   // may lie outside the model's rows
    QRect RowRect(int row) const;
    void ScrollToRow(int row, ScrollHint hint);
    void UpdateScrollRange();
    void ScheduleScrollRange();

    QTimer scrollRangeTimer_;
    QElapsedTimer sinceScrollRange_;
};
