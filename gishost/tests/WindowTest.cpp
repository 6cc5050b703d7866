// The host's window on a small fixture, on the offscreen platform: the view
// it publishes, clicks, the map list and redraws.
#include <gtest/gtest.h>

#include <QApplication>
#include <QLabel>
#include <QListWidget>
#include <QStatusBar>
#include <QTest>
#include <QWheelEvent>
#include <filesystem>
#include <cmath>
#include <functional>
#include <limits>

#include "gishost/store/Store.h"
#include "gishost/window/MainWindow.h"
#include "gishost/window/MapCanvas.h"
#include "hostmodel/model/Model.h"

namespace {

using namespace gishost;
using namespace hostmodel;
using namespace std::chrono_literals;

// Two maps: water (a lake with an island, a river) and roads (a road, a
// house). X is the northing, Y the easting.
Dataset Fixture() {
    // Vertices are {X, Y, Extra}. The lake's outer ring is the square from 0 to 1000, and the
    // island is a hole from 400 to 600 inside it.
    Dataset d;
    auto& p = d.AddProject("p");
    auto& water = p.AddMap("Water").AddLayer("W", "water");
    auto& lake = water.AddObject("lake").AddShape();
    lake.AddPart({{0, 0, 0}, {0, 1000, 0}, {1000, 1000, 0}, {1000, 0, 0}, {0, 0, 0}});
    lake.AddPart({{400, 400, 0}, {400, 600, 0}, {600, 600, 0}, {600, 400, 0}, {400, 400, 0}});  // island
    water.AddObject("river").AddShape().AddPart({{1500, 0, 0}, {1500, 1000, 0}});
    auto& roads = p.AddMap("Roads").AddLayer("R", "roads");
    roads.AddObject("road").AddShape().AddPart({{0, 1500, 0}, {1000, 1500, 0}});
    roads.AddObject("house").AddShape().AddPart({{500, 2000, 0}});
    p.AddMap("Raster", 1);
    // Maps 0 and 1 start visible and map 2 hidden, which the map list's check boxes must reflect.
    d.AddEntry(0, 0, true);
    d.AddEntry(0, 1, true);
    d.AddEntry(0, 2, false);
    // By the formula bus_test checks, device (x, y) lies at northing 2000 − 10y and easting −500 +
    // 10x. The 400×300 view therefore spans northings −1000..2000 and eastings −500..3500.
    d.view = View{0, 0, 400, 300, 2000, -500, 10};
    return d;
}

// The constructor writes the fixture, opens a Host over a Store and shows the window. It then
// waits until the window is exposed, so the canvas has its real size before any test measures it.
class WindowTest : public ::testing::Test {
public:
    WindowTest() {
        std::filesystem::remove(path);
        Store(path).Replace(Fixture());
        host = std::make_unique<Host>(std::make_unique<Store>(path));
        window = std::make_unique<MainWindow>(*host);
        window->resize(700, 500);
        window->show();
        EXPECT_TRUE(QTest::qWaitForWindowExposed(window.get()));
        app = host->Application();
    }
    // The window is built on *host, so it is destroyed first, then the host, and only then is the
    // file removed.
    ~WindowTest() override {
        window.reset();
        host.reset();
        std::filesystem::remove(path);
    }

    MapCanvas& canvas() { return window->Canvas(); }
    // The device position of a world point as the canvas paints it.
    QPoint At(double northing, double easting) {
        // The canvas's x is the easting and its y comes from the northing, so the world point goes
        // in as (easting, northing).
        return canvas().WorldToDevice().map(QPointF(easting, northing)).toPoint();
    }
    // Reads the selection back through the host's published interface, not through the window, so
    // the clicks are checked as the model records them.
    std::vector<std::string> Selected() {
        std::vector<std::string> ids;
        auto selection = app->Selection();
        for (int i = 0; i < selection->Count(); ++i) ids.push_back(selection->IDs(i));
        return ids;
    }
    QString StatusText() {
        QString text;
        // Joining every status label with "|" lets a test look for one label's text with
        // contains().
        for (auto* label : window->statusBar()->findChildren<QLabel*>()) text += label->text() + "|";
        return text;
    }
    // Qt counts one wheel notch as 120 in angleDelta. The rows below show +120 zooming in by 1.25,
    // and −240 zooming out by 1.25² = 1.5625.
    void Wheel(QPointF at, int delta) {
        QWheelEvent event(at, canvas().mapToGlobal(at), {}, {0, delta}, Qt::NoButton, Qt::NoModifier, Qt::NoScrollPhase,
                          false);
        QApplication::sendEvent(&canvas(), &event);
    }
    // The extra move at the midpoint gives the canvas mouse movement while the button is down,
    // before the release.
    void Drag(QPoint from, QPoint to) {
        QTest::mousePress(&canvas(), Qt::LeftButton, {}, from);
        QTest::mouseMove(&canvas(), (from + to) / 2);
        QTest::mouseMove(&canvas(), to);
        QTest::mouseRelease(&canvas(), Qt::LeftButton, {}, to);
    }

    // The process id keeps concurrent runs apart. The destructor removes the file.
    std::string path =
        (std::filesystem::temp_directory_path() / ("gishost_window_" + std::to_string(::getpid()))).string();
    std::unique_ptr<Host> host;
    std::unique_ptr<MainWindow> window;
    std::shared_ptr<tavrel::ITavrelApplication> app;
};

// After each gesture the host's view is the canvas: its rectangle, and
// DeviceToWorld lands where the canvas paints that world point.
TEST_F(WindowTest, DeviceToWorldFollowsTheCanvasThroughPansAndZooms) {
    struct Row {
        const char* gesture;
        std::function<void(WindowTest&)> act;
        // For the toolbar row both points are null, so the anchor becomes the canvas centre and
        // the world point there must stay put.
        QPointF before, after;  // a device point before, and where its world point is after
        double zoom;            // old scale / new scale
    };
    // clang-format off
    const Row rows[] = {
        {"drag right and up", [](WindowTest& t) { t.Drag({100, 200}, {160, 170}); }, {100, 200}, {160, 170}, 1},
        {"drag left and down", [](WindowTest& t) { t.Drag({300, 50}, {210, 140}); }, {300, 50}, {210, 140}, 1},
        {"wheel in about a point", [](WindowTest& t) { t.Wheel({120, 80}, 120); }, {120, 80}, {120, 80}, 1.25},
        {"wheel out two notches", [](WindowTest& t) { t.Wheel({333, 21}, -240); }, {333, 21}, {333, 21}, 1 / 1.5625},
        {"zoom in by the toolbar", [](WindowTest& t) { t.window->findChild<QAction*>("actionZoomIn")->trigger(); },
         {}, {}, 1.5},
    };
    // clang-format on
    for (const Row& row : rows) {
        SCOPED_TRACE(row.gesture);
        const View old = canvas().CurrentView();
        const QPointF anchor = row.before.isNull() ? QRectF(canvas().rect()).center() : row.before;
        // The world point under the anchor is taken from the view before the gesture. After the
        // gesture, WorldToDevice must paint it at the expected device point.
        const QPointF world = WorldAt(old, anchor);
        row.act(*this);
        const QPointF landed = canvas().WorldToDevice().map(world);
        EXPECT_NEAR(landed.x(), row.before.isNull() ? anchor.x() : row.after.x(), 1e-6);
        EXPECT_NEAR(landed.y(), row.before.isNull() ? anchor.y() : row.after.y(), 1e-6);
        // The zoom column is old scale over new scale: 1 for the drags, 1.25 for one notch in, and
        // 1/1.5625 for two notches out.
        EXPECT_NEAR(old.scale / canvas().CurrentView().scale, row.zoom, 1e-12);

        // The host's published MapView must match the canvas: device bounds 0, 0, width and
        // height. DeviceToWorld returns X as the northing and Y as the easting, so the point is
        // painted as (w.Y, w.X).
        auto view = app->MainWindow()->MapWindow()->MapView();
        EXPECT_EQ(view->DeviceLeft(), 0);
        EXPECT_EQ(view->DeviceTop(), 0);
        ASSERT_EQ(view->DeviceRight(), canvas().width());
        ASSERT_EQ(view->DeviceBottom(), canvas().height());
        for (QPoint device : {QPoint(0, 0), QPoint(canvas().width(), canvas().height()), QPoint(17, 123)}) {
            const tavrel::WorldPoint w = view->DeviceToWorld(device.x(), device.y());
            const QPointF painted = canvas().WorldToDevice().map(QPointF(w.Y, w.X));
            EXPECT_NEAR(painted.x(), device.x(), 1e-6);
            EXPECT_NEAR(painted.y(), device.y(), 1e-6);
        }
    }
}

TEST_F(WindowTest, ShowAllAndResizeKeepTheViewOnWhatIsShown) {
    // Zooming out by a factor of a thousand puts the data far inside the canvas, so Show all has
    // to zoom in again to fit it.
    canvas().ZoomAt({0, 0}, 1e-3);  // far out
    window->findChild<QAction*>("actionShowAll")->trigger();
    // All the data lies in eastings 0..2000 (the house) and northings 0..1500 (the river).
    const QRectF all = canvas().WorldToDevice().mapRect(QRectF(QPointF(0, 0), QPointF(2000, 1500)));
    EXPECT_TRUE(QRectF(canvas().rect()).contains(all)) << all.x() << " " << all.y() << " " << all.width();
    EXPECT_GT(all.width(), canvas().width() * 0.8);  // fitted, not just inside

    // The world point at the canvas centre before the resize must still sit at the centre
    // afterwards.
    const QPointF centre = WorldAt(canvas().CurrentView(), QRectF(canvas().rect()).center());
    window->resize(900, 400);
    // The wait lets the resize events reach the canvas before the stored view is checked against
    // its new size.
    QTest::qWait(50);
    EXPECT_EQ(host->Data().view.right, canvas().width());
    EXPECT_EQ(host->Data().view.bottom, canvas().height());
    const QPointF now = WorldAt(canvas().CurrentView(), QRectF(canvas().rect()).center());
    EXPECT_NEAR(now.x(), centre.x(), 1e-6);
    EXPECT_NEAR(now.y(), centre.y(), 1e-6);
}

// Clicks on the fixture, one after the other, and the selection after each.
TEST_F(WindowTest, ClicksSelectThroughTheModel) {
    // Show all first, so that every clicked world point falls inside the canvas.
    window->findChild<QAction*>("actionShowAll")->trigger();
    struct Click {
        const char* what;
        double northing, easting;
        Qt::KeyboardModifiers keys;
        std::vector<std::string> selected;
    };
    // A plain click replaces the selection and a Ctrl click toggles one object. Ctrl on empty
    // ground changes nothing, a click in the island hole selects nothing, and a click on the
    // shore's edge still hits the lake.
    const Click clicks[] = {
        {"the river", 1500, 300, {}, {"river"}},
        {"ctrl: the road", 700, 1500, Qt::ControlModifier, {"river", "road"}},
        {"ctrl: the house", 500, 2000, Qt::ControlModifier, {"river", "road", "house"}},
        {"ctrl: the river again", 1500, 700, Qt::ControlModifier, {"road", "house"}},
        {"ctrl: empty ground", 1800, 1800, Qt::ControlModifier, {"road", "house"}},
        {"inside the lake", 200, 200, {}, {"lake"}},
        {"on the island: nothing", 500, 500, {}, {}},
        {"the lake's shore", 0, 700, {}, {"lake"}},
    };
    for (const Click& click : clicks) {
        SCOPED_TRACE(click.what);
        QTest::mouseClick(&canvas(), Qt::LeftButton, click.keys, At(click.northing, click.easting));
        EXPECT_EQ(Selected(), click.selected);
    }
    // After the last row only the lake is selected, so a Ctrl click on the road's end makes two.
    // The status bar updates later, hence the QTRY wait.
    QTest::mouseClick(&canvas(), Qt::LeftButton, Qt::ControlModifier, At(1000, 1500));
    QTRY_VERIFY(StatusText().contains("Selected: 2"));
    window->activateWindow();
    QTest::keyClick(&canvas(), Qt::Key_Escape);
    EXPECT_EQ(Selected(), std::vector<std::string>{});
    // Clearing with Escape is written through to the file as well.
    EXPECT_EQ(Store(path).Load().selection, std::vector<std::string>{});
}

TEST_F(WindowTest, MapBoxesSetVisibleAndHideTheMap) {
    window->findChild<QAction*>("actionShowAll")->trigger();
    auto* maps = window->findChild<QListWidget*>("maps");
    ASSERT_EQ(maps->count(), 3);
    EXPECT_EQ(maps->item(2)->checkState(), Qt::Unchecked);
    EXPECT_EQ(canvas().ObjectAt(At(700, 1500)), "road");

    // Unchecking the box sets the model entry invisible and writes it to the file at once. The
    // canvas redraws later, so the hit test is retried until the road is no longer hit.
    maps->item(1)->setCheckState(Qt::Unchecked);
    EXPECT_EQ(app->ActiveProject()->MapEntries()->Item(1)->Visible(), tavrel::kFalse);
    EXPECT_FALSE(Store(path).Load().entries[1].visible);
    QTRY_COMPARE(canvas().ObjectAt(At(700, 1500)), "");  // not drawn, not hit
    EXPECT_EQ(canvas().ObjectAt(At(1500, 300)), "river");

    // Changing visibility through the host updates the list box, on the event loop.
    host->SetEntryVisible(1, true);  // as the control interface does
    QTRY_COMPARE(maps->item(1)->checkState(), Qt::Checked);
    EXPECT_EQ(canvas().ObjectAt(At(700, 1500)), "road");
}

TEST_F(WindowTest, CommitRedrawsOnTheEventLoopAndShowAllFindsMovedData) {
    // Waiting first lets the initial paints finish, so the frame count is a stable baseline.
    QTest::qWait(100);
    auto objects = app->ActiveDb()->MapObjects();
    const long before = canvas().Frames();
    // As after a re-projection: everything far away from where it was.
    for (const char* id : {"lake", "river", "road", "house"}) {
        auto shapes = objects->GetObject(id)->Shapes();
        for (int s = 0; s < shapes->Count(); ++s) {
            auto contour = shapes->Item(s)->Contour();
            for (int p = 0; p < contour->Count(); ++p) {
                auto part = contour->Item(p);
                for (int i = 0; i < part->VertexCount(); ++i) {
                    auto v = part->GetVertex(i);
                    // Every vertex moves by 600000 in northing and 2300000 in easting, far outside
                    // the current view.
                    part->UpdateVertex(i, v.X + 600000, v.Y + 2300000, v.Extra);
                }
            }
        }
        // One commit per object makes four commits in a row.
        objects->CommitChanges();
    }
    EXPECT_EQ(canvas().Frames(), before);  // nothing drawn inside the calls
    QTRY_VERIFY(canvas().Frames() > before);
    // Four commits give at most two frames, so the redraws are merged on the event loop rather
    // than drawn once per commit.
    EXPECT_LE(canvas().Frames(), before + 2);  // four commits, one redraw

    window->findChild<QAction*>("actionShowAll")->trigger();
    // The river's point (1500, 300) is now at (601500, 2300300).
    EXPECT_EQ(canvas().ObjectAt(At(601500, 2300300)), "river");
    auto view = app->MainWindow()->MapWindow()->MapView();
    const tavrel::WorldPoint lowerLeft = view->DeviceToWorld(view->DeviceLeft(), view->DeviceBottom());
    const tavrel::WorldPoint upperRight = view->DeviceToWorld(view->DeviceRight(), view->DeviceTop());
    // After Show all the view must cover northings 600000..601500 and eastings 2300000..2302000,
    // the moved data's bounds.
    EXPECT_LT(lowerLeft.X, 600000);
    EXPECT_LT(lowerLeft.Y, 2300000);
    EXPECT_GT(upperRight.X, 601500);
    EXPECT_GT(upperRight.Y, 2302000);
}

// Bounds at the ends of int32, set over the control interface or stored in
// the file: the window still takes the view's middle and scale, computed
// without overflow.
TEST_F(WindowTest, ViewsWithExtremeBoundsKeepTheirMiddle) {
    // Adding left and right as int32 would overflow at these ends, so the expected middle is
    // computed in double.
    constexpr std::int32_t kMax = std::numeric_limits<std::int32_t>::max();
    constexpr std::int32_t kMin = std::numeric_limits<std::int32_t>::min();
    struct Row {
        const char* why;
        View view;
        bool fromFile;  // else set as the control interface does
    };
    const Row rows[] = {
        {"both ends near the top", View{kMax - 600, kMax - 400, kMax, kMax, 0, 0, 1}, false},
        {"both ends near the bottom", View{kMin, kMin, kMin + 600, kMin + 400, 5e5, -3e6, 0.5}, false},
        {"the whole range", View{kMin, kMin, kMax, kMax, 0, 0, 2}, false},
        {"stored in the file", View{kMax - 10, kMax - 10, kMax, kMax, 1e6, 2e6, 3}, true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.why);
        // The file row rebuilds the host and window over a file whose stored view was replaced, so
        // the view is taken at load time and not through a setter.
        if (row.fromFile) {
            window.reset();
            host.reset();
            Dataset data = Store(path).Load();
            data.view = row.view;
            Store(path).Replace(data);
            host = std::make_unique<Host>(std::make_unique<Store>(path));
            window = std::make_unique<MainWindow>(*host);
            window->resize(700, 500);
            window->show();
            ASSERT_TRUE(QTest::qWaitForWindowExposed(window.get()));
        } else {
            host->SetView(row.view);
        }
        // The canvas has applied the view once the host's stored right equals the canvas width.
        ASSERT_TRUE(QTest::qWaitFor([&] { return host->Data().view.right == canvas().width(); }));
        const View& v = row.view;
        const QPointF middle = WorldAt(v, QPointF((double(v.left) + v.right) / 2, (double(v.top) + v.bottom) / 2));
        const QPointF shown = WorldAt(canvas().CurrentView(), QRectF(canvas().rect()).center());
        EXPECT_NEAR(shown.x(), middle.x(), 1e-3);
        EXPECT_NEAR(shown.y(), middle.y(), 1e-3);
        // The scale is kept exactly, even though the canvas's size differs from the stored bounds.
        EXPECT_EQ(canvas().CurrentView().scale, v.scale);
    }
}

// Shoelace formula over consecutive points. The rings passed in are closed, so the last pair
// includes the closing edge.
double Area(const QPolygonF& ring) {
    double twice = 0;
    for (qsizetype i = 1; i < ring.size(); ++i) twice += ring[i - 1].x() * ring[i].y() - ring[i].x() * ring[i - 1].y();
    return std::abs(twice) / 2;
}

// ClipPolyline returns the inside stretches as separate pieces, cut at the box edge. A line that
// only passes the box returns no pieces, and coordinates a million pixels out are still cut
// exactly at the edge.
TEST(Clip, PolylinesKeepWhatIsInsideInPieces) {
    const QRectF box(0, 0, 100, 100);
    struct Row {
        const char* what;
        QPolygonF line;
        std::vector<QPolygonF> pieces;
    };
    const Row rows[] = {
        {"inside", {{{10, 10}, {50, 20}, {90, 90}}}, {{{{10, 10}, {50, 20}, {90, 90}}}}},
        {"out and back in",
         {{{50, 50}, {50, 150}, {60, 150}, {60, 50}}},
         {{{{50, 50}, {50, 100}}}, {{{60, 100}, {60, 50}}}}},
        {"a million pixels across", {{{-1e6, 50}, {1e6, 50}}}, {{{{0, 50}, {100, 50}}}}},
        {"from inside far away", {{{20, 30}, {20, 1e6}, {21, 1e6}}}, {{{{20, 30}, {20, 100}}}}},
        {"passing by", {{{-10, -10}, {200, -1}}}, {}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        EXPECT_EQ(ClipPolyline(row.line, box), row.pieces);
    }
}

// The corner square −10..10 keeps a 10×10 area of 100. A square around the box keeps the whole
// box, 10000. A ring far away becomes empty, and the clipped result stays closed.
TEST(Clip, RingsKeepTheirInsideWithinTheBox) {
    const QRectF box(0, 0, 100, 100);
    const QPolygonF corner{{{-10, -10}, {10, -10}, {10, 10}, {-10, 10}, {-10, -10}}};
    EXPECT_DOUBLE_EQ(Area(ClipRing(corner, box)), 100);
    const QPolygonF around{{{-1e6, -1e6}, {1e6, -1e6}, {1e6, 1e6}, {-1e6, 1e6}, {-1e6, -1e6}}};
    EXPECT_DOUBLE_EQ(Area(ClipRing(around, box)), 10000);
    const QPolygonF away{{{200, 200}, {300, 200}, {300, 300}, {200, 200}}};
    EXPECT_TRUE(ClipRing(away, box).isEmpty());
    const QPolygonF clipped = ClipRing(corner, box);
    EXPECT_EQ(clipped.first(), clipped.last());
}

}  // namespace

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    QApplication app(argc, argv);
    return RUN_ALL_TESTS();
}
