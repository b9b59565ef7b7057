/*
 * Drives ScriptingService end to end over a private dbus-daemon, with gdbus as the outside client
 * and in-memory fakes behind the commands. A request goes from the gdbus process through the
 * daemon to the service in this process, on to the fake host or defaults, and back as printed
 * text. Service and test share one thread, so a waiting test must keep turning both Qt's event
 * loop and the fake executor, as call() does.
 */
#include "halcyte/scripting/scripting_service.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCall>
#include <QElapsedTimer>
#include <QProcess>
#include <QThread>

#include "halcyte/scripting/scripting_test_support.h"

namespace halcyte {
namespace {

// A session bus of the test's own, and the service on it offscreen.
struct ScriptingServiceTest : ::testing::Test, testing::ScriptingFixture {
  QProcess daemon;
  QString address;
  std::optional<QDBusConnection> connection;
  std::unique_ptr<ScriptingService> service;
  // The service's app callback reads this at each lookup, so a test can set it to null to take the
  // application away while the service runs.
  std::shared_ptr<ScriptingHost> served = host;

  // Answers the restart question when the test says so.
  struct HeldAlerts final : AlertPresenter {
    Completion pending;
    AlertResponse runModal(const Alert&) override { return {}; }
    void beginSheet(const Alert&, QWidget*, Completion done) override { pending = std::move(done); }
    bool modalWindowUp() const override { return bool(pending); }
  } held;

  void SetUp() override {
    // --nofork keeps the daemon as this QProcess's own child, so that TearDown can kill it, and
    // --print-address=1 writes the bus address to standard output for the read below.
    daemon.start("dbus-daemon", {"--session", "--nofork", "--nopidfile", "--print-address=1"});
    ASSERT_TRUE(daemon.waitForStarted(5000)) << "dbus-daemon missing (package dbus)";
    ASSERT_TRUE(daemon.waitForReadyRead(5000));
    address = QString::fromUtf8(daemon.readLine()).trimmed();
    // QtDBus keeps connections by name for the whole process, and connecting under a name in use
    // returns the old connection. A fresh number per test avoids getting one tied to an earlier
    // test's daemon.
    static int serial = 0;
    connection = QDBusConnection::connectToBus(address, QStringLiteral("scripting-test-%1").arg(++serial));
    ASSERT_TRUE(connection->isConnected());
    service = std::make_unique<ScriptingService>(
        ScriptingService::Environment{executor, defaults, hostSettings, held, [this] { return served; }}, connection);
    ASSERT_TRUE(service->start());
  }

  void TearDown() override {
    // The service stops in its destructor and needs the connection to give up its name, so it goes
    // first. TearDown also runs after a failed SetUp, which is why the connection may be absent.
    service.reset();
    if (connection) QDBusConnection::disconnectFromBus(connection->name());
    daemon.kill();
    daemon.waitForFinished(5000);
  }

  struct Reply {
    int exitCode = -1;
    QString out, err;
  };

  // gdbus call on the private bus while the loop keeps serving; `during` runs while it waits.
  Reply call(const char* method, const QString& direct, const QString& arguments = "@a{sv} {}",
             std::function<bool()> during = nullptr) {
    QProcess client;
    // The default argument spells out its type, @a{sv}, because an empty dictionary alone has none
    // to infer. The -- ends the options, so the values after it are read as arguments.
    client.start("gdbus", {"call", "--address", address, "--dest", ScriptingService::kServiceName, "--object-path",
                           ScriptingService::kObjectPath, "--method",
                           QString(ScriptingService::kInterface) + "." + method, "--", direct, arguments});
    EXPECT_TRUE(client.waitForStarted(5000)) << "gdbus missing (package libglib2.0-bin)";
    QElapsedTimer clock;
    clock.start();
    while (client.state() != QProcess::NotRunning && clock.elapsed() < 20000) {
      // Each turn delivers bus traffic to the service, runs what was posted to the fake executor,
      // then gives the client up to 5 ms to finish. Without runPending(), an answer the host
      // posts, such as the one from deleteProfile(), would not be delivered.
      QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
      executor.runPending();
      if (during && during()) during = nullptr;
      client.waitForFinished(5);
    }
    return {client.exitCode(), QString::fromUtf8(client.readAllStandardOutput()).trimmed(),
            QString::fromUtf8(client.readAllStandardError()).trimmed()};
  }
};

TEST_F(ScriptingServiceTest, CommandsAnswerOverTheBus) {
  Reply created = call("CreateProfile", "Work", "{'persistent': <true>, 'color': <'teal'>}");
  ASSERT_EQ(created.exitCode, 0) << created.err.toStdString();
  ASSERT_EQ(host->profiles.size(), 1u);
  EXPECT_EQ(created.out.toStdString(), "('" + host->profiles[0].id().string() + "',)");
  EXPECT_TRUE(host->profiles[0].settings.persistent);

  // A wrongly typed argument counts as absent: "persistent" as a text.
  Reply other = call("CreateProfile", "Other", "{'persistent': <'true'>, 'color': <7>}");
  ASSERT_EQ(other.exitCode, 0) << other.err.toStdString();
  EXPECT_FALSE(host->profiles[1].settings.persistent);
  EXPECT_FALSE(host->profiles[1].color);

  Reply list = call("ListProfiles", "");
  ASSERT_EQ(list.exitCode, 0);
  EXPECT_TRUE(list.out.contains("\"name\": \"Work\"")) << list.out.toStdString();
  EXPECT_EQ(call("DeleteProfile", "Other").out, "('',)") << "nothing is the empty text";

  Reply missing = call("GetProfileSetting", "ghost", "{'key': <'gpu'>}");
  EXPECT_NE(missing.exitCode, 0);
  EXPECT_TRUE(missing.err.contains("io.halcyte.Scripting1.Error: Profile not found: ghost")) << missing.err.toStdString();

  // The wrong signature is refused, not run.
  QDBusConnection client = QDBusConnection::connectToBus(address, QStringLiteral("scripting-test-client"));
  QDBusMessage message = QDBusMessage::createMethodCall(ScriptingService::kServiceName, ScriptingService::kObjectPath,
                                                        ScriptingService::kInterface, "CreateProfile");
  // An int32 in place of the dictionary makes the signature (s, i) instead of (s, a{sv}).
  message << QString("Third") << 5;
  // The service runs on this same thread, so a blocking call would keep it from answering; the
  // call is asynchronous and the loop turns until the reply is in.
  QDBusPendingCall pending = client.asyncCall(message);
  while (!pending.isFinished()) QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
  EXPECT_EQ(pending.error().type(), QDBusError::InvalidArgs);
  // Work and Other were created and Other was deleted, so a count of 1 shows that Third was not
  // added.
  EXPECT_EQ(host->profiles.size(), 1u);
  QDBusConnection::disconnectFromBus(client.name());
  Reply unknown = call("NoSuchCommand", "");
  EXPECT_NE(unknown.exitCode, 0);
  EXPECT_TRUE(unknown.err.contains("UnknownMethod: No such command: NoSuchCommand")) << unknown.err.toStdString();

  // The dictionary lists the twelve commands.
  QProcess introspect;
  introspect.start("gdbus", {"introspect", "--address", address, "--dest", ScriptingService::kServiceName,
                             "--object-path", ScriptingService::kObjectPath});
  while (introspect.state() != QProcess::NotRunning) {
    QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    introspect.waitForFinished(5);
  }
  QString xml = QString::fromUtf8(introspect.readAllStandardOutput());
  for (const char* method : {"CreateProfile", "DeleteProfile", "ListProfiles", "GetProfileSetting",
                             "SetProfileSetting", "GetAppSetting", "SetAppSetting", "ToggleWarp",
                             "OpenProfileSettings", "ToggleTrace", "GetTrace", "GetAppState"}) {
    EXPECT_TRUE(xml.contains(QString(method) + "(")) << method << " missing from\n" << xml.toStdString();
  }
}

TEST_F(ScriptingServiceTest, TheRestartQuestionAnswersLater) {
  host->openSessions = {{UUID::random(), host->add("Work")}};
  bool wasWaiting = false;
  Reply reply = call("SetAppSetting", "vm.memoryGB", "{'toValue': <'6'>}", [&] {
    if (!held.pending) return false;
    wasWaiting = true;  // the call is still open while the question is up
    // Moved out first, so that a question raised by the answer itself could be stored without
    // replacing the function being run.
    auto answer = std::move(held.pending);
    answer(AlertResponse{1});
    return true;
  });
  EXPECT_TRUE(wasWaiting);
  EXPECT_EQ(reply.exitCode, 0) << reply.err.toStdString();
  EXPECT_EQ(reply.out, "('',)");
  EXPECT_EQ(defaults.integerValue("vm.memoryGB"), 6);
}

TEST_F(ScriptingServiceTest, WithoutTheApplicationAndWithoutABus) {
  served = nullptr;
  EXPECT_EQ(call("CreateProfile", "Work").out, "('error: app not ready',)");

  // A second service cannot take the name; a dead bus only ends scripting.
  ScriptingService second({executor, defaults, hostSettings, held, nullptr}, connection);
  EXPECT_FALSE(second.start());
  EXPECT_TRUE(service->isRunning());
  daemon.kill();
  daemon.waitForFinished(5000);
  // Gives Qt time to notice the lost connection, so that stop() is tried on a bus that has already
  // gone.
  for (int i = 0; i < 20; ++i) QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
  service->stop();
  EXPECT_FALSE(service->isRunning());
  auto gone = QDBusConnection::connectToBus(QStringLiteral("unix:path=/nonexistent/bus"), "scripting-test-none");
  ScriptingService offline({executor, defaults, hostSettings, held, nullptr}, gone);
  EXPECT_FALSE(offline.start());
  QDBusConnection::disconnectFromBus("scripting-test-none");
}

}  // namespace
}  // namespace halcyte
