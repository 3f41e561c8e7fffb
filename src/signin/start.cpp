// The shared sign-in's on/off switch and the start-up hand-off.
#include <cstdlib>
#include <string_view>
#include <system_error>
#include <utility>

#include "brimo/tandem/device_lock.h"
#include "brimo/tandem/diag.h"
#include "brimo/tandem/record.h"
#include "brimo/tandem/signin_dir.h"
#include "brimo/tandem/text.h"
#include "brimo/tandem/url.h"
#include "signin/core.h"

namespace brimo::signin {

std::atomic<std::int64_t> LAST_SIGNOUT_SEEN{0};

bool shared_signin_enabled() {
  const char* value = std::getenv("BRIMO_SHARED_SIGNIN");
  if (value == nullptr) return true;
  const std::string_view text(value);
  if (!tandem::is_valid_utf8(text)) return true;
  return tandem::trim_unicode_ws(text) != "0";
}

std::string_view reason_text(OwnSigninReason reason) {
  switch (reason) {
    case OwnSigninReason::NoRecord: return "no-record";
    case OwnSigninReason::Refused: return "refused";
    case OwnSigninReason::Offline: return "offline";
    case OwnSigninReason::Busy: return "busy";
    case OwnSigninReason::NoVault: return "no-vault";
  }
  return "no-vault";
}

namespace {

using StartOutcome = std::expected<std::string, OwnSigninReason>;

// The steps under the device lock: the hand-off address, or why not.
StartOutcome hand_off(tandem::SigninContext& ctx, const std::string& panel_start) {
  auto loaded = tandem::load_record(ctx);
  if (!loaded) return std::unexpected(OwnSigninReason::NoVault);
  if (!loaded->has_value()) return std::unexpected(OwnSigninReason::NoRecord);
  const tandem::SharedRecord& record = **loaded;

  auto tokens = tandem::refresh_tokens(ctx.client, record.refresh_token);
  if (!tokens) {
    if (tokens.error() == tandem::NetError::Rejected) {
      (void)tandem::delete_record(ctx.ids, *ctx.store);
      return std::unexpected(OwnSigninReason::Refused);
    }
    return std::unexpected(OwnSigninReason::Offline);
  }
  const auto& [access_token, refresh_token] = *tokens;

  // The rotated record is stored before the ticket is asked for, so that a
  // failed ticket request leaves the new refresh token in the store.
  const auto rotated = tandem::SharedRecord::create(record.user_id, refresh_token);
  if (!rotated) return std::unexpected(OwnSigninReason::NoVault);
  if (!tandem::store_record(ctx.ids, rotated->to_json(), *ctx.store)) {
    return std::unexpected(OwnSigninReason::NoVault);
  }

  auto ticket = tandem::mint_ticket(ctx.client, access_token);
  if (!ticket) {
    if (ticket.error() == tandem::NetError::Rejected) {
      (void)tandem::delete_record(ctx.ids, *ctx.store);
      return std::unexpected(OwnSigninReason::Refused);
    }
    return std::unexpected(OwnSigninReason::Offline);
  }
  // The client's origin is the compiled-in service origin outside tests.
  return tandem::session_url(ctx.client.origin(), *ticket, tandem::next_path(panel_start));
}

// Steps up to the release of the lock: the start address, or why not.
StartOutcome start_steps(tandem::SigninContext& ctx, const std::string& panel_start) {
  // Taken before the lock and whatever follows, so that a sign-out made
  // before this start is never mistaken for a sign-out elsewhere.
  LAST_SIGNOUT_SEEN.exchange(tandem::read_signed_out_at(ctx.dir));

  StartOutcome address = std::unexpected(OwnSigninReason::Busy);
  if (auto lock = tandem::DeviceLock::acquire(ctx.dir, ctx.lock_timeout)) {
    address = hand_off(ctx, panel_start);
    lock->release();
  }
  return address;
}

// The diagnostic line, then the start address.
std::string report_start(StartOutcome address, const std::string& panel_start) {
  if (address) {
    tandem::diag_line("start: shared session \u2192 ticket hand-off");
    return std::move(*address);
  }
  std::string line = "start: own sign-in (";
  line.append(reason_text(address.error())).push_back(')');
  tandem::diag_line(line);
  return panel_start;
}

}  // namespace

std::string shared_signin_start(const std::string& panel_start) {
  tandem::SigninContext ctx = make_context(tandem::signin_dir());
  return report_start(start_steps(ctx, panel_start), panel_start);
}

StartHandOff::StartHandOff(std::string panel_start) : panel_start_(std::move(panel_start)) {
  try {
    thread_ = std::thread([this] { run(); });
  } catch (const std::system_error&) {
    // finish() makes the steps on its own thread.
  }
}

StartHandOff::~StartHandOff() {
  if (thread_.joinable()) thread_.join();
}

void StartHandOff::run() {
  ctx_.emplace(make_context(tandem::signin_dir()));
  outcome_ = start_steps(*ctx_, panel_start_);
}

std::string StartHandOff::finish() {
  if (thread_.joinable()) {
    thread_.join();
  } else if (!ctx_) {
    run();
  }
  std::string address = report_start(std::move(outcome_), panel_start_);
  ctx_.reset();  // the HTTP client goes with it
  return address;
}

}  // namespace brimo::signin
