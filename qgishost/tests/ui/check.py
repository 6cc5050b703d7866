# Run inside QGIS (qgis --code check.py) with the tests' project open and the
# plugin loaded: what a user meets in QGIS's window, checked from within.
# MSK74_UI_CASE: "served" (QGIS holds the host's bus name), "not-served"
# (another host does) or "russian" (QGIS in Russian: the plugin's texts). Results, a line each ("ok …" or "FAIL …"), go to
# MSK74_UI_RESULTS; QGIS then quits.
import os
import subprocess
import sys

from osgeo import ogr
from qgis.PyQt.QtCore import QTimer
from qgis.PyQt.QtWidgets import QAction
from qgis.core import QgsApplication, QgsProject
from qgis.utils import iface

sys.path.insert(0, os.environ["MSK74_UI_DIR"])  # QGIS runs this file's text: no __file__
from results import check, done, guarded  # noqa: E402

CASE = os.environ["MSK74_UI_CASE"]
WORK = os.environ["MSK74_UI_WORK"]


# Each feature's id and geometry as ISO WKB; None for none. QGIS's writer
# stores a feature without geometry as an empty one (its own reprojection
# too), so an empty geometry counts as none.
def wkbs(path, layer_name=None):
    source = ogr.Open(path)  # kept to the end: a layer dies with its data set
    layer = source.GetLayerByName(layer_name) if layer_name else source.GetLayer(0)
    result = []
    for f in layer:
        g = f.GetGeometryRef()
        result.append((f.GetFID(), None if g is None or g.IsEmpty() else bytes(g.ExportToIsoWkb())))
    return result


def layer_named(name):
    return QgsProject.instance().mapLayersByName(name)[0]


def action(name):
    return next((a for a in iface.mainWindow().findChildren(QAction) if a.objectName() == name), None)


def bar_texts():
    return [item.text() for item in iface.messageBar().items()]


def provider_and_algorithm():
    registry = QgsApplication.processingRegistry()
    check("provider listed", registry.providerById("msk74") is not None, "no provider 'msk74'")
    alg = registry.algorithmById("msk74:fromsk42")
    check("algorithm listed", alg is not None and alg.provider().name() == "MSK-74", "no msk74:fromsk42")


def algorithm_matches_the_converter():
    import processing

    roads = layer_named("дороги")
    source = roads.source().split("|")[0]
    out = os.path.join(WORK, "roads_qgis.gpkg")
    processing.run("msk74:fromsk42", {"INPUT": roads, "ZONE": 1, "OUTPUT": out})
    converted = os.path.join(WORK, "roads_convert.gpkg")
    subprocess.run([os.environ["MSK74_CONVERT"], source, "--zone", "2", "--output", converted],
                   check=True, capture_output=True)
    ours, theirs = wkbs(out), wkbs(converted, "дороги")
    check("algorithm's output bit for bit msk74-convert's", ours == theirs and len(ours) > 0,
          f"{len(ours)} and {len(theirs)} features, first differing: "
          f"{next(((a, b) for a, b in zip(ours, theirs) if a != b), None)}")
    ours_file, theirs_file = ogr.Open(out), ogr.Open(converted)  # kept: a layer dies with its data set
    ours_crs = ours_file.GetLayer(0).GetSpatialRef()
    theirs_crs = theirs_file.GetLayerByName("дороги").GetSpatialRef()
    check("output in msk74-convert's CRS of zone 2", ours_crs is not None and ours_crs.IsSame(theirs_crs),
          ours_crs.ExportToWkt() if ours_crs else "no CRS")


def in_place_with_undo():
    from processing.gui.AlgorithmExecutor import execute_in_place_run

    wells = layer_named("wells")
    before = {f.id(): f.geometry().asWkb() for f in wells.getFeatures()}
    chosen = sorted(before)[:1]
    wells.selectByIds(chosen)
    wells.startEditing()
    alg = QgsApplication.processingRegistry().createAlgorithmById("msk74:fromsk42", {"IN_PLACE": True})
    ok, _ = execute_in_place_run(alg, {"INPUT": wells, "ZONE": 1}, raise_exceptions=True)
    after = {f.id(): f.geometry().asWkb() for f in wells.getFeatures()}
    changed = sorted(i for i in before if before[i] != after[i])
    check("in place: only the selected feature changed", ok and changed == chosen, f"changed {changed}")
    check("in place: the layer keeps its CRS", "Pulkovo" in wells.crs().description() or "SK" in wells.crs().description(),
          wells.crs().description())
    while wells.undoStack().canUndo():
        wells.undoStack().undo()
    undone = {f.id(): f.geometry().asWkb() for f in wells.getFeatures()}
    check("in place: undo restores every vertex", undone == before, "geometries differ after undo")
    wells.rollBack()


def open_tool():
    opened = os.path.join(WORK, "tool-started")
    tool = action("msk74OpenTool")
    check("Open msk74 in the menu", tool is not None and tool.text() == "Open msk74", "no action")
    if tool is None:
        return
    tool.trigger()
    if CASE == "served":
        QTimer.singleShot(3000, lambda: finish_open(opened))
    else:
        texts = bar_texts()
        check("not served: the message bar says why", any("does not serve" in t for t in texts), repr(texts))
        QTimer.singleShot(3000, lambda: finish_open(opened))


def finish_open(opened):
    if CASE == "served":
        check("Open msk74 starts the tool", os.path.exists(opened), "the tool did not start")
    else:
        check("not served: no tool started", not os.path.exists(opened), "a tool was started")
    done()


def russian():
    tool = action("msk74OpenTool")
    check("in Russian: the menu", tool is not None and tool.text() == "Открыть msk74", tool.text() if tool else "")
    alg = QgsApplication.processingRegistry().algorithmById("msk74:fromsk42")
    check("in Russian: the algorithm", alg.displayName() == "СК-42 → МСК-74", alg.displayName())
    done()


def run():
    if CASE == "russian":
        return russian()
    provider_and_algorithm()
    if CASE == "served":
        algorithm_matches_the_converter()
        in_place_with_undo()
    open_tool()


QTimer.singleShot(1000, lambda: guarded(run))
