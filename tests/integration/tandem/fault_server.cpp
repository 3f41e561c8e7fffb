/*
 * Plays a fixed script of steps to every TLS client that connects and keeps the bytes of its
 * request. One thread accepts, and each connection gets a thread of its own that does the
 * handshake, reads one request, records it and then runs the script. mutex_ guards the stop flag,
 * the requests, the open descriptors and, while the acceptor runs, the list of threads. The
 * destructor sets the flag, shuts the sockets down and wakes the pauses, then joins the acceptor
 * first so that the list can no longer grow.
 */
#include "fault_server.h"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <stdexcept>

#include "tls_fixture.h"

namespace tandem_test {

std::vector<Step> trickle(const std::string& text, std::size_t pieces,
                          std::chrono::milliseconds gap) {
  std::vector<Step> steps;
  // Rounded up, so there may be fewer parts than asked: 10 bytes in 4 give 3, 3, 3 and 1, but 5
  // bytes in 4 give 2, 2 and 1. pieces must not be 0.
  const std::size_t size = (text.size() + pieces - 1) / pieces;
  for (std::size_t at = 0; at < text.size(); at += size) {
    if (at > 0) steps.push_back(Step::pause_for(gap));
    steps.push_back(Step::send(text.substr(at, size)));
  }
  return steps;
}

// extra must hold whole header lines, each with its own line end. Without a length, the client
// takes the close of the connection as the end of the body.
std::string head(int status, std::optional<std::size_t> length, const std::string& extra) {
  std::string h = "HTTP/1.1 " + std::to_string(status) + " Scripted\r\n";
  h += "Content-Type: application/json\r\nConnection: close\r\n";
  if (length) h += "Content-Length: " + std::to_string(*length) + "\r\n";
  h += extra;
  h += "\r\n";
  return h;
}

FaultServer::FaultServer(std::vector<Step> script) : script_(std::move(script)) {
  // A client that hangs up mid-answer must not end the test process.
  std::signal(SIGPIPE, SIG_IGN);
  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  const auto& pki = test_pki();
  if (!ctx || SSL_CTX_use_certificate_chain_file(ctx, pki.cert_file.c_str()) != 1 ||
      SSL_CTX_use_PrivateKey_file(ctx, pki.key_file.c_str(), SSL_FILETYPE_PEM) != 1) {
    throw std::runtime_error("fault server: TLS context cannot be built");
  }
  ctx_ = ctx;
  listen_fd_ = loopback_listener(port_);
  acceptor_ = std::thread([this] { accept_loop(); });
}

FaultServer::~FaultServer() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    for (const int fd : open_fds_) ::shutdown(fd, SHUT_RDWR);
  }
  stop_cv_.notify_all();
  acceptor_.join();
  for (auto& t : threads_) t.join();
  ::close(listen_fd_);
  SSL_CTX_free(static_cast<SSL_CTX*>(ctx_));
}

std::string FaultServer::origin() const { return "https://127.0.0.1:" + std::to_string(port_); }

std::vector<std::string> FaultServer::requests() {
  std::lock_guard lock(mutex_);
  return requests_;
}

bool FaultServer::wait(std::chrono::milliseconds d) {
  std::unique_lock lock(mutex_);
  return !stop_cv_.wait_for(lock, d, [this] { return stopping_; });
}

void FaultServer::accept_loop() {
  for (;;) {
    pollfd p{listen_fd_, POLLIN, 0};
    ::poll(&p, 1, 50);
    // Taken after the poll and held until the connection is registered, so the destructor either
    // finds the descriptor in the list or stops the loop before the accept.
    std::lock_guard lock(mutex_);
    if (stopping_) return;
    if (!(p.revents & POLLIN)) continue;
    const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    open_fds_.push_back(fd);
    threads_.emplace_back([this, fd] { serve(fd); });
  }
}

void FaultServer::serve(int fd) {
  SSL* ssl = SSL_new(static_cast<SSL_CTX*>(ctx_));
  SSL_set_fd(ssl, fd);
  bool alive = SSL_accept(ssl) == 1;

  // One request: the head, then as many body bytes as it announces.
  std::string request;
  while (alive) {
    char buf[4096];
    const int n = SSL_read(ssl, buf, sizeof buf);
    if (n <= 0) {
      alive = false;
      break;
    }
    request.append(buf, static_cast<std::size_t>(n));
    const auto end = request.find("\r\n\r\n");
    if (end == std::string::npos) continue;
    std::size_t length = 0;
    std::string lower = request.substr(0, end);
    std::transform(lower.begin(), lower.end(), lower.begin(), ::tolower);
    if (const auto at = lower.find("\r\ncontent-length:"); at != std::string::npos) {
      // 17 is the length of the line end plus "content-length:", and stoul skips the space after
      // it.
      length = std::stoul(lower.substr(at + 17));
    }
    if (request.size() >= end + 4 + length) break;
  }
  // Recorded before the script runs, so a client that has an answer finds its request in the list.
  // A request cut short is kept too.
  if (!request.empty()) {
    std::lock_guard lock(mutex_);
    requests_.push_back(request);
  }

  const auto write_all = [&](const char* data, std::size_t size) {
    while (alive && size > 0) {
      const int n = SSL_write(ssl, data, static_cast<int>(std::min<std::size_t>(size, 1 << 16)));
      if (n <= 0) {
        alive = false;
        break;
      }
      data += n;
      size -= static_cast<std::size_t>(n);
    }
  };
  bool reset = false;
  for (const Step& step : script_) {
    if (!alive) break;
    switch (step.kind) {
      case Step::Kind::Send: write_all(step.bytes.data(), step.bytes.size()); break;
      case Step::Kind::Pause: alive = wait(step.pause); break;
      case Step::Kind::Stream: {
        // One 64 KiB block is sent over and over; 100 MiB takes 1600 rounds.
        const std::string filler(1 << 16, 'x');
        for (std::size_t left = step.count; alive && left > 0;) {
          const std::size_t piece = std::min(left, filler.size());
          write_all(filler.data(), piece);
          left -= piece;
        }
        break;
      }
      case Step::Kind::Reset: reset = true; alive = false; break;
      case Step::Kind::Close: alive = false; break;
    }
  }
  if (reset) {
    const linger hard{1, 0};  // close() then sends a reset
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
  } else {
    SSL_shutdown(ssl);
  }
  SSL_free(ssl);
  // Removal and close share one lock, so the destructor cannot shut down a number the system has
  // already given to another socket.
  std::lock_guard lock(mutex_);
  std::erase(open_fds_, fd);
  ::close(fd);
}

}  // namespace tandem_test
