// The QGuiApplication of tests that draw without widgets (fonts and image
// formats need one), on Qt's offscreen platform so that no display is needed.

#include <gtest/gtest.h>

#include <QGuiApplication>
#include <memory>

namespace {

class GuiTestApplication : public ::testing::Environment {
 public:
  void SetUp() override {
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    // On the offscreen platform the caller's display is not the tests' either:
    // Qt would take OpenGL from it, and the programs a test starts a desktop.
    if (qgetenv("QT_QPA_PLATFORM") == "offscreen") {
      for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "XDG_SESSION_TYPE"}) qunsetenv(name);
    }
    application_ = std::make_unique<QGuiApplication>(argc_, argv_);
  }
  void TearDown() override { application_.reset(); }

 private:
  int argc_ = 1;
  char name_[16] = "halcyte-tests";
  char* argv_[2] = {name_, nullptr};
  std::unique_ptr<QGuiApplication> application_;
};

[[maybe_unused]] ::testing::Environment* const environment =
    ::testing::AddGlobalTestEnvironment(new GuiTestApplication);

}  // namespace
