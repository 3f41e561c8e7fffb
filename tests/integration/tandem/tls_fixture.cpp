/*
 * Makes a throwaway certificate authority with the openssl tool and runs a scripted HTTP or HTTPS
 * server on it inside the test process. The server listens on its own thread, and its handlers
 * share the answers, the request log and the stop flag with the test under one mutex. A request is
 * logged first, then answered from a copy of its path's script, so a handler that hangs holds no
 * lock. Shutdown wakes such handlers before it stops the server and joins the thread.
 */
#include "tls_fixture.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <stdexcept>

namespace tandem_test {
namespace {

void run_or_die(const std::string& command) {
  if (std::system(command.c_str()) != 0) {
    throw std::runtime_error("test PKI command failed: " + command);
  }
}

TestPki make_pki() {
  std::string pattern =
      (std::filesystem::temp_directory_path() / "tandem-pki-XXXXXX").string();
  TestPki pki;
  pki.dir = ::mkdtemp(pattern.data());
  pki.ca_file = pki.dir / "ca.pem";
  pki.cert_file = pki.dir / "server.pem";
  pki.key_file = pki.dir / "server.key";
  // The path goes into shell commands between single quotes, so it must not contain one itself.
  const std::string d = pki.dir.string();
  {
    // The inner scope closes the file, so its text is on disk before openssl reads it.
    std::ofstream ext(pki.dir / "server.ext");
    ext << "basicConstraints=critical,CA:FALSE\n"
           "keyUsage=critical,digitalSignature\n"
           "extendedKeyUsage=serverAuth\n"
           "subjectAltName=IP:127.0.0.1,DNS:localhost\n";
  }
  // -nodes leaves the keys unencrypted, so neither openssl nor the server asks for a passphrase.
  const std::string ec = " -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes";
  run_or_die("openssl req -x509" + ec + " -keyout '" + d + "/ca.key' -out '" + d +
             "/ca.pem' -days 2 -subj '/CN=Tandem Test CA'"
             " -addext 'basicConstraints=critical,CA:TRUE'"
             " -addext 'keyUsage=critical,keyCertSign,cRLSign' 2>/dev/null");
  run_or_die("openssl req" + ec + " -keyout '" + d + "/server.key' -out '" + d +
             "/server.csr' -subj '/CN=127.0.0.1' 2>/dev/null");
  // The extensions are passed here because signing a request does not copy them from it by
  // default.
  run_or_die("openssl x509 -req -in '" + d + "/server.csr' -CA '" + d + "/ca.pem' -CAkey '" + d +
             "/ca.key' -CAcreateserial -out '" + d + "/server.pem' -days 2 -extfile '" + d +
             "/server.ext' 2>/dev/null");
  return pki;
}

struct PkiHolder {
  TestPki pki = make_pki();
  ~PkiHolder() {
    std::error_code ec;
    std::filesystem::remove_all(pki.dir, ec);
  }
};

}  // namespace

// Built at the first call and removed at process exit; the language makes concurrent first calls
// wait for one build.
const TestPki& test_pki() {
  static PkiHolder holder;
  return holder.pki;
}

TestService::TestService(bool tls) : tls_(tls) {
  if (tls) {
    const auto& pki = test_pki();
    server_ = std::make_unique<httplib::SSLServer>(pki.cert_file.c_str(), pki.key_file.c_str());
  } else {
    server_ = std::make_unique<httplib::Server>();
  }
  if (!server_->is_valid()) throw std::runtime_error("test service cannot be built");
  const auto handler = [this](const httplib::Request& req, httplib::Response& res) {
    handle(req, res);
  };
  server_->Post(".*", handler);
  server_->Get(".*", handler);
  server_->Put(".*", handler);
  port_ = server_->bind_to_any_port("127.0.0.1");
  if (port_ <= 0) throw std::runtime_error("test service cannot bind");
  // The port is bound before the thread starts, so origin() is valid as soon as the constructor
  // returns. The wait below ensures that stop() meets a running server.
  thread_ = std::thread([this] { server_->listen_after_bind(); });
  while (!server_->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
}

TestService::~TestService() {
  {
    // Set under the mutex so that a handler between its check and its sleep cannot miss the
    // wake-up. Without the notify, join would wait for hanging handlers, up to 60 seconds.
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  released_.notify_all();
  server_->stop();
  thread_.join();
}

std::string TestService::origin(const std::string& host) const {
  return std::string(tls_ ? "https://" : "http://") + host + ":" + std::to_string(port_);
}

void TestService::answer(const std::string& path, Answer a) {
  std::lock_guard lock(mutex_);
  answers_[path] = std::move(a);
}

std::vector<Recorded> TestService::requests() {
  std::lock_guard lock(mutex_);
  return log_;
}

void TestService::handle(const httplib::Request& req, httplib::Response& res) {
  Answer a;
  {
    std::lock_guard lock(mutex_);
    // Logged before the lookup, so requests that get 404 or no answer are recorded too.
    log_.push_back(Recorded{req.method, req.path, req.body, req.headers, req.remote_port});
    const auto it = answers_.find(req.path);
    if (it == answers_.end()) {
      res.status = 404;
      return;
    }
    // Copied so the lock can be dropped: wait_for_stop takes the same mutex, which is not
    // recursive.
    a = it->second;
  }
  const auto wait_for_stop = [this] {
    std::unique_lock lock(mutex_);
    released_.wait_for(lock, std::chrono::seconds(60), [this] { return stopping_; });
  };
  if (a.mode == Answer::Mode::Hang) {
    wait_for_stop();
    res.status = 500;
    return;
  }
  res.status = a.status;
  for (const auto& [name, value] : a.headers) res.set_header(name.c_str(), value);
  if (!a.redirect.empty()) res.set_header("Location", a.redirect);
  if (a.mode == Answer::Mode::StallBody) {
    const std::string part = a.body;
    // Promises 100 bytes more than it sends: for "{}" the length is 102, the first call sends 2,
    // and the next, at offset 2, waits and then aborts. It runs after handle has returned, hence
    // the captures by value.
    res.set_content_provider(part.size() + 100, "application/json",
                             [part, wait_for_stop](size_t offset, size_t, httplib::DataSink& sink) {
                               if (offset == 0) {
                                 sink.write(part.data(), part.size());
                                 return true;
                               }
                               wait_for_stop();
                               return false;
                             });
    return;
  }
  res.set_content(a.body, "application/json");
}

int loopback_listener(int& port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(fd, 16) != 0) {
    if (fd >= 0) ::close(fd);
    throw std::runtime_error("cannot listen on a loopback port");
  }
  // Port 0 let the kernel choose, so the real number is read back from the socket.
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  port = ntohs(addr.sin_port);
  return fd;
}

// Nothing calls accept on this socket, so clients connect into the kernel's backlog and then wait.
SilentPort::SilentPort() { fd_ = loopback_listener(port_); }

SilentPort::~SilentPort() {
  if (fd_ >= 0) ::close(fd_);
}

}  // namespace tandem_test
