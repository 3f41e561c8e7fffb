#include <curl/curl.h>
#include <fcntl.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <map>
#include <mutex>
#include <optional>
#include <system_error>

#include "brimo/os/fatal.h"
#include "brimo/settings.h"
#include "brimo/tandem/net.h"

namespace brimo::tandem {
namespace {

constexpr const char* kUserAgent = "BrimoDesktop-Signin/0.1.0";
constexpr long kConnectTimeoutMs = 4000;
// The request, up to the reply's headers (redirects included).
constexpr std::chrono::milliseconds kRequestTimeout{8000};
// The reply's body, counted from the end of its headers.
constexpr std::chrono::milliseconds kBodyTimeout{8000};
constexpr long kIdleSeconds = 90;
constexpr long kDefaultClientTimeoutMs = 30000;
constexpr long kMaxRedirects = 10;
// The service's replies are small JSON objects; a body beyond this is not
// one of them and is not read further (it is a bad reply).
constexpr std::size_t kMaxBodyBytes = 1 << 20;
// A UTF-8 byte-order mark: not JSON, though the JSON reader would skip it.
constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";


void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// --- trust roots ---------------------------------------------------------------
//
// Reading a CA file of the size of the system's bundle takes tens of
// milliseconds, and curl reads it again for every new connection. Each file
// is read once per process instead (and again when it has changed); every
// connection's TLS context gets the certificates from here through curl's
// SSL context hook. The trust is the same: the same file's certificates and
// revocation lists, with curl's own CA folder and verification settings.

// Which version of a file was read: a file replaced (a new inode) or
// rewritten (size or times) is read again.
struct FileStamp {
  dev_t dev = 0;
  ino_t ino = 0;
  off_t size = 0;
  timespec mtime{}, ctime{};

  explicit FileStamp(const struct stat& st)
      : dev(st.st_dev), ino(st.st_ino), size(st.st_size), mtime(st.st_mtim), ctime(st.st_ctim) {}
  bool operator==(const FileStamp& o) const {
    return dev == o.dev && ino == o.ino && size == o.size && mtime.tv_sec == o.mtime.tv_sec &&
           mtime.tv_nsec == o.mtime.tv_nsec && ctime.tv_sec == o.ctime.tv_sec &&
           ctime.tv_nsec == o.ctime.tv_nsec;
  }
};

// The certificates and revocation lists of one CA file, as OpenSSL reads a
// CA file for a TLS context (PEM, empty pass phrase).
class TrustRoots {
 public:
  explicit TrustRoots(STACK_OF(X509_INFO)* items) : items_(items) {}
  ~TrustRoots() { sk_X509_INFO_pop_free(items_, X509_INFO_free); }
  TrustRoots(const TrustRoots&) = delete;
  TrustRoots& operator=(const TrustRoots&) = delete;

  // Adds them to a TLS context's trust store (which takes references).
  void add_to(X509_STORE* store) const {
    for (int i = 0; i < sk_X509_INFO_num(items_); ++i) {
      const X509_INFO* item = sk_X509_INFO_value(items_, i);
      if (item->x509) X509_STORE_add_cert(store, item->x509);
      if (item->crl) X509_STORE_add_crl(store, item->crl);
    }
  }

  // Reads `path`; nullptr when it cannot be read or holds no certificate
  // and no revocation list (a file curl would refuse too).
  static std::shared_ptr<const TrustRoots> read(const std::string& path, std::optional<FileStamp>& stamp) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return nullptr;
    struct stat st;
    FILE* file = ::fstat(fd, &st) == 0 ? ::fdopen(fd, "rb") : nullptr;
    if (!file) {
      ::close(fd);
      return nullptr;
    }
    stamp.emplace(st);
    BIO* bio = BIO_new_fp(file, BIO_CLOSE);
    if (!bio) {
      std::fclose(file);
      return nullptr;
    }
    STACK_OF(X509_INFO)* items = PEM_X509_INFO_read_bio(bio, nullptr, nullptr, const_cast<char*>(""));
    BIO_free(bio);
    if (!items) return nullptr;
    auto roots = std::make_shared<const TrustRoots>(items);
    bool any = false;
    for (int i = 0; i < sk_X509_INFO_num(items) && !any; ++i) {
      const X509_INFO* item = sk_X509_INFO_value(items, i);
      any = item->x509 != nullptr || item->crl != nullptr;
    }
    return any ? roots : nullptr;
  }

 private:
  STACK_OF(X509_INFO)* items_;
};

// The trust roots of every CA file used in this process.
class TrustCache {
 public:
  static TrustCache& instance() {
    // Never destroyed: connections of threads still running at exit may use it.
    static TrustCache* cache = new TrustCache;
    return *cache;
  }

  // The roots of `path`: those read before while the file is unchanged, else
  // read now. One thread reads a file at a time; others wait for its result.
  // nullptr when the file cannot be used (nothing is kept then).
  std::shared_ptr<const TrustRoots> roots(const std::string& path) {
    std::unique_lock lock(mutex_);
    Entry& entry = entries_[path];
    read_done_.wait(lock, [&entry] { return !entry.reading; });
    struct stat st;
    if (entry.roots && ::stat(path.c_str(), &st) == 0 && FileStamp(st) == *entry.stamp) return entry.roots;
    entry.reading = true;
    lock.unlock();
    std::optional<FileStamp> stamp;
    auto roots = TrustRoots::read(path, stamp);
    lock.lock();
    entry.reading = false;
    entry.roots = roots;
    entry.stamp = stamp;
    read_done_.notify_all();
    return roots;
  }

 private:
  struct Entry {
    std::shared_ptr<const TrustRoots> roots;
    std::optional<FileStamp> stamp;
    bool reading = false;
  };
  std::mutex mutex_;
  std::condition_variable read_done_;
  std::map<std::string, Entry> entries_;
};

// curl's SSL context hook: the CA file's roots into the new connection's
// trust store. A file that cannot be used fails the connection, as curl's
// own reading of it would.
CURLcode add_trust_roots(CURL*, void* ssl_ctx, void* file) {
  const auto roots = TrustCache::instance().roots(*static_cast<const std::string*>(file));
  if (!roots) return CURLE_SSL_CACERT_BADFILE;
  roots->add_to(SSL_CTX_get_cert_store(static_cast<SSL_CTX*>(ssl_ctx)));
  return CURLE_OK;
}

// The CA file a client trusts: the one given, else curl's built-in bundle
// ("" when curl has none). curl's global set-up must have run.
std::string trust_file(const std::string& given) {
  if (!given.empty()) return given;
  static const std::string builtin = [] {
    std::string path;
    if (CURL* h = curl_easy_init()) {
      char* info = nullptr;
      if (curl_easy_getinfo(h, CURLINFO_CAINFO, &info) == CURLE_OK && info) path = info;
      curl_easy_cleanup(h);
    }
    return path;
  }();
  return builtin;
}

// The roots of `file` come through the hook instead of curl reading the
// file at each connection. Where curl cannot take the hook (a TLS back-end
// other than OpenSSL) it reads the file itself.
bool configure_trust(CURL* h, const std::string& file) {
  if (file.empty()) return true;
  if (curl_easy_setopt(h, CURLOPT_SSL_CTX_FUNCTION, add_trust_roots) == CURLE_OK) {
    return curl_easy_setopt(h, CURLOPT_SSL_CTX_DATA, &file) == CURLE_OK &&
           curl_easy_setopt(h, CURLOPT_CAINFO, nullptr) == CURLE_OK;
  }
  return curl_easy_setopt(h, CURLOPT_CAINFO, file.c_str()) == CURLE_OK;
}

// What one transfer has received so far.
struct Transfer {
  CURL* handle = nullptr;
  std::string body;
  bool too_big = false;
  // Set when the final reply's headers are complete (not those of a
  // redirect that is followed, nor an interim 1xx answer).
  std::optional<std::chrono::steady_clock::time_point> headers_done;
  long status = 0;
  bool location = false;  // the reply being received names a Location
};

size_t append_body(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t n = size * count;
  if (t->body.size() + n > kMaxBodyBytes) {
    t->too_big = true;
    return 0;  // ends the transfer
  }
  t->body.append(data, n);
  return n;
}

bool starts_with_nocase(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() &&
         std::equal(prefix.begin(), prefix.end(), text.begin(), [](char a, char b) {
           return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
         });
}

size_t on_header(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t n = size * count;
  const std::string_view line(data, n);
  if (line.starts_with("HTTP/")) {
    t->location = false;  // a new reply begins
    return n;
  }
  if (starts_with_nocase(line, "location:")) {
    t->location = line.substr(9).find_first_not_of(" \t\r\n") != std::string_view::npos;
    return n;
  }
  if (line != "\r\n" && line != "\n") return n;
  // The end of a reply's headers. An interim 1xx answer, and a redirect that
  // curl follows, are not the reply.
  long status = 0;
  curl_easy_getinfo(t->handle, CURLINFO_RESPONSE_CODE, &status);
  const bool followed = status >= 300 && status <= 399 && status != 304 && t->location;
  if (status < 200 || followed) return n;
  t->status = status;
  t->headers_done = std::chrono::steady_clock::now();
  // Only a 2xx body is ever used; any other is not read.
  return status <= 299 ? n : 0;
}

// Settings shared by both kinds of client: no signals (any thread may call),
// https only, also after a redirect. A custom Authorization header is only
// sent to the host of the original request (CURLOPT_UNRESTRICTED_AUTH stays
// off). No cookie engine is turned on. Proxies come from the environment.
// The trust roots are those of `trust` (which must outlive the handle).
bool configure_common(CURL* h, const std::string& trust) {
  bool ok = curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L) == CURLE_OK &&
            curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "https") == CURLE_OK &&
            curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "https") == CURLE_OK &&
            curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L) == CURLE_OK &&
            curl_easy_setopt(h, CURLOPT_MAXREDIRS, kMaxRedirects) == CURLE_OK &&
            curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, append_body) == CURLE_OK &&
            curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, on_header) == CURLE_OK &&
            // A proxy's answer to CONNECT is not the reply.
            curl_easy_setopt(h, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L) == CURLE_OK;
  return ok && configure_trust(h, trust);
}

// The request and body time-outs are kept by SigninClient::post_json; curl's
// own total time-out stays at their sum, as a last bound.
bool configure_signin(CURL* h) {
  const auto total = std::chrono::duration_cast<std::chrono::milliseconds>(kRequestTimeout + kBodyTimeout);
  return curl_easy_setopt(h, CURLOPT_USERAGENT, kUserAgent) == CURLE_OK &&
         curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, kConnectTimeoutMs) == CURLE_OK &&
         curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(total.count())) == CURLE_OK &&
         curl_easy_setopt(h, CURLOPT_MAXAGE_CONN, kIdleSeconds) == CURLE_OK &&
         curl_easy_setopt(h, CURLOPT_TCP_KEEPALIVE, 1L) == CURLE_OK &&
         curl_easy_setopt(h, CURLOPT_TCP_KEEPIDLE, kIdleSeconds) == CURLE_OK &&
         curl_easy_setopt(h, CURLOPT_TCP_KEEPINTVL, kIdleSeconds) == CURLE_OK;
}

// A header value must be one line of visible text (tab allowed).
bool valid_header_value(std::string_view v) {
  for (const char ch : v) {
    const auto c = static_cast<unsigned char>(ch);
    if ((c < 0x20 && c != '\t') || c == 0x7F) return false;
  }
  return true;
}

std::string dump_compact(const nlohmann::json& j) {
  // nlohmann's objects keep their keys sorted, so this is the sorted,
  // compact form; bytes that are not UTF-8 are replaced instead of thrown.
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

const nlohmann::json* string_member(const nlohmann::json& j, const char* key) {
  if (!j.is_object()) return nullptr;
  const auto it = j.find(key);
  if (it == j.end() || !it->is_string()) return nullptr;
  return &*it;
}

}  // namespace

struct SigninClient::Impl {
  std::string trust;       // the CA file; the handle's hook reads it from here
  CURL* handle = nullptr;
  CURLM* multi = nullptr;  // runs the transfers; keeps idle connections
  bool bounded = false;    // the sign-in settings' two time-outs apply
  ~Impl() {
    if (handle) curl_easy_cleanup(handle);
    if (multi) curl_multi_cleanup(multi);
  }
};

SigninClient::SigninClient(ClientOptions options)
    : origin_(options.origin.empty() ? std::string(settings::kServiceOrigin)
                                     : std::move(options.origin)),
      impl_(std::make_unique<Impl>()) {
  global_init();
  impl_->trust = trust_file(options.ca_file);
  impl_->multi = curl_multi_init();
  impl_->handle = curl_easy_init();
  if (impl_->multi && impl_->handle && configure_common(impl_->handle, impl_->trust) &&
      configure_signin(impl_->handle)) {
    impl_->bounded = true;
    return;
  }
  // Fall back to a client with default settings.
  if (impl_->handle) curl_easy_cleanup(impl_->handle);
  impl_->handle = curl_easy_init();
  if (!impl_->multi || !impl_->handle || !configure_common(impl_->handle, impl_->trust) ||
      curl_easy_setopt(impl_->handle, CURLOPT_TIMEOUT_MS, kDefaultClientTimeoutMs) != CURLE_OK) {
    os::fatal("Client::new() failed: the sign-in HTTP client cannot be built");
  }
}

SigninClient::SigninClient(SigninClient&&) noexcept = default;
SigninClient& SigninClient::operator=(SigninClient&&) noexcept = default;
SigninClient::~SigninClient() = default;

namespace {

// Runs the transfer to its end, or until the request time-out passes before
// the reply's headers are complete, or the body time-out after that. True
// when curl finished it (`done` holds curl's result).
bool run_transfer(CURLM* multi, Transfer& t, bool bounded, CURLcode& done) {
  if (curl_multi_add_handle(multi, t.handle) != CURLM_OK) return false;
  const auto start = std::chrono::steady_clock::now();
  bool finished = false;
  for (;;) {
    int running = 0;
    if (curl_multi_perform(multi, &running) != CURLM_OK) break;
    int queued = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi, &queued)) {
      if (msg->msg == CURLMSG_DONE && msg->easy_handle == t.handle) {
        done = msg->data.result;
        finished = true;
      }
    }
    if (finished || running == 0) break;
    auto wait = std::chrono::milliseconds(1000);
    if (bounded) {
      const auto deadline = t.headers_done ? *t.headers_done + kBodyTimeout : start + kRequestTimeout;
      const auto now = std::chrono::steady_clock::now();
      if (now >= deadline) break;
      wait = std::min(wait, std::chrono::ceil<std::chrono::milliseconds>(deadline - now));
    }
    // Also wakes up for curl's own timers (the connect time-out).
    if (curl_multi_poll(multi, nullptr, 0, static_cast<int>(wait.count()), nullptr) != CURLM_OK) break;
  }
  curl_multi_remove_handle(multi, t.handle);
  return finished;
}

}  // namespace

std::expected<HttpReply, NetError> SigninClient::post_json(std::string_view path,
                                                           const std::string& body,
                                                           std::optional<std::string_view> bearer) {
  if (!impl_ || !impl_->handle) return std::unexpected(NetError::Unavailable);
  if (bearer && !valid_header_value(*bearer)) return std::unexpected(NetError::Unavailable);
  CURL* h = impl_->handle;
  const std::string url = origin_ + std::string(path);

  curl_slist* headers = nullptr;
  const auto add = [&headers](const std::string& line) {
    curl_slist* next = curl_slist_append(headers, line.c_str());
    if (next) headers = next;
    return next != nullptr;
  };
  // "Expect:" keeps curl from waiting for a 100 Continue on larger bodies.
  bool built = add("Content-Type: application/json") && add("Expect:");
  if (built && bearer) built = add("Authorization: Bearer " + std::string(*bearer));

  Transfer t;
  t.handle = h;
  built = built && curl_easy_setopt(h, CURLOPT_URL, url.c_str()) == CURLE_OK &&
          curl_easy_setopt(h, CURLOPT_POST, 1L) == CURLE_OK &&
          curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE,
                           static_cast<curl_off_t>(body.size())) == CURLE_OK &&
          curl_easy_setopt(h, CURLOPT_COPYPOSTFIELDS, body.c_str()) == CURLE_OK &&
          curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers) == CURLE_OK &&
          curl_easy_setopt(h, CURLOPT_WRITEDATA, &t) == CURLE_OK &&
          curl_easy_setopt(h, CURLOPT_HEADERDATA, &t) == CURLE_OK;
  CURLcode rc = CURLE_OK;
  const bool finished = built && run_transfer(impl_->multi, t, impl_->bounded, rc);
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, nullptr);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, nullptr);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, nullptr);
  curl_slist_free_all(headers);

  // No reply without its complete headers.
  if (!built || !t.headers_done) return std::unexpected(NetError::Unavailable);
  HttpReply reply;
  reply.status = t.status;
  reply.body = std::move(t.body);
  reply.body_complete = finished && rc == CURLE_OK && !t.too_big;
  return reply;
}

SigninClient signin_client() { return SigninClient(); }

std::jthread preload_trust_roots(const ClientOptions& options) {
  global_init();
  std::string file = trust_file(options.ca_file);
  if (file.empty()) return {};
  try {
    return std::jthread([file = std::move(file)] { (void)TrustCache::instance().roots(file); });
  } catch (const std::system_error&) {
    return {};
  }
}

std::string_view net_error_name(NetError e) {
  switch (e) {
    case NetError::Rejected: return "rejected";
    case NetError::Unavailable: return "unavailable";
    case NetError::BadReply: return "bad-reply";
  }
  return "unavailable";
}

std::expected<nlohmann::json, NetError> read_json_reply(const HttpReply& reply) {
  if (reply.status == 401 || reply.status == 403) return std::unexpected(NetError::Rejected);
  if (reply.status < 200 || reply.status > 299) return std::unexpected(NetError::Unavailable);
  if (!reply.body_complete || reply.body.starts_with(kByteOrderMark)) {
    return std::unexpected(NetError::BadReply);
  }
  auto value = nlohmann::json::parse(reply.body, nullptr, false);
  if (value.is_discarded()) return std::unexpected(NetError::BadReply);
  return value;
}

namespace {

std::expected<nlohmann::json, NetError> call(SigninClient& client, std::string_view path,
                                             const nlohmann::json& body,
                                             std::optional<std::string_view> bearer = {}) {
  auto reply = client.post_json(path, dump_compact(body), bearer);
  if (!reply) return std::unexpected(reply.error());
  return read_json_reply(*reply);
}

}  // namespace

std::expected<std::pair<std::string, std::string>, NetError> refresh_tokens(
    SigninClient& client, std::string_view refresh_token) {
  auto j = call(client, "/api/auth/refresh", {{"refreshToken", std::string(refresh_token)}});
  if (!j) return std::unexpected(j.error());
  const auto* token = string_member(*j, "token");
  const auto* refresh = string_member(*j, "refreshToken");
  if (!token || !refresh) return std::unexpected(NetError::BadReply);
  return std::pair{token->get<std::string>(), refresh->get<std::string>()};
}

std::expected<std::string, NetError> mint_ticket(SigninClient& client,
                                                 std::string_view access_token) {
  auto j = call(client, "/api/sso/ticket", {{"panel", "ruvo-desktop"}},
                access_token);
  if (!j) return std::unexpected(j.error());
  const auto* ticket = string_member(*j, "ticket");
  if (!ticket) return std::unexpected(NetError::BadReply);
  std::string text = ticket->get<std::string>();
  if (text.size() < 16) return std::unexpected(NetError::BadReply);
  return text;
}

std::expected<ClientSession, NetError> client_session(SigninClient& client,
                                                      std::string_view ticket) {
  auto j = call(client, "/api/sso/client-session", {{"ticket", std::string(ticket)}});
  if (!j) return std::unexpected(j.error());
  if (!j->is_object()) return std::unexpected(NetError::BadReply);
  const auto user = j->find("user");
  if (user == j->end() || !user->is_object()) return std::unexpected(NetError::BadReply);
  const auto* id = string_member(*user, "id");
  const auto* token = string_member(*j, "token");
  const auto* refresh = string_member(*j, "refreshToken");
  if (!id || !token || !refresh || id->get_ref<const std::string&>().empty()) {
    return std::unexpected(NetError::BadReply);
  }
  return ClientSession{id->get<std::string>(), token->get<std::string>(),
                       refresh->get<std::string>()};
}

void logout_everywhere(SigninClient& client, std::string_view refresh_token) {
  (void)client.post_json("/api/auth/logout",
                         dump_compact({{"everywhere", true},
                                       {"refreshToken", std::string(refresh_token)}}));
}

}  // namespace brimo::tandem
