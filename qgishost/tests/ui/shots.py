# Run inside QGIS (qgis --code shots.py) with the tests' project: the
# README's pictures of the plugin in QGIS's window, into MSK74_UI_SHOTS
# (qgis-toolbox.png, qgis-algorithm.png, qgis-in-place.png). A line "ok …"
# or "FAIL …" goes to MSK74_UI_RESULTS; QGIS then quits.
import os
import sys

from qgis.PyQt.QtCore import QTimer
from qgis.PyQt.QtWidgets import QAction, QApplication, QDockWidget
from qgis.core import QgsProject
from qgis.utils import iface

sys.path.insert(0, os.environ["MSK74_UI_DIR"])  # QGIS runs this file's text: no __file__
from results import check, done, guarded  # noqa: E402

OUT = os.environ["MSK74_UI_SHOTS"]


def toolbox():
    return iface.mainWindow().findChild(QDockWidget, "ProcessingToolbox")


def settle(then, ms=1500):
    QTimer.singleShot(ms, then)


def save(widget, name):
    QApplication.processEvents()
    check(name, widget.grab().save(os.path.join(OUT, name)), "not saved")


# The whole screen: the main window with a dialog over it.
def save_screen(name):
    QApplication.processEvents()
    check(name, QApplication.primaryScreen().grabWindow(0, 0, 0, 1280, 800).save(os.path.join(OUT, name)),
          "not saved")


def step1():
    iface.mainWindow().setGeometry(0, 0, 1280, 800)
    box = toolbox()
    box.show()
    box.raise_()
    box.searchBox.setText("MSK")
    box.algorithmTree.expandAll()
    # The map drawn once the window has its size.
    # The city's layers (the fixture's project states no CRS of its own).
    def zoom():
        city = [QgsProject.instance().mapLayersByName(n)[0] for n in ("дороги", "parcels", "wells")]
        QgsProject.instance().setCrs(city[0].crs())
        extent = city[0].extent()
        for layer in city[1:]:
            extent.combineExtentWith(layer.extent())
        iface.mapCanvas().setExtent(extent.buffered(extent.width() * 0.1))
        iface.mapCanvas().refresh()

    settle(zoom, 1000)
    settle(lambda: (save(iface.mainWindow(), "qgis-toolbox.png"), step2()), 4000)


def step2():
    import processing

    wells = QgsProject.instance().mapLayersByName("wells")[0]
    dialog = processing.createAlgorithmDialog("msk74:fromsk42", {"INPUT": wells, "ZONE": 1})
    dialog.show()
    dialog.resize(900, 620)

    def shoot():
        save(dialog, "qgis-algorithm.png")
        dialog.close()
        step3()

    settle(shoot)


def step3():
    wells = QgsProject.instance().mapLayersByName("wells")[0]
    iface.setActiveLayer(wells)
    wells.startEditing()
    wells.selectByIds(sorted(f.id() for f in wells.getFeatures())[:1])
    in_place = next(a for a in iface.mainWindow().findChildren(QAction)
                    if a.objectName() == "editInPlaceFeatures" or "In-Place" in a.text())
    in_place.setChecked(True)
    in_place.triggered.emit(True)
    box = toolbox()
    box.searchBox.setText("MSK")
    box.algorithmTree.expandAll()
    def shoot():
        save_screen("qgis-in-place.png")
        for dialog in QApplication.topLevelWidgets():
            if dialog.isVisible() and dialog is not iface.mainWindow() and dialog.isWindow():
                dialog.close()
        wells.rollBack()
        done()

    # The algorithm opened from the Toolbox in its in-place mode, as a
    # double click does: the dialog that modifies the selected features,
    # shown modally (so the picture is taken from inside its loop).
    settle(shoot, 3000)
    box.executeAlgorithm()




QTimer.singleShot(3000, lambda: guarded(step1))
