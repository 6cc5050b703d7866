// The map: draws the scene through the view, pans by drag, zooms about the
// pointer by wheel. The host's view is always what this widget shows: device
// units are its pixels, the device rectangle its own rectangle.
#pragma once

#include <QColor>
#include <QPoint>
#include <QTimer>
#include <QTransform>
#include <QWidget>
#include <optional>

#include "gishost/window/Scene.h"
#include "hostmodel/model/Model.h"

namespace gishost {

// The colour of the first project's map at that position.
QColor MapColour(int map);

class MapCanvas : public QWidget {
    Q_OBJECT

public:
    explicit MapCanvas(QWidget* parent = nullptr);
    ~MapCanvas() override;

    // Starts to show host's data through its stored view (its centre and scale).
    void Attach(hostmodel::Host& host);
    // Takes a view set from outside: its centre and scale, at this size.
    void AdoptView(const hostmodel::View& view);
    // The data changed: the scene is rebuilt before the next paint.
    void InvalidateScene();

    void PanBy(QPoint delta);
    void ZoomAt(QPointF device, double factor);
    void ShowAll();

    const hostmodel::View& CurrentView() const { return view_; }
    // World (easting, northing) to device, as painted.
    QTransform WorldToDevice() const;
    // The object under a device position, or an empty text.
    QString ObjectAt(QPoint device);
    long Frames() const { return frames_; }

signals:
    void PointerMoved(QPointF world);
    void ObjectClicked(const QString& id, bool toggle);

protected:
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void wheelEvent(QWheelEvent* event) override;

private:
    const Scene& CurrentScene();
    void FitToSize();
    void Publish();
    void Save();
    void DrawObject(QPainter& painter, const QTransform& t, const DrawnObject& object, bool selected);

    hostmodel::Host* host_ = nullptr;
    hostmodel::View view_;
    std::optional<Scene> scene_;
    QTimer saveTimer_;
    std::optional<QPoint> pressedAt_;
    QPoint lastAt_;
    bool dragging_ = false;
    long frames_ = 0;
};

}  // namespace gishost
