// Serves the in-process model on the bus: one object path per host object
// ("/h/" + its key), one D-Bus interface per host interface, one method per
// operation. Failures answer with org.tavrel.Error.E<code> and the host's
// description. The control interface for tests lives on /control.
//
// Every client is known by its unique bus name: its cursors answer only it,
// and when it leaves the bus its cursors go and the vertices it changed and
// nobody committed go back. A client may ask for direct links (PeerAddress);
// each is a client of its own, and leaves when it closes or its bus name
// leaves. A commit first takes in every client known to be gone.
#pragma once

#include <QDBusConnection>
#include <QDBusObjectPath>
#include <QDBusServiceWatcher>
#include <QDBusVirtualObject>
#include <QHash>
#include <QSet>
#include <QString>
#include <QStringList>
#include <functional>
#include <memory>
#include <vector>

#include "gishost/adaptor/PeerLinks.h"
#include "host/Operations.h"
#include "hostmodel/model/Model.h"

namespace gishost {

inline constexpr const char* kServiceName = tavrel::ops::kBusService.data();

class Adaptor : public QDBusVirtualObject {
public:
    // Becomes the host's call hook: faults, and the call log when asked.
    Adaptor(Host& host, FaultPlan& faults, QDBusConnection bus);
    ~Adaptor() override;
    // Registers the object tree and /control; false when a path is taken.
    bool Register();

    // The interfaces the object at path implements and its children among
    // the published objects; Qt adds the standard interfaces around it.
    QString introspect(const QString& path) const override;
    bool handleMessage(const QDBusMessage& message, const QDBusConnection& connection) override;

    struct Call;
    using Method = std::function<QVariantList(Call&)>;
    QDBusObjectPath Publish(std::shared_ptr<Node> node, const QString& owner);
    // A direct link's address for the client with this unique bus name.
    QString OfferPeer(const QString& busName);

    // A method of the control interface: its name and signatures, once.
    struct ControlMethod {
        const char* name;
        const char* in;
        const char* out;
        std::function<QVariantList(const QVariantList&)> run;
    };

private:
    Answer Serve(const Request& request);
    Answer Dispatch(const Request& request);
    QDBusMessage Control(const QDBusMessage& message);
    void CheckCursorOwner(const QString& path, const QString& busName) const;
    void Release(const QString& path);
    void Watch(const QString& client);
    void RecordWriter(const QString& busName);
    void TakeInDepartures();
    void DropClient(const QString& client);
    void DropOwner(const QString& owner);
    std::vector<ControlMethod> ControlMethods();

    Host& host_;
    FaultPlan& faults_;
    QDBusConnection bus_;
    QDBusServiceWatcher watcher_;
    QSet<QString> watched_;  // clients whose leaving is watched
    QHash<QString, std::shared_ptr<Node>> objects_;
    QHash<QString, QString> queryOwners_;  // query path → the client: bus name or link
    struct Process {
        pid_t pid;                 // -1: not to be seen from here
        unsigned long long start;  // 0: gone
    };
    QHash<QString, Process> busWriters_;  // clients that wrote over the bus itself
    bool logging_ = false;
    QStringList callLog_;  // operations since StartCallLog, for tests of call order
    std::vector<ControlMethod> controls_;
    PeerLinks peers_;
};

}  // namespace gishost
