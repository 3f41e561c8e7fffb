// The asynchronous runtime: a fixed set of workers and a blocking pool that
// grows on demand. Created at first use; never torn down (its threads are
// detached and end with the process).
#include "brimo/webview/runtime.h"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>

#include "internal.h"

namespace brimo::webview::runtime {

namespace {

class Pool {
 public:
  // fixed > 0: that many threads at once; 0: one more thread whenever a job
  // finds no idle thread, idle threads ending after a while.
  explicit Pool(unsigned fixed) : growing_(fixed == 0) {
    for (unsigned i = 0; i < fixed; ++i) start_thread();
  }

  void push(std::move_only_function<void()> job) {
    bool need_thread = false;
    {
      std::lock_guard lock(mu_);
      jobs_.push_back(std::move(job));
      // Threads still starting count as idle: they take a job first thing.
      if (growing_ && idle_ + starting_ < jobs_.size()) {
        need_thread = true;
        ++starting_;
      }
    }
    if (need_thread) start_thread(/*counted=*/true);
    cv_.notify_one();
  }

 private:
  void start_thread(bool counted = false) {
    if (!counted) {
      std::lock_guard lock(mu_);
      ++starting_;
    }
    try {
      std::thread([this] { loop(); }).detach();
    } catch (const std::system_error&) {
      detail::fatal("failed to spawn thread");
    }
  }

  void loop() {
    std::unique_lock lock(mu_);
    --starting_;
    for (;;) {
      ++idle_;
      bool woke = true;
      if (growing_)
        woke = cv_.wait_for(lock, std::chrono::seconds(30), [&] { return !jobs_.empty(); });
      else
        cv_.wait(lock, [&] { return !jobs_.empty(); });
      --idle_;
      if (!woke) return;  // an idle blocking thread lets itself go
      auto job = std::move(jobs_.front());
      jobs_.pop_front();
      lock.unlock();
      job();
      job = nullptr;
      lock.lock();
    }
  }

  const bool growing_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::move_only_function<void()>> jobs_;
  std::size_t idle_ = 0;
  std::size_t starting_ = 0;
};

unsigned processors() {
  unsigned n = std::thread::hardware_concurrency();
  return n == 0 ? 1 : n;
}

Pool& workers() {
  static Pool* pool = new Pool(processors());  // lives until the process ends
  return *pool;
}

Pool& blocking_pool() {
  static Pool* pool = new Pool(0);
  return *pool;
}

}  // namespace

void spawn(std::move_only_function<void()> task) { workers().push(std::move(task)); }
void spawn_blocking(std::move_only_function<void()> job) { blocking_pool().push(std::move(job)); }
unsigned worker_count() { return processors(); }

}  // namespace brimo::webview::runtime
