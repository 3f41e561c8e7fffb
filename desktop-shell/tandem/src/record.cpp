#include "brimo/tandem/record.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdio>
#include <limits>

#include "brimo/settings.h"
#include "brimo/tandem/context.h"
#include "brimo/tandem/signin_dir.h"

namespace brimo::tandem {
namespace {

void append_json_string(std::string& out, std::string_view s) {
  out.push_back('"');
  for (const char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\u%04x", c);
          out += buf;
        } else {
          out.push_back(ch);
        }
    }
  }
  out.push_back('"');
}

using json = nlohmann::json;

// Reads one record from JSON events. Only the top level matters: the object
// form's known keys may appear once each, and values under unknown keys are
// skipped whatever their shape.
class RecordReader final : public nlohmann::json_sax<json> {
 public:
  // Excess: a top-level scalar or a fifth array element; refused.
  enum class Field { V, UserId, RefreshToken, UpdatedAt, Unknown, Excess };

  bool null() override { return scalar_wrong_type(); }
  bool boolean(bool) override { return scalar_wrong_type(); }
  bool number_integer(number_integer_t i) override {
    if (skipping()) return true;
    switch (target()) {
      case Field::V:
        if (i < 0 || i > 255) return false;
        v_ = static_cast<std::uint8_t>(i);
        return true;
      case Field::UpdatedAt:
        updated_at_ = i;
        return true;
      case Field::Unknown: return true;
      default: return false;
    }
  }
  bool number_unsigned(number_unsigned_t u) override {
    if (skipping()) return true;
    switch (target()) {
      case Field::V:
        if (u > 255) return false;
        v_ = static_cast<std::uint8_t>(u);
        return true;
      case Field::UpdatedAt:
        if (u > static_cast<number_unsigned_t>(std::numeric_limits<std::int64_t>::max())) {
          return false;
        }
        updated_at_ = static_cast<std::int64_t>(u);
        return true;
      case Field::Unknown: return true;
      default: return false;
    }
  }
  bool number_float(number_float_t, const string_t&) override { return scalar_wrong_type(); }
  bool string(string_t& s) override {
    if (skipping()) return true;
    switch (target()) {
      case Field::UserId: user_id_ = std::move(s); return true;
      case Field::RefreshToken: refresh_token_ = std::move(s); return true;
      case Field::Unknown: return true;
      default: return false;
    }
  }
  bool binary(binary_t&) override { return false; }

  bool start_object(std::size_t) override { return open(true); }
  bool start_array(std::size_t) override { return open(false); }
  bool end_object() override { return close(); }
  bool end_array() override { return close(); }

  bool key(string_t& k) override {
    if (depth_ != 1) return true;
    current_ = k == "v"               ? Field::V
               : k == "user_id"       ? Field::UserId
               : k == "refresh_token" ? Field::RefreshToken
               : k == "updated_at"    ? Field::UpdatedAt
                                      : Field::Unknown;
    if (current_ == Field::Unknown) return true;
    auto& seen = seen_[static_cast<int>(current_)];
    if (seen) return false;  // a repeated known key
    seen = true;
    return true;
  }

  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
    return false;
  }

  std::optional<SharedRecord> result() const {
    if (!complete_) return std::nullopt;
    SharedRecord r;
    r.v = v_;
    r.user_id = user_id_;
    r.refresh_token = refresh_token_;
    r.updated_at = updated_at_;
    return r;
  }

 private:
  bool skipping() const { return depth_ > 1; }

  // The field the next top-level value fills, counting array elements as
  // they arrive.
  Field target() {
    if (depth_ == 0) return Field::Excess;
    if (top_is_object_) return current_;
    switch (index_++) {
      case 0: seen_[0] = true; return Field::V;
      case 1: seen_[1] = true; return Field::UserId;
      case 2: seen_[2] = true; return Field::RefreshToken;
      case 3: seen_[3] = true; return Field::UpdatedAt;
      default: return Field::Excess;
    }
  }

  bool scalar_wrong_type() {
    if (skipping()) return true;
    return target() == Field::Unknown;
  }

  bool open(bool object) {
    if (depth_ == 0) {
      if (started_) return false;
      started_ = true;
      top_is_object_ = object;
      depth_ = 1;
      return true;
    }
    if (depth_ == 1 && !(top_is_object_ && current_ == Field::Unknown)) return false;
    ++depth_;
    return true;
  }

  bool close() {
    if (--depth_ > 0) return true;
    if (top_is_object_) {
      if (!seen_[0] || !seen_[1] || !seen_[2]) return false;
    } else if (index_ < 3) {
      return false;
    }
    complete_ = true;
    return true;
  }

  int depth_ = 0;
  bool started_ = false;
  bool top_is_object_ = false;
  bool complete_ = false;
  int index_ = 0;
  Field current_ = Field::Unknown;
  bool seen_[4] = {false, false, false, false};
  std::uint8_t v_ = 0;
  std::string user_id_;
  std::string refresh_token_;
  std::int64_t updated_at_ = 0;
};

}  // namespace

StoreIds store_ids() { return StoreIds{std::string(settings::kStoreService), "shared"}; }

bool is_user_id_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
         c == '-';
}

bool is_token_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' ||
         c == '-' || c == '.' || c == '/' || c == '=' || c == '_' || c == '~';
}

bool is_valid_user_id(std::string_view id) {
  return !id.empty() && id.size() <= 64 && std::all_of(id.begin(), id.end(), is_user_id_char);
}

bool is_valid_refresh_token(std::string_view t) {
  return t.size() >= 16 && t.size() <= 4096 && std::all_of(t.begin(), t.end(), is_token_char);
}

std::optional<SharedRecord> SharedRecord::create(std::string_view user_id,
                                                 std::string_view refresh_token) {
  if (!is_valid_user_id(user_id) || !is_valid_refresh_token(refresh_token)) return std::nullopt;
  SharedRecord r;
  r.v = 1;
  r.user_id = std::string(user_id);
  r.refresh_token = std::string(refresh_token);
  r.updated_at = now_ms();
  return r;
}

std::string SharedRecord::to_json() const {
  std::string out;
  out.reserve(128);
  out += "{\"v\":";
  out += std::to_string(static_cast<unsigned>(v));
  out += ",\"user_id\":";
  append_json_string(out, user_id);
  out += ",\"refresh_token\":";
  append_json_string(out, refresh_token);
  out += ",\"updated_at\":";
  out += std::to_string(updated_at);
  out.push_back('}');
  return out;
}

std::optional<SharedRecord> parse_record(std::string_view text) {
  // The JSON reader skips a leading byte-order mark; it is a byte before
  // the JSON like any other here.
  if (text.starts_with("\xEF\xBB\xBF")) return std::nullopt;
  RecordReader reader;
  bool ok = false;
  try {
    ok = json::sax_parse(text.begin(), text.end(), &reader, json::input_format_t::json, true);
  } catch (...) {
    return std::nullopt;
  }
  if (!ok) return std::nullopt;
  auto r = reader.result();
  if (!r || r->v != 1 || !is_valid_user_id(r->user_id) ||
      !is_valid_refresh_token(r->refresh_token)) {
    return std::nullopt;
  }
  return r;
}

std::expected<void, std::string> store_record(const StoreIds& ids, std::string_view text,
                                              credstore::Store& store) {
  return store.write(ids.service, ids.account, text);
}

std::expected<std::optional<SharedRecord>, std::string> load_record(const StoreIds& ids,
                                                                    credstore::Store& store) {
  auto secret = store.read(ids.service, ids.account);
  if (!secret) return std::unexpected(secret.error());
  if (!*secret) return std::optional<SharedRecord>();
  return parse_record(**secret);
}

std::expected<std::optional<SharedRecord>, std::string> load_record(const SigninContext& ctx) {
  return load_record(ctx.ids, *ctx.store);
}

std::expected<void, std::string> delete_record(const StoreIds& ids, credstore::Store& store) {
  return store.remove(ids.service, ids.account);
}

}  // namespace brimo::tandem
