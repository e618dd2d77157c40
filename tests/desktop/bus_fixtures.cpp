/*
 * Shared D-Bus helpers for desktop tests. A gtest global environment starts a private bus before
 * any test and points DBUS_SESSION_BUS_ADDRESS at it. The helpers connect clients to that address,
 * make calls that wait in the Qt event loop, and read and write MPRIS properties on the fixed
 * player path. PropertiesRecorder and SeekedRecorder collect signals, and NotificationServer
 * stands in for the notification service, storing each Notify call and sending ActionInvoked on
 * request. Recorders and the server subscribe or register in their constructors and undo it in
 * their destructors, so their lifetime bounds what they see.
 */
#include "tests/desktop/bus_fixtures.h"

#include <memory>

#include <QDBusArgument>
#include <QDBusConnectionInterface>
#include <QDBusPendingCall>
#include <QDBusVariant>
#include <QTest>
#include <gtest/gtest.h>

#include "tests/desktop/private_bus.h"

namespace testsupport {

namespace {

const QString kMprisPath = QStringLiteral("/org/mpris/MediaPlayer2");
const QString kProperties = QStringLiteral("org.freedesktop.DBus.Properties");
const QString kPlayer = QStringLiteral("org.mpris.MediaPlayer2.Player");

// Starts the bus before the first test, so that the session bus every
// later connection reaches is this one, and ends it after the last.
class BusEnvironment : public ::testing::Environment {
public:
    void SetUp() override {
        bus_ = std::make_unique<PrivateBus>();
        // The variable is only changed when the bus reports an address; otherwise any existing
        // session address is left as it was.
        if (!bus_->Address().isEmpty())
            qputenv("DBUS_SESSION_BUS_ADDRESS", bus_->Address().toUtf8());
    }
    void TearDown() override { bus_.reset(); }
    // Empty before SetUp and after TearDown.
    QString Address() const { return bus_ ? bus_->Address() : QString(); }

private:
    std::unique_ptr<PrivateBus> bus_;
};

// Registered during static initialisation, before main runs any test; gtest owns the object, and
// this pointer only lets PrivateBusAddress reach it.
BusEnvironment *environment =
    static_cast<BusEnvironment *>(::testing::AddGlobalTestEnvironment(new BusEnvironment));

} // namespace

QString PrivateBusAddress() {
    return environment->Address();
}

QDBusConnection ClientConnection(const QString &name) {
    // Qt hands back an existing connection registered under the same name, so callers need
    // distinct names for distinct clients.
    return QDBusConnection::connectToBus(PrivateBusAddress(), name);
}

bool WaitUntil(const std::function<bool()> &done, int timeout_ms) {
    // qWaitFor keeps processing events while polling, returning true once done holds and false at
    // the timeout.
    return QTest::qWaitFor(done, timeout_ms);
}

QDBusMessage Call(const QDBusConnection &bus, const QString &service, const QString &path,
                  const QString &interface, const QString &method, const QVariantList &args) {
    QDBusMessage message = QDBusMessage::createMethodCall(service, path, interface, method);
    message.setArguments(args);
    QDBusPendingCall pending = bus.asyncCall(message, 5000);
    // The wait outlasts the 5000 ms call timeout, so the bus's own timeout error normally arrives
    // first; test.Timeout is made locally only if nothing finished at all.
    if (!WaitUntil([&] { return pending.isFinished(); }, 6000))
        return message.createErrorReply(QStringLiteral("test.Timeout"), QStringLiteral("no reply"));
    return pending.reply();
}

QVariant GetProperty(const QDBusConnection &bus, const QString &service, const QString &interface,
                     const QString &property) {
    const QDBusMessage reply =
        Call(bus, service, kMprisPath, kProperties, QStringLiteral("Get"), {interface, property});
    // Error replies and empty replies both become an invalid QVariant.
    if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty())
        return {};
    // Get answers with a value wrapped in a D-Bus variant, unwrapped here.
    QVariant value = reply.arguments().front().value<QDBusVariant>().variant();
    // Maps arrive unparsed; the one map property (Metadata) is read here.
    if (value.userType() == qMetaTypeId<QDBusArgument>())
        return qdbus_cast<QVariantMap>(value.value<QDBusArgument>());
    return value;
}

QDBusMessage SetProperty(const QDBusConnection &bus, const QString &service,
                         const QString &interface, const QString &property, const QVariant &value) {
    // Set needs the value wrapped as a D-Bus variant; the reply is returned so callers can check
    // for an error.
    return Call(bus, service, kMprisPath, kProperties, QStringLiteral("Set"),
                {interface, property, QVariant::fromValue(QDBusVariant(value))});
}

PropertiesRecorder::PropertiesRecorder(QDBusConnection bus) : bus_(std::move(bus)) {
    // An empty service matches PropertiesChanged from any sender on the MPRIS path.
    bus_.connect(QString(), kMprisPath, kProperties, QStringLiteral("PropertiesChanged"), this,
                 SLOT(changed(QString, QVariantMap, QStringList)));
    // The match rule goes to the bus without waiting for an answer; a call
    // answered after it means the bus has it, so no signal sent from now on
    // is missed.
    bus_.interface()->isServiceRegistered(QStringLiteral("org.freedesktop.DBus"));
}

PropertiesRecorder::~PropertiesRecorder() {
    bus_.disconnect(QString(), kMprisPath, kProperties, QStringLiteral("PropertiesChanged"), this,
                    SLOT(changed(QString, QVariantMap, QStringList)));
}

std::vector<QVariant> PropertiesRecorder::Values(const QString &property) const {
    std::vector<QVariant> values;
    // Values come back in arrival order, one per change, repeats included.
    for (const auto &[name, value] : seen_) {
        if (name == property)
            values.push_back(value);
    }
    return values;
}

void PropertiesRecorder::changed(const QString &, const QVariantMap &properties,
                                 const QStringList &) {
    // The interface name and invalidated list are ignored, so changes from every interface land in
    // one list.
    for (auto it = properties.begin(); it != properties.end(); ++it) {
        QVariant value = it.value();
        if (value.userType() == qMetaTypeId<QDBusArgument>())
            value = qdbus_cast<QVariantMap>(value.value<QDBusArgument>());
        seen_.emplace_back(it.key(), value);
    }
}

SeekedRecorder::SeekedRecorder(QDBusConnection bus) : bus_(std::move(bus)) {
    bus_.connect(QString(), kMprisPath, kPlayer, QStringLiteral("Seeked"), this,
                 SLOT(seeked(qlonglong)));
    // As for PropertiesRecorder: once this call is answered, the bus has
    // the match rule.
    bus_.interface()->isServiceRegistered(QStringLiteral("org.freedesktop.DBus"));
}

SeekedRecorder::~SeekedRecorder() {
    bus_.disconnect(QString(), kMprisPath, kPlayer, QStringLiteral("Seeked"), this,
                    SLOT(seeked(qlonglong)));
}

void SeekedRecorder::seeked(qlonglong position) {
    // Positions are kept in arrival order with no deduplication.
    positions_.push_back(position);
}

NotificationServer::NotificationServer(QDBusConnection bus) : bus_(std::move(bus)) {
    // The service name is only claimed when the object registered; registered_ is false if either
    // step fails.
    registered_ = bus_.registerObject(QStringLiteral("/org/freedesktop/Notifications"),
                                      QStringLiteral("org.freedesktop.Notifications"), this,
                                      QDBusConnection::ExportAllSlots) &&
                  bus_.registerService(QStringLiteral("org.freedesktop.Notifications"));
}

NotificationServer::~NotificationServer() {
    bus_.unregisterService(QStringLiteral("org.freedesktop.Notifications"));
    bus_.unregisterObject(QStringLiteral("/org/freedesktop/Notifications"));
}

uint NotificationServer::Notify(const QString &app_name, uint replaces_id, const QString &app_icon,
                                const QString &summary, const QString &body,
                                const QStringList &actions, const QVariantMap &hints,
                                int expire_timeout) {
    // Ids start at 41 and rise by one per call regardless of replaces_id: the third Notify returns
    // 43.
    const uint id = static_cast<uint>(notices_.size()) + 41;
    notices_.push_back(
        {app_name, replaces_id, app_icon, summary, body, actions, hints, expire_timeout, id});
    return id;
}

void NotificationServer::InvokeAction(uint id, const QString &action) {
    QDBusMessage signal = QDBusMessage::createSignal(
        QStringLiteral("/org/freedesktop/Notifications"),
        QStringLiteral("org.freedesktop.Notifications"), QStringLiteral("ActionInvoked"));
    signal << id << action;
    // The signal leaves through the server's own connection, so listeners see it coming from the
    // service name it claimed.
    bus_.send(signal);
}

} // namespace testsupport
