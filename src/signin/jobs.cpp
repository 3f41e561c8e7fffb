// The blocking jobs behind the page's sign-in commands. Each builds and owns
// its own sign-in context and writes one diagnostic line at its end; no line
// carries a token or a ticket.
#include <string>
#include <string_view>

#include "brimo/tandem/device_lock.h"
#include "brimo/tandem/diag.h"
#include "brimo/tandem/record.h"
#include "brimo/tandem/text.h"
#include "signin/core.h"

namespace brimo::signin {
namespace {

using tandem::NetError;
using tandem::SigninError;

SigninError from_net(NetError e) {
  switch (e) {
    case NetError::Rejected: return SigninError::refused();
    case NetError::Unavailable: return SigninError::other("unavailable");
    case NetError::BadReply: return SigninError::other("bad-reply");
  }
  return SigninError::other("unavailable");
}

// Empty once Unicode white space is trimmed. Bytes that are not UTF-8 are
// never white space, so such a text is not blank.
bool blank(std::string_view text) {
  return tandem::is_valid_utf8(text) && tandem::trim_unicode_ws(text).empty();
}

// The two ways of writing the shared record: from an access token (mint) or
// from a one-time ticket (adopt).
struct WriteKind {
  std::string_view prefix;      // of the diagnostic line
  std::string_view blank_code;  // the code for a blank argument
  bool mint;                    // ask for a ticket with the access token first
};
constexpr WriteKind kMint{"mint: ", "bad-token", true};
constexpr WriteKind kAdopt{"adopt: ", "bad-ticket", false};

// The steps under the device lock.
JobResult write_record(tandem::SigninContext& ctx, const WriteKind& kind,
                       const std::string& credential) {
  std::string ticket;
  if (kind.mint) {
    auto minted = tandem::mint_ticket(ctx.client, credential);
    if (!minted) return std::unexpected(from_net(minted.error()));
    ticket = std::move(*minted);
  }
  auto session = tandem::client_session(ctx.client, kind.mint ? ticket : credential);
  if (!session) return std::unexpected(from_net(session.error()));

  // The session's access token is not kept.
  const auto record = tandem::SharedRecord::create(session->user_id, session->refresh_token);
  if (!record) return std::unexpected(SigninError::no_vault());
  if (!tandem::store_record(ctx.ids, record->to_json(), *ctx.store)) {
    return std::unexpected(SigninError::no_vault());
  }
  return true;
}

JobResult write_job(const std::filesystem::path& dir, const WriteKind& kind,
                    const std::string& credential) {
  JobResult result;
  {
    tandem::SigninContext ctx = make_context(dir);
    if (blank(credential)) {
      result = std::unexpected(SigninError::other(kind.blank_code));
    } else if (auto lock = tandem::DeviceLock::acquire(ctx.dir, ctx.lock_timeout)) {
      // The credential goes to the service as the page gave it, untrimmed.
      result = write_record(ctx, kind, credential);
      lock->release();
    } else {
      result = std::unexpected(SigninError::busy());
    }
  }  // the context (and its HTTP client) ends before the line

  std::string line(kind.prefix);
  if (result) {
    line += "shared record written";
  } else {
    line += result.error().code();
  }
  tandem::diag_line(line);
  return result;
}

}  // namespace

JobResult mint_job(const std::filesystem::path& dir, const std::string& access) {
  return write_job(dir, kMint, access);
}

JobResult adopt_job(const std::filesystem::path& dir, const std::string& ticket) {
  return write_job(dir, kAdopt, ticket);
}

JobResult forget_job(const std::filesystem::path& dir) {
  JobResult result;
  {
    tandem::SigninContext ctx = make_context(dir);
    result = tandem::forget_shared(ctx);
  }
  std::string line = "forget: ";
  if (!result) {
    line += result.error().code();
  } else {
    line += *result ? "record removed" : "no record";
  }
  tandem::diag_line(line);
  return result;
}

}  // namespace brimo::signin
