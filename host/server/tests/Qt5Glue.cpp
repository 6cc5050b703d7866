// The Qt glue as a Qt 5 program compiles it: built, never run.
#include <QCoreApplication>

#include "host/server/qt/QtLoop.h"

void DriveFromQt(tavrel::server::Server& server) {
    tavrel::server::QtLoop loop(server);
    QCoreApplication::exec();
}
