/*
 * Sends each event on at once or keeps a progress in held_ until a later call. Progress leaves
 * only through emit(), which restarts the interval, so a flushed progress delays the next one too.
 * Callers pass `now` in, and it must not run backwards.
 */
#include "SandboxEngine/bridges/file_transfer_progress_pacer.h"

namespace halcyte {

void FileTransferProgressPacer::take(std::vector<Event>& events, Clock::time_point now, std::vector<Event>& out) {
  for (auto& event : events) {
    if (event.kind != Event::Kind::progress) {
      flush(now, out);  // a file's last progress comes before the file
      out.push_back(std::move(event));
      continue;
    }
    if (held_ && held_->name != event.name) flush(now, out);  // each file keeps its last value
    if (!lastProgress_ || now - *lastProgress_ >= interval_) {
      // Anything still held is an older value of this file and would otherwise go out after the
      // newer one.
      held_.reset();
      emit(std::move(event), now, out);
    } else {
      held_ = std::move(event);
    }
  }
}

void FileTransferProgressPacer::flush(Clock::time_point now, std::vector<Event>& out) {
  if (!held_) return;
  Event event = std::move(*held_);
  held_.reset();
  emit(std::move(event), now, out);
}

std::optional<FileTransferProgressPacer::Clock::time_point> FileTransferProgressPacer::due() const {
  if (!held_) return std::nullopt;
  return lastProgress_ ? *lastProgress_ + interval_ : Clock::time_point{};
}

void FileTransferProgressPacer::emit(Event event, Clock::time_point now, std::vector<Event>& out) {
  lastProgress_ = now;
  out.push_back(std::move(event));
}

}  // namespace halcyte
