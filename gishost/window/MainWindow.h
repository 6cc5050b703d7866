// The host's window: the map, the active project's map entries with their
// visibility, the selection count and the pointer's world position.
// It follows the model through its change hook; the redraw waits for the
// event loop, never inside a bus call.
#pragma once

#include <QLabel>
#include <QMainWindow>
#include <QTimer>
#include <memory>

#include "hostmodel/model/Model.h"

class QListWidgetItem;
namespace Ui {
class MainWindow;
}

namespace gishost {

class MapCanvas;

class MainWindow : public QMainWindow {
    Q_OBJECT

public:
    explicit MainWindow(hostmodel::Host& host, QWidget* parent = nullptr);
    ~MainWindow() override;

    MapCanvas& Canvas();

private:
    void Connect();
    void Note(unsigned changes);
    void Refresh();
    void SyncMapList();
    void OnMapItemChanged(QListWidgetItem* item);
    void OnObjectClicked(const QString& id, bool toggle);
    void ClearSelection();
    void Select(std::vector<std::string> ids);
    void ShowPointer(QPointF world);
    void ShowSelectionCount();

    std::unique_ptr<Ui::MainWindow> ui_;
    hostmodel::Host& host_;
    unsigned pending_ = 0;
    QTimer refreshTimer_;
    QLabel* selectionLabel_;
    QLabel* pointerLabel_;
};

}  // namespace gishost
