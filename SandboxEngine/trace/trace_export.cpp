#include "SandboxEngine/trace/trace_export.h"

#include <fcntl.h>
#include <unistd.h>

#include <asio/post.hpp>
#include <cerrno>
#include <cstring>

#include "Platform/core/log.h"
#include "Platform/core/unique_fd.h"
#include "Platform/core/uuid.h"
#include "SandboxEngine/trace/trace_event.h"
#include "SandboxEngine/trace/trace_store.h"

namespace halcyte {

namespace fs = std::filesystem;

namespace trace_export {

std::string proposedFileName(const std::optional<std::string>& profileName, const std::string& extension) {
  std::string name;
  if (profileName) {
    for (unsigned char c : *profileName) {
      if (c == '/' || c < 0x20 || c == 0x7f) continue;
      name.push_back(char(c));
    }
  }
  // "." and ".." would name a folder rather than a part of a file name; they
  // cannot here, since the name always carries the prefix.
  if (name.empty()) name = "session";
  return "trace-" + name + "." + extension;
}

namespace {

// A new file beside the destination that replaces it only once complete.
class PartialFile {
 public:
  explicit PartialFile(const fs::path& destination) : destination_(destination), partial_(destination) {
    partial_ += ".partial-" + UUID::random().string();
    file_.reset(::open(partial_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644));
    if (!file_) error_ = std::strerror(errno);
  }
  ~PartialFile() {
    if (!committed_) ::unlink(partial_.c_str());
  }

  bool write(std::string_view bytes) {
    if (!file_) return false;
    while (!bytes.empty()) {
      ssize_t n = ::write(file_.get(), bytes.data(), bytes.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return fail();
      bytes.remove_prefix(std::size_t(n));
    }
    return true;
  }

  // Flushes, closes and renames; the error's text when any of it fails.
  std::optional<std::string> commit() {
    if (!file_) return error_;
    if (::fsync(file_.get()) != 0) {
      fail();
      return error_;
    }
    if (::close(file_.release()) != 0 || ::rename(partial_.c_str(), destination_.c_str()) != 0) {
      error_ = std::strerror(errno);
      return error_;
    }
    committed_ = true;
    return std::nullopt;
  }

 private:
  bool fail() {
    error_ = std::strerror(errno);
    file_.reset();
    return false;
  }

  fs::path destination_, partial_;
  UniqueFd file_;
  std::string error_;
  bool committed_ = false;
};

}  // namespace

std::optional<std::string> writeWhole(const fs::path& destination, const std::string& bytes) {
  PartialFile file(destination);
  file.write(bytes);
  return file.commit();
}

void exportJSON(TraceStore& store, const fs::path& destination, MainExecutor& executor,
                std::function<void(Outcome)> done, WorkerPool& workers) {
  auto finish = [&executor, done = std::move(done)](Outcome outcome) mutable {
    executor.post([done = std::move(done), outcome = std::move(outcome)]() mutable { done(std::move(outcome)); });
  };
  // The file is written as the events are encoded, a piece at a time: the
  // whole document is never held in memory.
  auto encodeAndWrite = [destination](const std::vector<TraceEvent>& events) {
    Outcome outcome;
    outcome.events = events.size();
    PartialFile file(destination);
    bool writeFailed = false;
    bool encoded = encodeTraceEvents(events, [&](std::string_view piece) {
      if (file.write(piece)) return true;
      writeFailed = true;
      return false;
    });
    if (!encoded && !writeFailed) {
      outcome.error = "the recording could not be encoded";
      return outcome;
    }
    if (auto failed = file.commit()) {
      outcome.error = *failed;
      return outcome;
    }
    outcome.written = true;
    return outcome;
  };

  // A store kept in memory has no file to snapshot: its events are read here.
  if (store.inMemory() || store.databaseURL().empty()) {
    auto events = std::make_shared<std::vector<TraceEvent>>(store.queryEvents(TraceFilter::all));
    asio::post(workers.context(), [events, encodeAndWrite, finish]() mutable { finish(encodeAndWrite(*events)); });
    return;
  }

  // The worker reads the database through a connection of its own, which
  // sees what was committed when it reads; the window goes on recording.
  std::filesystem::path database = store.databaseURL();
  asio::post(workers.context(), [database, encodeAndWrite, finish]() mutable {
    std::vector<TraceEvent> events;
    {
      auto reader = TraceStore::reader(database);
      if (!reader->isOpen()) {
        Outcome outcome;
        outcome.error = "the recording's database could not be opened";
        return finish(std::move(outcome));
      }
      events = reader->queryEvents(TraceFilter::all);
    }
    finish(encodeAndWrite(events));
  });
}

}  // namespace trace_export
}  // namespace halcyte
