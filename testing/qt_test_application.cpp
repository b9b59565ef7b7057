// The QApplication of the widget and executor tests, on Qt's offscreen
// platform so that no display is needed. Linked into the Qt test binaries.

#include <gtest/gtest.h>

#include <QApplication>
#include <memory>

namespace {

class QtTestApplication : public ::testing::Environment {
 public:
  void SetUp() override {
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    // On the offscreen platform the caller's display is not the tests' either:
    // Qt would take OpenGL from it, and the programs a test starts a desktop.
    if (qgetenv("QT_QPA_PLATFORM") == "offscreen") {
      for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "XDG_SESSION_TYPE"}) qunsetenv(name);
    }
    application_ = std::make_unique<QApplication>(argc_, argv_);
  }
  void TearDown() override { application_.reset(); }

 private:
  int argc_ = 1;
  char name_[16] = "halcyte-tests";
  char* argv_[2] = {name_, nullptr};
  std::unique_ptr<QApplication> application_;
};

[[maybe_unused]] ::testing::Environment* const environment =
    ::testing::AddGlobalTestEnvironment(new QtTestApplication);

}  // namespace
