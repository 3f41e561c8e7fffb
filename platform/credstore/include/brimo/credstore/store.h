// A credential store: one text secret per (service, account) pair.
#pragma once

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace brimo::credstore {

// The Windows credential store accepts at most 2560 bytes of secret, which
// holds 1280 UTF-16 code units. Every back-end keeps that limit so that all
// Brimo shells accept and refuse the same secrets.
inline constexpr std::size_t kMaxSecretUtf16Units = 1280;

// Number of UTF-16 code units the UTF-8 text takes, or none when the text is
// not valid UTF-8.
std::optional<std::size_t> utf16_units(std::string_view utf8);

class Store {
 public:
  virtual ~Store() = default;

  // The secret stored for (service, account); none when there is no entry.
  // A secret that is not valid UTF-8 text is an error.
  std::expected<std::optional<std::string>, std::string> read(std::string_view service,
                                                              std::string_view account);

  // Creates or replaces the entry. A secret longer than the store allows
  // (kMaxSecretUtf16Units) or not valid UTF-8 is refused with an error text.
  std::expected<void, std::string> write(std::string_view service, std::string_view account,
                                         std::string_view secret);

  // Deletes the entry; an absent entry counts as success.
  std::expected<void, std::string> remove(std::string_view service, std::string_view account);

 protected:
  virtual std::expected<std::optional<std::string>, std::string> do_read(
      std::string_view service, std::string_view account) = 0;
  virtual std::expected<void, std::string> do_write(std::string_view service,
                                                    std::string_view account,
                                                    std::string_view secret) = 0;
  virtual std::expected<void, std::string> do_remove(std::string_view service,
                                                     std::string_view account) = 0;
};

// The user's credential store on this platform: the Secret Service on the
// session bus (gnome-keyring, KWallet, ...). Items carry the attributes
// "service" and "account" and the label "<account>.<service>". When no
// Secret Service is reachable every call fails with an error text; no call
// waits longer than a bounded time.
Store& system_store();

}  // namespace brimo::credstore
