// A loopback HTTPS service for the sign-in client's tests: a test CA and a
// server certificate for 127.0.0.1 and localhost made at test time, and a
// cpp-httplib SSLServer whose answers each test scripts per path and whose
// requests it records.
#pragma once

#include <httplib.h>

#include <condition_variable>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace tandem_test {

// The CA file and the server's certificate and key, made once per process
// in a temporary directory (openssl command-line tool, EC P-256 keys).
struct TestPki {
  std::filesystem::path dir, ca_file, cert_file, key_file;
};
const TestPki& test_pki();

struct Recorded {
  std::string method, path, body;
  httplib::Headers headers;
  int client_port = 0;  // the client's end of the connection: one port, one connection
  bool has(const std::string& name) const { return headers.count(name) > 0; }
  std::string header(const std::string& name) const {
    const auto it = headers.find(name);
    return it == headers.end() ? std::string() : it->second;
  }
};

struct Answer {
  enum class Mode {
    Normal,      // status, headers and body
    Hang,        // accept the request and never answer
    StallBody,   // send the status and a part of the body, then nothing more
  };
  int status = 200;
  std::string body;
  Mode mode = Mode::Normal;
  std::string redirect;  // a Location; status should then be 3xx
  httplib::Headers headers;
};

class TestService {
 public:
  // An HTTPS service (the test CA's certificate) or, with tls false, plain
  // HTTP. Listens on 127.0.0.1 at a free port.
  explicit TestService(bool tls = true);
  ~TestService();
  TestService(const TestService&) = delete;
  TestService& operator=(const TestService&) = delete;

  int port() const { return port_; }
  // "https://127.0.0.1:<port>" (or the given host name).
  std::string origin(const std::string& host = "127.0.0.1") const;

  // The answer for a path (any method); paths without one get 404.
  void answer(const std::string& path, Answer a);
  std::vector<Recorded> requests();

 private:
  void handle(const httplib::Request& req, httplib::Response& res);

  bool tls_;
  std::unique_ptr<httplib::Server> server_;
  int port_ = 0;
  std::thread thread_;
  std::mutex mutex_;
  std::condition_variable released_;
  bool stopping_ = false;
  std::map<std::string, Answer> answers_;
  std::vector<Recorded> log_;
};

// A listening TCP socket on 127.0.0.1 at a free port (stored in `port`).
int loopback_listener(int& port);

// A TCP port on 127.0.0.1 that accepts connections (the kernel completes
// the handshake) and never reads or writes a byte.
class SilentPort {
 public:
  SilentPort();
  ~SilentPort();
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

}  // namespace tandem_test
