/*
 * Builds the question asked before marking: a read-only two-column table of each layer and the
 * zone its numbers are of, a combo box of zones to mark them as, and Mark and Cancel buttons wired
 * to accept and reject. The caller reads Zone() once exec returns Accepted. Zones count from 1
 * here, while the combo box's index counts from 0.
 */
#include "qgishost/plugin/MarkDialog.h"

#include <QComboBox>
#include <QDialogButtonBox>
#include <QFormLayout>
#include <QHeaderView>
#include <QLabel>
#include <QPushButton>
#include <QTableWidget>
#include <QVBoxLayout>

#include <algorithm>

#include "qgishost/plugin/Translation.h"

namespace qgishost {

namespace {

// Zone 0, or any zone past the list, reads as mixed zones; zone 2 with zones {"1","2","3"} shows
// zones[1].
QString ZoneText(int zone, const QStringList& zones) {
    if (zone > 0 && zone <= zones.size()) return Tr("MSK-74 zone %1").arg(zones[zone - 1]);
    return Tr("not all of one zone");
}

}  // namespace

MarkDialog::MarkDialog(const std::vector<MarkRow>& rows, const QStringList& zones, int offered, QWidget* parent)
    : QDialog(parent), table(new QTableWidget(static_cast<int>(rows.size()), 2, this)), zoneBox(new QComboBox(this)) {
    setWindowTitle(Tr("Mark converted layers as MSK-74"));
    auto* layout = new QVBoxLayout(this);
    auto* intro = new QLabel(Tr("These layers hold MSK-74 numbers the tool wrote and are not marked yet. "
                                "Marking sets each layer's CRS to the zone's and writes its numbers as plain "
                                "MSK-74 coordinates into its data source."),
                             this);
    intro->setWordWrap(true);
    layout->addWidget(intro);

    table->setHorizontalHeaderLabels({Tr("Layer"), Tr("Its numbers are of")});
    table->verticalHeader()->hide();
    table->setEditTriggers(QAbstractItemView::NoEditTriggers);
    table->setSelectionMode(QAbstractItemView::NoSelection);
    table->setFocusPolicy(Qt::NoFocus);
    for (int r = 0; r < static_cast<int>(rows.size()); ++r) {
        table->setItem(r, 0, new QTableWidgetItem(rows[r].name));
        table->setItem(r, 1, new QTableWidgetItem(ZoneText(rows[r].zone, zones)));
    }
    table->horizontalHeader()->setSectionResizeMode(0, QHeaderView::Stretch);
    table->horizontalHeader()->setSectionResizeMode(1, QHeaderView::ResizeToContents);
    table->setWordWrap(false);
    table->setTextElideMode(Qt::ElideMiddle);
    // Rows of one line; up to eight shown without scrolling.
    const int row = fontMetrics().height() + 8;
    table->verticalHeader()->setDefaultSectionSize(row);
    // Clamped to 1..8: an empty list still leaves room for one row, and twelve rows show eight,
    // with the rest reached by scrolling.
    const int shown = std::min<int>(std::max<int>(static_cast<int>(rows.size()), 1), 8);
    const int height = table->horizontalHeader()->sizeHint().height() + row * shown + 2 * table->frameWidth();
    // With up to eight rows the table keeps its height and the stretch below takes any extra
    // space. With more rows it may grow with the dialog and gets stretch factor 1.
    if (rows.size() <= 8)
        table->setFixedHeight(height);
    else
        table->setMinimumHeight(height);
    layout->addWidget(table, rows.size() <= 8 ? 0 : 1);

    for (const QString& zone : zones) zoneBox->addItem(Tr("MSK-74 zone %1").arg(zone));
    // An offered zone out of range, such as 0 when the first layer's zone is mixed, falls back to
    // the first zone.
    zoneBox->setCurrentIndex(offered > 0 && offered <= zones.size() ? offered - 1 : 0);
    auto* form = new QFormLayout;
    form->addRow(rows.size() == 1 ? Tr("Mark it as:")
                                   : Tr("Mark these %1 layers as:").arg(rows.size()),
                 zoneBox);
    layout->addLayout(form);
    auto* note = new QLabel(Tr("A layer whose numbers are of another zone is not marked; QGIS says why for each "
                               "layer."),
                            this);
    note->setWordWrap(true);
    layout->addWidget(note);
    layout->addStretch(rows.size() <= 8 ? 1 : 0);

    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, this);
    buttons->button(QDialogButtonBox::Ok)->setText(Tr("Mark"));
    connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
    layout->addWidget(buttons);
    // Width 560, height just enough for the content.
    resize(560, sizeHint().height());
}

// The combo box's index plus one; an empty box gives -1, so this returns 0.
int MarkDialog::Zone() const { return zoneBox->currentIndex() + 1; }

}  // namespace qgishost
