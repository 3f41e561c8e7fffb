// The page's sign-in commands: the own-page check first, then the on/off
// switch, then the blocking job; the reply is the job's result or its code.
#include "brimo/settings.h"
#include "brimo/tandem/diag.h"
#include "brimo/tandem/record.h"
#include "brimo/tandem/signin_dir.h"
#include "brimo/url/url.h"
#include "signin/core.h"

namespace brimo::signin {
namespace {

Reply error_reply(std::string_view code) { return std::unexpected(std::string(code)); }

// Runs the job and turns its outcome into a bool or a static code.
ForgetOutcome await_job(const JobRunner& run, std::function<JobResult()> job) {
  std::optional<JobResult> result = run(std::move(job));
  if (!result) return std::unexpected(kWorker);
  if (!*result) return std::unexpected(result->error().code());
  return **result;
}

Reply to_reply(const ForgetOutcome& outcome) {
  if (!outcome) return error_reply(outcome.error());
  return nlohmann::json(*outcome);
}

using Job = JobResult (*)(const std::filesystem::path&, const std::string&);

Reply write_command(const PageWindow& caller, const std::string& credential, Job job,
                    const JobRunner& run) {
  if (!caller.is_own_page()) return error_reply(kNotOwnPage);
  if (!shared_signin_enabled()) return nlohmann::json(false);
  auto dir = tandem::signin_dir();
  return to_reply(await_job(run, [dir = std::move(dir), credential, job] {
    return job(dir, credential);
  }));
}

}  // namespace

Reply mint_command(const PageWindow& caller, const std::string& access, const JobRunner& run) {
  return write_command(caller, access, mint_job, run);
}

Reply share_command(const PageWindow& caller, const std::string& ticket, const JobRunner& run) {
  return write_command(caller, ticket, adopt_job, run);
}

ForgetOutcome run_forget_job(const JobRunner& run) {
  if (!shared_signin_enabled()) return false;
  auto dir = tandem::signin_dir();
  return await_job(run, [dir = std::move(dir)] { return forget_job(dir); });
}

Reply forget_command(const JobRunner& run) { return to_reply(run_forget_job(run)); }

Reply forget_here_command(const PageWindow& caller, const JobRunner& run) {
  if (!caller.is_own_page()) return error_reply(kNotOwnPage);
  const ForgetOutcome outcome = run_forget_job(run);
  if (!outcome) return error_reply(outcome.error());

  // This shell's own sign-out is not a sign-out elsewhere.
  LAST_SIGNOUT_SEEN.exchange(tandem::read_signed_out_at(tandem::signin_dir()));
  tandem::diag_line("forget: this app clears its cookies now");
  (void)caller.clear_browsing_data();
  if (auto panel = url::parse(settings::kPanelUrl)) (void)caller.navigate(*panel);
  return nlohmann::json(*outcome);
}

Reply state_command(const PageWindow& caller) {
  if (!caller.is_own_page()) return error_reply(kNotOwnPage);
  bool signed_in = false;
  if (shared_signin_enabled()) {
    const tandem::SigninContext ctx = make_context(tandem::signin_dir());
    const auto loaded = tandem::load_record(ctx);
    signed_in = loaded && loaded->has_value();
  }
  return nlohmann::json{{"signed_in", signed_in}};
}

}  // namespace brimo::signin
