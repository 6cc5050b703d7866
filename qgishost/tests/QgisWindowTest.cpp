// The tool's own window against a running QGIS, clicked as a user clicks it:
// the zone picked in its list, "Перенос видимых" pressed, the box at the end
// answered; the files read back with GDAL afterwards.
#include <gtest/gtest.h>

#include <QApplication>
#include <QtTest/QTest>

#include <string>

#include "app/BusCommands.h"
#include "app/LogModel.h"
#include "app/Unit1.h"
#include "qgishost/tests/QgisRun.h"
#include "testing/BoxProbe.h"
#include "transfer/HostReferences.h"

namespace {

namespace fs = std::filesystem;

TEST(QgisWindow, VisibleMapsByClicks) {
    const fs::path dir = fs::temp_directory_path() / ("msk74-qgis-window-" + std::to_string(::getpid()));
    const auto before = qgisrun::MakeProject(dir);
    {
        qgisrun::Qgis qgis(dir);
        ASSERT_TRUE(qgisrun::HideGaugesOnceLoaded());
        TForm1 form(U'.', BusCommands());
        form.show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&form));
        form.ComboBox1->setFocus();
        QTest::keyClick(form.ComboBox1, Qt::Key_Down);  // "1" → "2"
        ASSERT_EQ(form.ComboBox1->currentText(), "2");
        const SeenBox seen =
            WithBox([&] { QTest::mouseClick(form.SpeedButton1, Qt::LeftButton); }, PressKey(Qt::Key_Return));
        EXPECT_EQ(seen.text, "END");
        EXPECT_GT(form.Log().rowCount(), 40);
        transfer::ReleaseHostReferences();
    }
    const int vertices = qgisrun::ExpectLayers(
        dir, before,
        {{"дороги", true}, {"parcels", true}, {"wells", true}, {"lakes", true}, {"trails", false}, {"gauges", false}});
    EXPECT_GT(vertices, 40);
    fs::remove_all(dir);
}

}  // namespace

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    harness::PrivateBus bus;
    QApplication app(argc, argv);
    return RUN_ALL_TESTS();
}
