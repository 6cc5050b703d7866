// Drives a Server from a Qt event loop, Qt 5 or Qt 6: the server's loop is
// one descriptor, served whenever it is readable. Header only, so that a
// Qt 5 plugin and the Qt 6 host each compile it against their own Qt.
#pragma once

#include <QObject>
#include <QSocketNotifier>

#include "host/server/Server.h"

namespace tavrel::server {

class QtLoop {
public:
    explicit QtLoop(Server& server) : server_(server), notifier_(server.Fd(), QSocketNotifier::Read) {
        QObject::connect(&notifier_, &QSocketNotifier::activated, [this] { server_.Process(); });
        server_.Process();  // what arrived while the server started
    }

private:
    Server& server_;
    QSocketNotifier notifier_;
};

}  // namespace tavrel::server
