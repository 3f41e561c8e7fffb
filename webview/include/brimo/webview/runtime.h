// The asynchronous runtime: one worker per processor for asynchronous
// commands, and a pool for blocking work that grows on demand (an idle
// blocking thread is reused; a new one is started when all are busy). The
// runtime is created at its first use and lives until the process ends.
// A thread that cannot be started ends the process ("failed to spawn thread").
#pragma once

#include <functional>
#include <future>
#include <memory>
#include <type_traits>
#include <utility>

namespace brimo::webview::runtime {

// Runs `task` on one of the workers.
void spawn(std::move_only_function<void()> task);

// Runs `job` on the blocking pool.
void spawn_blocking(std::move_only_function<void()> job);

// Runs `fn` on the blocking pool; the future gives its result.
template <class F>
auto blocking(F fn) -> std::future<std::invoke_result_t<F>> {
  using R = std::invoke_result_t<F>;
  std::packaged_task<R()> task(std::move(fn));
  auto result = task.get_future();
  spawn_blocking([task = std::move(task)]() mutable { task(); });
  return result;
}

// Number of worker threads (one per processor, at least one).
unsigned worker_count();

}  // namespace brimo::webview::runtime
