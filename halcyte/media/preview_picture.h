#pragma once

// One camera picture of a preview: the model's newest processed frame when
// a processor runs, else its live camera frame, filling a 4:3 area clipped
// to corners of radius 8 and outlined in the secondary colour; the
// "No camera" placeholder while the camera is not active; and the effect
// overlays over the whole area. Each layer can be mirrored on its own (the
// media preview mirrors the video and the overlays, the editor's
// looking-glass pane everything). Main thread.

#include <QWidget>
#include <utility>

#include "halcyte/media/effect_overlay_layer.h"
#include "halcyte/media/media_preview_model.h"

namespace halcyte {

class PreviewPicture final : public QWidget {
 public:
  struct Mirroring {
    bool video = false;
    bool placeholder = false;
    bool overlays = false;
  };

  PreviewPicture(MediaPreviewModel& model, EffectOverlayLayer::Rendition rendition, Mirroring mirroring,
                 QWidget* parent = nullptr);
  ~PreviewPicture() override;

  void setEffects(const WebcamEffects& effects);
  // The overlay layer is shown only when the host wants it (the media
  // preview shows it only for effects that have any).
  void setOverlaysShown(bool shown);

  EffectOverlayLayer* overlays() const { return overlays_; }
  // The 4:3 picture area, centred in the widget.
  QRect pictureRect() const;
  bool placeholderShown() const { return !model_.cameraActive(); }

  bool hasHeightForWidth() const override { return true; }
  int heightForWidth(int width) const override { return width * 3 / 4; }
  QSize sizeHint() const override { return {320, 240}; }

 protected:
  void paintEvent(QPaintEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;

 private:
  MediaPreviewModel& model_;
  Mirroring mirroring_;
  EffectOverlayLayer* overlays_;
  QImage mirroredFrame_;       // the shown frame flipped, for a mirrored video
  qint64 mirroredKey_ = 0;     // the cache key of the frame it was made from
  std::pair<int, int> mirroredColumns_;  // the columns of mirroredFrame_ made, [first, end)
  MediaPreviewModel::ObserverId observer_ = 0;
};

}  // namespace halcyte
