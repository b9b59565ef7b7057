// The enrolment window offscreen against the application state with a fake
// sync service: when Enroll is enabled, what a submission sends (trimmed
// code, a bare host as https://, the device name as typed; a server field
// that names no server is refused), the spinner and the
// error line, Return and Escape, and the host's one-window rule.

#include "halcyte/enrollment/enrollment_view.h"

#include <gtest/gtest.h>

#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QApplication>
#include <QKeyEvent>
#include <QToolButton>

#include "halcyte/app-state/app_state_test_support.h"
#include "testing/fake_managed_sync_service.h"

namespace halcyte {
namespace {

// A key press as the window system delivers it: to the widget, then up to its parents.
void press(QWidget* widget, int key) {
  QKeyEvent down(QEvent::KeyPress, key, Qt::NoModifier);
  QApplication::sendEvent(widget, &down);
}

struct EnrollmentViewTest : testing::AppStateFixture {
  std::shared_ptr<testing::FakeManagedSyncService> service;
  int done = 0;
  std::unique_ptr<EnrollmentView> view;

  void SetUp() override {
    AppStateFixture::SetUp();
    service = std::make_shared<testing::FakeManagedSyncService>(storage(), keychain);
    customize = [this](AppState::Environment& env) {
      env.managedSync = service;
      env.computerName = [] { return std::optional<std::string>("Fallback Host"); };
    };
    makeReady();
    view = std::make_unique<EnrollmentView>(
        state, [this] { ++done; }, QStringLiteral("Ada's Workstation"), [] { return std::string("https://cp.example/api"); });
    view->show();
  }
  void TearDown() override {
    view.reset();
    service->failEverythingRunning();
    AppStateFixture::TearDown();
  }
  void type(QLineEdit* field, const QString& text) {
    field->setText(text);
  }
};

TEST_F(EnrollmentViewTest, EnablesEnrollOnlyForACodeThatIsNotBlank) {
  EXPECT_FALSE(view->enrollButton()->isEnabled());
  for (auto [text, enabled] : {std::pair{" \t ", false}, {"\n", false}, {"x", true}, {"  apple-banana  ", true}}) {
    type(view->codeField(), text);
    EXPECT_EQ(view->enrollButton()->isEnabled(), enabled) << text;
  }
  EXPECT_TRUE(view->cancelButton()->isEnabled());
  EXPECT_EQ(view->deviceField()->text(), "Ada's Workstation");
  EXPECT_EQ(view->serverField()->placeholderText(), "https://cp.example/api");
  EXPECT_FALSE(view->serverField()->isVisibleTo(view.get()));  // Advanced starts collapsed
  view->advancedToggle()->click();
  EXPECT_TRUE(view->serverField()->isVisibleTo(view.get()));
}

TEST_F(EnrollmentViewTest, SendsTheTrimmedCodeTheServerTypedAndTheNameAsTyped) {
  struct Case {
    QString code, server, device;
    std::string sentCode, sentServer, sentDevice;
  } cases[] = {
      {"amber-basil\n", "", "  Lab box  ", "amber-basil", "https://default.example.com", "Lab box"},
      {"one two", "   ", "", "one two", "https://default.example.com", "Fallback Host"},
      {"code", " https://cp.acme.test/api ", "X", "code", "https://cp.acme.test/api", "X"},
      {"code", "manage.corp.example", "X", "code", "https://manage.corp.example", "X"},
      {"code", "localhost:8443/api", "X", "code", "https://localhost:8443/api", "X"},
  };
  for (const auto& c : cases) {
    type(view->codeField(), c.code);
    type(view->serverField(), c.server);
    type(view->deviceField(), c.device);
    view->submit();
    executor.runPending();
    ASSERT_EQ(service->enrolments.size(), 1u);
    const auto& sent = service->enrolments.front();
    EXPECT_EQ(sent.code, c.sentCode);
    EXPECT_EQ(sent.serverURL, c.sentServer);
    EXPECT_EQ(sent.deviceName, c.sentDevice);  // the state trims and substitutes, not the view
    service->failEnrolment("again");
    executor.runPending();
  }
}

// A server field that names no server never sends the code to the default
// server: the window says why and the code stays for correction.
TEST_F(EnrollmentViewTest, RefusesAServerFieldThatNamesNoServer) {
  for (QString server : {"not a url", "ftp://cp.example", "https:///p", "http://"}) {
    type(view->codeField(), "amber-basil");
    type(view->serverField(), server);
    view->submit();
    executor.runPending();
    EXPECT_TRUE(service->enrolments.empty()) << server.toStdString();
    EXPECT_FALSE(view->inFlight());
    ASSERT_TRUE(view->errorMessage()) << server.toStdString();
    EXPECT_NE(view->errorMessage()->indexOf("is not a server address"), -1) << view->errorMessage()->toStdString();
    EXPECT_TRUE(view->errorLine()->isVisibleTo(view.get()));
    EXPECT_EQ(view->codeField()->text(), "amber-basil");
  }
  type(view->serverField(), "cp.acme.test");
  view->submit();
  executor.runPending();
  ASSERT_EQ(service->enrolments.size(), 1u);
  EXPECT_EQ(service->enrolments.front().serverURL, "https://cp.acme.test");
  EXPECT_FALSE(view->errorMessage());
}

TEST_F(EnrollmentViewTest, ShowsProgressThenTheErrorAndClosesOnSuccess) {
  type(view->codeField(), "amber-basil-cedar");
  press(view->codeField(), Qt::Key_Return);  // Return presses the default button
  executor.runPending();
  ASSERT_EQ(service->enrolments.size(), 1u);
  EXPECT_TRUE(view->inFlight());
  EXPECT_FALSE(view->enrollButton()->isEnabled());
  EXPECT_TRUE(view->enrollButton()->text().isEmpty());  // the spinner stands in for the title
  press(view->codeField(), Qt::Key_Return);   // nothing while in flight
  executor.runPending();
  EXPECT_EQ(service->enrolments.size(), 1u);

  service->failEnrolment("HTTP 401: {\"error\":\"invalid or expired enrollment code\"}");
  executor.runPending();
  EXPECT_FALSE(view->inFlight());
  EXPECT_TRUE(view->errorLine()->isVisibleTo(view.get()));
  EXPECT_EQ(view->errorLine()->text(), "HTTP 401: {\"error\":\"invalid or expired enrollment code\"}");
  EXPECT_EQ(view->codeField()->text(), "amber-basil-cedar");  // fields as they were
  EXPECT_EQ(done, 0);
  // One picture of the failed attempt for review, beside the build's other shots.
  if (const char* binary = std::getenv("HALCYTE_BINARY_DIR")) {
    std::filesystem::create_directories(std::filesystem::path(binary) / "shots");
    view->advancedToggle()->click();
    view->grab().save(QString::fromStdString((std::filesystem::path(binary) / "shots" / "enrollment-error.png").string()));
  }

  view->enrollButton()->click();
  executor.runPending();
  EXPECT_FALSE(view->errorLine()->isVisibleTo(view.get()));  // cleared by the next attempt
  service->finishEnrolment("acme-1");
  executor.runPending();
  EXPECT_EQ(done, 1);
  EXPECT_FALSE(view->inFlight());

  press(view.get(), Qt::Key_Escape);
  EXPECT_EQ(done, 2);
}

TEST_F(EnrollmentViewTest, TheHostKeepsOneWindowAndItsFieldsWhileItIsOpen) {
  EnrollmentWindowHost host(state, [] { return std::optional<std::string>("Host Name"); },
                            [] { return std::string("https://cp.example/api"); });
  host.show();
  ASSERT_TRUE(host.window());
  EnrollmentView* first = host.window();
  EXPECT_EQ(first->windowTitle(), "Enroll in Enterprise Management");
  EXPECT_EQ(first->deviceField()->text(), "Host Name");
  first->codeField()->setText("typed");
  host.show();
  EXPECT_EQ(host.window(), first);
  EXPECT_EQ(first->codeField()->text(), "typed");

  first->cancelButton()->click();  // onDone closes and forgets it
  EXPECT_FALSE(host.window());
  host.show();
  ASSERT_TRUE(host.window());
  EXPECT_EQ(host.window()->codeField()->text(), "");
}

}  // namespace
}  // namespace halcyte
