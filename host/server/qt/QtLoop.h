// Drives a Server from a Qt event loop, Qt 5 or Qt 6: the server's loop is
// one descriptor, served whenever it is readable. Header only, so that a
// Qt 5 plugin and the Qt 6 host each compile it against their own Qt.
#pragma once

#include <QObject>
#include <QSocketNotifier>
#include <QTimer>

#include "host/server/Server.h"

namespace tavrel::server {

class QtLoop {
public:
    explicit QtLoop(Server& server) : server_(server), notifier_(server.Fd(), QSocketNotifier::Read) {
        again_.setSingleShot(true);
        QObject::connect(&notifier_, &QSocketNotifier::activated, [this] { Process(); });
        QObject::connect(&again_, &QTimer::timeout, [this] { Process(); });
        Process();  // what arrived while the server started
    }

private:
    // More is ready after a round: the rest after the toolkit's own events.
    void Process() {
        if (server_.Process()) again_.start(0);
    }

    Server& server_;
    QSocketNotifier notifier_;
    QTimer again_;
};

}  // namespace tavrel::server
