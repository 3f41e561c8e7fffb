// The sign-in service client: four blocking HTTPS POST requests with JSON
// bodies against the service's origin.
#pragma once

#include <nlohmann/json.hpp>

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

namespace brimo::tandem {

enum class NetError {
  Rejected,     // the service answered 401 or 403
  Unavailable,  // not sent, no answer, or a status outside 2xx other than 401/403
  BadReply,     // a 2xx reply whose body is unreadable, not JSON, or lacks a value
};

std::string_view net_error_name(NetError e);

struct ClientSession {
  std::string user_id;
  std::string token;
  std::string refresh_token;
};

// Where the client sends its requests. Production code uses the defaults
// (the compiled-in service origin and the system's trusted roots); tests
// point it at a loopback server with a CA file of their own.
struct ClientOptions {
  std::string origin;   // empty: the compiled-in service origin
  std::string ca_file;  // empty: the system's trust store
};

// What came back from one request.
struct HttpReply {
  long status = 0;             // the final status; 0 when no status line arrived
  std::string body;            // the body as far as it was received
  bool body_complete = false;  // the whole body arrived within the time-out
};

// An HTTP client with the sign-in settings: user agent
// "BrimoDesktop-Signin/0.1.0", 4 s to connect, 8 s for the request up to the
// reply's headers and 8 s more for its body, proxies from the environment,
// idle connections kept 90 s, no cookies, redirects followed to https only
// (an Authorization header never goes to another host). A reply body over
// 1 MiB is not read further. One thread at a time.
class SigninClient {
 public:
  explicit SigninClient(ClientOptions options = {});
  SigninClient(SigninClient&&) noexcept;
  SigninClient& operator=(SigninClient&&) noexcept;
  ~SigninClient();

  const std::string& origin() const noexcept { return origin_; }

  // POSTs the JSON body to origin + path. `bearer`, when given (also when
  // empty), goes in the header "Authorization: Bearer <bearer>".
  // Unavailable when the request cannot be built or the reply's headers did
  // not arrive whole; otherwise the reply, whose body is complete only when
  // it is a 2xx reply received whole within its time-out and size.
  std::expected<HttpReply, NetError> post_json(std::string_view path, const std::string& body,
                                               std::optional<std::string_view> bearer = {});

 private:
  struct Impl;
  std::string origin_;
  std::unique_ptr<Impl> impl_;
};

// The client with the sign-in settings and the compiled-in origin. If that
// cannot be built, a client with default settings; if neither can be built
// the process ends with a fatal message.
SigninClient signin_client();

// Every client's connections take the trust roots of its CA file from one
// store per process, which reads a file once and again only when it has
// changed. This reads the roots of clients with `options` into that store
// ahead of their first connection, on a thread of its own, which the
// returned handle joins; a connection that needs them meanwhile waits for
// that reading instead of making its own. curl's global set-up (which reads
// the environment) runs on the calling thread first. An empty handle when
// there is nothing to read or the thread cannot be started (the first
// connection reads the file then).
std::jthread preload_trust_roots(const ClientOptions& options = {});

// 401/403: Rejected; another status outside 200..299: Unavailable; a body
// not received whole or not JSON (a leading byte-order mark included):
// BadReply; otherwise the JSON value.
std::expected<nlohmann::json, NetError> read_json_reply(const HttpReply& reply);

// POST /api/auth/refresh {"refreshToken":...} -> (token, refreshToken).
std::expected<std::pair<std::string, std::string>, NetError> refresh_tokens(
    SigninClient& client, std::string_view refresh_token);

// POST /api/sso/ticket {"panel":"ruvo-desktop"} with "Bearer <token>" ->
// a ticket of at least 16 bytes.
std::expected<std::string, NetError> mint_ticket(SigninClient& client,
                                                 std::string_view access_token);

// POST /api/sso/client-session {"ticket":...} -> user.id (non-empty),
// token and refreshToken.
std::expected<ClientSession, NetError> client_session(SigninClient& client,
                                                      std::string_view ticket);

// POST /api/auth/logout {"everywhere":true,"refreshToken":...}; the outcome
// is ignored.
void logout_everywhere(SigninClient& client, std::string_view refresh_token);

}  // namespace brimo::tandem
