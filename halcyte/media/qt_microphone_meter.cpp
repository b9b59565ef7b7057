// The preview's meter over QAudioSource: the chosen PulseAudio source is
// opened directly in its preferred format, and each 1024 frames read give
// one level. Lives on the main thread (QAudioSource reports there).

#include <QAudioDevice>
#include <QAudioSource>
#include <QByteArray>
#include <QIODevice>
#include <QMediaDevices>

#include "Platform/core/log.h"
#include "halcyte/media/microphone_meter.h"

namespace halcyte {
namespace {

// Translates Qt's description of the samples. A sample format without a case leaves `sample` as
// AudioBufferFormat initialises it, and start() asks meterable() before it opens the device.
AudioBufferFormat bufferFormat(const QAudioFormat& format) {
  AudioBufferFormat out;
  switch (format.sampleFormat()) {
    case QAudioFormat::UInt8:
      out.sample = AudioBufferFormat::Sample::uint8;
      break;
    case QAudioFormat::Int16:
      out.sample = AudioBufferFormat::Sample::int16;
      break;
    case QAudioFormat::Int32:
      out.sample = AudioBufferFormat::Sample::int32;
      break;
    case QAudioFormat::Float:
      out.sample = AudioBufferFormat::Sample::float32;
      break;
    default:
      break;
  }
  out.channelCount = format.channelCount();
  out.sampleRate = format.sampleRate();
  return out;
}

std::string errorText(QAudio::Error error) {
  switch (error) {
    case QAudio::OpenError:
      return "the device could not be opened";
    case QAudio::IOError:
      return "reading from the device failed";
    case QAudio::UnderrunError:
      return "the device delivered no data";
    case QAudio::FatalError:
      return "the device is not usable";
    // start() can get here when it receives no QIODevice although the source reports no error; the
    // text is then "unknown error".
    case QAudio::NoError:
      break;
  }
  return "unknown error";
}

class QtMicrophoneMeter final : public MicrophoneMeter {
 public:
  ~QtMicrophoneMeter() override { stop(); }

  bool start(const std::optional<std::string>& deviceID, LevelHandler onLevel) override {
    stop();
    // The default input stands unless an ID matches, so a device that has been unplugged since it
    // was chosen does not stop the meter.
    QAudioDevice device = QMediaDevices::defaultAudioInput();
    if (deviceID)
      for (const QAudioDevice& input : QMediaDevices::audioInputs())
        if (input.id() == QByteArray::fromStdString(*deviceID)) device = input;
    if (device.isNull()) return false;
    const QAudioFormat qtFormat = device.preferredFormat();
    format_ = bufferFormat(qtFormat);
    if (!format_.meterable()) return false;

    source_ = std::make_unique<QAudioSource>(device, qtFormat);
    // Room for two chunks, set before start() because the size is fixed once the device is open.
    // With 16-bit stereo a frame has 4 bytes, which gives 1024 × 4 × 2 = 8192 bytes.
    source_->setBufferSize(kFramesPerBuffer * format_.bytesPerFrame() * 2);
    QIODevice* input = source_->start();
    if (!input || source_->error() != QAudio::NoError) {
      logLine("MediaPreview", "failed to start audio engine: " + errorText(source_->error()));
      source_.reset();
      return false;
    }
    onLevel_ = std::move(onLevel);
    // `input` is also the context object, so the connection ends when the source destroys its
    // device.
    QObject::connect(input, &QIODevice::readyRead, input, [this, input] { read(*input); });
    return true;
  }

  void stop() override {
    if (source_) {
      source_->stop();
      source_.reset();
    }
    onLevel_ = nullptr;
    // Leftover bytes belong to the old device and its format; kept, they would be read as samples
    // of the next one.
    pending_.clear();
  }

 private:
  // Reads come in arbitrary sizes, so bytes collect in pending_ until whole chunks are there. With
  // 4-byte frames a chunk is 4096 bytes: 10,000 pending bytes give two levels and leave 1808 for
  // the next read.
  void read(QIODevice& input) {
    pending_.append(input.readAll());
    const qsizetype chunk = static_cast<qsizetype>(kFramesPerBuffer) * format_.bytesPerFrame();
    while (pending_.size() >= chunk && onLevel_) {
      onLevel_(microphoneLevel(std::as_bytes(std::span(pending_.constData(), static_cast<std::size_t>(chunk))),
                               format_));
      pending_.remove(0, chunk);
    }
  }

  std::unique_ptr<QAudioSource> source_;
  AudioBufferFormat format_;
  LevelHandler onLevel_;
  QByteArray pending_;
};

}  // namespace

std::unique_ptr<MicrophoneMeter> makeQtMicrophoneMeter() { return std::make_unique<QtMicrophoneMeter>(); }

}  // namespace halcyte
