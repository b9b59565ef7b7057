#pragma once

// One host window of a shared browser VM as its owner sees it: the guest
// window it shows, its flags, its frame hold during desktop changes, the
// hooks through which its input reaches the owner's queue, and its close.
// The session window implements it; the owner's tests use a fake.
//
// Main sequence only.

#include <QPoint>
#include <QRect>
#include <QSize>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "Platform/core/task.h"
#include "Platform/core/uuid.h"

class QWidget;

namespace halcyte {

class HostGraphicsSession;
class NativeTabBarModel;
class SharedBrowserVMOwner;

class SharedWindowSession {
 public:
  // What the owner installs in one window (installInput).
  struct InputHooks {
    // Maps a point in 0…1 of this window's output to 0…1 of the shared desktop.
    std::function<std::pair<double, double>(double x, double y)> pointerTransform;
    // Every input event: needsFocus false only for pointer motion without a button.
    std::function<void(bool needsFocus, std::function<void()> deliver)> forwardInput;
    // The CJK and pinch channels' delivery gate.
    std::function<void(std::function<void()> deliver)> channelGate;
    // The window's frame view wants another output size (pixels).
    std::function<void(std::int64_t width, std::int64_t height)> resize;
    // A tab torn off the strip at a global screen point; none without tear-off.
    std::function<void(const std::string& tabID, QPointF point)> detach;
  };

  virtual ~SharedWindowSession() = default;

  virtual std::optional<std::int64_t> sharedWindowID() const = 0;
  virtual void setSharedWindowID(std::optional<std::int64_t> id) = 0;
  virtual bool isClosing() const = 0;
  virtual void setClosingFlag(bool closing) = 0;
  virtual void markVMCleanupStarted() = 0;
  // The owner while the window belongs to one; null clears it.
  virtual void setSharedOwner(std::shared_ptr<SharedBrowserVMOwner> owner) = 0;
  virtual std::shared_ptr<SharedBrowserVMOwner> sharedOwner() const = 0;

  // The window (alert sheets, key state, placement); may be null.
  virtual QWidget* sharedWindow() const = 0;
  virtual bool isKeyWindow() const = 0;
  // The configured display and native chrome inset (pixels).
  virtual std::int64_t displayWidth() const = 0;
  virtual std::int64_t displayHeight() const = 0;
  virtual std::int64_t nativeChromeInset() const = 0;

  // Holds the GPU view's frame while the desktop is laid out again; none
  // without a GPU view.
  virtual std::optional<UUID> beginSharedDesktopResize() = 0;
  virtual void endSharedDesktopResize(const UUID& token) = 0;

  // The native chrome's model; null without native chrome.
  virtual NativeTabBarModel* sharedTabModel() const = 0;
  // Scopes the root tab bridge to the guest window and gates its commands;
  // nothing without a tab bridge.
  virtual void scopeTabBridge(std::int64_t windowID,
                              std::function<void(std::int64_t windowID, std::function<void()> send)> gate) = 0;
  // Wires the hooks into the window's views and bridges. `initialSize`
  // receives the frame view's bounds (points) and guest scale, when it has one.
  virtual void installSharedInput(InputHooks hooks) = 0;
  // The frame view's bounds in points and its guest scale; none without a GPU view.
  virtual std::optional<std::pair<QSizeF, double>> frameViewGeometry() const = 0;

  virtual void showSharedWindow() = 0;
  // Takes the window off the screen and releases what it alone owns, then
  // tells onClosed.
  virtual void closeSharedView() = 0;
  // The root's full single-VM teardown.
  virtual Task<void> teardownRoot() = 0;
};

}  // namespace halcyte
