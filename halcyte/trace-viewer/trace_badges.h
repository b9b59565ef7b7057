#pragma once

// The coloured badges of the trace viewer: method, status and content kind.
// Each paints itself with a painter function that the timeline's delegate
// calls for every row, and has a small widget for the detail pane.

#include <QWidget>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "halcyte/window-kit/brand.h"

class QPainter;

namespace halcyte {

// The badge's size in points.
QSizeF methodBadgeSize(std::string_view method);
QSizeF statusBadgeSize(const std::optional<std::int64_t>& code, const std::optional<std::string>& errorText);
QSizeF mimeBadgeSize(const std::optional<std::string>& mimeType);

// Draws the badge in `cell`, vertically centred, placed by `alignment`
// (left, centre or right).
void paintMethodBadge(QPainter& painter, const QRectF& cell, Qt::Alignment alignment, std::string_view method,
                      Brand::Scheme scheme);
void paintStatusBadge(QPainter& painter, const QRectF& cell, Qt::Alignment alignment,
                      const std::optional<std::int64_t>& code, const std::optional<std::string>& errorText,
                      Brand::Scheme scheme);
void paintMIMEBadge(QPainter& painter, const QRectF& cell, Qt::Alignment alignment,
                    const std::optional<std::string>& mimeType, Brand::Scheme scheme);

class MethodBadge final : public QWidget {
 public:
  MethodBadge(std::string method, QWidget* parent = nullptr);
  QSize sizeHint() const override;

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  std::string method_;
};

class StatusBadge final : public QWidget {
 public:
  StatusBadge(std::optional<std::int64_t> code, std::optional<std::string> errorText, QWidget* parent = nullptr);
  QSize sizeHint() const override;

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  std::optional<std::int64_t> code_;
  std::optional<std::string> errorText_;
};

// Its tooltip is the MIME type, or "Unknown".
class MIMEBadge final : public QWidget {
 public:
  MIMEBadge(std::optional<std::string> mimeType, QWidget* parent = nullptr);
  QSize sizeHint() const override;

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  std::optional<std::string> mimeType_;
};

}  // namespace halcyte
