/*
 * Gets a verdict on a file from VirusTotal: it hashes the file, asks for an existing report, and
 * uploads the contents only when the service knows no such hash, then polls the analysis. A Scan
 * carries one file through these steps and is kept alive by the callbacks it hands out. File reads
 * and HTTP exchanges block, so they run as blocking transfers, and their outcomes are posted to
 * the main sequence, where the next step is chosen. Scans of one client share a State, which
 * spaces the starts of their requests. The parse functions turn a body into a result or an error
 * and touch no shared state.
 */
#include "BrowserBridges/files/virus_total_client.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <limits>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>

#include "BrowserBridges/files/blocking_transfers.h"
#include "Platform/core/encoding.h"
#include "Platform/core/outside_json.h"
#include "Platform/core/unique_fd.h"
#include "Platform/core/uuid.h"
#include "Platform/crypto/sha256.h"

namespace halcyte {

using Status = VirusTotalResult::ScanStatus;

namespace {

// The service's answers nest a few levels; deeper input is not parsed.
constexpr int kMaxNestingDepth = 64;
// Allocated on the heap in hashFile, as a buffer of 1 MiB is large for a thread's stack.
constexpr std::size_t kHashChunkBytes = 1024 * 1024;

template <class T>
using Outcome = Result<T, VirusTotalError>;

// The size is the number of bytes that went into the hash, not what the file system reported, so
// the two fields describe the same content.
struct HashedFile {
  std::string sha256;
  std::uint64_t size = 0;
};

// Blocks for as long as the whole file takes to read, in constant memory.
Result<HashedFile, SystemError> hashFile(const std::filesystem::path& file) {
  UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return fail(SystemError::fromErrno("open " + file.string()));
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0) return fail(SystemError::fromErrno("stat " + file.string()));
  // Tested on the open descriptor, so the file checked is the file read. A directory opens
  // read-only without an error and is turned away here.
  if (!S_ISREG(info.st_mode)) return fail(SystemError{"open " + file.string() + ": not a regular file", EINVAL});
  ::posix_fadvise(fd.get(), 0, 0, POSIX_FADV_SEQUENTIAL);
  SHA256Hasher hasher;
  auto buffer = std::make_unique<char[]>(kHashChunkBytes);
  std::uint64_t size = 0;
  for (;;) {
    ssize_t n = ::read(fd.get(), buffer.get(), kHashChunkBytes);
    // A signal interrupted the read before any data came; nothing is lost by trying again.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(SystemError::fromErrno("read " + file.string()));
    if (n == 0) break;
    hasher.update(buffer.get(), static_cast<std::size_t>(n));
    size += static_cast<std::uint64_t>(n);
  }
  SHA256Digest digest = hasher.finish();
  // The digest's bytes read as characters for the hex encoder.
  return HashedFile{hexEncode(std::string_view(reinterpret_cast<const char*>(digest.data()), digest.size())), size};
}

// The whole file, or fileTooLarge once it holds more than `limit` bytes (it
// may have grown since it was hashed).
Outcome<std::string> readUpTo(const std::filesystem::path& file, std::uint64_t limit) {
  // Opens the file anew, so the bytes can differ from those that were hashed.
  UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return fail(VirusTotalError{VirusTotalError::Kind::fileUnreadable, 0, SystemError::fromErrno("open " + file.string()).description()});
  std::string data;
  char buffer[64 * 1024];
  for (;;) {
    ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      return fail(VirusTotalError{VirusTotalError::Kind::fileUnreadable, 0,
                                  SystemError::fromErrno("read " + file.string()).description()});
    }
    if (n == 0) return data;
    // Checked before the append, so data never holds more than limit bytes.
    if (data.size() + static_cast<std::size_t>(n) > limit) {
      // The shift gives whole MiB, rounded down: 33,600,000 bytes are reported as 32. The figure
      // is what had been read so far, not the file's full size.
      return fail(VirusTotalError::fileTooLarge(static_cast<std::int64_t>((data.size() + std::size_t(n)) >> 20)));
    }
    data.append(buffer, static_cast<std::size_t>(n));
  }
}

// Everything but unreserved characters percent-encoded: an identifier from
// the service stays one path segment.
std::string pathSegment(std::string_view text) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  // The unsigned type keeps bytes from 0x80 up positive, so both table indexes below stay within 0
  // to 15.
  for (unsigned char c : text) {
    bool unreserved = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                      c == '_' || c == '.' || c == '~';
    if (unreserved) {
      out.push_back(char(c));
    } else {
      out.push_back('%');
      // High half first: a slash, 0x2F, becomes %2F.
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 15]);
    }
  }
  // Dots are unreserved, so an id of one or two dots leaves the loop unchanged, and in a path that
  // would be a relative step.
  if (out == "." || out == "..") out = out == "." ? "%2E" : "%2E%2E";
  return out;
}

// Bad JSON arrives as a discarded value, not an exception, and becomes malformedResponse.
Outcome<nlohmann::json> parseJSON(const std::string& body) {
  auto value = parseOutsideJSON(body, kMaxNestingDepth);
  if (value.is_discarded()) return fail(VirusTotalError::of(VirusTotalError::Kind::malformedResponse));
  return value;
}

// Null when the parent is no object, the key is missing or the member has another type, so lookups
// can be chained with one check each. The pointer leads into the argument and is valid only while
// that document lives.
const nlohmann::json* objectMember(const nlohmann::json& object, const char* key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it != object.end() && it->is_object() ? &*it : nullptr;
}

// data and data.attributes, both objects.
std::optional<std::pair<const nlohmann::json*, const nlohmann::json*>> dataAndAttributes(const nlohmann::json& root) {
  const nlohmann::json* data = objectMember(root, "data");
  const nlohmann::json* attributes = data ? objectMember(*data, "attributes") : nullptr;
  if (!attributes) return std::nullopt;
  // Both pointers belong to root, which the caller must keep while using them.
  return std::make_pair(data, attributes);
}

struct Counts {
  std::int64_t positives = 0;
  std::int64_t total = 0;
};

// Engine counts: a map whose values are all counts (integers 0 and up whose
// sum fits), else none at all.
Counts countEngines(const nlohmann::json* stats) {
  // One bad value discards the whole map, including what was already added: part of a tally could
  // hide a detection. For example, malicious 3, suspicious 1 and undetected 60 give 4 positives of
  // 64.
  if (!stats || !stats->is_object()) return {};
  Counts counts;
  for (auto& [key, value] : stats->items()) {
    if (!value.is_number_integer()) return {};
    // The parser stores non-negative integers as unsigned, so a value above the signed maximum
    // must be caught before the conversion below, which would change it.
    if (value.is_number_unsigned() ? value.get<std::uint64_t>() > std::uint64_t(std::numeric_limits<std::int64_t>::max())
                                   : value.get<std::int64_t>() < 0) {
      return {};
    }
    std::int64_t count = value.get<std::int64_t>();
    // Guarding total is enough: positives sums some of the same non-negative counts and so cannot
    // exceed it.
    if (__builtin_add_overflow(counts.total, count, &counts.total)) return {};
    if (key == "malicious" || key == "suspicious") counts.positives += count;
  }
  return counts;
}

// Expects an object; the callers pass attributes that dataAndAttributes has checked. Integers are
// accepted and converted.
std::optional<double> numberMember(const nlohmann::json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end() || !it->is_number()) return std::nullopt;
  return it->get<double>();
}

// A missing or odd link gives no value and does not fail the report.
std::optional<std::string> permalink(const nlohmann::json& data) {
  const nlohmann::json* links = objectMember(data, "links");
  if (!links) return std::nullopt;
  auto it = links->find("self");
  if (it == links->end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// A verdict needs at least one engine's answer.
Outcome<Status> verdict(const Counts& counts) {
  // countEngines returns zeros for a missing or malformed map, and without this check zero
  // positives would read as clean. So 0 of 60 is clean, 1 of 60 a threat, and 0 of 0 an error.
  if (counts.total <= 0) return fail(VirusTotalError::analysisError("No engine reported a result"));
  return counts.positives > 0 ? Status::threat(counts.positives, counts.total) : Status::of(Status::Kind::clean);
}

}  // namespace

// The hash in the result is the one the caller asked about; the body is not searched for it.
Outcome<VirusTotalResult> VirusTotalClient::parseFileReport(const std::string& body, const std::string& sha256) {
  auto root = parseJSON(body);
  if (!root) return fail(root.error());
  auto parts = dataAndAttributes(*root);
  if (!parts) return fail(VirusTotalError::analysisError("Invalid file report response"));
  auto [data, attributes] = *parts;
  Counts counts = countEngines(objectMember(*attributes, "last_analysis_stats"));
  auto status = verdict(counts);
  if (!status) return fail(status.error());
  return VirusTotalResult{sha256, counts.positives, counts.total, numberMember(*attributes, "last_analysis_date"),
                          permalink(*data), *status};
}

Outcome<VirusTotalResult> VirusTotalClient::parseAnalysisResponse(const std::string& body) {
  auto root = parseJSON(body);
  if (!root) return fail(root.error());
  auto parts = dataAndAttributes(*root);
  if (!parts) return fail(VirusTotalError::analysisError("Invalid analysis response"));
  auto [data, attributes] = *parts;
  Counts counts = countEngines(objectMember(*attributes, "stats"));
  // Stays empty when the answer carries no file_info, which is not treated as an error.
  std::string sha256;
  if (const auto* meta = objectMember(*root, "meta")) {
    if (const auto* info = objectMember(*meta, "file_info")) {
      auto it = info->find("sha256");
      if (it != info->end() && it->is_string()) sha256 = it->get<std::string>();
    }
  }
  auto statusText = attributes->find("status");
  std::string text = statusText != attributes->end() && statusText->is_string() ? statusText->get<std::string>() : "";
  Status status = Status::of(Status::Kind::pending);  // queued, or a status this client does not know
  if (text == "in-progress") status = Status::of(Status::Kind::scanning);
  // Only a completed analysis is judged by its counts. Zero counts are an error here, but while
  // the analysis is queued they merely accompany the pending status and lead to another poll.
  if (text == "completed") {
    auto finished = verdict(counts);
    if (!finished) return fail(finished.error());
    status = *finished;
  }
  return VirusTotalResult{sha256, counts.positives, counts.total, numberMember(*attributes, "date"), permalink(*data),
                          status};
}

Outcome<std::string> VirusTotalClient::parseUploadResponse(const std::string& body) {
  auto root = parseJSON(body);
  if (!root) return fail(root.error());
  const nlohmann::json* data = objectMember(*root, "data");
  if (data) {
    auto id = data->find("id");
    // This id names the analysis, not the file; poll asks for it.
    if (id != data->end() && id->is_string()) return id->get<std::string>();
  }
  return fail(VirusTotalError::analysisError("Invalid upload response"));
}

namespace {

// One blocking exchange: the body of a 200, else the status's error.
Outcome<std::string> perform(HTTPClient& http, HTTPRequest request, const std::string& apiKey) {
  request.headers.emplace_back("x-apikey", apiKey);
  request.timeout = VirusTotalClient::kRequestTimeout;
  request.maxBodyBytes = VirusTotalClient::kMaxResponseBytes;
  // The key goes to the API's host only.
  request.maxRedirects = 0;
  HTTPResponse response;
  try {
    response = http.perform(request);
  } catch (const HTTPError& error) {
    return fail(VirusTotalError::networkError(error.description()));
  }
  // validateAPIKey compares this message word for word, so the two texts must change together.
  if (response.status == 0) return fail(VirusTotalError::networkError("Invalid response type"));
  if (response.status == 200) return std::move(response.body);
  if (response.status == 404) return fail(VirusTotalError::of(VirusTotalError::Kind::notFound));
  if (response.status == 429) return fail(VirusTotalError::of(VirusTotalError::Kind::rateLimited));
  // Despite its name, this error covers every status not handled above, for lookups and polls as
  // well. The number is kept, and validateAPIKey uses it to recognise a refused key.
  return fail(VirusTotalError::uploadFailed(response.status));
}

}  // namespace

// Owned jointly by the client and its running scans, so it can outlive the client. The executor
// and the HTTP client are only referenced and must outlive both.
struct VirusTotalClient::State {
  std::string apiKey;
  std::string baseURL;
  MainExecutor& main;
  HTTPClient& http;
  std::optional<MainExecutor::Clock::time_point> lastRequestTime;  // main only; none: the first goes at once

  // Reserves the next free start slot and returns how long to wait for it.
  MainExecutor::Duration nextDelay() {
    auto now = main.now();
    MainExecutor::Duration delay{0};
    if (lastRequestTime) {
      auto elapsed = now - *lastRequestTime;
      if (elapsed < kRequestInterval) delay = kRequestInterval - elapsed;
    }
    // Stores the reserved start, not the present time; otherwise callers that arrive together
    // would all be given the same slot.
    lastRequestTime = now + delay;
    return delay;
  }

  // Waits for a slot, then builds and performs the request and parses its
  // answer off the main sequence; `then` gets the outcome on it.
  template <class T>
  void request(std::function<Outcome<HTTPRequest>()> build, std::function<Outcome<T>(const std::string&)> parse,
               std::function<void(Outcome<T>)> then) {
    // Takes the key by value and the two services by reference, so the job does not depend on this
    // State by itself.
    auto go = [&http = http, &main = main, key = apiKey, build = std::move(build), parse = std::move(parse),
               then = std::move(then)] {
      runBlockingTransfer([&http, &main, key, build, parse, then] {
        // Called on the spot, so that each failing step can return early and still end in the one
        // post below. The request is built here too, so an upload's file is read only once its
        // slot has come.
        auto outcome = [&]() -> Outcome<T> {
          auto built = build();
          if (!built) return fail(built.error());
          auto body = perform(http, std::move(*built), key);
          if (!body) return fail(body.error());
          return parse(*body);
        }();
        main.post([then, outcome = std::move(outcome)]() mutable { then(std::move(outcome)); });
      });
    };
    // Reserved on the main sequence before any work starts, so slots follow the order of the calls
    // and need no lock.
    auto delay = nextDelay();
    if (delay > MainExecutor::Duration::zero()) main.startTimer(delay, go);
    else go();
  }

  // Adds the slash itself, so baseURL is expected without one at its end.
  HTTPRequest get(const std::string& path) const {
    HTTPRequest request;
    request.url = baseURL + "/" + path;
    return request;
  }
};

// One running scan: it holds the client's state until it ends.
struct VirusTotalClient::Scan : std::enable_shared_from_this<Scan> {
  // Between steps nothing but the pending callback owns the scan; a step that neither finishes nor
  // passes self on would end it without calling done.
  std::shared_ptr<State> state;
  std::filesystem::path file;
  ScanDone done;
  std::string sha256;
  std::uint64_t size = 0;

  Scan(std::shared_ptr<State> state, std::filesystem::path file, ScanDone done)
      : state(std::move(state)), file(std::move(file)), done(std::move(done)) {}

  void finish(ScanOutcome outcome) {
    // The callback is moved out and cleared before it runs, so it runs at most once. The explicit
    // null is needed because a moved-from std::function has no specified state.
    auto callback = std::move(done);
    done = nullptr;
    if (callback) callback(std::move(outcome));
  }

  void start() {
    // Requires that a shared_ptr already owns the scan, which is why scanFile uses make_shared.
    auto self = shared_from_this();
    // The other thread reads only file, which does not change after construction; sha256 and size
    // are written back on the main sequence.
    runBlockingTransfer([self, &main = state->main] {
      auto hashed = hashFile(self->file);
      main.post([self, hashed = std::move(hashed)]() mutable { self->hashed(std::move(hashed)); });
    });
  }

  void hashed(Result<HashedFile, SystemError> hashed) {
    if (!hashed) {
      return finish(fail(VirusTotalError{VirusTotalError::Kind::fileUnreadable, 0, hashed.error().description()}));
    }
    sha256 = hashed->sha256;
    size = hashed->size;
    auto self = shared_from_this();
    // The hash consists of hex digits, so it needs no escaping, unlike the id in poll.
    HTTPRequest lookup = state->get("files/" + sha256);
    state->request<VirusTotalResult>([lookup] { return Outcome<HTTPRequest>(lookup); },
                                     [hash = sha256](const std::string& body) { return parseFileReport(body, hash); },
                                     [self](Outcome<VirusTotalResult> report) { self->lookedUp(std::move(report)); });
  }

  void lookedUp(Outcome<VirusTotalResult> report) {
    // Not found is the only error that leads to an upload. A rate limit or a network failure ends
    // the scan, since it does not show that the file is unknown.
    if (report || report.error().kind != VirusTotalError::Kind::notFound) return finish(std::move(report));
    // Turns a large file away before a request slot is spent on it. readUpTo checks again, because
    // the file may grow while the upload waits.
    if (size > kMaxUploadBytes) return finish(fail(VirusTotalError::fileTooLarge(std::int64_t(size >> 20))));
    auto self = shared_from_this();
    std::string url = state->baseURL + "/files";
    state->request<std::string>(
        [file = file, url]() -> Outcome<HTTPRequest> {
          auto data = readUpTo(file, kMaxUploadBytes);
          if (!data) return fail(data.error());
          // A fresh random boundary makes it practically impossible for the file to contain it.
          // The header and the body must carry the same one.
          std::string boundary = UUID::random().string();
          HTTPRequest upload;
          upload.method = "POST";
          upload.url = url;
          upload.headers = {{"Content-Type", "multipart/form-data; boundary=" + boundary}};
          upload.body = uploadBody(*data, file.filename().string(), boundary);
          return upload;
        },
        [](const std::string& body) { return parseUploadResponse(body); },
        [self](Outcome<std::string> id) {
          if (!id) return self->finish(fail(id.error()));
          self->poll(*id, 1);
        });
  }

  // Polls 1 to kPollAttempts wait 15 s after an unfinished answer; the poll
  // after them is the last, whatever it says.
  void poll(const std::string& id, int attempt) {
    // The wait between polls comes on top of any delay for a request slot, which other scans of
    // the same client can lengthen.
    auto self = shared_from_this();
    HTTPRequest check = state->get("analyses/" + pathSegment(id));
    state->request<VirusTotalResult>(
        [check] { return Outcome<HTTPRequest>(check); }, [](const std::string& body) { return parseAnalysisResponse(body); },
        [self, id, attempt](Outcome<VirusTotalResult> analysis) {
          bool unfinished = analysis && (analysis->status.kind == Status::Kind::pending ||
                                         analysis->status.kind == Status::Kind::scanning);
          // An error ends the polling at once. When the attempts run out, the caller receives the
          // last pending or scanning result as a success, not an error. Were kPollAttempts 3, the
          // fourth poll would be the last.
          if (!unfinished || attempt > kPollAttempts) return self->finish(std::move(analysis));
          self->state->main.startTimer(kPollInterval, [self, id, attempt] { self->poll(id, attempt + 1); });
        });
  }
};

VirusTotalClient::VirusTotalClient(std::string apiKey, MainExecutor& mainExecutor, HTTPClient& http,
                                   std::string baseURL) {
  // Reported by an exception, as a constructor has no outcome to return; scan failures go to the
  // callback instead.
  if (apiKey.empty()) throw VirusTotalError::of(VirusTotalError::Kind::missingAPIKey);
  state_ = std::make_shared<State>(State{std::move(apiKey), std::move(baseURL), mainExecutor, http, std::nullopt});
}

// Does not stop running scans: they hold the state themselves and still call done.
VirusTotalClient::~VirusTotalClient() = default;

// Returns before the file is opened, so even an unreadable file is reported through done.
void VirusTotalClient::scanFile(const std::filesystem::path& file, ScanDone done) {
  std::make_shared<Scan>(state_, file, std::move(done))->start();
}

void VirusTotalClient::validateAPIKey(const std::string& apiKey, MainExecutor& mainExecutor,
                                      std::function<void(Result<void, VirusTotalError>)> done, HTTPClient& http,
                                      std::string baseURL) {
  if (apiKey.empty()) {
    // Posted like the other outcomes, so done arrives on the main sequence in this case too.
    mainExecutor.post([done] { done(fail(VirusTotalError::of(VirusTotalError::Kind::missingAPIKey))); });
    return;
  }
  // Uses no State, so this request is not spaced against those of running scans. The executor and
  // the HTTP client must live until done has been posted.
  runBlockingTransfer([apiKey, &mainExecutor, done, &http, url = baseURL + "/users/me"] {
    HTTPRequest request;
    request.url = url;
    auto outcome = perform(http, request, apiKey);
    // Starts out as success; the body of a 200 is ignored.
    Result<void, VirusTotalError> checked;
    if (!outcome) {
      VirusTotalError error = outcome.error();
      if (error.kind == VirusTotalError::Kind::uploadFailed && (error.number == 401 || error.number == 403)) {
        error = VirusTotalError::of(VirusTotalError::Kind::invalidAPIKey);
      } else if (error.kind == VirusTotalError::Kind::notFound) {
        // Not found stands for an unknown file in a scan, which means nothing for a key, so the
        // status is reported instead.
        error = VirusTotalError::uploadFailed(404);
      } else if (error.kind == VirusTotalError::Kind::networkError && error.message == "Invalid response type") {
        error.message = "Invalid response";
      }
      checked = fail(std::move(error));
    }
    mainExecutor.post([done, checked] { done(checked); });
  });
}

std::string VirusTotalClient::sha256(std::string_view bytes) { return sha256Hex(bytes); }

// Reads the file on the calling thread and blocks it until the end.
Result<std::string, SystemError> VirusTotalClient::sha256OfFile(const std::filesystem::path& file) {
  auto hashed = hashFile(file);
  if (!hashed) return fail(hashed.error());
  return hashed->sha256;
}

std::string VirusTotalClient::uploadBody(std::string_view data, std::string_view filename, std::string_view boundary) {
  std::string quoted;
  // Control characters are dropped, since a line break would end the header early. Quotes and
  // backslashes get a backslash, so a"b becomes a\"b, and bytes from 0x80 up pass unchanged, which
  // keeps UTF-8 names whole.
  for (unsigned char c : filename) {
    if (c < 0x20 || c == 0x7f) continue;
    if (c == '"' || c == '\\') quoted.push_back('\\');
    quoted.push_back(char(c));
  }
  std::string body;
  // The fixed text comes to 112 bytes, within the 160 allowed, so a large body is not reallocated
  // while it is put together.
  body.reserve(data.size() + quoted.size() + 2 * boundary.size() + 160);
  body.append("--").append(boundary).append("\r\n");
  body.append("Content-Disposition: form-data; name=\"file\"; filename=\"").append(quoted).append("\"\r\n");
  body.append("Content-Type: application/octet-stream\r\n\r\n");
  body.append(data);
  // The line break before the boundary belongs to the delimiter, not to the file, so the content
  // keeps its exact bytes.
  body.append("\r\n--").append(boundary).append("--\r\n");
  return body;
}

}  // namespace halcyte
