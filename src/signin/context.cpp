/*
 * Builds the sign-in contexts that the commands, jobs, switches and start-up hand-off work on.
 * Overrides sit in one mutex-guarded global, and make_context and preload_trust_roots each take a
 * copy, so the lock is not held while a client is built.
 */
#include <mutex>
#include <utility>

#include "brimo/tandem/record.h"
#include "signin/core.h"

namespace brimo::signin {
namespace {

std::mutex overrides_mutex;
ContextOverrides overrides;

ContextOverrides current_overrides() {
  std::lock_guard lock(overrides_mutex);
  return overrides;
}

}  // namespace

void set_context_overrides(ContextOverrides o) {
  std::lock_guard lock(overrides_mutex);
  overrides = std::move(o);
}

tandem::SigninContext make_context(std::filesystem::path dir) {
  // Setting either the origin or the CA file selects the overridden client. The store is a
  // borrowed pointer, so it must outlive the context.
  ContextOverrides o = current_overrides();
  // Members are initialized in order: the ids, then the HTTP client.
  return tandem::SigninContext{
      .dir = std::move(dir),
      .lock_timeout = tandem::kLockTimeout,
      .ids = tandem::store_ids(),
      .client = o.client.origin.empty() && o.client.ca_file.empty()
                    ? tandem::signin_client()
                    : tandem::SigninClient(std::move(o.client)),
      .store = o.store ? o.store : &credstore::system_store(),
  };
}

std::jthread preload_trust_roots() { return tandem::preload_trust_roots(current_overrides().client); }

}  // namespace brimo::signin
