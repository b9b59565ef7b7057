#include "halcyte/session/host_gpu_frame_view.h"

#include <QOffscreenSurface>
#include <QOpenGLContext>
#include <QPixmap>
#include <QResizeEvent>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include <asio/post.hpp>

#include "Platform/core/worker_pool.h"

namespace halcyte {

namespace {

// A rectangle over the whole viewport, as a strip of two triangles (a
// software rasteriser takes a rectangle faster than one oversized triangle);
// texture coordinates with v = 0 on the frame's top row (the first row
// uploaded).
constexpr const char* vertexShader = R"(#version 130
out vec2 uv;
void main() {
  vec2 p = vec2((gl_VertexID & 1) != 0 ? 1.0 : -1.0, (gl_VertexID & 2) != 0 ? 1.0 : -1.0);
  uv = vec2((p.x + 1.0) / 2.0, (1.0 - p.y) / 2.0);
  gl_Position = vec4(p, 0.0, 1.0);
}
)";

// Samples inside the limits (half a texel in from the edges, below the
// cropped rows) and draws opaque.
constexpr const char* croppingFragmentShader = R"(#version 130
in vec2 uv;
uniform sampler2D frame;
uniform vec4 limits;
out vec4 colour;
void main() {
  colour = vec4(texture(frame, clamp(uv, limits.xy, limits.zw)).rgb, 1.0);
}
)";

// Without cropped rows the limits are the edge clamp's own, so a plain
// texture read does the same; it is the form a software rasteriser copies
// fastest.
constexpr const char* plainFragmentShader = R"(#version 130
in vec2 uv;
uniform sampler2D frame;
out vec4 colour;
void main() {
  colour = vec4(texture(frame, uv).rgb, 1.0);
}
)";

Result<std::unique_ptr<QOpenGLShaderProgram>, GPUError> buildProgram(const char* fragmentShader) {
  auto program = std::make_unique<QOpenGLShaderProgram>();
  if (!program->addShaderFromSourceCode(QOpenGLShader::Vertex, vertexShader) ||
      !program->addShaderFromSourceCode(QOpenGLShader::Fragment, fragmentShader) || !program->link()) {
    return fail(GPUError::display(program->log().toStdString()));
  }
  return program;
}

// True when `viewport` shows a frame of `width` x `height` texel for device
// pixel, on whole pixels: every sample then falls on a texel's centre.
bool isUnscaled(const DeviceRect& viewport, int width, int height) {
  return viewport.width == width && viewport.height == height && viewport.x == std::floor(viewport.x) &&
         viewport.y == std::floor(viewport.y);
}

}  // namespace

Result<std::unique_ptr<HostGPUFrameView>, GPUError> HostGPUFrameView::create(MainExecutor& executor, QWidget* parent,
                                                                            const UserDefaults& defaults) {
  // The widget's own context comes with its first show; a probe context
  // tells now whether there is OpenGL at all and whether the shaders build.
  QOpenGLContext probe;
  probe.setFormat(QSurfaceFormat::defaultFormat());
  QOffscreenSurface surface;
  surface.setFormat(probe.format());
  surface.create();
  if (!probe.create() || !surface.isValid() || !probe.makeCurrent(&surface))
    return fail(GPUError::display("Host OpenGL device unavailable"));
  auto program = buildProgram(croppingFragmentShader);
  if (program) program = buildProgram(plainFragmentShader);
  probe.doneCurrent();
  if (!program) return fail(program.error());
  return std::unique_ptr<HostGPUFrameView>(new HostGPUFrameView(executor, parent, defaults));
}

HostGPUFrameView::HostGPUFrameView(MainExecutor& executor, QWidget* parent, const UserDefaults& defaults)
    : QOpenGLWidget(parent), defaults_(defaults), logic_(executor, hooks()) {
  // A skipped draw keeps the picture already there.
  setUpdateBehavior(QOpenGLWidget::PartialUpdate);
  setAttribute(Qt::WA_TransparentForMouseEvents);
  setMouseTracking(false);
}

HostGPUFrameView::~HostGPUFrameView() {
  if (!context()) return;
  makeCurrent();
  if (texture_) glDeleteTextures(1, &texture_);
  program_.reset();
  plainProgram_.reset();
  vertexArray_.destroy();
  doneCurrent();
}

GPUFrameViewLogic::Hooks HostGPUFrameView::hooks() {
  GPUFrameViewLogic::Hooks h;
  h.importTexture = [this](const DisplaySurface& surface) {
    if (context() && !program_) return false;  // OpenGL came up without the frame pipeline
    // Uploaded at the next paint, with the context current; the newest wins.
    pendingUpload_ = surface;
    return true;
  };
  h.requestRedraw = [this] { update(); };
  h.cursorChanged = [this] { applyCursor(); };
  h.traceEnabled = [this] { return defaults_.boolValue("vm.traceGPUFrames").value_or(false); };
  h.printLine = [](const std::string& line) {
    std::fprintf(stdout, "%s\n", line.c_str());
    std::fflush(stdout);
  };
  h.windowNumber = [this] {
    QWidget* top = window();
    return top && top->internalWinId() ? static_cast<int>(top->internalWinId()) : -1;
  };
  h.snapshotDirectory = []() -> std::optional<std::string> {
    const char* directory = std::getenv("HALCYTE_GPU_SNAPSHOT_DIR");
    std::error_code ec;
    if (!directory || !std::filesystem::is_directory(directory, ec)) return std::nullopt;
    return std::string(directory);
  };
  h.writeSnapshot = [](GPUFrameViewLogic::SnapshotJob job) {
    asio::post(WorkerPool::shared().context(), [job = std::move(job)] {
      // B, G, R, X little-endian words are Qt's RGB32.
      QImage image(job.bytes.data(), job.width, job.height, job.bytesPerRow, QImage::Format_RGB32);
      (void)image.save(QString::fromStdString(job.path), "PNG");
    });
  };
  return h;
}

Result<void, GPUError> HostGPUFrameView::present(std::shared_ptr<const GPUFrame> frame) {
  return logic_.present(DisplaySurface::of(std::move(frame)));
}

std::pair<double, double> HostGPUFrameView::normalizedGuestPoint(QPointF widgetPoint) const {
  return logic_.normalizedGuestPoint(session_view::fromTopLeft(widgetPoint.x(), widgetPoint.y(), height()));
}

std::optional<QImage> HostGPUFrameView::tabDragPreview() const {
  auto preview = logic_.tabDragPreview();
  if (!preview) return std::nullopt;
  return QImage(preview->rgba.data(), preview->width, preview->height, preview->width * 4, QImage::Format_RGBA8888)
      .copy();
}

void HostGPUFrameView::applyCursor() {
  const GuestCursorImage& c = logic_.guestCursor();
  QImage image(c.image.rgba.data(), c.image.width, c.image.height, c.image.width * 4, QImage::Format_RGBA8888);
  QPixmap pixmap = QPixmap::fromImage(image.copy());
  pixmap.setDevicePixelRatio(c.devicePixelRatio);
  cursor_ = c.hidden ? QCursor(Qt::BlankCursor)
                     : QCursor(pixmap, static_cast<int>(std::lround(c.hotX)), static_cast<int>(std::lround(c.hotY)));
  // The widget beneath takes the pointer's events, so it shows the cursor too.
  setCursor(cursor_);
  if (parentWidget()) parentWidget()->setCursor(cursor_);
}

void HostGPUFrameView::updateVisibleRect() {
  const QRect visible = visibleRegion().boundingRect();
  if (visible.isEmpty()) {
    logic_.setVisibleRect(ViewRect{0, 0, static_cast<double>(width()), static_cast<double>(height())});
    return;
  }
  // Qt's rectangle has its origin at the top left; the logic's at the bottom left.
  logic_.setVisibleRect(ViewRect{static_cast<double>(visible.x()),
                                 static_cast<double>(height() - visible.y() - visible.height()),
                                 static_cast<double>(visible.width()), static_cast<double>(visible.height())});
}

void HostGPUFrameView::resizeEvent(QResizeEvent* event) {
  // The logic learns the new bounds before the drawable follows them.
  logic_.setFrameSize(ViewSize{static_cast<double>(event->size().width()), static_cast<double>(event->size().height())});
  QOpenGLWidget::resizeEvent(event);
  updateVisibleRect();
}

void HostGPUFrameView::initializeGL() {
  initializeOpenGLFunctions();
  auto program = buildProgram(croppingFragmentShader);
  auto plain = buildProgram(plainFragmentShader);
  if (!program || !plain) {
    std::fprintf(stdout, "[GPU] Frame shader failed: %s\n", (program ? plain : program).error().message.c_str());
    return;
  }
  program_ = std::move(*program);
  plainProgram_ = std::move(*plain);
  vertexArray_.create();
  glGenTextures(1, &texture_);
  glBindTexture(GL_TEXTURE_2D, texture_);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
}

void HostGPUFrameView::resizeGL(int width, int height) {
  logic_.drawableSizeWillChange(width, height);
}

bool HostGPUFrameView::upload(const DisplaySurface& s) {
  if (s.bytes.empty() || s.bytesPerRow % 4 != 0) return false;
  glBindTexture(GL_TEXTURE_2D, texture_);
  glPixelStorei(GL_UNPACK_ALIGNMENT, 4);
  glPixelStorei(GL_UNPACK_ROW_LENGTH, static_cast<GLint>(s.bytesPerRow / 4));
  const GLsizei w = static_cast<GLsizei>(s.width), h = static_cast<GLsizei>(s.height);
  // B, G, R, A bytes as little-endian words: the layout OpenGL stores without converting.
  if (w != textureWidth_ || h != textureHeight_) {
    glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA8, w, h, 0, GL_BGRA, GL_UNSIGNED_INT_8_8_8_8_REV, s.bytes.data());
    textureWidth_ = w;
    textureHeight_ = h;
  } else {
    glTexSubImage2D(GL_TEXTURE_2D, 0, 0, 0, w, h, GL_BGRA, GL_UNSIGNED_INT_8_8_8_8_REV, s.bytes.data());
  }
  glPixelStorei(GL_UNPACK_ROW_LENGTH, 0);
  return glGetError() == GL_NO_ERROR;
}

void HostGPUFrameView::paintGL() {
  const double ratio = devicePixelRatioF();
  const double drawableWidth = std::round(width() * ratio), drawableHeight = std::round(height() * ratio);
  updateVisibleRect();
  if (pendingUpload_ && program_) {
    if (!upload(*pendingUpload_))
      std::fprintf(stdout, "[GPU] Cannot upload display surface %ux%u\n", pendingUpload_->width, pendingUpload_->height);
    pendingUpload_.reset();
  }
  const DrawPlan plan = logic_.draw(drawableWidth, drawableHeight);
  if (plan.skip) return;  // nothing of the frame is visible: the previous picture stays
  glDisable(GL_SCISSOR_TEST);
  glViewport(0, 0, static_cast<GLsizei>(drawableWidth), static_cast<GLsizei>(drawableHeight));
  glClearColor(0, 0, 0, 1);
  glClear(GL_COLOR_BUFFER_BIT);
  if (plan.drawsFrame && program_) {
    const DeviceRect viewport = toBottomLeft(plan.viewport, drawableHeight);
    const DeviceRect scissor = toBottomLeft(plan.scissor, drawableHeight);
    glViewport(static_cast<GLint>(std::lround(viewport.x)), static_cast<GLint>(std::lround(viewport.y)),
               static_cast<GLsizei>(std::lround(viewport.width)), static_cast<GLsizei>(std::lround(viewport.height)));
    glEnable(GL_SCISSOR_TEST);
    glScissor(static_cast<GLint>(scissor.x), static_cast<GLint>(scissor.y), static_cast<GLsizei>(scissor.width),
              static_cast<GLsizei>(scissor.height));
    // Only cropped rows need the limits (v from (crop + 0.5) / height); the others are the edge clamp's.
    const bool cropped = plan.sampleLimits[1] * static_cast<float>(textureHeight_) > 1.0f;
    QOpenGLShaderProgram& program = cropped ? *program_ : *plainProgram_;
    program.bind();
    glActiveTexture(GL_TEXTURE0);
    glBindTexture(GL_TEXTURE_2D, texture_);
    // Unscaled, linear filtering reads each texel alone: nearest is the same picture, copied faster.
    const GLint filter = isUnscaled(viewport, textureWidth_, textureHeight_) ? GL_NEAREST : GL_LINEAR;
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, filter);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, filter);
    program.setUniformValue("frame", 0);
    if (cropped) {
      program.setUniformValue("limits", plan.sampleLimits[0], plan.sampleLimits[1], plan.sampleLimits[2],
                              plan.sampleLimits[3]);
    }
    vertexArray_.bind();
    glDrawArrays(GL_TRIANGLE_STRIP, 0, 4);
    vertexArray_.release();
    program.release();
    glDisable(GL_SCISSOR_TEST);
  }
  logic_.framePresented();
}

}  // namespace halcyte
