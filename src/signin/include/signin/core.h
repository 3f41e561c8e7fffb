// The shell's side of the shared sign-in, apart from the web-view framework:
// the on/off switch, the start-up hand-off, the blocking jobs behind the
// page's sign-in commands, the commands' own steps and the
// signed-out-elsewhere check. signin.h puts these on the framework's windows
// and blocking pool; tests drive them through the seams declared here.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include <nlohmann/json.hpp>

#include "brimo/credstore/store.h"
#include "brimo/tandem/context.h"
#include "brimo/tandem/net.h"

namespace brimo::url {
class Url;
}

namespace brimo::signin {

// --- on/off and the start-up hand-off ---------------------------------------

// False only when BRIMO_SHARED_SIGNIN is set, valid UTF-8, and "0" once
// Unicode white space is trimmed from both ends. Read at every call.
bool shared_signin_enabled();

// The newest sign-out marker value this process has accounted for; 0 at
// first. Replaced only by atomic exchange: at start-up, after this shell's own
// forget_here, and by check_signed_out_elsewhere (its only reader).
extern std::atomic<std::int64_t> LAST_SIGNOUT_SEEN;

// Why the start-up hand-off fell back to the panel's own sign-in.
enum class OwnSigninReason { NoRecord, Refused, Offline, Busy, NoVault };
std::string_view reason_text(OwnSigninReason reason);

// The main window's first address: the hand-off address when the shared
// record's refresh token is accepted and a ticket is issued, else a copy of
// `panel_start` after the line "start: own sign-in (<reason>)". Never fails.
std::string shared_signin_start(const std::string& panel_start);

// shared_signin_start in two halves, so that the caller's thread can do
// other work while the hand-off waits for the device lock, the credential
// store and the service: the steps up to the lock's release run on a thread
// of their own from construction; finish() waits for them, then writes the
// diagnostic line on the caller's thread and gives the start address. The
// same steps, requests, line and address as shared_signin_start. When no
// thread can be started, finish() makes the steps itself.
class StartHandOff {
 public:
  explicit StartHandOff(std::string panel_start);
  ~StartHandOff();  // waits for the steps
  StartHandOff(const StartHandOff&) = delete;
  StartHandOff& operator=(const StartHandOff&) = delete;

  // Once.
  std::string finish();

 private:
  void run();

  std::string panel_start_;
  std::optional<tandem::SigninContext> ctx_;
  std::expected<std::string, OwnSigninReason> outcome_ = std::unexpected(OwnSigninReason::Busy);
  std::thread thread_;
};

// --- sign-in contexts -------------------------------------------------------

// What tests put in place of the compiled-in service origin, the system's
// trust store and the system's credential store. Production code never sets
// it. Set it before any sign-in path runs.
struct ContextOverrides {
  tandem::ClientOptions client;         // empty fields: the compiled-in defaults
  credstore::Store* store = nullptr;    // nullptr: the system's store
};
void set_context_overrides(ContextOverrides overrides);

// A sign-in context on `dir`: store_ids(), then the sign-in HTTP client, the
// 3-second lock time-out, the credential store.
tandem::SigninContext make_context(std::filesystem::path dir);

// Reads the trust roots of the contexts' HTTP client ahead, on a thread of
// its own that the returned handle joins (tandem::preload_trust_roots), so
// that the start-up hand-off's first connection does not wait for the CA
// file. Nothing leaves the process: no file is written, nothing is sent.
std::jthread preload_trust_roots();

// --- the blocking jobs ------------------------------------------------------

// Success with a bool, or the failure whose code the page gets.
using JobResult = std::expected<bool, tandem::SigninError>;

// Writes the shared record from this page's access token: ticket, client
// session, record. "bad-token" when `access` is blank (no lock taken).
JobResult mint_job(const std::filesystem::path& dir, const std::string& access);
// Writes the shared record from a one-time ticket. "bad-ticket" when blank.
JobResult adopt_job(const std::filesystem::path& dir, const std::string& ticket);
// The shared sign-out; true when a record existed.
JobResult forget_job(const std::filesystem::path& dir);

// Gets a job's result on the thread the job ran on; nullopt when the job
// ended without a result (it threw, or was dropped unrun).
using JobDone = std::move_only_function<void(std::optional<JobResult>)>;
// Starts a job on the blocking pool and returns at once; `done` is called
// when the job has ended. Nothing waits for the job.
using JobStarter = std::function<void(std::function<JobResult()> job, JobDone done)>;

// --- the commands -----------------------------------------------------------

// What the commands and the watch need of a window.
class PageWindow {
 public:
  virtual ~PageWindow() = default;
  // The application's own page: the main window on an https page of the
  // panel's host.
  virtual bool is_own_page() const = 0;
  // Each false when the request could not be made (window or loop gone).
  virtual bool clear_browsing_data() const = 0;
  virtual bool navigate(const url::Url& to) const = 0;
  // Whether the current address could be read (the window still exists).
  virtual bool address_readable() const = 0;
};

// A command's reply: a JSON value, or the error string the page gets.
using Reply = std::expected<nlohmann::json, std::string>;
// Takes a command's reply, once: at once when the command answers without a
// job, otherwise on the job's thread when the job has ended.
using ReplySink = std::move_only_function<void(Reply)>;

// Success with a bool, or a static code ("worker" or a job's code).
using ForgetOutcome = std::expected<bool, std::string_view>;

inline constexpr std::string_view kNotOwnPage = "no";
inline constexpr std::string_view kWorker = "worker";

// The asynchronous commands: each returns once its job is started (or has
// replied at once); the job replies.
void mint_command(const PageWindow& caller, const std::string& access, const JobStarter& start,
                  ReplySink reply);
void share_command(const PageWindow& caller, const std::string& ticket, const JobStarter& start,
                   ReplySink reply);
// Off: `then` gets success false at once; else forget_job is started and
// `then` gets its outcome when it has ended.
void run_forget_job(const JobStarter& start, std::move_only_function<void(ForgetOutcome)> then);
void forget_command(const JobStarter& start, ReplySink reply);
// `caller` must stay valid until `reply` has been called: the steps after
// the sign-out clear and navigate it.
void forget_here_command(const PageWindow& caller, const JobStarter& start, ReplySink reply);
// Synchronous.
Reply state_command(const PageWindow& caller);

// --- the signed-out-elsewhere watch -----------------------------------------

// When the sign-out marker is newer than LAST_SIGNOUT_SEEN: takes its value,
// writes the line, clears the window's browsing data and sends it to
// `panel_start`. False once the window can no longer be reached.
bool check_signed_out_elsewhere(const PageWindow& main_window, std::string_view panel_start);

// The watch thread's body: every 1.5 s a check, until one gives false.
void signout_watch_loop(const PageWindow& main_window, const std::string& panel_start);

}  // namespace brimo::signin
