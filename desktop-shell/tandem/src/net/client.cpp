#include <curl/curl.h>

#include <mutex>

#include "brimo/os/fatal.h"
#include "brimo/settings.h"
#include "brimo/tandem/net.h"

namespace brimo::tandem {
namespace {

constexpr const char* kUserAgent = "BrimoDesktop-Signin/0.1.0";
constexpr long kConnectTimeoutMs = 4000;
constexpr long kTotalTimeoutMs = 8000;
constexpr long kIdleSeconds = 90;
constexpr long kDefaultClientTimeoutMs = 30000;
constexpr long kMaxRedirects = 10;


void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

size_t append_body(char* data, size_t size, size_t count, void* user) {
  static_cast<std::string*>(user)->append(data, size * count);
  return size * count;
}

// Settings shared by both kinds of client: no signals (any thread may call),
// https only, also after a redirect. A custom Authorization header is only
// sent to the host of the original request (CURLOPT_UNRESTRICTED_AUTH stays
// off). No cookie engine is turned on. Proxies come from the environment.
bool configure_common(CURL* h, const std::string& ca_file) {
  bool ok = curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L) == CURLE_OK &&
            curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "https") == CURLE_OK &&
            curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "https") == CURLE_OK &&
            curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L) == CURLE_OK &&
            curl_easy_setopt(h, CURLOPT_MAXREDIRS, kMaxRedirects) == CURLE_OK &&
            curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, append_body) == CURLE_OK;
  if (ok && !ca_file.empty()) ok = curl_easy_setopt(h, CURLOPT_CAINFO, ca_file.c_str()) == CURLE_OK;
  return ok;
}

bool configure_signin(CURL* h) {
  return curl_easy_setopt(h, CURLOPT_USERAGENT, kUserAgent) == CURLE_OK &&
         curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, kConnectTimeoutMs) == CURLE_OK &&
         curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, kTotalTimeoutMs) == CURLE_OK &&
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
  CURL* handle = nullptr;
  ~Impl() {
    if (handle) curl_easy_cleanup(handle);
  }
};

SigninClient::SigninClient(ClientOptions options)
    : origin_(options.origin.empty() ? std::string(settings::kServiceOrigin)
                                     : std::move(options.origin)),
      impl_(std::make_unique<Impl>()) {
  global_init();
  impl_->handle = curl_easy_init();
  if (impl_->handle && configure_common(impl_->handle, options.ca_file) &&
      configure_signin(impl_->handle)) {
    return;
  }
  // Fall back to a client with default settings.
  if (impl_->handle) curl_easy_cleanup(impl_->handle);
  impl_->handle = curl_easy_init();
  if (!impl_->handle || !configure_common(impl_->handle, options.ca_file) ||
      curl_easy_setopt(impl_->handle, CURLOPT_TIMEOUT_MS, kDefaultClientTimeoutMs) != CURLE_OK) {
    os::fatal("Client::new() failed: the sign-in HTTP client cannot be built");
  }
}

SigninClient::SigninClient(SigninClient&&) noexcept = default;
SigninClient& SigninClient::operator=(SigninClient&&) noexcept = default;
SigninClient::~SigninClient() = default;

std::expected<HttpReply, NetError> SigninClient::post_json(std::string_view path,
                                                           const std::string& body,
                                                           std::string_view bearer) {
  if (!impl_ || !impl_->handle) return std::unexpected(NetError::Unavailable);
  if (!valid_header_value(bearer)) return std::unexpected(NetError::Unavailable);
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
  if (built && !bearer.empty()) built = add("Authorization: Bearer " + std::string(bearer));

  HttpReply reply;
  built = built && curl_easy_setopt(h, CURLOPT_URL, url.c_str()) == CURLE_OK &&
          curl_easy_setopt(h, CURLOPT_POST, 1L) == CURLE_OK &&
          curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE,
                           static_cast<curl_off_t>(body.size())) == CURLE_OK &&
          curl_easy_setopt(h, CURLOPT_COPYPOSTFIELDS, body.c_str()) == CURLE_OK &&
          curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers) == CURLE_OK &&
          curl_easy_setopt(h, CURLOPT_WRITEDATA, &reply.body) == CURLE_OK;
  if (!built) {
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, nullptr);
    curl_slist_free_all(headers);
    return std::unexpected(NetError::Unavailable);
  }

  const CURLcode rc = curl_easy_perform(h);
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, nullptr);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, nullptr);
  curl_slist_free_all(headers);

  if (status == 0) return std::unexpected(NetError::Unavailable);
  reply.status = status;
  reply.body_complete = rc == CURLE_OK;
  return reply;
}

SigninClient signin_client() { return SigninClient(); }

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
  if (!reply.body_complete) return std::unexpected(NetError::BadReply);
  auto value = nlohmann::json::parse(reply.body, nullptr, false);
  if (value.is_discarded()) return std::unexpected(NetError::BadReply);
  return value;
}

namespace {

std::expected<nlohmann::json, NetError> call(SigninClient& client, std::string_view path,
                                             const nlohmann::json& body,
                                             std::string_view bearer = {}) {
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
