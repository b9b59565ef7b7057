/*
 * Stores, reads, removes and lists secrets through libsecret's blocking calls, with each item
 * keyed by a service and an account attribute. The methods that take a service name refuse unfit
 * names first, then build an attribute table, make the call, release the table and turn a GError
 * into a KeychainFailure. Values from libsecret are copied into C++ strings before their owners
 * are released. The methods share no state beyond the constant schema.
 */
#include "Platform/keychain/secret_service_keychain.h"

#include <libsecret/secret.h>

#include <memory>
#include <optional>
#include <set>
#include <string_view>

#include "Platform/core/control_characters.h"
#include "Platform/core/log.h"

namespace halcyte {
namespace {

// Static because libsecret is handed its address on each call. With SECRET_SCHEMA_NONE the
// schema's name is matched as well as the attributes, so items stored under other schemas are not
// found.
const SecretSchema* schema() {
  static const SecretSchema value = {
      "io.halcyte.GenericPassword",
      SECRET_SCHEMA_NONE,
      {
          {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
          {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
          {nullptr, SecretSchemaAttributeType(0)},
      },
      0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
  return &value;
}

// Frees the error on every way out of a scope. failureFrom() copies the message, so a returned
// failure does not depend on it.
struct ErrorHolder {
  GError* error = nullptr;
  ~ErrorHolder() {
    if (error) g_error_free(error);
  }
};

// Accepts a null error: a store that fails without one becomes "store: unknown error" with kind
// failed. That kind also stands for any error domain or code not picked out below.
KeychainFailure failureFrom(const GError* error, const char* operation) {
  std::string detail = std::string(operation) + ": " + (error ? error->message : "unknown error");
  KeychainError kind = KeychainError::failed;
  if (error && error->domain == G_IO_ERROR) kind = KeychainError::unavailable;
  if (error && error->domain == SECRET_ERROR && error->code == SECRET_ERROR_IS_LOCKED) kind = KeychainError::locked;
  // GLib gives equal strings the same quark, so this matches errors from GDBus's own domain.
  if (error && error->domain == g_quark_from_static_string("g-dbus-error-quark")) kind = KeychainError::unavailable;
  if (environmentSwitch("HALCYTE_DEBUG_KEYCHAIN")) logLine("Keychain", detail);
  return KeychainFailure{kind, std::move(detail)};
}

// Attributes travel as C strings, so a NUL would cut a name short and reach
// another item; control characters are refused with it. A refused name fails
// the call: it is never truncated or rewritten.
bool isStorableName(const std::string& name) { return !holdsControlCharacter(name); }

// Returns nullopt when the names may be used. A null account means the caller searches by service
// alone.
std::optional<KeychainFailure> refusedName(const std::string& service, const std::string* account,
                                           const char* operation) {
  if (isStorableName(service) && (!account || isStorableName(*account))) return std::nullopt;
  std::string detail = std::string(operation) + ": the item's service or account holds a control character";
  if (environmentSwitch("HALCYTE_DEBUG_KEYCHAIN")) logLine("Keychain", detail);
  return KeychainFailure{KeychainError::failed, std::move(detail)};
}

// The table frees its keys and values with g_free, so even the literal keys must be duplicated.
// Without an account the attribute is left out, and a search matches the service's items whatever
// their account. The caller releases the table.
GHashTable* attributesFor(const std::string& service, const std::string* account) {
  GHashTable* table = g_hash_table_new_full(g_str_hash, g_str_equal, g_free, g_free);
  g_hash_table_insert(table, g_strdup("service"), g_strdup(service.c_str()));
  if (account) g_hash_table_insert(table, g_strdup("account"), g_strdup(account->c_str()));
  return table;
}

}  // namespace

// The text depends on `error` alone; `detail` is left out of it.
std::string KeychainFailure::description() const {
  switch (error) {
    case KeychainError::unavailable:
      return "The keyring is not available. Start a Secret Service (such as GNOME Keyring) and try again.";
    case KeychainError::locked:
      return "The keyring is locked. Unlock it and try again.";
    case KeychainError::failed:
      return "The keyring could not store or read a secret.";
    case KeychainError::timedOut:
      return "The keyring did not answer in time. Unlock it or check that it is running, then try again.";
  }
  return "The keyring could not store or read a secret.";
}

Result<std::optional<std::string>, KeychainFailure> SecretServiceKeychain::read(const std::string& service,
                                                                                const std::string& account) {
  if (auto refused = refusedName(service, &account, "lookup")) return fail(std::move(*refused));
  ErrorHolder holder;
  GHashTable* attributes = attributesFor(service, &account);
  SecretValue* value = secret_password_lookupv_binary_sync(schema(), attributes, nullptr, &holder.error);
  g_hash_table_unref(attributes);
  // Checked before the value, because a null value alone means that no such item exists, which is
  // a success holding an empty optional.
  if (holder.error) return fail(failureFrom(holder.error, "lookup"));
  if (!value) return std::optional<std::string>();
  gsize length = 0;
  const gchar* data = secret_value_get(value, &length);
  // Built with the length, so a secret containing NUL bytes comes back whole, and copied before
  // the unref because the bytes belong to `value`.
  std::string secret(data, length);
  secret_value_unref(value);
  return std::optional<std::string>(std::move(secret));
}

Result<void, KeychainFailure> SecretServiceKeychain::write(const std::string& service, const std::string& account,
                                                           const std::string& secret) {
  // The label is what keyring programs display: service "svc" and account "a" give "svc (a)".
  // Lookups go by the attributes, not by the label.
  return writeWithLabel(service, account, secret, service + " (" + account + ")");
}

Result<void, KeychainFailure> SecretServiceKeychain::writeWithLabel(const std::string& service,
                                                                    const std::string& account,
                                                                    const std::string& secret,
                                                                    const std::string& label) {
  // Storing with the same attributes replaces the item's secret in one call.
  if (auto refused = refusedName(service, &account, "store")) return fail(std::move(*refused));
  ErrorHolder holder;
  GHashTable* attributes = attributesFor(service, &account);
  // The explicit size keeps NUL bytes in the secret; libsecret takes its own copy of the data.
  SecretValue* value = secret_value_new(secret.data(), static_cast<gssize>(secret.size()), "application/octet-stream");
  gboolean stored = secret_password_storev_binary_sync(schema(), attributes, SECRET_COLLECTION_DEFAULT, label.c_str(),
                                                       value, nullptr, &holder.error);
  secret_value_unref(value);
  g_hash_table_unref(attributes);
  if (!stored || holder.error) return fail(failureFrom(holder.error, "store"));
  return {};
}

Result<void, KeychainFailure> SecretServiceKeychain::remove(const std::string& service, const std::string& account) {
  if (auto refused = refusedName(service, &account, "clear")) return fail(std::move(*refused));
  ErrorHolder holder;
  GHashTable* attributes = attributesFor(service, &account);
  // The returned flag is ignored: false without an error means nothing matched, so removing an
  // absent item succeeds.
  secret_password_clearv_sync(schema(), attributes, nullptr, &holder.error);
  g_hash_table_unref(attributes);
  if (holder.error) return fail(failureFrom(holder.error, "clear"));
  return {};
}

Result<std::vector<std::string>, KeychainFailure> SecretServiceKeychain::accounts(const std::string& service) {
  if (auto refused = refusedName(service, nullptr, "search")) return fail(std::move(*refused));
  ErrorHolder holder;
  GHashTable* attributes = attributesFor(service, nullptr);
  // SECRET_SEARCH_ALL asks for every match instead of just one. The flags do not ask for the
  // secrets to be loaded, as only attributes are read here.
  GList* items = secret_password_searchv_sync(schema(), attributes, SECRET_SEARCH_ALL, nullptr, &holder.error);
  g_hash_table_unref(attributes);
  if (holder.error) return fail(failureFrom(holder.error, "search"));
  std::vector<std::string> result;
  for (GList* it = items; it; it = it->next) {
    auto* item = static_cast<SecretRetrievable*>(it->data);
    GHashTable* found = secret_retrievable_get_attributes(item);
    if (found) {
      // Items without an account attribute are skipped. The name is copied before the unref below
      // can free it.
      if (auto* account = static_cast<const char*>(g_hash_table_lookup(found, "account"))) result.emplace_back(account);
      g_hash_table_unref(found);
    }
  }
  // Drops the reference held on each item along with the list; an empty search gives a null list,
  // which is fine here.
  g_list_free_full(items, g_object_unref);
  return result;
}

Result<std::vector<std::string>, KeychainFailure> SecretServiceKeychain::services(const std::string& prefix) {
  // Every item of the schema: the Secret Service matches attributes exactly,
  // so a prefix is compared here.
  // An item deleted by another client between the service's answer and the
  // loading of its attributes fails the whole search: it is asked again, a
  // few times, before the failure stands.
  constexpr int kAttempts = 3;
  GList* items = nullptr;
  for (int attempt = 1;; ++attempt) {
    // New for each attempt: GLib expects the error pointer to be null when a call starts, and the
    // previous attempt's error is freed as its scope ends.
    ErrorHolder holder;
    // Left empty so that only the schema's name narrows the search. It needs no free functions, as
    // nothing is inserted.
    GHashTable* attributes = g_hash_table_new(g_str_hash, g_str_equal);
    items = secret_password_searchv_sync(schema(), attributes, SECRET_SEARCH_ALL, nullptr, &holder.error);
    g_hash_table_unref(attributes);
    if (!holder.error) break;
    // Attempts 1 and 2 go round again at once, whatever the error was; the third returns its
    // failure.
    if (attempt == kAttempts) return fail(failureFrom(holder.error, "search"));
  }
  // The set drops repeats and sorts: items of "app.b", "app.a", "app.b" and "other" with prefix
  // "app." give "app.a", "app.b". An empty prefix keeps every service.
  std::set<std::string> result;
  for (GList* it = items; it; it = it->next) {
    auto* item = static_cast<SecretRetrievable*>(it->data);
    GHashTable* found = secret_retrievable_get_attributes(item);
    if (found) {
      auto* service = static_cast<const char*>(g_hash_table_lookup(found, "service"));
      if (service && std::string_view(service).starts_with(prefix)) result.emplace(service);
      g_hash_table_unref(found);
    }
  }
  g_list_free_full(items, g_object_unref);
  return std::vector<std::string>(result.begin(), result.end());
}

// SECRET_SERVICE_NONE asks for neither a session nor the collections, so true does not mean that a
// keyring is unlocked. The reason for a false is discarded with the holder.
bool SecretServiceKeychain::available() {
  ErrorHolder holder;
  SecretService* service = secret_service_get_sync(SECRET_SERVICE_NONE, nullptr, &holder.error);
  if (!service) return false;
  g_object_unref(service);
  return true;
}

}  // namespace halcyte
