#pragma once

// App-wide settings: typed values under dotted keys ("vm.energyMode"), kept in
// one JSON object file ($XDG_CONFIG_HOME/halcyte/defaults.json), with
// registered defaults beneath the stored values and the argument domain above
// them. Typed reads treat a value of
// another type as unset ("holds a Bool"). Thread-safe; observers run on the
// thread that made the change, outside the lock.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

namespace halcyte {

class UserDefaults {
 public:
  using Observer = std::function<void(const std::string& key)>;
  using ObserverId = std::uint64_t;

  // Loads `file` when it exists. A file that is not a JSON object is renamed
  // to "<name>.corrupt-<unix time>" (kept for the user, never overwritten) and
  // the defaults start empty. An empty path keeps the values in memory only.
  explicit UserDefaults(std::filesystem::path file);

  // The process's defaults at the standard location.
  static UserDefaults& standard();
  static std::filesystem::path standardPath();

  // Values used when nothing is stored under a key. Merged into earlier ones.
  void registerDefaults(const nlohmann::json& object);

  std::optional<bool> boolValue(const std::string& key) const;
  std::optional<std::int64_t> integerValue(const std::string& key) const;
  std::optional<double> doubleValue(const std::string& key) const;  // any number
  std::optional<std::string> stringValue(const std::string& key) const;
  std::optional<nlohmann::json> arrayValue(const std::string& key) const;
  std::optional<nlohmann::json> dictionaryValue(const std::string& key) const;

  // The stored or registered value of any type; null when there is none.
  nlohmann::json value(const std::string& key) const;
  // True when a value is stored (registered defaults do not count).
  bool hasStoredValue(const std::string& key) const;

  // Stores `value` (null removes the key) and writes the file.
  void set(const std::string& key, nlohmann::json value);
  void remove(const std::string& key) { set(key, nullptr); }

  // The argument domain: values for this process only, searched before the
  // stored ones and never written. It starts with the "-key value" pairs of
  // the command line (argumentsDomain); commands may extend it.
  nlohmann::json argumentDomain() const;
  // Replaces the domain (an object; anything else empties it). Observers hear
  // every key whose value it changes.
  void setArgumentDomain(nlohmann::json object);
  // The pairs of `arguments` written as a dash, a key and a value: the value
  // as JSON where it parses to a value other than null, else as text. A
  // double dash is an option, never a key; a last key without a value is
  // ignored.
  static nlohmann::json argumentsDomain(const std::vector<std::string>& arguments);

  // Keys stored that begin with `prefix`, in order.
  std::vector<std::string> storedKeys(const std::string& prefix = "") const;

  ObserverId addObserver(Observer observer);
  void removeObserver(ObserverId id);

 private:
  nlohmann::json lookup(const std::string& key) const;  // callers hold mutex_
  void save() const;                                    // callers hold mutex_

  std::filesystem::path file_;
  mutable std::mutex mutex_;
  nlohmann::json stored_ = nlohmann::json::object();
  nlohmann::json registered_ = nlohmann::json::object();
  nlohmann::json arguments_ = nlohmann::json::object();
  std::map<ObserverId, Observer> observers_;
  ObserverId nextObserver_ = 1;
};

}  // namespace halcyte
