// The question before marking: which layers will be marked, the zone each
// one's numbers are of, and the zone to mark them as.
#pragma once

#include <QDialog>
#include <QStringList>

#include <vector>

class QComboBox;
class QTableWidget;

namespace qgishost {

struct MarkRow {
    QString name;
    int zone;  // from 1; 0: the numbers are not all of one zone
};

class MarkDialog : public QDialog {
public:
    // zones: the zones' texts in the table's order; offered: the one picked
    // first (from 1).
    MarkDialog(const std::vector<MarkRow>& rows, const QStringList& zones, int offered, QWidget* parent = nullptr);
    // The zone picked, from 1.
    int Zone() const;

    QTableWidget* table;
    QComboBox* zoneBox;
};

}  // namespace qgishost
