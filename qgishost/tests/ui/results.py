# What check.py and shots.py report from inside QGIS: a line each ("ok …" or
# "FAIL …") in MSK74_UI_RESULTS, which qgis_ui.sh reads once QGIS is gone.
import os
import traceback

from qgis.core import QgsApplication

lines = []


def check(name, condition, why=""):
    lines.append(("ok " if condition else "FAIL ") + name + ("" if condition else ": " + why))
    save()


def save():
    with open(os.environ["MSK74_UI_RESULTS"], "w", encoding="utf-8") as out:
        out.write("\n".join(lines) + "\n")


def done():
    save()
    QgsApplication.exit(0)


# Runs step; an exception it raises is a failure, and QGIS quits then.
def guarded(step):
    try:
        step()
    except Exception:
        lines.append("FAIL exception: " + traceback.format_exc().replace("\n", " | "))
        done()
