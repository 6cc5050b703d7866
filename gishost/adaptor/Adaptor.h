// Serves the in-process model on the bus: one object path per host object
// ("/h/" + its key), one D-Bus interface per host interface, one method per
// operation. Failures answer with org.tavrel.Error.E<code> and the host's
// description. The control interface for tests lives on /control.
#pragma once

#include <QDBusConnection>
#include <QDBusObjectPath>
#include <QDBusServiceWatcher>
#include <QDBusVirtualObject>
#include <QHash>
#include <QString>
#include <QStringList>
#include <functional>
#include <memory>

#include "Model.h"

namespace gishost {

inline constexpr char kServiceName[] = "org.tavrel.Running.C04088492_0485_11D4_9719_000021C6D845";

class Adaptor : public QDBusVirtualObject {
public:
    // Becomes the host's call hook: faults, and the call log when asked.
    Adaptor(Host& host, FaultPlan& faults, QDBusConnection bus);
    ~Adaptor() override;
    // Registers the object tree and /control; false when a path is taken.
    bool Register();

    QString introspect(const QString& path) const override;
    bool handleMessage(const QDBusMessage& message, const QDBusConnection& connection) override;

    struct Call;
    using Method = std::function<QVariantList(Call&)>;
    QDBusObjectPath Publish(std::shared_ptr<Node> node, const QString& owner);

private:
    QDBusMessage Dispatch(const QDBusMessage& message);
    QDBusMessage Control(const QDBusMessage& message);
    void Release(const QString& path);
    void DropOwner(const QString& owner);

    Host& host_;
    FaultPlan& faults_;
    QDBusConnection bus_;
    QDBusServiceWatcher watcher_;
    QHash<QString, std::shared_ptr<Node>> objects_;
    QHash<QString, QString> queryOwners_;  // query path → the client's unique bus name
    bool logging_ = false;
    QStringList callLog_;  // operations since StartCallLog, for tests of call order
};

}  // namespace gishost
