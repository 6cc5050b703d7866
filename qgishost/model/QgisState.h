// The QGIS model's state and what its reads, commits and marking share:
// private to qgishost/model (QgisModel.cpp serves it, Mark.cpp marks).
#pragma once

#include <QPointer>
#include <QString>

#include <qgscoordinatereferencesystem.h>
#include <qgsfeature.h>
#include <qgslayertree.h>
#include <qgsproject.h>
#include <qgsvectorlayer.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <unordered_map>
#include <vector>

#include "hostmodel/model/Model.h"
#include "hostmodel/served/Backend.h"
#include "qgishost/model/Mark.h"
#include "qgishost/model/QgisModel.h"

namespace qgishost {

using hostmodel::MapObject;
using std::int32_t;
using std::shared_ptr;
using std::string;
using tavrel::HostError;
using tavrel::Vertex;
using tavrel::WorldPoint;
namespace hr = tavrel::hr;

inline string Utf8(const QString& text) { return text.toStdString(); }
// 'text', cut as errors quote a client's text.
string Quoted(const QString& text);
// "Layer 'name' (id)".
string LayerText(const QgsMapLayer& layer);

// How a layer's CRS maps onto the stored form: its false easting and axial
// meridian, or why it cannot.
struct StoredForm {
    double falseEasting = 0;
    double meridian = 0;  // degrees
    bool unknown = false;  // QGIS knows no CRS of the layer
    string refusal;  // empty: the CRS is SK-42 Gauss–Krüger
};

StoredForm StoredFormOf(const QgsCoordinateReferenceSystem& crs);

// The table a layer reads, whatever filter it has: a file (and its layer),
// a database's table. Layers on one table share its key.
struct Table {
    QString key;
    string text;  // for messages: "table 'roads' of /data/city.gpkg"
};

Table TableOf(const QString& provider, const QString& source);
Table TableOf(const QgsVectorLayer& layer);

// A feature as the host holds it: its shapes in the stored form (the
// working copy, writes included) and what was committed of each vertex
// written since.
struct FeatureCopy {
    QString layerId;
    qint64 fid = 0;
    string id, layerText;
    MapObject object;
    string refusal;  // why its geometry cannot be held; empty if it can
    StoredForm form;
    struct Pending {
        Vertex committed;
        string client;
    };
    // By shape, part and vertex index.
    std::map<std::tuple<int32_t, int32_t, int32_t>, Pending> pending;
    // Why a vertex read from QGIS lies outside the series' domain (empty:
    // none does), found at the first vertex read.
    bool domainChecked = false;
    string domainRefusal;
    // The conversions' state and client the layer was last found readable at.
    std::uint64_t standingAt = 0;
    string standingClient;
};

// A table converted since it was last marked: by this session's run of a
// client through one layer, or by an earlier run.
struct ConvertedTable {
    QString layerId;  // the layer this session's run converted it through; empty: a session before
    std::optional<string> run;  // the client while its run lasts
    string text;
};

struct QgisModel::State : hostmodel::Backend {
    QgsProject* project = nullptr;
    shared_ptr<MapCanvasView> canvas;
    string client;
    // One copy a feature while anyone holds it; those with writes are held here.
    std::map<std::pair<QString, qint64>, std::weak_ptr<FeatureCopy>> copies;
    std::size_t sweepAt = 1024;  // copies' size at which the dead ones go
    std::map<std::pair<QString, qint64>, shared_ptr<FeatureCopy>> changed;
    // A key for every layer-tree node met, for good.
    struct NodeKey {
        QPointer<QgsLayerTreeNode> node;
        std::uint64_t serial;
    };
    std::unordered_map<const QgsLayerTreeNode*, NodeKey> nodeKeys;
    std::uint64_t nodeSerials = 0;
    // Features read ahead, by layer: reading one at a time costs QGIS an
    // iterator each (4–5 ms once a commit has closed the source's
    // connections). Any change of the layer in QGIS, a commit of ours and
    // age make them go.
    struct ReadAhead {
        std::vector<qint64> fids;  // the layer's, in order
        std::unordered_map<qint64, QgsFeature> features;
        std::chrono::steady_clock::time_point at;
    };
    std::map<QString, ReadAhead> readAhead;
    // The keys and fids of each layer whose objects are named by a key
    // (NamingKeyOf), dropped with what was read ahead.
    struct Keys {
        std::vector<std::pair<string, qint64>> ordered;  // key and fid, in the key's order
        std::unordered_map<string, qint64> fidOf;
        std::unordered_map<qint64, string> keyOf;
        bool integer = false;  // a single bigint column: the key is GDAL's FID
    };
    std::map<QString, Keys> keys;
    std::unique_ptr<QObject> watcher = std::make_unique<QObject>();  // owns the connections to layers' signals
    std::set<QString> watched;
    bool committing = false;
    // A marking serves QGIS's timers while it waits for a table's lock; a
    // call that comes in by one of them (a client's, another marking)
    // would work on what the marking is changing.
    bool marking = false;
    void RefuseWhileMarking() const {
        if (marking) throw HostError(hr::kFail, "QGIS is marking a layer; call again once it is done");
    }

    // What clients committed to each layer since it was last marked, and
    // the data sources (SourceKey) converted since, this session's and
    // those the store kept.
    std::map<QString, WrittenShapes> converted;
    std::set<QString> convertedSources;
    ConvertedStore store;
    // The same by table (TableOf), with the run that converted each; every
    // change of it counts in standing.
    std::map<QString, ConvertedTable> convertedTables;
    std::uint64_t standing = 1;
    // Each layer's table, found again when its source changes.
    std::map<QString, std::pair<QString, Table>> tables;
    // The layer each client asked the meridian of, by table: a command asks
    // for every layer it will touch before it writes, so two layers on one
    // table are found while nothing is written yet.
    std::map<std::pair<string, QString>, QString> askedTables;

    void KeepSources() {
        if (store.save) store.save(QStringList(convertedSources.begin(), convertedSources.end()));
    }
    const Table& TableOfLayer(const QgsVectorLayer& layer) {
        const QString source = layer.source();
        auto it = tables.find(layer.id());
        if (it == tables.end() || it->second.first != source)
            it = tables.insert_or_assign(layer.id(), std::pair{source, TableOf(layer)}).first;
        return it->second.second;
    }
    bool Converted(const QgsVectorLayer& layer) {
        return converted.count(layer.id()) || convertedTables.count(TableOfLayer(layer).key);
    }
    // Throws when the layer's table was converted and not marked since: by
    // an earlier run, or by this client's run through another layer.
    void CheckStanding(QgsVectorLayer& layer);
    // Throws when this client asked of another layer on the same table.
    void CheckAskedOnce(QgsVectorLayer& layer);
    void CheckStanding(FeatureCopy& copy) {
        if (copy.standingAt == standing && copy.standingClient == client) return;
        if (auto* layer = qobject_cast<QgsVectorLayer*>(project->mapLayer(copy.layerId))) CheckStanding(*layer);
        copy.standingAt = standing;
        copy.standingClient = client;
    }
    // The zone the layer's converted numbers are of, 0 when not all of one;
    // from its first features alone when sampled.
    int ZoneOfConverted(QgsVectorLayer& layer, bool sampled);
    // Every vertex of the layer in the stored form, by fid: what a layer
    // converted in an earlier session holds (its first features alone when
    // limit is not 0).
    WrittenShapes StoredShapes(QgsVectorLayer& layer, std::size_t limit = 0);

    // Each layer's stored form, checked again when its CRS changes.
    std::map<QString, std::pair<QgsCoordinateReferenceSystem, StoredForm>> forms;

    const StoredForm& FormOf(const QgsVectorLayer& layer) {
        const QgsCoordinateReferenceSystem crs = layer.crs();
        auto it = forms.find(layer.id());
        if (it == forms.end() || !(it->second.first == crs))
            it = forms.insert_or_assign(layer.id(), std::pair{crs, StoredFormOf(crs)}).first;
        return it->second.second;
    }

    std::uint64_t NodeSerial(QgsLayerTreeNode* node) {
        auto it = nodeKeys.find(node);
        if (it == nodeKeys.end() || it->second.node.isNull())
            it = nodeKeys.insert_or_assign(node, NodeKey{node, ++nodeSerials}).first;
        return it->second.serial;
    }

    std::vector<QgsLayerTreeNode*> TopNodes() const {
        const auto children = project->layerTreeRoot()->children();
        return {children.begin(), children.end()};
    }

    QgsVectorLayer* VectorLayer(const string& id) const {
        QgsMapLayer* layer = project->mapLayer(QString::fromStdString(id));
        if (!layer) throw HostError(hr::kInvalidArg, "Unknown layer ID '" + tavrel::Excerpt(id) + "'");
        auto* vector = qobject_cast<QgsVectorLayer*>(layer);
        if (!vector) throw HostError(hr::kInvalidArg, LayerText(*layer) + " is not a vector layer");
        return vector;
    }

    shared_ptr<FeatureCopy> Feature(const string& id);
    const Keys* KeysOf(QgsVectorLayer& layer);
    // The object's ID of the feature; every object's of the layer, in order.
    string IdOf(QgsVectorLayer& layer, qint64 fid);
    std::vector<string> IdsOf(QgsVectorLayer& layer);
    void Read(QgsVectorLayer& layer, qint64 fid, FeatureCopy& copy);
    std::optional<QgsFeature> Fetch(QgsVectorLayer& layer, qint64 fid);
    void Watch(QgsVectorLayer& layer);
    void Write(FeatureCopy& copy, int32_t s, int32_t p, int32_t i, const Vertex& value);

    // The backend: one map project, the QGIS project, whose maps and map
    // entries are the layer tree's top-level nodes.
    void BeforeCall() override { RefuseWhileMarking(); }
    int32_t ProjectCount() override { return 1; }
    int32_t MapCount(int32_t) override { return static_cast<int32_t>(TopNodes().size()); }
    shared_ptr<hostmodel::MapOf> MapAt(int32_t, int32_t index) override;
    int32_t EntryCount() override { return static_cast<int32_t>(TopNodes().size()); }
    shared_ptr<hostmodel::EntryOf> EntryAt(int32_t index) override;
    shared_ptr<hostmodel::LayerOf> FilterLayer(const string& id) override;
    shared_ptr<hostmodel::ObjectOf> Object(const string& id) override;
    void Commit() override;
    const std::vector<string>& Selection() override;
    hostmodel::DeviceBounds Device() override;
    WorldPoint DeviceToWorld(int32_t x, int32_t y) override;
    const MapCanvasView& Canvas() const {
        if (!canvas) throw HostError(hr::kFail, "QGIS shows no map canvas");
        return *canvas;
    }
    std::vector<string> selection;  // as Selection last read it
};

}  // namespace qgishost
