/*
 * Builds the control methods served beside the model for scripts and tests. Each entry pairs a
 * method name with a handler that reads its arguments by position (Arg<T>(a, i)). Selection, an
 * entry's check box and the extent act on the project and canvas directly, while the converted
 * layers and their marking go through the QgisModel. The fault plan's controls are added last, and
 * only when a plan is given.
 */
#include "qgishost/plugin/Controls.h"

#include <qgslayertree.h>
#include <qgsmapcanvas.h>
#include <qgsproject.h>
#include <qgsvectorlayer.h>

#include <cmath>
#include <map>
#include <string>
#include <utility>

#include "host/server/FaultControls.h"
#include "qgishost/model/QgisModel.h"

namespace qgishost {

using tavrel::HostError;
using tavrel::server::Arg;
using tavrel::server::ControlMethod;
using tavrel::server::Done;
using tavrel::server::Values;

namespace {

// Object IDs ("<layer id>.<fid>") into each layer's selection; every other
// feature of every vector layer is deselected.
void SetSelection(QgsProject& project, const std::vector<std::string>& ids) {
    std::map<QgsVectorLayer*, QgsFeatureIds> chosen;
    for (const std::string& id : ids) {
        // The last dot splits the ID, so a layer ID that has dots in it still parses: "a.b.42"
        // gives layer "a.b" and fid 42.
        const auto dot = id.rfind('.');
        QgsVectorLayer* layer =
            dot == std::string::npos
                ? nullptr
                : qobject_cast<QgsVectorLayer*>(project.mapLayer(QString::fromStdString(id.substr(0, dot))));
        bool number = false;
        const qint64 fid =
            dot == std::string::npos ? 0 : QString::fromStdString(id.substr(dot + 1)).toLongLong(&number);
        // Every ID is checked before any layer's selection changes, so one bad ID leaves the whole
        // selection as it was.
        if (!layer || !number) throw HostError(tavrel::hr::kInvalidArg, "No object '" + id + "' to select");
        chosen[layer].insert(fid);
    }
    // chosen[vector] adds an empty set for a layer no ID named, so selectByIds clears that layer's
    // selection.
    for (QgsMapLayer* layer : project.mapLayers())
        if (auto* vector = qobject_cast<QgsVectorLayer*>(layer)) vector->selectByIds(chosen[vector]);
}

void SetEntryVisible(QgsProject& project, std::int32_t index, bool visible) {
    const QList<QgsLayerTreeNode*> nodes = project.layerTreeRoot()->children();
    // Only top-level nodes count: with three of them, index 3 throws "No map entry 3 (there are
    // 3)".
    if (index < 0 || index >= nodes.size())
        throw HostError(tavrel::hr::kInvalidArg,
                        "No map entry " + std::to_string(index) + " (there are " + std::to_string(nodes.size()) + ")");
    nodes[index]->setItemVisibilityChecked(visible);
}

// In the canvas's CRS: easting across, northing up.
void SetExtent(QgsMapCanvas* canvas, double xMin, double yMin, double xMax, double yMax) {
    if (!canvas) throw HostError(tavrel::hr::kInvalidArg, "QGIS has no map canvas");
    // QGIS would take a NaN or an infinity and draw nothing, and the map
    // window would then hand it on as the canvas's edges.
    for (double bound : {xMin, yMin, xMax, yMax})
        if (!std::isfinite(bound))
            throw HostError(tavrel::hr::kInvalidArg, "A bound of the extent is not a finite number (" +
                                             std::to_string(bound) + "); the canvas is left as it was");
    canvas->setExtent(QgsRectangle(xMin, yMin, xMax, yMax));
    canvas->refresh();
}

}  // namespace

// Only the exact text "1" counts; "true" or "yes" do not.
bool TestControlsAsked() { return qEnvironmentVariable("MSK74_TEST_CONTROLS") == QStringLiteral("1"); }

std::vector<ControlMethod> Controls(QgsProject& project, QgsMapCanvas* canvas, tavrel::FaultPlan* faults,
                                    QgisModel& model) {
    std::vector<ControlMethod> controls{
        {"SetSelection",
         Done([&project](const Values& a) { SetSelection(project, Arg<std::vector<std::string>>(a, 0)); })},
        {"SetEntryVisible",
         Done([&project](const Values& a) { SetEntryVisible(project, Arg<std::int32_t>(a, 0), Arg<bool>(a, 1)); })},
        {"SetExtent", Done([canvas](const Values& a) {
             SetExtent(canvas, Arg<double>(a, 0), Arg<double>(a, 1), Arg<double>(a, 2), Arg<double>(a, 3));
         })},
        {"ConvertedLayers",
         [&model](const Values&) {
             std::vector<std::string> ids;
             for (const QString& id : model.ConvertedLayers()) ids.push_back(id.toStdString());
             return Values{std::move(ids)};
         }},
        {"MarkLayer", Done([&model](const Values& a) {
             model.MarkLayer(QString::fromStdString(Arg<std::string>(a, 0)), Arg<std::int32_t>(a, 1));
         })},
    };
    // With no fault plan, the controls that fail calls or end QGIS are never added.
    if (faults)
        for (ControlMethod& method : tavrel::server::FaultControls(*faults)) controls.push_back(std::move(method));
    return controls;
}

}  // namespace qgishost
