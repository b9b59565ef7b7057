/*
 * Keeps settings in three JSON objects and looks a key up in the argument, stored and registered
 * values, in that order. Reads copy the value out under the mutex, and the typed ones then check
 * its type. Changes to the stored object rewrite the file while the lock is held. Observers are
 * copied under the lock and called after its release, so they may call back into the object.
 */
#include "Platform/settings/user_defaults.h"

#include <chrono>
#include <system_error>

#include "Platform/core/log.h"
#include "Platform/core/paths.h"

namespace halcyte {
namespace fs = std::filesystem;

UserDefaults::UserDefaults(fs::path file) : file_(std::move(file)) {
  if (file_.empty()) return;
  auto contents = readFile(file_);
  if (!contents) {
    // A missing file is a normal first start and stays silent; other read errors are logged.
    if (contents.error().code != ENOENT) logLine("Defaults", "cannot read " + contents.error().description());
    return;
  }
  // With exceptions off, broken text yields a discarded value, which is not an object. Truncated
  // JSON and valid JSON such as [1] therefore take the same path below.
  auto parsed = nlohmann::json::parse(*contents, nullptr, /*allow_exceptions=*/false);
  if (parsed.is_object()) {
    stored_ = std::move(parsed);
    return;
  }
  // Keep the unreadable file for the user rather than overwrite it.
  auto stamp = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch());
  fs::path aside = file_;
  // `+=` extends the file name itself, where `/=` would name a child of it.
  aside += ".corrupt-" + std::to_string(stamp.count());
  std::error_code ec;
  // The error_code form does not throw on a failed rename: the log line tells of it, and
  // construction goes on with no stored values.
  fs::rename(file_, aside, ec);
  logLine("Defaults", "settings file " + file_.string() + " is not a JSON object; moved aside to " + aside.string() +
                          (ec ? " (failed: " + ec.message() + ")" : ""));
}

fs::path UserDefaults::standardPath() { return configDirectory() / "defaults.json"; }

UserDefaults& UserDefaults::standard() {
  // Not destroyed, so it stays usable by code that runs during process exit.
  static UserDefaults* defaults = new UserDefaults(standardPath());
  return *defaults;
}

void UserDefaults::registerDefaults(const nlohmann::json& object) {
  if (!object.is_object()) return;
  std::lock_guard lock(mutex_);
  // A later registration replaces an earlier one key by key. Nothing is written and no observer is
  // told.
  for (auto it = object.begin(); it != object.end(); ++it) registered_[it.key()] = it.value();
}

// Takes no lock, since the mutex is not recursive. The first domain holding the key wins whatever
// its type, so a value of the wrong type still hides those beneath.
nlohmann::json UserDefaults::lookup(const std::string& key) const {
  if (auto it = arguments_.find(key); it != arguments_.end()) return *it;
  if (auto it = stored_.find(key); it != stored_.end()) return *it;
  if (auto it = registered_.find(key); it != registered_.end()) return *it;
  return nullptr;
}

nlohmann::json UserDefaults::value(const std::string& key) const {
  std::lock_guard lock(mutex_);
  return lookup(key);
}

bool UserDefaults::hasStoredValue(const std::string& key) const {
  std::lock_guard lock(mutex_);
  return stored_.contains(key);
}

std::optional<bool> UserDefaults::boolValue(const std::string& key) const {
  auto v = value(key);
  if (!v.is_boolean()) return std::nullopt;
  return v.get<bool>();
}

std::optional<std::int64_t> UserDefaults::integerValue(const std::string& key) const {
  auto v = value(key);
  // The library's integer test also accepts unsigned numbers, which is how it parses non-negative
  // ones. Those are taken on the next line up to INT64_MAX; 9223372036854775808 reads as unset, as
  // does a float such as 2.0.
  if (v.is_number_integer() && !v.is_number_unsigned()) return v.get<std::int64_t>();
  if (v.is_number_unsigned() && v.get<std::uint64_t>() <= uint64_t(INT64_MAX)) return std::int64_t(v.get<std::uint64_t>());
  return std::nullopt;
}

std::optional<double> UserDefaults::doubleValue(const std::string& key) const {
  auto v = value(key);
  if (!v.is_number()) return std::nullopt;
  return v.get<double>();
}

std::optional<std::string> UserDefaults::stringValue(const std::string& key) const {
  auto v = value(key);
  if (!v.is_string()) return std::nullopt;
  return v.get<std::string>();
}

std::optional<nlohmann::json> UserDefaults::arrayValue(const std::string& key) const {
  auto v = value(key);
  if (!v.is_array()) return std::nullopt;
  return v;
}

std::optional<nlohmann::json> UserDefaults::dictionaryValue(const std::string& key) const {
  auto v = value(key);
  if (!v.is_object()) return std::nullopt;
  return v;
}

void UserDefaults::set(const std::string& key, nlohmann::json value) {
  std::vector<Observer> toNotify;
  {
    std::lock_guard lock(mutex_);
    if (value.is_null()) {
      // Removing an absent key, like storing an equal value below, returns before the write and
      // the notifications.
      if (stored_.erase(key) == 0) return;
    } else {
      if (auto it = stored_.find(key); it != stored_.end() && *it == value) return;
      stored_[key] = std::move(value);
    }
    // Saving under the lock keeps file writes in the order of the changes.
    save();
    // The copies let an observer add, remove or set without deadlock. One removed after this point
    // may still get this call.
    for (auto& [id, observer] : observers_) toNotify.push_back(observer);
  }
  for (auto& observer : toNotify) observer(key);
}

nlohmann::json UserDefaults::argumentDomain() const {
  std::lock_guard lock(mutex_);
  return arguments_;
}

void UserDefaults::setArgumentDomain(nlohmann::json object) {
  if (!object.is_object()) object = nlohmann::json::object();
  std::vector<std::string> changed;
  std::vector<Observer> toNotify;
  {
    std::lock_guard lock(mutex_);
    // Holds the effective value of each such key, null where there is none. Keys named in neither
    // the old nor the new domain cannot change.
    std::map<std::string, nlohmann::json> before;  // every key either domain names
    for (const nlohmann::json* domain : {&arguments_, &object}) {
      for (auto it = domain->begin(); it != domain->end(); ++it) before.emplace(it.key(), lookup(it.key()));
    }
    arguments_ = std::move(object);
    for (auto& [key, value] : before) {
      // Compares what a reader would see: an argument of 7 over a stored 7 is no change. The map
      // makes the reported keys come in sorted order.
      if (lookup(key) != value) changed.push_back(key);
    }
    if (!changed.empty()) {
      for (auto& [id, observer] : observers_) toNotify.push_back(observer);
    }
  }
  for (auto& key : changed) {
    for (auto& observer : toNotify) observer(key);
  }
}

nlohmann::json UserDefaults::argumentsDomain(const std::vector<std::string>& arguments) {
  nlohmann::json domain = nlohmann::json::object();
  for (std::size_t i = 0; i + 1 < arguments.size(); ++i) {
    const std::string& argument = arguments[i];
    // "-" is too short and "--storage-dir" is an option. Just that one argument is skipped; the
    // one after it is examined by itself.
    if (argument.size() < 2 || argument[0] != '-' || argument[1] == '-') continue;
    // Advancing here consumes the value, so in "-offset -5" the "-5" is not taken for a key.
    const std::string& text = arguments[++i];
    nlohmann::json value = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
    // Null would read as "no value", so the word is kept as text, like input that is not JSON.
    if (value.is_discarded() || value.is_null()) value = text;
    domain[argument.substr(1)] = std::move(value);
  }
  return domain;
}

std::vector<std::string> UserDefaults::storedKeys(const std::string& prefix) const {
  std::lock_guard lock(mutex_);
  std::vector<std::string> keys;
  for (auto it = stored_.begin(); it != stored_.end(); ++it) {
    // A key shorter than the prefix does not match; an empty prefix matches every key.
    if (it.key().compare(0, prefix.size(), prefix) == 0) keys.push_back(it.key());
  }
  return keys;
}

void UserDefaults::save() const {
  if (file_.empty()) return;
  auto dir = ensurePrivateDirectory(file_.parent_path(), 0700);
  if (!dir) {
    logLine("Defaults", "cannot save settings: " + dir.error().description());
    return;
  }
  // Only the stored object is written, which keeps argument and registered values out of the file.
  // If writing fails, the new value stays in memory.
  auto written = writeFileAtomically(file_, stored_.dump(2) + "\n", 0600);
  if (!written) logLine("Defaults", "cannot save settings: " + written.error().description());
}

UserDefaults::ObserverId UserDefaults::addObserver(Observer observer) {
  std::lock_guard lock(mutex_);
  // Ids count up and are not reused. The map is ordered by id, so observers are called in order of
  // registration.
  ObserverId id = nextObserver_++;
  observers_[id] = std::move(observer);
  return id;
}

void UserDefaults::removeObserver(ObserverId id) {
  std::lock_guard lock(mutex_);
  observers_.erase(id);
}

}  // namespace halcyte
