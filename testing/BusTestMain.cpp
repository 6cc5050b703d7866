// Tests that start gishost: a session bus of their own, made before the
// first use of the bus, and a Qt application for the link.
#include <QCoreApplication>
#include <gtest/gtest.h>

#include "testing/BusHarness.h"

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    harness::PrivateBus bus;
    QCoreApplication app(argc, argv);
    return RUN_ALL_TESTS();
}
