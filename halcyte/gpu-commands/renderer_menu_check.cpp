/*
 * Builds the main menu over a given list of sessions and reads its last menu back, triggering none
 * of its items. RunMenuHost answers the menu's questions from the values handed to run() and
 * reports no profiles and nothing managed. run() moves the sessions into that host, creates the
 * menu over it, and copies the last menu's title and the renderer item's state into an Outcome,
 * which line() turns into text for the log.
 */
#include "halcyte/gpu-commands/renderer_menu_check.h"

#include <QApplication>
#include <QMenu>
#include <QMenuBar>

#include "SandboxEngine/gpu/host_graphics_session.h"
#include "halcyte/delegate/main_menu.h"

namespace halcyte {

namespace {

// The delegate's view of its windows for the menus, with the run's windows.
class RunMenuHost final : public MainMenuHost {
 public:
  RunMenuHost(std::vector<std::shared_ptr<BrowserSession>> sessions, bool rendererAvailable, UserDefaults& defaults)
      : sessions_(std::move(sessions)), rendererAvailable_(rendererAvailable), defaults_(defaults) {}
  bool isReady() const override { return true; }
  std::vector<std::shared_ptr<BrowserSession>> menuSessions() const override { return sessions_; }
  // Null when no window of the application is active or the active one belongs to none of the
  // sessions. Testing `key` first keeps a session without a window from matching a null active
  // window.
  std::shared_ptr<BrowserSession> keyWindowSession() const override {
    QWidget* key = QApplication::activeWindow();
    for (auto& session : sessions_)
      if (key && session->window() == key) return session;
    return nullptr;
  }
  std::vector<ProfileMenuEntry> profileMenuEntries(std::optional<UUID>) const override { return {}; }
  std::optional<Profile> startupProfile() const override { return std::nullopt; }
  bool isManaged(const UUID&) const override { return false; }
  bool metalRendererAvailable() const override { return rendererAvailable_; }
  bool metalRendererEnabled() const override { return MetalRendererPreference::isEnabled(defaults_); }
  void perform(MenuCommand, const QVariant&) override {}

 private:
  std::vector<std::shared_ptr<BrowserSession>> sessions_;
  bool rendererAvailable_;
  UserDefaults& defaults_;
};

}  // namespace

std::string RendererMenuCheck::Outcome::line() const {
  return "[GPU browser] Menu renderer: " + title + ", OpenGL option enabled: " + (metalItemEnabled ? "true" : "false");
}

std::string RendererMenuCheck::expectedTitle(bool expectsQEMUDevice) {
  // The names BrowserSession::rendererDisplayName() gives a running window.
  return expectsQEMUDevice ? "Software" : "OpenGL";
}

RendererMenuCheck::Outcome RendererMenuCheck::run(std::vector<std::shared_ptr<BrowserSession>> sessions,
                                                  bool rendererAvailable, bool expectsQEMUDevice,
                                                  MainExecutor& executor, UserDefaults& defaults) {
  // Declared before the menu, so it is destroyed after it: the menu is created over a reference to
  // this host.
  RunMenuHost host(std::move(sessions), rendererAvailable, defaults);
  auto menu = MainMenu::create(host, executor);
  // Sets only the title; both flags keep their false defaults, so the early return below reports a
  // failed check.
  Outcome outcome{"missing"};
  const auto menus = menu->menuBar() ? menu->menuBar()->actions() : QList<QAction*>();
  if (menus.isEmpty()) return outcome;
  QAction* last = menus.back();
  outcome.title = last->text().toStdString();
  QAction* metal = nullptr;
  if (QMenu* submenu = last->menu())
    for (QAction* item : submenu->actions())
      if (item->text() == QLatin1String(metalItemTitle)) {
        metal = item;
        break;
      }
  // Stays false both for an absent item and for a disabled one; the outcome does not tell the two
  // apart.
  outcome.metalItemEnabled = metal && metal->isEnabled();
  outcome.passed = outcome.title == expectedTitle(expectsQEMUDevice) && outcome.metalItemEnabled;
  return outcome;
}

}  // namespace halcyte
