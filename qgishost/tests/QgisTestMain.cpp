// main() for the tests that drive QGIS in process: QGIS's application
// without a GUI, its settings in a folder of the run's own.
#include <gtest/gtest.h>

#include "testing/qgis/HeadlessQgis.h"

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    // Listing the tests (CTest does it at each build) needs no QGIS, whose
    // start takes seconds.
    if (GTEST_FLAG_GET(list_tests)) return RUN_ALL_TESTS();
    const HeadlessQgis qgis(argc, argv);
    return RUN_ALL_TESTS();
}
