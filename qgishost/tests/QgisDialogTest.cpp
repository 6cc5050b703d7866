// The plugin's question before marking, as a user reads it: every layer
// with the zone its numbers are of, the zone offered first.
#include <gtest/gtest.h>

#include <QApplication>
#include <QComboBox>
#include <QLabel>
#include <QTableWidget>
#include <QTranslator>

#include "qgishost/plugin/MarkDialog.h"

namespace {

// The dialog gets two layers, дороги with zone 2 and lakes with zone 0, which the second row shows
// as "not all of one zone"; zones 1 to 3 are offered and 2 is the suggested one.
TEST(MarkDialog, ListsEachLayerWithTheZoneItsNumbersAreOf) {
    const qgishost::MarkDialog dialog({{QStringLiteral("дороги"), 2}, {QStringLiteral("lakes"), 0}},
                                      {QStringLiteral("1"), QStringLiteral("2"), QStringLiteral("3")}, 2);
    ASSERT_EQ(dialog.table->rowCount(), 2);
    const QStringList shown = {dialog.table->item(0, 0)->text(), dialog.table->item(0, 1)->text(),
                               dialog.table->item(1, 0)->text(), dialog.table->item(1, 1)->text()};
    EXPECT_EQ(shown, (QStringList{QStringLiteral("дороги"), QStringLiteral("MSK-74 zone 2"), QStringLiteral("lakes"),
                                  QStringLiteral("not all of one zone")}));
    EXPECT_EQ(dialog.Zone(), 2) << "the zone the numbers are of, offered first";
    EXPECT_EQ(dialog.zoneBox->count(), 3);
}

// The plugin's Russian translation, as QGIS in Russian shows the dialog.
TEST(MarkDialog, SpeaksRussianWithTheRussianTranslation) {
    QTranslator russian;
    // The assertion stops the test if the translation file at MSK74_PLUGIN_QM_RU cannot be loaded.
    ASSERT_TRUE(russian.load(QStringLiteral(MSK74_PLUGIN_QM_RU)));
    QCoreApplication::installTranslator(&russian);
    const qgishost::MarkDialog dialog({{QStringLiteral("дороги"), 2}, {QStringLiteral("lakes"), 0}},
                                      {QStringLiteral("1"), QStringLiteral("2"), QStringLiteral("3")}, 2);
    // The translator is removed once the dialog is built, so the checks below can still see
    // Russian only because the dialog fixes its texts at construction.
    QCoreApplication::removeTranslator(&russian);
    EXPECT_EQ(dialog.windowTitle(), QStringLiteral("Отметить пересчитанные слои как МСК-74"));
    EXPECT_EQ(dialog.table->item(0, 1)->text(), QStringLiteral("МСК-74, зона 2"));
    EXPECT_EQ(dialog.table->item(1, 1)->text(), QStringLiteral("не все в одной зоне"));
    // Index 2 is the third offered zone, "3".
    EXPECT_EQ(dialog.zoneBox->itemText(2), QStringLiteral("МСК-74, зона 3"));
}

}  // namespace

int main(int argc, char** argv) {
    // The offscreen platform lets the QApplication needed for widgets start without a display; it
    // must be set before the application is constructed.
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
