/*
 * Builds the context of a sign-in operation and carries out the shared sign-out, whose steps run
 * under one device lock.
 */
#include "brimo/tandem/context.h"

#include "brimo/tandem/device_lock.h"
#include "brimo/tandem/signin_dir.h"

namespace brimo::tandem {

SigninContext SigninContext::standard() {
  return SigninContext{signin_dir(), kLockTimeout, store_ids(), signin_client(),
                       &credstore::system_store()};
}

std::expected<bool, SigninError> forget_shared(SigninContext& ctx) {
  auto lock = DeviceLock::acquire(ctx.dir, ctx.lock_timeout);
  // An Io error is reported as busy too, not just a time-out.
  if (!lock) return std::unexpected(SigninError::busy());

  auto record = load_record(ctx);
  if (!record) return std::unexpected(SigninError::no_vault());
  const bool existed = record->has_value();
  if (existed) logout_everywhere(ctx.client, (*record)->refresh_token);

  // Runs without a record too: load_record() also gives none for an entry with invalid text, which
  // must go as well.
  if (!delete_record(ctx.ids, *ctx.store)) return std::unexpected(SigninError::no_vault());
  write_signed_out_at(ctx.dir);
  return existed;
}

}  // namespace brimo::tandem
