// The host's object model over a running QGIS project: the layer tree's
// top-level nodes are the maps, the vector layers' features the objects,
// kept in the host's stored form. Vertices written are held here, per
// feature and per client, until a commit gives each changed feature's
// geometry to its layer in one change and commits the layer.
//
// Everything runs in QGIS's main thread.
#pragma once

#include <QSize>
#include <QStringList>

#include <qgscoordinatereferencesystem.h>
#include <qgsrectangle.h>

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "host/ServedModel.h"
#include "hostmodel/served/Served.h"

class QgsProject;
class QgsVectorLayer;

namespace qgishost {

// What the map window shows: QGIS's map canvas in the plugin, a fixed
// rectangle in tests.
class MapCanvasView {
public:
    virtual ~MapCanvasView() = default;
    // In the canvas's CRS: easting across, northing up.
    virtual QgsRectangle Extent() const = 0;
    // In pixels.
    virtual QSize Size() const = 0;
    virtual QgsCoordinateReferenceSystem Crs() const = 0;
};

// Where the data sources converted since they were last marked are kept
// across QGIS's sessions (the plugin: its settings in the QGIS profile), so
// a QGIS closed between a run and the marking can still mark.
struct ConvertedStore {
    std::function<QStringList()> load;
    std::function<void(const QStringList&)> save;
};

// A data source as the store keeps a converted one: the provider and its
// source, a database's password left out.
QString SourceKey(const QgsVectorLayer& layer);

class QgisModel : public tavrel::ServedModel {
public:
    // Serves project as it stands at each call; canvas may be empty (the map
    // view then refuses its calls).
    QgisModel(QgsProject& project, std::shared_ptr<MapCanvasView> canvas);
    ~QgisModel() override;

    std::shared_ptr<tavrel::ITavrelApplication> Application() override;
    void SetCallHook(tavrel::CallHook hook) override;
    void SetClient(std::string client) override;
    std::size_t DropChangesOf(const std::string& client) override;
    std::size_t PendingVertices() const override;

    // Loads what store kept and keeps each change there from now on.
    void SetConvertedStore(ConvertedStore store);
    // The vector layers a client committed writes to since they were last
    // marked (in this session, or in an earlier one by the store), in
    // layer-tree order.
    std::vector<QString> ConvertedLayers() const;
    // The zone whose eastings every vertex a client wrote to the layer has
    // (from 1, the geodesy's table; for a layer converted in an earlier
    // session, every vertex of the layer), or 0: none, or not all of one.
    int ConvertedZone(const QString& layerId) const;
    // "Mark as MSK-74 zone N": the layer's stored numbers become plain
    // coordinates of the zone, its data source's CRS the zone's. Throws
    // HostError, before writing anything, for an unknown zone, a layer not in
    // SK-42, one nobody converted, one whose written eastings are not all the
    // zone's, one with unsaved edits or writes not committed.
    void MarkLayer(const QString& layerId, int zone);

    // The ID an object of the layer has: "<layer id>.<fid>" (a PostGIS table
    // keyed other than by an int4 names its objects "<layer id>.<key>").
    static std::string ObjectId(const QString& layerId, qint64 fid);

    struct State;

private:
    std::shared_ptr<State> state_;
    hostmodel::Served served_;
};

}  // namespace qgishost
