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

// What the first look at the input needs to know of each byte.
enum : std::uint8_t { kTabOrNewline = 1, kNonAscii = 2 };
consteval std::array<std::uint8_t, 256> make_input_classes() {
  std::array<std::uint8_t, 256> t{};
  t['\t'] = t['\n'] = t['\r'] = kTabOrNewline;
  for (int c = 0x80; c < 0x100; ++c) t[c] = kNonAscii;
  return t;
}
constexpr std::array<std::uint8_t, 256> kInputClass = make_input_classes();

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
  // The URL is written into href_ as it is parsed, in serialization order;
  // every step either appends to the end or takes back the end, so the
  // offsets of the pieces before stay valid.

  static void set_scheme(Url& url, std::string_view scheme) {
    std::string& out = url.href_;
    out.assign(scheme);
    for (char& c : out) c = ascii_lower(static_cast<unsigned char>(c));
    out.push_back(':');
    url.scheme_end_ = out.size() - 1;
    authority_absent(url);
  }

  static void copy_scheme(Url& url, const Url& base) {
    url.href_.assign(base.href_, 0, base.scheme_end_ + 1);
    url.scheme_end_ = base.scheme_end_;
    url.special_ = base.special_;
    authority_absent(url);
  }

  // No authority (yet): every authority offset and the path start at the end.
  static void authority_absent(Url& url) {
    url.has_host_ = false;
    url.username_end_ = url.host_start_ = url.host_end_ = url.path_start_ = url.href_.size();
  }

  // "//" and an empty host, which the authority's pieces then extend.
  static void start_authority(Url& url) {
    url.href_ += "//";
    authority_absent(url);
    url.has_host_ = true;
  }

  // The end of the host (or of the port) is where the path starts.
  static void end_host(Url& url) { url.host_end_ = url.path_start_ = url.href_.size(); }

  static void copy_authority(Url& url, const Url& base) {
    if (!base.has_host_) {
      authority_absent(url);
      return;
    }
    // The schemes are the same, so the offsets are the base's.
    const std::size_t from = base.scheme_end_ + 1;
    url.href_.append(base.href_, from, base.path_start_ - from);
    url.has_host_ = true;
    url.username_end_ = base.username_end_;
    url.host_start_ = base.host_start_;
    url.host_end_ = base.host_end_;
    url.path_start_ = base.path_start_;
  }

  static void copy_hostname(Url& url, const Url& base) {
    url.href_.append(base.hostname());
    end_host(url);
  }

  static void copy_query(Url& url, const Url& base) {
    if (base.query_start_ == Url::kNone) return;
    url.query_start_ = url.href_.size();
    const std::size_t end = base.fragment_start_ != Url::kNone ? base.fragment_start_ : base.href_.size();
    url.href_.append(base.href_, base.query_start_, end - base.query_start_);
  }

  static void shorten_path(Url& url) {
    std::string& out = url.href_;
    if (out.size() == url.path_start_) return;
    const auto last = out.rfind('/');
    if (last == url.path_start_ && url.scheme() == "file" &&
        is_normalized_windows_drive_letter(std::string_view(out).substr(last + 1))) {
      return;
    }
    out.resize(last);
  }

  // The last steps: the "/." that keeps a hostless path from reading as an
  // authority, and the origin when it is not a prefix of href.
  static void finish(Url& url) {
    std::string& out = url.href_;
    if (!url.has_host_ && !url.opaque_path_ && url.pathname().starts_with("//")) {
      out.insert(url.path_start_, "/.");
      url.path_start_ += 2;
      if (url.query_start_ != Url::kNone) url.query_start_ += 2;
      if (url.fragment_start_ != Url::kNone) url.fragment_start_ += 2;
    }
    const std::string_view scheme = url.scheme();
    if (scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss" || scheme == "ftp") {
      if (url.host_start_ == url.scheme_end_ + 3) {
        url.origin_kind_ = Url::OriginKind::kPrefix;  // "scheme://host[:port]", no credentials
      } else {
        url.origin_kind_ = Url::OriginKind::kOwned;
        url.origin_.assign(scheme);
        url.origin_ += "://";
        url.origin_ += url.host();
      }
    } else if (scheme == "blob") {
      // The origin of the URL inside, when that is an http(s) URL.
      const auto inner = parse(url.pathname());
      if (inner && (inner->scheme() == "http" || inner->scheme() == "https")) {
        url.origin_kind_ = Url::OriginKind::kOwned;
        url.origin_.assign(inner->origin());
      }
    }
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
  unsigned seen = 0;  // kTabOrNewline and kNonAscii bits of the bytes
  for (char ch : in) seen |= kInputClass[static_cast<unsigned char>(ch)];
  const bool has_tab_or_newline = (seen & kTabOrNewline) != 0;
  const bool non_ascii = (seen & kNonAscii) != 0;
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
  std::string& out = url.href_;
  // Room for the input and what a base may give, so the buffer rarely grows.
  out.reserve(in.size() + (base != nullptr ? base->href_.size() : 0) + 16);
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
    url.query_start_ = out.size();
    out.push_back('?');
    s = State::kQuery;
  };
  auto start_fragment = [&](State& s) {
    url.fragment_start_ = out.size();
    out.push_back('#');
    s = State::kFragment;
  };
  // Appends the run of bytes from p that need no encoding in `set` and are not
  // `stop` characters, or else the byte at p encoded; leaves p on the last
  // byte taken.
  auto append_run = [&](std::ptrdiff_t& p, EncodeSet set, auto stop) {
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
    out.push_back('/');
    segment_start = out.size();
    segment_open = true;
  };
  // The userinfo is complete: a ':' with no password after it goes, and an
  // '@' ends a userinfo that is not empty.
  std::size_t colon = Url::kNone;
  auto end_userinfo = [&] {
    const std::size_t username_start = url.scheme_end_ + 3;
    if (colon != Url::kNone && colon + 1 == out.size()) {
      out.resize(colon);
      colon = Url::kNone;
    }
    url.username_end_ = colon != Url::kNone ? colon : out.size();
    if (out.size() > username_start) out.push_back('@');
    url.host_start_ = url.host_end_ = url.path_start_ = out.size();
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
          set_scheme(url, in.substr(0, static_cast<std::size_t>(p)));
          const auto info = scheme_info(url.scheme());
          url.special_ = info.special;
          default_port = info.default_port;
          if (url.scheme() == "file") {
            state = State::kFile;
          } else if (url.special_ && base != nullptr && base->scheme() == url.scheme()) {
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
          copy_scheme(url, *base);
          out.append(base->pathname());
          url.opaque_path_ = true;
          copy_query(url, *base);
          start_fragment(state);
        } else if (base->scheme() != "file") {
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
          start_authority(url);
          state = State::kAuthority;
          buffer_start = static_cast<std::size_t>(p + 1);
        } else {
          state = State::kPath;
          --p;
        }
        break;

      case State::kRelative:
        copy_scheme(url, *base);
        default_port = scheme_info(url.scheme()).default_port;
        if (c == '/' || (url.special_ && c == '\\')) {
          state = State::kRelativeSlash;
        } else {
          copy_authority(url, *base);
          out.append(base->pathname());
          if (c == '?') {
            start_query(state);
          } else if (c == '#') {
            copy_query(url, *base);
            start_fragment(state);
          } else if (c != kEof) {
            shorten_path(url);
            state = State::kPath;
            --p;
          } else {
            copy_query(url, *base);
          }
        }
        break;

      case State::kRelativeSlash:
        if (url.special_ && (c == '/' || c == '\\')) {
          state = State::kSpecialAuthorityIgnoreSlashes;
        } else if (c == '/') {
          start_authority(url);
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
          start_authority(url);
          state = State::kAuthority;
          buffer_start = static_cast<std::size_t>(p);
          --p;
        }
        break;

      case State::kAuthority:
        if (c == '@') {
          // Everything before the last '@' is userinfo; an earlier '@' is
          // part of it, encoded. The username comes first, then after the
          // first ':' the password, so each piece is appended at the end.
          if (at_sign_seen) out += "%40";
          at_sign_seen = true;
          for (char ch : buffer_to(p)) {
            if (ch == ':' && !password_token_seen) {
              password_token_seen = true;
              colon = out.size();
              out.push_back(':');
              continue;
            }
            append_encoded(out, static_cast<unsigned char>(ch), kUserinfo);
          }
          buffer_start = static_cast<std::size_t>(p + 1);
        } else if (c == kEof || c == '/' || c == '?' || c == '#' || (url.special_ && c == '\\')) {
          if (at_sign_seen && static_cast<std::size_t>(p) == buffer_start) return std::nullopt;
          end_userinfo();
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
          if (!parse_host(buffer_to(p), url.special_, out)) return std::nullopt;
          end_host(url);
          buffer_start = static_cast<std::size_t>(p + 1);
          state = State::kPort;
        } else if (c == kEof || c == '/' || c == '?' || c == '#' || (url.special_ && c == '\\')) {
          if (url.special_ && static_cast<std::size_t>(p) == buffer_start) return std::nullopt;
          if (!parse_host(buffer_to(p), url.special_, out)) return std::nullopt;
          end_host(url);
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
            if (port != default_port) {
              out.push_back(':');
              out += std::to_string(port);
              url.path_start_ = out.size();
            }
          }
          state = State::kPathStart;
          --p;
        } else {
          return std::nullopt;
        }
        break;

      case State::kFile:
        set_scheme(url, "file");
        url.special_ = true;
        default_port = -1;
        start_authority(url);
        if (c == '/' || c == '\\') {
          state = State::kFileSlash;
        } else if (base != nullptr && base->scheme() == "file") {
          copy_hostname(url, *base);
          out.append(base->pathname());
          if (c == '?') {
            start_query(state);
          } else if (c == '#') {
            copy_query(url, *base);
            start_fragment(state);
          } else if (c != kEof) {
            if (!starts_with_windows_drive_letter(rest_from(p))) {
              shorten_path(url);
            } else {
              out.resize(url.path_start_);
            }
            state = State::kPath;
            --p;
          } else {
            copy_query(url, *base);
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
          if (base != nullptr && base->scheme() == "file") {
            copy_hostname(url, *base);
            const auto first = first_segment(base->pathname());
            if (!starts_with_windows_drive_letter(rest_from(p)) &&
                is_normalized_windows_drive_letter(first)) {
              out.push_back('/');
              out.append(first);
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
            out.append(buffer);
            state = State::kPath;
          } else if (buffer.empty()) {
            state = State::kPathStart;
          } else {
            if (!parse_host(buffer, true, out)) return std::nullopt;
            if (std::string_view(out).substr(url.host_start_) == "localhost") out.resize(url.host_start_);
            end_host(url);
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
          const std::string_view segment = std::string_view(out).substr(segment_start);
          if (is_double_dot(segment)) {
            out.resize(segment_start - 1);
            shorten_path(url);
            if (!slash) out.push_back('/');
          } else if (is_single_dot(segment)) {
            out.resize(segment_start - 1);
            if (!slash) out.push_back('/');
          } else if (segment_start == url.path_start_ + 1 && url.scheme() == "file" &&
                     is_windows_drive_letter(segment)) {
            out[segment_start + 1] = ':';
          }
          if (c == '?') start_query(state);
          if (c == '#') start_fragment(state);
        } else {
          if (!segment_open) open_segment();
          const bool special = url.special_;
          append_run(p, kPath, [special](unsigned char ch) {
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
          out += last ? "%20" : " ";
        } else if (c != kEof) {
          append_run(p, kC0Control, [](unsigned char ch) { return ch == '?' || ch == '#' || ch == ' '; });
        }
        break;

      case State::kQuery:
        if (c == '#') {
          start_fragment(state);
        } else if (c != kEof) {
          append_run(p, url.special_ ? kSpecialQuery : kQuery, [](unsigned char ch) { return ch == '#'; });
        }
        break;

      case State::kFragment:
        if (c != kEof) {
          append_run(p, kFragment, [](unsigned char) { return false; });
        }
        break;
    }
    if (p >= n) break;  // the end of input has been handled
  }
  finish(url);
  return url;
}

// --- Getters -----------------------------------------------------------------------

std::string_view Url::username() const {
  return has_host_ ? piece(scheme_end_ + 3, username_end_) : std::string_view();
}

std::string_view Url::password() const {
  if (!has_host_ || username_end_ == host_start_ || href_[username_end_] != ':') return {};
  return piece(username_end_ + 1, host_start_ - 1);
}

std::string_view Url::host() const { return has_host_ ? piece(host_start_, path_start_) : std::string_view(); }

std::string_view Url::hostname() const {
  return has_host_ ? piece(host_start_, host_end_) : std::string_view();
}

std::string_view Url::port() const {
  return has_host_ && host_end_ < path_start_ ? piece(host_end_ + 1, path_start_) : std::string_view();
}

std::string_view Url::search() const {
  if (query_start_ == kNone) return {};
  const std::size_t end = fragment_start_ != kNone ? fragment_start_ : href_.size();
  return end - query_start_ > 1 ? piece(query_start_, end) : std::string_view();
}

std::string_view Url::hash() const {
  return fragment_start_ != kNone && href_.size() - fragment_start_ > 1 ? piece(fragment_start_, href_.size())
                                                                        : std::string_view();
}

std::string_view Url::origin() const {
  switch (origin_kind_) {
    case OriginKind::kPrefix:
      return piece(0, path_start_);
    case OriginKind::kOwned:
      return origin_;
    case OriginKind::kNull:
      break;
  }
  return "null";
}

}  // namespace brimo::url
