#pragma once

// Shows one guest display output of the paravirtual GPU: each frame the
// renderer produced is uploaded into a texture (glTexSubImage2D from the
// frame's memory) and drawn scaled to fit and centred on opaque black, the
// guest's cursor image becomes the pointer over the view, and every size
// change asks the guest for a new display size. The decisions (hand-off,
// black test, scheduler, geometry, cursor, preview, traces) are
// GPUFrameViewLogic's; this widget only meets Qt and OpenGL.
//
// Qt's coalesced update() stands in for a bound on queued frames: however
// many frames arrive, the widget paints the newest once per refresh.
//
// Mouse events pass through to the widget beneath (the window's own input
// path maps them with normalizedGuestPoint()); the cursor is set on that
// widget too. Main thread only.

#include <QCursor>
#include <QImage>
#include <QOpenGLBuffer>
#include <QOpenGLFunctions>
#include <QOpenGLShaderProgram>
#include <QOpenGLVertexArrayObject>
#include <QOpenGLWidget>
#include <memory>
#include <optional>

#include "Platform/core/main_executor.h"
#include "Platform/core/result.h"
#include "Platform/settings/user_defaults.h"
#include "SandboxEngine/gpu/gpu_error.h"
#include "SandboxEngine/gpu/gpu_frame.h"
#include "SandboxEngine/gpu/host_graphics_session.h"
#include "halcyte/session/gpu_frame_view_logic.h"

namespace halcyte {

class HostGPUFrameView final : public QOpenGLWidget, protected QOpenGLFunctions {
 public:
  // Fails with "Host OpenGL device unavailable" without an OpenGL context,
  // or with the shader compiler's or linker's own message.
  static Result<std::unique_ptr<HostGPUFrameView>, GPUError> create(
      MainExecutor& executor, QWidget* parent = nullptr, const UserDefaults& defaults = UserDefaults::standard());
  ~HostGPUFrameView() override;

  Result<void, GPUError> present(std::shared_ptr<const GPUFrame> frame);
  void presentCursor(const std::optional<HostGPUCursor>& cursor) { logic_.presentCursor(cursor); }
  void discardFrame() { logic_.discardFrame(); }

  // A widget position (origin top left) to 0...1 guest coordinates from the guest's top left.
  std::pair<double, double> normalizedGuestPoint(QPointF widgetPoint) const;
  std::optional<QImage> tabDragPreview() const;

  UUID beginSharedDesktopResize() { return logic_.beginSharedDesktopResize(); }
  void endSharedDesktopResize(const UUID& operation) { logic_.endSharedDesktopResize(operation); }
  void prepareForSharedDesktopResize() { logic_.prepareForSharedDesktopResize(); }

  void setGuestDisplayScale(double scale) { logic_.setGuestDisplayScale(scale); }
  void setLimitsStartupScale(bool limits) { logic_.setLimitsStartupScale(limits); }
  void setDisplayHeightAlignment(int alignment) { logic_.setDisplayHeightAlignment(alignment); }
  void setHiddenTopRows(int rows) { logic_.setHiddenTopRows(rows); }
  void setDisplaySizeChanged(std::function<void(int, int)> callback) {
    logic_.setDisplaySizeChanged(std::move(callback));
  }

  bool isHoldingResizeFrame() const { return logic_.isHoldingResizeFrame(); }
  std::optional<std::pair<int, int>> currentFrameSize() const { return logic_.currentFrameSize(); }
  std::optional<std::pair<int, int>> activeScanoutSize() const { return logic_.activeScanoutSize(); }
  int hiddenTopRows() const { return logic_.hiddenTopRows(); }
  std::int64_t presentedFrameCount() const { return logic_.presentedFrameCount(); }
  std::int64_t nativeCursorImageCount() const { return logic_.nativeCursorImageCount(); }
  const QCursor& guestCursor() const { return cursor_; }
  const GPUFrameViewLogic& logic() const { return logic_; }

 protected:
  void initializeGL() override;
  void resizeGL(int width, int height) override;
  void paintGL() override;
  void resizeEvent(QResizeEvent* event) override;

 private:
  HostGPUFrameView(MainExecutor& executor, QWidget* parent, const UserDefaults& defaults);
  GPUFrameViewLogic::Hooks hooks();
  void updateVisibleRect();
  void applyCursor();
  bool upload(const DisplaySurface& surface);

  const UserDefaults& defaults_;
  GPUFrameViewLogic logic_;
  QCursor cursor_;
  std::optional<DisplaySurface> pendingUpload_;
  std::unique_ptr<QOpenGLShaderProgram> program_;       // samples inside the plan's limits
  std::unique_ptr<QOpenGLShaderProgram> plainProgram_;  // for frames without cropped rows
  QOpenGLVertexArrayObject vertexArray_;
  GLuint texture_ = 0;
  int textureWidth_ = 0, textureHeight_ = 0;
};

}  // namespace halcyte
