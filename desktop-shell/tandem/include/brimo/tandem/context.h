// The sign-in context one operation works on, its error codes, and the
// shared sign-out.
#pragma once

#include <chrono>
#include <expected>
#include <filesystem>
#include <string_view>

#include "brimo/credstore/store.h"
#include "brimo/tandem/net.h"
#include "brimo/tandem/record.h"

namespace brimo::tandem {

inline constexpr std::chrono::milliseconds kLockTimeout{3000};

struct SigninContext {
  std::filesystem::path dir;                        // signin_dir()
  std::chrono::milliseconds lock_timeout = kLockTimeout;
  StoreIds ids;                                     // store_ids()
  SigninClient client;                              // signin_client()
  credstore::Store* store = &credstore::system_store();

  // The context of a sign-in operation: signin_dir(), store_ids(),
  // signin_client(), 3 s lock time-out, the system's credential store.
  static SigninContext standard();
};

class SigninError {
 public:
  enum class Kind { Busy, Refused, NoVault, Other };

  static constexpr SigninError busy() { return SigninError(Kind::Busy, "busy"); }
  static constexpr SigninError refused() { return SigninError(Kind::Refused, "refused"); }
  static constexpr SigninError no_vault() { return SigninError(Kind::NoVault, "no-vault"); }
  // `code` must be a static text ("bad-token", "bad-ticket", "unavailable", ...).
  static constexpr SigninError other(std::string_view code) {
    return SigninError(Kind::Other, code);
  }

  constexpr Kind kind() const { return kind_; }
  // "busy", "refused", "no-vault", or the text given to other().
  constexpr std::string_view code() const { return code_; }

  constexpr bool operator==(const SigninError& o) const {
    return kind_ == o.kind_ && code_ == o.code_;
  }

 private:
  constexpr SigninError(Kind kind, std::string_view code) : kind_(kind), code_(code) {}
  Kind kind_;
  std::string_view code_;
};

// The code text of an error.
constexpr std::string_view code_text(const SigninError& e) { return e.code(); }

// The shared sign-out: under the device lock, sends the stored refresh token
// to the service's logout (outcome ignored), deletes the record (also when
// none was read) and writes a new sign-out marker. Success tells whether a
// record existed. Busy when the lock is not obtained (nothing changed);
// NoVault when the store cannot be read (nothing changed) or the deletion
// failed (no marker written).
std::expected<bool, SigninError> forget_shared(SigninContext& ctx);

}  // namespace brimo::tandem
