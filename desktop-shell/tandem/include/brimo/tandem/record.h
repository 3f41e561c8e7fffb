// The shared sign-in record and the credential-store entry that holds it.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "brimo/credstore/store.h"

namespace brimo::tandem {

struct SigninContext;

// Names of the one credential-store entry shared by all Brimo shells.
struct StoreIds {
  std::string service;  // compiled-in, shared by every shell
  std::string account;  // always "shared"
};

StoreIds store_ids();

// ASCII letter, digit, "_" or "-".
bool is_user_id_char(char c);
// ASCII letter or digit, or one of "+-./=_~".
bool is_token_char(char c);
// 1..64 user-id characters.
bool is_valid_user_id(std::string_view user_id);
// 16..4096 token characters.
bool is_valid_refresh_token(std::string_view token);

struct SharedRecord {
  std::uint8_t v = 1;
  std::string user_id;
  std::string refresh_token;
  std::int64_t updated_at = 0;  // milliseconds since 1970 at creation

  // A new record stamped now, or none when the user id or the token does not
  // pass validation.
  static std::optional<SharedRecord> create(std::string_view user_id,
                                            std::string_view refresh_token);

  // Compact JSON: {"v":1,"user_id":"...","refresh_token":"...","updated_at":N}.
  std::string to_json() const;

  bool operator==(const SharedRecord&) const = default;
};

// Reads a stored text: an object with v, user_id, refresh_token and an
// optional updated_at (any order, unknown keys skipped, a repeated known key
// refused), or an array [v, user_id, refresh_token(, updated_at)], with only
// JSON white space around it (a byte-order mark is not white space). None when it does not parse or the record does
// not validate (v must be 1).
std::optional<SharedRecord> parse_record(std::string_view text);

// Writes the text as the entry's secret, replacing any earlier one.
std::expected<void, std::string> store_record(const StoreIds& ids, std::string_view text,
                                              credstore::Store& store = credstore::system_store());

// The stored record; none when there is no entry or its text is not a valid
// record; an error text when the store cannot be read.
std::expected<std::optional<SharedRecord>, std::string> load_record(
    const StoreIds& ids, credstore::Store& store = credstore::system_store());
std::expected<std::optional<SharedRecord>, std::string> load_record(const SigninContext& ctx);

// Deletes the entry; no entry counts as success.
std::expected<void, std::string> delete_record(const StoreIds& ids,
                                               credstore::Store& store = credstore::system_store());

}  // namespace brimo::tandem
