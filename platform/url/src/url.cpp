// The URL parser (one pass over the input, as a state machine) and the URL's
// serializations.
#include "brimo/url/url.h"

#include "detail.h"

#include <cstddef>

namespace brimo::url {

using namespace detail;

namespace {

struct SchemeInfo {
  bool special;
  std::int32_t default_port;  // -1 when the scheme has none
};

SchemeInfo scheme_info(std::string_view s) {
  switch (s.size()) {
    case 2:
      if (s == "ws") return {true, 80};
      break;
    case 3:
      if (s == "wss") return {true, 443};
      if (s == "ftp") return {true, 21};
      break;
    case 4:
      if (s == "http") return {true, 80};
      if (s == "file") return {true, -1};
      break;
    case 5:
      if (s == "https") return {true, 443};
      break;
    default:
      break;
  }
  return {false, -1};
}

bool is_windows_drive_letter(std::string_view s) {
  return s.size() == 2 && is_ascii_alpha(static_cast<unsigned char>(s[0])) &&
         (s[1] == ':' || s[1] == '|');
}

bool is_normalized_windows_drive_letter(std::string_view s) {
  return s.size() == 2 && is_ascii_alpha(static_cast<unsigned char>(s[0])) && s[1] == ':';
}

// Whether `rest` starts with a drive letter that is the whole first segment.
bool starts_with_windows_drive_letter(std::string_view rest) {
  if (rest.size() < 2 || !is_windows_drive_letter(rest.substr(0, 2))) return false;
  if (rest.size() == 2) return true;
  const char c = rest[2];
  return c == '/' || c == '\\' || c == '?' || c == '#';
}

bool ieq_2e(std::string_view s, std::size_t i) {
  return s[i] == '%' && s[i + 1] == '2' && (s[i + 2] == 'e' || s[i + 2] == 'E');
}

bool is_single_dot(std::string_view s) {
  return s == "." || (s.size() == 3 && ieq_2e(s, 0));
}

bool is_double_dot(std::string_view s) {
  switch (s.size()) {
    case 2:
      return s == "..";
    case 4:
      return (s[0] == '.' && ieq_2e(s, 1)) || (ieq_2e(s, 0) && s[3] == '.');
    case 6:
      return ieq_2e(s, 0) && ieq_2e(s, 3);
    default:
      return false;
  }
}

// The first segment of a serialized (non-opaque) path.
std::string_view first_segment(std::string_view path) {
  if (path.empty()) return {};
  const auto end = path.find('/', 1);
  return path.substr(1, end == std::string_view::npos ? end : end - 1);
}

}  // namespace

class Parser {
 public:
  static std::optional<Url> run(std::string_view input, const Url* base);

 private:
  static void shorten_path(Url& url) {
    std::string& path = url.path_;
    if (path.empty()) return;
    const auto last = path.rfind('/');
    if (last == 0 && url.scheme_ == "file" &&
        is_normalized_windows_drive_letter(std::string_view(path).substr(1))) {
      return;
    }
    path.resize(last);
  }

  static void copy_authority(Url& url, const Url& base) {
    url.username_ = base.username_;
    url.password_ = base.password_;
    url.host_ = base.host_;
    url.has_host_ = base.has_host_;
    url.port_ = base.port_;
  }
};

std::optional<Url> parse(std::string_view input, const Url* base) { return Parser::run(input, base); }

std::optional<Url> Parser::run(std::string_view raw, const Url* base) {
  // Leading and trailing C0 controls and spaces go; tabs and newlines anywhere
  // go; ill-formed UTF-8 reads as U+FFFD.
  std::size_t b = 0, e = raw.size();
  while (b < e && static_cast<unsigned char>(raw[b]) <= 0x20) ++b;
  while (e > b && static_cast<unsigned char>(raw[e - 1]) <= 0x20) --e;
  std::string_view in = raw.substr(b, e - b);
  bool has_tab_or_newline = false;
  bool non_ascii = false;
  for (char ch : in) {
    const auto c = static_cast<unsigned char>(ch);
    if (c == '\t' || c == '\n' || c == '\r') has_tab_or_newline = true;
    if (c >= 0x80) non_ascii = true;
  }
  std::string cleaned;
  if (has_tab_or_newline) {
    cleaned.reserve(in.size());
    for (char c : in) {
      if (c != '\t' && c != '\n' && c != '\r') cleaned.push_back(c);
    }
    in = cleaned;
  }
  if (non_ascii && !is_valid_utf8(in)) {
    cleaned = replace_invalid_utf8(in);
    in = cleaned;
  }

  enum class State {
    kSchemeStart, kScheme, kNoScheme, kSpecialRelativeOrAuthority, kPathOrAuthority,
    kRelative, kRelativeSlash, kSpecialAuthoritySlashes, kSpecialAuthorityIgnoreSlashes,
    kAuthority, kHost, kPort, kFile, kFileSlash, kFileHost, kPathStart, kPath, kOpaquePath,
    kQuery, kFragment,
  };

  Url url;
  // The scheme, userinfo, host and port buffers are always a contiguous piece
  // of the input, so they are kept as a start index instead of a copy.
  std::size_t buffer_start = 0;
  // A path segment is written straight into the path, after its '/'; it is
  // taken back out when it turns out to be "." or "..".
  std::size_t segment_start = 0;
  bool segment_open = false;
  bool at_sign_seen = false;
  bool inside_brackets = false;
  bool password_token_seen = false;
  std::int32_t default_port = -1;
  State state = State::kSchemeStart;

  const auto n = static_cast<std::ptrdiff_t>(in.size());
  constexpr int kEof = -1;
  auto at = [&](std::ptrdiff_t i) { return static_cast<unsigned char>(in[static_cast<std::size_t>(i)]); };
  auto rest_from = [&](std::ptrdiff_t i) {
    return i >= n ? std::string_view{} : in.substr(static_cast<std::size_t>(i));
  };
  auto buffer_to = [&](std::ptrdiff_t i) {
    return in.substr(buffer_start, static_cast<std::size_t>(i) - buffer_start);
  };
  auto start_query = [&](State& s) {
    url.has_query_ = true;
    s = State::kQuery;
  };
  auto start_fragment = [&](State& s) {
    url.has_fragment_ = true;
    s = State::kFragment;
  };
  // Appends the run of bytes from p that need no encoding in `set` and are not
  // `stop` characters, or else the byte at p encoded; leaves p on the last
  // byte taken.
  auto append_run = [&](std::string& out, std::ptrdiff_t& p, EncodeSet set, auto stop) {
    std::ptrdiff_t q = p;
    while (q < n && !in_set(at(q), set) && !stop(at(q))) ++q;
    if (q == p) {
      append_encoded(out, at(p), set);
    } else {
      out.append(in.substr(static_cast<std::size_t>(p), static_cast<std::size_t>(q - p)));
      p = q - 1;
    }
  };
  auto open_segment = [&] {
    url.path_.push_back('/');
    segment_start = url.path_.size();
    segment_open = true;
  };

  for (std::ptrdiff_t p = 0;; ++p) {
    const int c = p < n ? at(p) : kEof;
    switch (state) {
      case State::kSchemeStart:
        if (c != kEof && is_ascii_alpha(static_cast<unsigned char>(c))) {
          state = State::kScheme;
        } else {
          state = State::kNoScheme;
          --p;
        }
        break;

      case State::kScheme:
        if (c != kEof && (is_ascii_alpha(static_cast<unsigned char>(c)) ||
                          is_ascii_digit(static_cast<unsigned char>(c)) || c == '+' || c == '-' ||
                          c == '.')) {
          // part of the scheme
        } else if (c == ':') {
          url.scheme_.assign(in.substr(0, static_cast<std::size_t>(p)));
          for (char& ch : url.scheme_) ch = ascii_lower(static_cast<unsigned char>(ch));
          const auto info = scheme_info(url.scheme_);
          url.special_ = info.special;
          default_port = info.default_port;
          if (url.scheme_ == "file") {
            state = State::kFile;
          } else if (url.special_ && base != nullptr && base->scheme_ == url.scheme_) {
            state = State::kSpecialRelativeOrAuthority;
          } else if (url.special_) {
            state = State::kSpecialAuthoritySlashes;
          } else if (p + 1 < n && at(p + 1) == '/') {
            state = State::kPathOrAuthority;
            ++p;
          } else {
            url.opaque_path_ = true;
            state = State::kOpaquePath;
          }
        } else {
          state = State::kNoScheme;
          p = -1;  // start over from the first code point
        }
        break;

      case State::kNoScheme:
        if (base == nullptr || (base->opaque_path_ && c != '#')) return std::nullopt;
        if (base->opaque_path_ && c == '#') {
          url.scheme_ = base->scheme_;
          url.special_ = base->special_;
          url.path_ = base->path_;
          url.opaque_path_ = true;
          url.query_ = base->query_;
          url.has_query_ = base->has_query_;
          start_fragment(state);
        } else if (base->scheme_ != "file") {
          state = State::kRelative;
          --p;
        } else {
          state = State::kFile;
          --p;
        }
        break;

      case State::kSpecialRelativeOrAuthority:
        if (c == '/' && p + 1 < n && at(p + 1) == '/') {
          state = State::kSpecialAuthorityIgnoreSlashes;
          ++p;
        } else {
          state = State::kRelative;
          --p;
        }
        break;

      case State::kPathOrAuthority:
        if (c == '/') {
          state = State::kAuthority;
          buffer_start = static_cast<std::size_t>(p + 1);
        } else {
          state = State::kPath;
          --p;
        }
        break;

      case State::kRelative:
        url.scheme_ = base->scheme_;
        url.special_ = base->special_;
        default_port = scheme_info(url.scheme_).default_port;
        if (c == '/' || (url.special_ && c == '\\')) {
          state = State::kRelativeSlash;
        } else {
          copy_authority(url, *base);
          url.path_ = base->path_;
          url.query_ = base->query_;
          url.has_query_ = base->has_query_;
          if (c == '?') {
            url.query_.clear();
            start_query(state);
          } else if (c == '#') {
            start_fragment(state);
          } else if (c != kEof) {
            url.query_.clear();
            url.has_query_ = false;
            shorten_path(url);
            state = State::kPath;
            --p;
          }
        }
        break;

      case State::kRelativeSlash:
        if (url.special_ && (c == '/' || c == '\\')) {
          state = State::kSpecialAuthorityIgnoreSlashes;
        } else if (c == '/') {
          state = State::kAuthority;
          buffer_start = static_cast<std::size_t>(p + 1);
        } else {
          copy_authority(url, *base);
          state = State::kPath;
          --p;
        }
        break;

      case State::kSpecialAuthoritySlashes:
        state = State::kSpecialAuthorityIgnoreSlashes;
        if (c == '/' && p + 1 < n && at(p + 1) == '/') {
          ++p;
        } else {
          --p;
        }
        break;

      case State::kSpecialAuthorityIgnoreSlashes:
        if (c != '/' && c != '\\') {
          state = State::kAuthority;
          buffer_start = static_cast<std::size_t>(p);
          --p;
        }
        break;

      case State::kAuthority:
        if (c == '@') {
          // Everything before the last '@' is userinfo; an earlier '@' is
          // part of it, encoded.
          std::string& target = password_token_seen ? url.password_ : url.username_;
          if (at_sign_seen) target += "%40";
          at_sign_seen = true;
          for (char ch : buffer_to(p)) {
            if (ch == ':' && !password_token_seen) {
              password_token_seen = true;
              continue;
            }
            append_encoded(password_token_seen ? url.password_ : url.username_,
                           static_cast<unsigned char>(ch), kUserinfo);
          }
          buffer_start = static_cast<std::size_t>(p + 1);
        } else if (c == kEof || c == '/' || c == '?' || c == '#' || (url.special_ && c == '\\')) {
          if (at_sign_seen && static_cast<std::size_t>(p) == buffer_start) return std::nullopt;
          p = static_cast<std::ptrdiff_t>(buffer_start) - 1;  // the host starts there
          state = State::kHost;
        } else {
          // Skip to the next byte that ends or splits the authority.
          while (p + 1 < n) {
            const unsigned char next = at(p + 1);
            if (next == '@' || next == '/' || next == '?' || next == '#' || next == '\\') break;
            ++p;
          }
        }
        break;

      case State::kHost:
        if (c == ':' && !inside_brackets) {
          if (static_cast<std::size_t>(p) == buffer_start) return std::nullopt;
          auto host = parse_host(buffer_to(p), url.special_);
          if (!host) return std::nullopt;
          url.host_ = std::move(*host);
          url.has_host_ = true;
          buffer_start = static_cast<std::size_t>(p + 1);
          state = State::kPort;
        } else if (c == kEof || c == '/' || c == '?' || c == '#' || (url.special_ && c == '\\')) {
          if (url.special_ && static_cast<std::size_t>(p) == buffer_start) return std::nullopt;
          auto host = parse_host(buffer_to(p), url.special_);
          if (!host) return std::nullopt;
          url.host_ = std::move(*host);
          url.has_host_ = true;
          state = State::kPathStart;
          --p;
        } else if (c == '[') {
          inside_brackets = true;
        } else if (c == ']') {
          inside_brackets = false;
        } else {
          while (p + 1 < n) {
            const unsigned char next = at(p + 1);
            if (next == ':' || next == '/' || next == '?' || next == '#' || next == '\\' ||
                next == '[' || next == ']') {
              break;
            }
            ++p;
          }
        }
        break;

      case State::kPort:
        if (c != kEof && is_ascii_digit(static_cast<unsigned char>(c))) {
          // part of the port
        } else if (c == kEof || c == '/' || c == '?' || c == '#' || (url.special_ && c == '\\')) {
          const std::string_view digits = buffer_to(p);
          if (!digits.empty()) {
            std::int32_t port = 0;
            for (char d : digits) {
              port = port * 10 + (d - '0');
              if (port > 65535) return std::nullopt;
            }
            url.port_ = (port == default_port) ? -1 : port;
          }
          state = State::kPathStart;
          --p;
        } else {
          return std::nullopt;
        }
        break;

      case State::kFile:
        url.scheme_ = "file";
        url.special_ = true;
        default_port = -1;
        url.host_.clear();
        url.has_host_ = true;
        if (c == '/' || c == '\\') {
          state = State::kFileSlash;
        } else if (base != nullptr && base->scheme_ == "file") {
          url.host_ = base->host_;
          url.has_host_ = base->has_host_;
          url.path_ = base->path_;
          url.query_ = base->query_;
          url.has_query_ = base->has_query_;
          if (c == '?') {
            url.query_.clear();
            start_query(state);
          } else if (c == '#') {
            start_fragment(state);
          } else if (c != kEof) {
            url.query_.clear();
            url.has_query_ = false;
            if (!starts_with_windows_drive_letter(rest_from(p))) {
              shorten_path(url);
            } else {
              url.path_.clear();
            }
            state = State::kPath;
            --p;
          }
        } else {
          state = State::kPath;
          --p;
        }
        break;

      case State::kFileSlash:
        if (c == '/' || c == '\\') {
          state = State::kFileHost;
          buffer_start = static_cast<std::size_t>(p + 1);
        } else {
          if (base != nullptr && base->scheme_ == "file") {
            url.host_ = base->host_;
            url.has_host_ = base->has_host_;
            const auto first = first_segment(base->path_);
            if (!starts_with_windows_drive_letter(rest_from(p)) &&
                is_normalized_windows_drive_letter(first)) {
              url.path_.push_back('/');
              url.path_.append(first);
            }
          }
          state = State::kPath;
          --p;
        }
        break;

      case State::kFileHost:
        if (c == kEof || c == '/' || c == '\\' || c == '?' || c == '#') {
          const std::string_view buffer = buffer_to(p);
          --p;
          if (is_windows_drive_letter(buffer)) {
            // "file://C:/x": the drive letter is the first path segment.
            open_segment();
            url.path_.append(buffer);
            state = State::kPath;
          } else if (buffer.empty()) {
            url.host_.clear();
            url.has_host_ = true;
            state = State::kPathStart;
          } else {
            auto host = parse_host(buffer, true);
            if (!host) return std::nullopt;
            if (*host == "localhost") host->clear();
            url.host_ = std::move(*host);
            url.has_host_ = true;
            state = State::kPathStart;
          }
        }
        break;

      case State::kPathStart:
        if (url.special_) {
          state = State::kPath;
          if (c != '/' && c != '\\') --p;
        } else if (c == '?') {
          start_query(state);
        } else if (c == '#') {
          start_fragment(state);
        } else if (c != kEof) {
          state = State::kPath;
          if (c != '/') --p;
        }
        break;

      case State::kPath:
        if (c == kEof || c == '/' || (url.special_ && c == '\\') || c == '?' || c == '#') {
          if (!segment_open) open_segment();
          segment_open = false;
          const bool slash = c == '/' || (url.special_ && c == '\\');
          const std::string_view segment = std::string_view(url.path_).substr(segment_start);
          if (is_double_dot(segment)) {
            url.path_.resize(segment_start - 1);
            shorten_path(url);
            if (!slash) url.path_.push_back('/');
          } else if (is_single_dot(segment)) {
            url.path_.resize(segment_start - 1);
            if (!slash) url.path_.push_back('/');
          } else if (segment_start == 1 && url.scheme_ == "file" &&
                     is_windows_drive_letter(segment)) {
            url.path_[segment_start + 1] = ':';
          }
          if (c == '?') start_query(state);
          if (c == '#') start_fragment(state);
        } else {
          if (!segment_open) open_segment();
          const bool special = url.special_;
          append_run(url.path_, p, kPath, [special](unsigned char ch) {
            return ch == '/' || ch == '?' || ch == '#' || (special && ch == '\\');
          });
        }
        break;

      case State::kOpaquePath:
        if (c == '?') {
          start_query(state);
        } else if (c == '#') {
          start_fragment(state);
        } else if (c == ' ') {
          // A space right before the query or fragment is encoded, so an
          // opaque path never ends in a bare space.
          const bool last = p + 1 < n && (at(p + 1) == '?' || at(p + 1) == '#');
          url.path_ += last ? "%20" : " ";
        } else if (c != kEof) {
          append_run(url.path_, p, kC0Control,
                     [](unsigned char ch) { return ch == '?' || ch == '#' || ch == ' '; });
        }
        break;

      case State::kQuery:
        if (c == '#') {
          start_fragment(state);
        } else if (c != kEof) {
          append_run(url.query_, p, url.special_ ? kSpecialQuery : kQuery,
                     [](unsigned char ch) { return ch == '#'; });
        }
        break;

      case State::kFragment:
        if (c != kEof) {
          append_run(url.fragment_, p, kFragment, [](unsigned char) { return false; });
        }
        break;
    }
    if (p >= n) break;  // the end of input has been handled
  }
  return url;
}

// --- Serializations -------------------------------------------------------------

std::string Url::href() const {
  std::string out;
  out.reserve(scheme_.size() + username_.size() + password_.size() + host_.size() +
              path_.size() + query_.size() + fragment_.size() + 16);
  out += scheme_;
  out.push_back(':');
  if (has_host_) {
    out += "//";
    if (!username_.empty() || !password_.empty()) {
      out += username_;
      if (!password_.empty()) {
        out.push_back(':');
        out += password_;
      }
      out.push_back('@');
    }
    out += host_;
    if (port_ >= 0) {
      out.push_back(':');
      out += std::to_string(port_);
    }
  } else if (!opaque_path_ && path_.size() > 1 && path_[0] == '/' && path_[1] == '/') {
    // "/." keeps an empty first segment from reading as an authority.
    out += "/.";
  }
  out += path_;
  if (has_query_) {
    out.push_back('?');
    out += query_;
  }
  if (has_fragment_) {
    out.push_back('#');
    out += fragment_;
  }
  return out;
}

std::string Url::protocol() const { return scheme_ + ":"; }

std::string Url::host() const {
  if (!has_host_) return {};
  if (port_ < 0) return host_;
  return host_ + ":" + std::to_string(port_);
}

std::string Url::hostname() const { return has_host_ ? host_ : std::string(); }

std::string Url::port() const { return port_ < 0 ? std::string() : std::to_string(port_); }

std::string Url::search() const {
  return (!has_query_ || query_.empty()) ? std::string() : "?" + query_;
}

std::string Url::hash() const {
  return (!has_fragment_ || fragment_.empty()) ? std::string() : "#" + fragment_;
}

std::string Url::origin() const {
  if (scheme_ == "blob") {
    // The origin of the URL inside, when that is an http(s) URL.
    const auto inner = parse(path_);
    if (inner && (inner->scheme_ == "http" || inner->scheme_ == "https")) return inner->origin();
    return "null";
  }
  if (scheme_ == "http" || scheme_ == "https" || scheme_ == "ws" || scheme_ == "wss" ||
      scheme_ == "ftp") {
    return scheme_ + "://" + host();
  }
  return "null";
}

}  // namespace brimo::url
