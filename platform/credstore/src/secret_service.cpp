// The Secret Service back-end of the credential store (libsecret).
//
// The Secret Service lives on the session bus. Before an operation the bus
// is checked for an owner or an activatable provider of the service, so a
// session without one fails at once with a clear text; the operation itself
// runs under a cancellable that a watchdog cancels after a bounded time (for
// example when the keyring waits for an unlock prompt nobody can answer).
#include <libsecret/secret.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>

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

// Succeeds when the session bus has the Secret Service running or can start
// it on demand.
std::expected<void, std::string> check_service_present() {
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

  bool present = false;
  GVariant* reply = g_dbus_connection_call_sync(
      bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
      "NameHasOwner", g_variant_new("(s)", kSecretsName), G_VARIANT_TYPE("(b)"),
      G_DBUS_CALL_FLAGS_NONE, kBusCallTimeoutMs, nullptr, &error);
  if (!reply) {
    g_object_unref(bus);
    return std::unexpected("session bus: " + take_error(error, "NameHasOwner failed"));
  }
  gboolean owned = FALSE;
  g_variant_get(reply, "(b)", &owned);
  g_variant_unref(reply);
  present = owned;

  if (!present) {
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
      if (std::string_view(name) == kSecretsName) present = true;
    }
    g_variant_iter_free(iter);
    g_variant_unref(reply);
  }
  g_object_unref(bus);
  if (!present) {
    return std::unexpected(std::string("no Secret Service is running on the session bus"));
  }
  return {};
}

std::string cancelled_or(GError* error, GCancellable* cancellable, const char* fallback) {
  if (g_cancellable_is_cancelled(cancellable)) {
    if (error) g_error_free(error);
    return "the Secret Service did not answer in time";
  }
  return take_error(error, fallback);
}

class SecretServiceStore final : public Store {
 protected:
  std::expected<std::optional<std::string>, std::string> do_read(
      std::string_view service, std::string_view account) override {
    if (auto ok = check_service_present(); !ok) return std::unexpected(ok.error());
    const std::string s(service), a(account);
    GCancellable* cancellable = g_cancellable_new();
    GError* error = nullptr;
    gchar* secret = nullptr;
    {
      Watchdog watchdog(cancellable);
      secret = secret_password_lookup_sync(&schema(), cancellable, &error, "service", s.c_str(),
                                           "account", a.c_str(), nullptr);
    }
    std::expected<std::optional<std::string>, std::string> result;
    if (error) {
      result = std::unexpected(cancelled_or(error, cancellable, "lookup failed"));
    } else if (secret) {
      result = std::optional<std::string>(std::string(secret));
    } else {
      result = std::optional<std::string>();
    }
    if (secret) secret_password_free(secret);
    g_object_unref(cancellable);
    return result;
  }

  std::expected<void, std::string> do_write(std::string_view service, std::string_view account,
                                            std::string_view secret) override {
    if (auto ok = check_service_present(); !ok) return ok;
    const std::string s(service), a(account), text(secret);
    const std::string label = a + "." + s;
    GCancellable* cancellable = g_cancellable_new();
    GError* error = nullptr;
    gboolean stored = FALSE;
    {
      Watchdog watchdog(cancellable);
      stored = secret_password_store_sync(&schema(), SECRET_COLLECTION_DEFAULT, label.c_str(),
                                          text.c_str(), cancellable, &error, "service", s.c_str(),
                                          "account", a.c_str(), nullptr);
    }
    std::expected<void, std::string> result;
    if (!stored || error) result = std::unexpected(cancelled_or(error, cancellable, "store failed"));
    g_object_unref(cancellable);
    return result;
  }

  std::expected<void, std::string> do_remove(std::string_view service,
                                             std::string_view account) override {
    if (auto ok = check_service_present(); !ok) return ok;
    const std::string s(service), a(account);
    GCancellable* cancellable = g_cancellable_new();
    GError* error = nullptr;
    {
      Watchdog watchdog(cancellable);
      // FALSE without an error means nothing matched, which is success here.
      secret_password_clear_sync(&schema(), cancellable, &error, "service", s.c_str(), "account",
                                 a.c_str(), nullptr);
    }
    std::expected<void, std::string> result;
    if (error) result = std::unexpected(cancelled_or(error, cancellable, "delete failed"));
    g_object_unref(cancellable);
    return result;
  }
};

}  // namespace

Store& system_store() {
  static SecretServiceStore store;
  return store;
}

}  // namespace brimo::credstore
