#include "app/LogView.h"

#include "app/LogModel.h"

#include <QPaintEvent>
#include <QPainter>
#include <QScrollBar>

#include <algorithm>

namespace {
constexpr int RowHeight = LogModel::LineHeight;
constexpr int ScrollRangeInterval = 40;  // ms
}  // namespace

LogView::LogView(QWidget* parent) : QAbstractItemView(parent) {
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setVerticalScrollMode(ScrollPerItem);
    scrollRangeTimer_.setSingleShot(true);
    connect(&scrollRangeTimer_, &QTimer::timeout, this, &LogView::UpdateScrollRange);
}

int LogView::RowCount() const { return model() ? model()->rowCount(rootIndex()) : 0; }

int LogView::FirstVisibleRow() const { return verticalScrollBar()->value(); }
int LogView::VisibleRows() const { return std::max(1, viewport()->height() / RowHeight); }
int LogView::RowAt(int y) const { return FirstVisibleRow() + y / RowHeight; }

// Rows far off screen are placed just as far as int allows.
QRect LogView::RowRect(int row) const {
    constexpr qint64 Far = qint64{1} << 30;
    const qint64 y = std::clamp(qint64{row - FirstVisibleRow()} * RowHeight, -Far, Far);
    return QRect(0, static_cast<int>(y), viewport()->width(), RowHeight);
}

QRect LogView::visualRect(const QModelIndex& index) const { return index.isValid() ? RowRect(index.row()) : QRect(); }

QModelIndex LogView::indexAt(const QPoint& point) const {
    if (!model() || point.y() < 0) return {};
    const int row = RowAt(point.y());
    return row < RowCount() ? model()->index(row, 0, rootIndex()) : QModelIndex();
}

void LogView::scrollTo(const QModelIndex& index, ScrollHint hint) {
    if (index.isValid()) ScrollToRow(index.row(), hint);
}

void LogView::ScrollToRow(int row, ScrollHint hint) {
    const int first = FirstVisibleRow();
    const int shown = VisibleRows();
    switch (hint) {
        case PositionAtTop:
            verticalScrollBar()->setValue(row);
            break;
        case PositionAtBottom:
            verticalScrollBar()->setValue(row - shown + 1);
            break;
        case PositionAtCenter:
            verticalScrollBar()->setValue(row - shown / 2);
            break;
        case EnsureVisible:
            if (row < first)
                verticalScrollBar()->setValue(row);
            else if (row >= first + shown)
                verticalScrollBar()->setValue(row - shown + 1);
            break;
    }
}

QModelIndex LogView::moveCursor(CursorAction action, Qt::KeyboardModifiers) {
    const int count = RowCount();
    if (count == 0) return {};
    const int current = currentIndex().isValid() ? currentIndex().row() : -1;
    int row = current;
    switch (action) {
        case MoveUp:
        case MovePrevious:
            row = current - 1;
            break;
        case MoveDown:
        case MoveNext:
            row = current + 1;
            break;
        case MovePageUp:
            row = current - VisibleRows();
            break;
        case MovePageDown:
            row = current + VisibleRows();
            break;
        case MoveHome:
            row = 0;
            break;
        case MoveEnd:
            row = count - 1;
            break;
        default:
            break;
    }
    return model()->index(std::clamp(row, 0, count - 1), 0, rootIndex());
}

int LogView::horizontalOffset() const { return 0; }
int LogView::verticalOffset() const { return FirstVisibleRow() * RowHeight; }
bool LogView::isIndexHidden(const QModelIndex&) const { return false; }

void LogView::setSelection(const QRect& rect, QItemSelectionModel::SelectionFlags flags) {
    const int last = RowCount() - 1;
    const int top = std::max(0, RowAt(rect.normalized().top()));
    const int bottom = std::min(last, RowAt(rect.normalized().bottom()));
    QItemSelection selection;
    if (top <= bottom) selection.select(model()->index(top, 0, rootIndex()), model()->index(bottom, 0, rootIndex()));
    selectionModel()->select(selection, flags);
}

QRegion LogView::visualRegionForSelection(const QItemSelection& selection) const {
    QRegion region;
    for (const QItemSelectionRange& range : selection) region += RowRect(range.top()).united(RowRect(range.bottom()));
    return region.intersected(viewport()->rect());
}

void LogView::paintEvent(QPaintEvent* event) {
    QPainter painter(viewport());
    const QRect area = event->rect();
    const int last = std::min(RowCount() - 1, RowAt(area.bottom()));
    for (int row = std::max(0, RowAt(area.top())); row <= last; ++row) {
        const QModelIndex index = model()->index(row, 0, rootIndex());
        QStyleOptionViewItem option;
        initViewItemOption(&option);
        option.rect = RowRect(row);
        if (selectionModel()->isSelected(index)) option.state |= QStyle::State_Selected;
        if (index == currentIndex() && hasFocus()) option.state |= QStyle::State_HasFocus;
        itemDelegateForIndex(index)->paint(&painter, option, index);
    }
}

// Scroll bar steps are whole rows; repainting the few visible ones is cheap.
void LogView::scrollContentsBy(int, int) { viewport()->update(); }

void LogView::updateGeometries() {
    UpdateScrollRange();
    QAbstractItemView::updateGeometries();
}

void LogView::UpdateScrollRange() {
    QScrollBar* bar = verticalScrollBar();
    bar->setRange(0, std::max(0, RowCount() - VisibleRows()));
    bar->setPageStep(VisibleRows());
    bar->setSingleStep(1);
    sinceScrollRange_.start();
}

// A line appended moves the scroll bar's thumb by less than a pixel once the
// log is long, yet redrawing the bar costs more than the line itself: the
// range follows the rows a few times a second.
void LogView::ScheduleScrollRange() {
    if (scrollRangeTimer_.isActive()) return;
    const qint64 since = sinceScrollRange_.isValid() ? sinceScrollRange_.elapsed() : ScrollRangeInterval;
    if (since >= ScrollRangeInterval)
        UpdateScrollRange();
    else
        scrollRangeTimer_.start(ScrollRangeInterval - static_cast<int>(since));
}

// Nothing moves and nothing is selected: the new rows show only if they fall
// inside the visible part.
void LogView::rowsInserted(const QModelIndex& parent, int start, int end) {
    QAbstractItemView::rowsInserted(parent, start, end);
    if (start < FirstVisibleRow() + VisibleRows() + 1) viewport()->update();
    ScheduleScrollRange();
}
