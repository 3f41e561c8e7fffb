// The query read and written as application/x-www-form-urlencoded, as
// URLSearchParams does.
#include "brimo/url/url.h"

#include "detail.h"

#include <utility>
#include <vector>

namespace brimo::url {

using namespace detail;

namespace {

using Pairs = std::vector<std::pair<std::string, std::string>>;

std::string form_decode(std::string_view s) {
  std::string plus_as_space(s);
  for (char& c : plus_as_space) {
    if (c == '+') c = ' ';
  }
  const std::string bytes = percent_decode(plus_as_space);
  return is_valid_utf8(bytes) ? bytes : replace_invalid_utf8(bytes);
}

Pairs form_parse(std::string_view query) {
  Pairs pairs;
  std::size_t start = 0;
  while (start <= query.size()) {
    auto amp = query.find('&', start);
    if (amp == std::string_view::npos) amp = query.size();
    const std::string_view item = query.substr(start, amp - start);
    if (!item.empty()) {
      const auto eq = item.find('=');
      const std::string_view name = item.substr(0, eq);
      const std::string_view value =
          eq == std::string_view::npos ? std::string_view{} : item.substr(eq + 1);
      pairs.emplace_back(form_decode(name), form_decode(value));
    }
    start = amp + 1;
  }
  return pairs;
}

void form_encode(std::string& out, std::string_view s) {
  for (char ch : s) {
    if (ch == ' ') {
      out.push_back('+');
    } else {
      append_encoded(out, static_cast<unsigned char>(ch), kForm);
    }
  }
}

}  // namespace

std::optional<std::string> Url::search_param(std::string_view name) const {
  if (query_start_ == kNone) return std::nullopt;
  const std::string wanted = is_valid_utf8(name) ? std::string(name) : replace_invalid_utf8(name);
  const std::size_t end = fragment_start_ != kNone ? fragment_start_ : href_.size();
  for (auto& [k, v] : form_parse(piece(query_start_ + 1, end))) {
    if (k == wanted) return v;
  }
  return std::nullopt;
}

void Url::set_search_param(std::string_view name, std::string_view value) {
  auto clean = [](std::string_view s) {
    return is_valid_utf8(s) ? std::string(s) : replace_invalid_utf8(s);
  };
  const std::string key = clean(name);
  const std::size_t query_end = fragment_start_ != kNone ? fragment_start_ : href_.size();
  Pairs pairs = query_start_ != kNone ? form_parse(piece(query_start_ + 1, query_end)) : Pairs{};
  bool found = false;
  for (auto it = pairs.begin(); it != pairs.end();) {
    if (it->first != key) {
      ++it;
    } else if (!found) {
      it->second = clean(value);
      found = true;
      ++it;
    } else {
      it = pairs.erase(it);
    }
  }
  if (!found) pairs.emplace_back(key, clean(value));

  // The query is rewritten in place: href up to the query, the new query
  // (the list is never empty, so the query is always present), the fragment.
  const std::string fragment(piece(query_end, href_.size()));
  query_start_ = query_start_ != kNone ? query_start_ : query_end;
  href_.resize(query_start_);
  href_.push_back('?');
  bool first = true;
  for (const auto& [k, v] : pairs) {
    if (!first) href_.push_back('&');
    first = false;
    form_encode(href_, k);
    href_.push_back('=');
    form_encode(href_, v);
  }
  if (fragment_start_ != kNone) fragment_start_ = href_.size();
  href_ += fragment;
}

}  // namespace brimo::url
