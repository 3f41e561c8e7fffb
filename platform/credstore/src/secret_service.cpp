// The Secret Service back-end of the credential store (libsecret).
//
// The Secret Service lives on the session bus. Before an operation the bus
// is checked for an owner or an activatable provider of the service, so a
// session without one fails at once with a clear text; the operation itself
// runs under a cancellable that a watchdog cancels after a bounded time (for
// example when the keyring waits for an unlock prompt nobody can answer).
// A locked entry is unlocked through the service (it prompts the user where
// it can) and is an error while it stays locked, never an absent entry. A
// service that went away is reconnected to once per operation.
#include <libsecret/secret.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <type_traits>

#include "brimo/credstore/store.h"

namespace brimo::credstore {
namespace {

constexpr const char* kSecretsName = "org.freedesktop.secrets";
constexpr int kBusCallTimeoutMs = 5000;
constexpr auto kOperationLimit = std::chrono::seconds(20);

const SecretSchema& schema() {
  static const SecretSchema s = {
      .name = "com.brimo.desktop.Credential",
      .flags = SECRET_SCHEMA_NONE,
      .attributes = {{"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
                     {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
                     {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
      .reserved = 0,
      .reserved1 = nullptr,
      .reserved2 = nullptr,
      .reserved3 = nullptr,
      .reserved4 = nullptr,
      .reserved5 = nullptr,
      .reserved6 = nullptr,
      .reserved7 = nullptr,
  };
  return s;
}

std::string take_error(GError* error, const char* fallback) {
  std::string text = error && error->message ? error->message : fallback;
  if (error) g_error_free(error);
  return text;
}

// Cancels `cancellable` when the guarded operation outlives the limit.
class Watchdog {
 public:
  explicit Watchdog(GCancellable* cancellable)
      : thread_([this, cancellable] {
          std::unique_lock lock(mutex_);
          if (!cv_.wait_for(lock, kOperationLimit, [this] { return done_; })) {
            g_cancellable_cancel(cancellable);
          }
        }) {}
  ~Watchdog() {
    {
      std::lock_guard lock(mutex_);
      done_ = true;
    }
    cv_.notify_one();
    thread_.join();
  }
  Watchdog(const Watchdog&) = delete;
  Watchdog& operator=(const Watchdog&) = delete;

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool done_ = false;
  std::thread thread_;
};

// The unique bus name of the running Secret Service, or an empty text when
// none runs but the bus can start one on demand; an error text when the
// session has no bus or no Secret Service.
std::expected<std::string, std::string> service_owner() {
  // Without an address and without the per-user bus socket GIO would try to
  // autolaunch a bus through X11; refuse that instead.
  const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  if (!address || !*address) {
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    std::error_code ec;
    if (!runtime || !*runtime ||
        !std::filesystem::exists(std::filesystem::path(runtime) / "bus", ec)) {
      return std::unexpected(std::string("no session bus: the Secret Service is not reachable"));
    }
  }
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (!bus) return std::unexpected("no session bus: " + take_error(error, "cannot connect"));

  GVariant* reply = g_dbus_connection_call_sync(
      bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
      "GetNameOwner", g_variant_new("(s)", kSecretsName), G_VARIANT_TYPE("(s)"),
      G_DBUS_CALL_FLAGS_NONE, kBusCallTimeoutMs, nullptr, &error);
  if (reply) {
    const gchar* owner = nullptr;
    g_variant_get(reply, "(&s)", &owner);
    std::string result(owner);
    g_variant_unref(reply);
    g_object_unref(bus);
    return result;
  }
  if (!g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_NAME_HAS_NO_OWNER)) {
    g_object_unref(bus);
    return std::unexpected("session bus: " + take_error(error, "GetNameOwner failed"));
  }
  g_clear_error(&error);

  bool activatable = false;
  reply = g_dbus_connection_call_sync(
      bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
      "ListActivatableNames", nullptr, G_VARIANT_TYPE("(as)"), G_DBUS_CALL_FLAGS_NONE,
      kBusCallTimeoutMs, nullptr, &error);
  if (!reply) {
    g_object_unref(bus);
    return std::unexpected("session bus: " + take_error(error, "ListActivatableNames failed"));
  }
  GVariantIter* iter = nullptr;
  const gchar* name = nullptr;
  g_variant_get(reply, "(as)", &iter);
  while (g_variant_iter_next(iter, "&s", &name)) {
    if (std::string_view(name) == kSecretsName) activatable = true;
  }
  g_variant_iter_free(iter);
  g_variant_unref(reply);
  g_object_unref(bus);
  if (!activatable) {
    return std::unexpected(std::string("no Secret Service is running on the session bus"));
  }
  return std::string();
}

std::string cancelled_or(GError* error, GCancellable* cancellable, const char* fallback) {
  if (g_cancellable_is_cancelled(cancellable)) {
    if (error) g_error_free(error);
    return "the Secret Service did not answer in time";
  }
  return take_error(error, fallback);
}

constexpr const char* kLocked = "the credential store is locked";

// The Secret Service this process was connected to has gone away (it ended,
// or was restarted under a new bus name), or the bus connection closed.
bool service_gone(const GError* error) {
  if (error->domain == G_DBUS_ERROR) {
    switch (error->code) {
      case G_DBUS_ERROR_SERVICE_UNKNOWN:
      case G_DBUS_ERROR_NAME_HAS_NO_OWNER:
      case G_DBUS_ERROR_NO_REPLY:
      case G_DBUS_ERROR_DISCONNECTED:
      case G_DBUS_ERROR_UNKNOWN_OBJECT:
        return true;
      default:
        return false;
    }
  }
  return error->domain == G_IO_ERROR &&
         (error->code == G_IO_ERROR_CLOSED || error->code == G_IO_ERROR_CONNECTION_CLOSED);
}

// libsecret's process-wide connection to the Secret Service, made anew
// when the one it has was made to another instance than the one that owns
// the service's name now (`owner`; empty when none runs and the bus starts
// one on demand): the service ended, or was restarted since.
SecretService* connected_service(const std::string& owner, GCancellable* cancellable,
                                 GError** error) {
  if (!owner.empty()) {
    SecretService* service = secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, cancellable, error);
    if (!service) return nullptr;
    gchar* connected = g_dbus_proxy_get_name_owner(G_DBUS_PROXY(service));
    const bool current = connected != nullptr && owner == connected;
    g_free(connected);
    if (current) return service;
    g_object_unref(service);
  }
  secret_service_disconnect();
  return secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, cancellable, error);
}

// Runs `op(service, cancellable, &error)` on the connection to the Secret
// Service, all under one watchdog. When the call fails because the service
// went away meanwhile, the connection is dropped and the call is made once
// more on a fresh one (which reaches a restarted service, or starts one on
// demand). A GError becomes the operation's error text; otherwise the
// operation's own result stands.
template <class Op>
auto on_service(const char* what, Op op)
    -> std::invoke_result_t<Op, SecretService*, GCancellable*, GError**> {
  using Result = std::invoke_result_t<Op, SecretService*, GCancellable*, GError**>;
  const auto owner = service_owner();
  if (!owner) return std::unexpected(owner.error());
  GCancellable* cancellable = g_cancellable_new();
  Result result = std::unexpected(std::string(what));
  {
    Watchdog watchdog(cancellable);
    for (int attempt = 0;; ++attempt) {
      GError* error = nullptr;
      SecretService* service =
          attempt == 0 ? connected_service(*owner, cancellable, &error)
                       : secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, cancellable, &error);
      if (service) {
        Result done = op(service, cancellable, &error);
        g_object_unref(service);
        if (!error) {
          result = std::move(done);
          break;
        }
      }
      if (attempt == 0 && error && service_gone(error) && !g_cancellable_is_cancelled(cancellable)) {
        g_error_free(error);
        secret_service_disconnect();
        continue;
      }
      result = std::unexpected(cancelled_or(error, cancellable, what));
      break;
    }
  }
  g_object_unref(cancellable);
  return result;
}

// The default collection (where the entry is written) unlocked, through the
// service's unlock prompt where it is locked; an error while it stays
// locked. A keyring started without the user's password shows none of a
// locked collection's items to a search, so without this a locked entry
// would read as absent.
std::expected<void, std::string> unlock_default(SecretService* service, GCancellable* cancellable,
                                                GError** error) {
  SecretCollection* collection = secret_collection_for_alias_sync(
      service, SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, cancellable, error);
  if (!collection) return {};  // no default collection, or the error
  bool locked = secret_collection_get_locked(collection);
  if (locked) {
    GList* objects = g_list_append(nullptr, collection);
    locked = secret_service_unlock_sync(service, objects, cancellable, nullptr, error) == 0;
    g_list_free(objects);
  }
  g_object_unref(collection);
  if (locked && !*error) return std::unexpected(std::string(kLocked));
  return {};
}

GHashTable* attributes_of(const std::string& service, const std::string& account) {
  return secret_attributes_build(&schema(), "service", service.c_str(), "account", account.c_str(),
                                 nullptr);
}

// The items of the entry, after the service was asked to unlock locked ones
// (which prompts the user where a prompt can be shown). With `secrets`
// their secrets are loaded too.
GList* search(SecretService* service, const std::string& s, const std::string& a, bool secrets,
              GCancellable* cancellable, GError** error) {
  GHashTable* attributes = attributes_of(s, a);
  const auto flags = static_cast<SecretSearchFlags>(
      SECRET_SEARCH_ALL | SECRET_SEARCH_UNLOCK | (secrets ? SECRET_SEARCH_LOAD_SECRETS : 0));
  GList* items = secret_service_search_sync(service, &schema(), attributes, flags, cancellable, error);
  g_hash_table_unref(attributes);
  return items;
}

class SecretServiceStore final : public Store {
 protected:
  // An entry whose items all stay locked is neither read nor reported
  // absent: that is an error.
  std::expected<std::optional<std::string>, std::string> do_read(
      std::string_view service, std::string_view account) override {
    const std::string s(service), a(account);
    return on_service("lookup failed", [&](SecretService* svc, GCancellable* cancellable,
                                           GError** error)
                                           -> std::expected<std::optional<std::string>, std::string> {
      if (auto unlocked = unlock_default(svc, cancellable, error); !unlocked || *error) {
        return std::unexpected(unlocked ? std::string() : unlocked.error());
      }
      GList* items = search(svc, s, a, /*secrets=*/true, cancellable, error);
      std::optional<std::string> secret;
      bool locked = false;
      for (GList* l = items; l != nullptr && !secret; l = l->next) {
        auto* item = static_cast<SecretItem*>(l->data);
        if (secret_item_get_locked(item)) {
          locked = true;
          continue;
        }
        if (SecretValue* value = secret_item_get_secret(item)) {
          gsize length = 0;
          const gchar* bytes = secret_value_get(value, &length);
          secret = std::string(bytes, length);
          secret_value_unref(value);
        }
      }
      g_list_free_full(items, g_object_unref);
      if (secret) return secret;
      if (locked) return std::unexpected(std::string(kLocked));
      return std::optional<std::string>();
    });
  }

  // Into the default collection, replacing the entry's item there; a
  // collection that stays locked is an error.
  std::expected<void, std::string> do_write(std::string_view service, std::string_view account,
                                            std::string_view secret) override {
    const std::string s(service), a(account), text(secret);
    const std::string label = a + "." + s;
    return on_service("store failed", [&](SecretService* svc, GCancellable* cancellable,
                                          GError** error) -> std::expected<void, std::string> {
      GHashTable* attributes = attributes_of(s, a);
      SecretValue* value = secret_value_new(text.data(), static_cast<gssize>(text.size()), "text/plain");
      const gboolean stored = secret_service_store_sync(svc, &schema(), attributes,
                                                        SECRET_COLLECTION_DEFAULT, label.c_str(),
                                                        value, cancellable, error);
      secret_value_unref(value);
      g_hash_table_unref(attributes);
      if (!stored && !*error) return std::unexpected(std::string("store failed"));
      return {};
    });
  }

  // No item counts as success; an item that stays locked (and so could not
  // be deleted) is an error.
  std::expected<void, std::string> do_remove(std::string_view service,
                                             std::string_view account) override {
    const std::string s(service), a(account);
    return on_service("delete failed", [&](SecretService* svc, GCancellable* cancellable,
                                           GError** error) -> std::expected<void, std::string> {
      if (auto unlocked = unlock_default(svc, cancellable, error); !unlocked || *error) return unlocked;
      GList* items = search(svc, s, a, /*secrets=*/false, cancellable, error);
      bool locked = false;
      for (GList* l = items; l != nullptr && !*error; l = l->next) {
        auto* item = static_cast<SecretItem*>(l->data);
        if (secret_item_get_locked(item)) {
          locked = true;
        } else {
          secret_item_delete_sync(item, cancellable, error);
        }
      }
      g_list_free_full(items, g_object_unref);
      if (locked) return std::unexpected(std::string(kLocked));
      return {};
    });
  }
};

}  // namespace

Store& system_store() {
  static SecretServiceStore store;
  return store;
}

}  // namespace brimo::credstore
