/*
 * Triggers New Window through a freshly built main menu and confirms that the command reached a
 * shared window. Host supplies the menu with the run's windows and receives its commands; its
 * perform() raises a flag when it passes New Window on. run() waits, builds host and menu, finds
 * the item, triggers it and reads that flag, then closes the primary window if asked. The host and
 * the menu live on in the returned object, which the caller has to keep for as long as the menu is
 * needed.
 */
#include "halcyte/gpu-commands/shared_menu_check.h"

#include <QApplication>
#include <QMainWindow>
#include <QMenu>
#include <QMenuBar>

#include "SandboxEngine/gpu/host_graphics_session.h"
#include "halcyte/app-state/app_state.h"
#include "halcyte/commands/verification_environment.h"
#include "halcyte/delegate/main_menu.h"

namespace halcyte {

namespace {

constexpr const char* kSharedMenuCheckCancelled = "The shared menu check was cancelled";
constexpr const char* kFailed = "File New Window action failed";

QString localised(const char* key) { return QString::fromStdString(AppState::tr(key)); }

}  // namespace

// The delegate's view of the run's windows for the menus. New Window goes,
// as the delegate sends it, to the key window when it belongs to a shared
// VM, else to the newest open window of one; anything else is not handled.
struct SharedMenuCheck::Host final : MainMenuHost {
  // The context is the host's own copy, but `defaults` is only referenced and must outlive the
  // check that run() returns.
  Host(SharedWindowCheckContext context, bool rendererAvailable, UserDefaults& defaults)
      : context(std::move(context)), rendererAvailable(rendererAvailable), defaults(defaults) {}

  bool isReady() const override { return true; }
  std::vector<std::shared_ptr<BrowserSession>> menuSessions() const override { return context.allWindows(); }
  std::shared_ptr<BrowserSession> keyWindowSession() const override {
    QWidget* key = QApplication::activeWindow();
    for (auto& session : context.allWindows())
      if (key && session->window() == key) return session;
    return nullptr;
  }
  std::vector<ProfileMenuEntry> profileMenuEntries(std::optional<UUID>) const override { return {}; }
  std::optional<Profile> startupProfile() const override { return std::nullopt; }
  bool isManaged(const UUID&) const override { return false; }
  bool metalRendererAvailable() const override { return rendererAvailable; }
  bool metalRendererEnabled() const override { return MetalRendererPreference::isEnabled(defaults); }
  void perform(MenuCommand command, const QVariant&) override {
    if (command != MenuCommand::newWindow) return;
    auto shared = keyWindowSession();
    // A key window without a shared owner is treated like no key window, so New Window still works
    // while another kind of window is active.
    if (!shared || !shared->hasSharedOwner()) {
      shared = nullptr;
      const auto windows = context.allWindows();
      // Walks from the back of the list to meet the newest window first, skips windows that are
      // closing and stops at the first match.
      for (auto it = windows.rbegin(); it != windows.rend() && !shared; ++it)
        if (!(*it)->closing() && (*it)->hasSharedOwner()) shared = *it;
    }
    if (!shared) return;
    shared->createSharedWindow("about:blank");
    // Set only after a window was asked to create another. It shows that the command was
    // delivered, not that a new window has opened.
    newWindowHandled = true;
  }

  SharedWindowCheckContext context;
  bool rendererAvailable;
  UserDefaults& defaults;
  bool newWindowHandled = false;
};

// Defined here, where Host is a complete type, as the unique_ptr needs it to delete the host.
SharedMenuCheck::~SharedMenuCheck() {
  menu_.reset();  // before the host it refers to
}

Task<std::shared_ptr<SharedMenuCheck>> SharedMenuCheck::run(SharedWindowCheckContext context, bool rootClose,
                                                            bool rendererAvailable, UserDefaults& defaults) {
  auto settled = checkPause(context, settleDelay, kSharedMenuCheckCancelled);
  co_await settled;
  std::shared_ptr<SharedMenuCheck> check(new SharedMenuCheck);
  // On the heap, so the reference the menu holds stays good when the check is handed to the
  // caller.
  check->host_ = std::make_unique<Host>(context, rendererAvailable, defaults);
  check->menu_ = MainMenu::create(*check->host_, context.executor);
  check->menu_->validate();

  QMenu* file = nullptr;
  if (QMenuBar* bar = check->menu_->menuBar()) {
    for (QAction* top : bar->actions())
      if (top->menu() && top->menu()->title() == localised("File")) {
        file = top->menu();
        break;
      }
  }
  QAction* newWindow = nullptr;
  if (file) {
    // Entries that open a submenu are skipped, so only a plain item with this text can match.
    for (QAction* item : file->actions())
      if (!item->menu() && item->text() == localised("New Window")) {
        newWindow = item;
        break;
      }
  }
  // Checked before triggering, because trigger() does nothing on a disabled action.
  if (!newWindow || !newWindow->isEnabled()) throw GPUTestFailure(kFailed);
  newWindow->trigger();
  // Readable straight after trigger(), as the menu action must have called perform() by the time
  // it returns; a command delivered later would count as a failure.
  if (!check->host_->newWindowHandled) throw GPUTestFailure(kFailed);
  printLine(context.out, "HALCYTE_SHARED_MENU_ACTION_SENT");

  if (rootClose) {
    auto waiting = checkPause(context, rootClosePause, kSharedMenuCheckCancelled);
    co_await waiting;
    // Marked confirmed before closing, so that close() does not stop to ask.
    context.primary->setConfirmed(true);
    if (QMainWindow* window = context.primary->window()) window->close();
    printLine(context.out, "HALCYTE_SHARED_OLDEST_WINDOW_CLOSED");
  }
  co_return check;
}

}  // namespace halcyte
