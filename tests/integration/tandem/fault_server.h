// A loopback TLS server (the test CA's certificate) that answers every
// connection with one script of raw steps: bytes at chosen moments, bytes
// trickled, a large answer streamed, a reset or a close. It records each
// request as the bytes it received, so tests see exactly what was sent.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace tandem_test {

struct Step {
  enum class Kind {
    Send,    // write `bytes`
    Pause,   // wait `pause`
    Stream,  // write `count` filler bytes (never held in memory at once)
    Reset,   // end the connection with a TCP reset
    Close,   // end the TLS session and the connection
  };
  Kind kind = Kind::Send;
  std::string bytes;
  std::chrono::milliseconds pause{0};
  std::size_t count = 0;

  static Step send(std::string bytes) { return {Kind::Send, std::move(bytes), {}, 0}; }
  static Step pause_for(std::chrono::milliseconds d) { return {Kind::Pause, {}, d, 0}; }
  static Step stream(std::size_t count) { return {Kind::Stream, {}, {}, count}; }
  static Step reset() { return {Kind::Reset, {}, {}, 0}; }
  static Step close() { return {Kind::Close, {}, {}, 0}; }
};

// `text` sent in `pieces` parts with `gap` before each part after the first.
std::vector<Step> trickle(const std::string& text, std::size_t pieces, std::chrono::milliseconds gap);

// A status line and headers (Content-Length when `length` is given,
// "Connection: close"), ending with the empty line.
std::string head(int status, std::optional<std::size_t> length, const std::string& extra = {});

class FaultServer {
 public:
  // Every connection: the TLS handshake, one request read whole, then the
  // script. A connection whose script ends without Reset or Close is closed.
  explicit FaultServer(std::vector<Step> script);
  ~FaultServer();
  FaultServer(const FaultServer&) = delete;
  FaultServer& operator=(const FaultServer&) = delete;

  // "https://127.0.0.1:<port>"
  std::string origin() const;
  // The requests received so far, each as its raw bytes (head and body).
  std::vector<std::string> requests();

 private:
  void accept_loop();
  void serve(int fd);
  bool wait(std::chrono::milliseconds d);  // false when stopping

  std::vector<Step> script_;
  void* ctx_ = nullptr;  // SSL_CTX
  int listen_fd_ = -1;
  int port_ = 0;
  std::mutex mutex_;
  std::condition_variable stop_cv_;
  bool stopping_ = false;
  std::vector<std::string> requests_;
  std::vector<int> open_fds_;
  std::vector<std::thread> threads_;
  std::thread acceptor_;
};

}  // namespace tandem_test
