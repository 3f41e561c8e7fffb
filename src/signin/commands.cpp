// The page's sign-in commands: the own-page check first, then the on/off
// switch, then the blocking job; the reply is the job's result or its code,
// sent by the job when it has ended (no thread waits for a job).
#include "brimo/settings.h"
#include "brimo/tandem/diag.h"
#include "brimo/tandem/record.h"
#include "brimo/tandem/signin_dir.h"
#include "brimo/url/url.h"
#include "signin/core.h"

namespace brimo::signin {
namespace {

Reply error_reply(std::string_view code) { return std::unexpected(std::string(code)); }

// Starts the job; `then` gets its outcome as a bool or a static code.
void await_job(const JobStarter& start, std::function<JobResult()> job,
               std::move_only_function<void(ForgetOutcome)> then) {
  // Folds a job's three endings into one outcome: nullopt becomes "worker", a job error becomes
  // its code, and a bool passes through unchanged.
  start(std::move(job), [then = std::move(then)](std::optional<JobResult> result) mutable {
    if (!result) {
      then(std::unexpected(kWorker));
    } else if (!*result) {
      then(std::unexpected(result->error().code()));
    } else {
      then(**result);
    }
  });
}

Reply to_reply(const ForgetOutcome& outcome) {
  if (!outcome) return error_reply(outcome.error());
  return nlohmann::json(*outcome);
}

using Job = JobResult (*)(const std::filesystem::path&, const std::string&);

// Mint and share differ only in the job pointer passed here. The credential is copied into the job
// because the caller's reference may be gone by the time the job runs.
void write_command(const PageWindow& caller, const std::string& credential, Job job,
                   const JobStarter& start, ReplySink reply) {
  if (!caller.is_own_page()) {
    reply(error_reply(kNotOwnPage));
    return;
  }
  // Switched off counts as success, not as an error. Both write jobs succeed only with true, so
  // false tells the page that the switch is off.
  if (!shared_signin_enabled()) {
    reply(nlohmann::json(false));
    return;
  }
  auto dir = tandem::signin_dir();
  await_job(start, [dir = std::move(dir), credential, job] { return job(dir, credential); },
            [reply = std::move(reply)](ForgetOutcome outcome) mutable { reply(to_reply(outcome)); });
}

}  // namespace

void mint_command(const PageWindow& caller, const std::string& access, const JobStarter& start,
                  ReplySink reply) {
  write_command(caller, access, mint_job, start, std::move(reply));
}

void share_command(const PageWindow& caller, const std::string& ticket, const JobStarter& start,
                   ReplySink reply) {
  write_command(caller, ticket, adopt_job, start, std::move(reply));
}

// A false outcome has two sources, the switch being off or forget_job finding no record, and
// `then` cannot tell them apart.
void run_forget_job(const JobStarter& start, std::move_only_function<void(ForgetOutcome)> then) {
  if (!shared_signin_enabled()) {
    then(false);
    return;
  }
  auto dir = tandem::signin_dir();
  await_job(start, [dir = std::move(dir)] { return forget_job(dir); }, std::move(then));
}

void forget_command(const JobStarter& start, ReplySink reply) {
  run_forget_job(start, [reply = std::move(reply)](ForgetOutcome outcome) mutable {
    reply(to_reply(outcome));
  });
}

void forget_here_command(const PageWindow& caller, const JobStarter& start, ReplySink reply) {
  if (!caller.is_own_page()) {
    reply(error_reply(kNotOwnPage));
    return;
  }
  run_forget_job(start, [&caller, reply = std::move(reply)](ForgetOutcome outcome) mutable {
    // Only an error stops here, with the window's data and page left alone. A false outcome goes
    // on, so the window is cleared and sent to the panel even when the switch is off.
    if (!outcome) {
      reply(error_reply(outcome.error()));
      return;
    }
    // This shell's own sign-out is not a sign-out elsewhere.
    LAST_SIGNOUT_SEEN.exchange(tandem::read_signed_out_at(tandem::signin_dir()));
    tandem::diag_line("forget: this app clears its cookies now");
    (void)caller.clear_browsing_data();
    if (auto panel = url::parse(settings::kPanelUrl)) (void)caller.navigate(*panel);
    // Replies last, because `caller` need not outlive the reply. A panel address that does not
    // parse skips only the navigation.
    reply(nlohmann::json(*outcome));
  });
}

Reply state_command(const PageWindow& caller) {
  if (!caller.is_own_page()) return error_reply(kNotOwnPage);
  bool signed_in = false;
  if (shared_signin_enabled()) {
    const tandem::SigninContext ctx = make_context(tandem::signin_dir());
    const auto loaded = tandem::load_record(ctx);
    // A store that cannot be read reports false like an empty one; the page gets no error.
    signed_in = loaded && loaded->has_value();
  }
  return nlohmann::json{{"signed_in", signed_in}};
}

}  // namespace brimo::signin
