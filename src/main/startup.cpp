/*
 * Works out values the shell needs at start-up: an environment default, the panel address from the
 * command line, the title and the boot language. Unusable input leads to a fallback value, while
 * the environment and thread helpers hand back error numbers. boot_language ties the registry
 * helpers together: each candidate gives a key, the query's output goes through
 * language_from_reg_output, and the first output that ends in a number decides.
 */
#include "startup.h"

#include <pthread.h>

#include <cerrno>
#include <cstdlib>

#include <brimo/os/paths.h>
#include <brimo/os/process.h>
#include <brimo/settings.h>
#include <brimo/url/url.h>

#include "unicode.h"

namespace brimo::shell {

std::expected<void, int> default_env(const char* name) {
  if (std::getenv(name) != nullptr) return {};
  // setenv may race with getenv on another thread, so call this before other threads use the
  // environment.
  if (::setenv(name, "1", 0) != 0) return std::unexpected(errno);
  return {};
}

namespace {

// Linux takes thread names of at most 15 characters; kContextThreadName has 13 and must stay
// within that.
void* context_thread_main(void* body) {
  // Named before the body runs, so whatever it reports (a fatal line, a
  // debugger, /proc) names this thread.
  pthread_setname_np(pthread_self(), kContextThreadName);
  (*static_cast<const std::function<void()>*>(body))();
  return nullptr;
}

}  // namespace

std::expected<void, int> run_on_context_thread(const std::function<void()>& body) {
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, kContextThreadStack);
  pthread_t thread;
  // The thread gets a pointer to the caller's `body`, not a copy. That holds only because the join
  // below waits for the thread before this function returns.
  const int rc = pthread_create(&thread, &attr, context_thread_main, const_cast<std::function<void()>*>(&body));
  pthread_attr_destroy(&attr);
  if (rc != 0) return std::unexpected(rc);
  pthread_join(thread, nullptr);
  return {};
}

std::string panel_start(std::span<const std::string> argv) {
  const std::string fallback(settings::kPanelUrl);
  if (argv.size() < 2) return fallback;
  const std::string& argument = argv[1];
  auto given = url::parse(argument);
  auto panel = url::parse(settings::kPanelUrl);
  if (!given || !panel) return fallback;
  if (given->scheme() != "https" || !given->has_host() || !panel->has_host()) return fallback;
  // Whole parsed hosts are compared, so a longer host that merely begins with the panel's is
  // refused.
  if (given->hostname() != panel->hostname()) return fallback;
  return argument;
}

std::string title_for_langid(std::uint16_t langid) {
  constexpr std::uint16_t kPrimaryMask = 0x3FF;
  constexpr std::uint16_t kPersian = 0x29;
  // The bits above the mask carry the regional variant: 0x0429 & 0x3FF is 0x29, so every variant
  // of Persian matches.
  if ((langid & kPrimaryMask) == kPersian) return "وندرا";
  return "Vendra";
}

std::string localized_title() { return title_for_langid(os::user_default_ui_language()); }

// This also accepts "https" and any other text with that prefix, so it does not prove an address
// valid; setup_app still parses the start address.
bool begins_with_http(std::string_view address) { return address.starts_with("http"); }

std::vector<std::string> registry_candidates(const std::optional<std::string>& publisher,
                                             std::string_view identifier) {
  std::vector<std::string> candidates;
  if (publisher) candidates.push_back(*publisher);
  if (auto dot = identifier.find('.'); dot != std::string_view::npos) {
    std::string_view rest = identifier.substr(dot + 1);
    // "a.b.c" and "a.b" both give "b"; "a." gives an empty candidate.
    candidates.emplace_back(rest.substr(0, rest.find('.')));
  }
  return candidates;
}

namespace {

// An optional "+" and then one or more ASCII digits, nothing else, at most
// 4294967295.
std::optional<std::uint32_t> parse_u32(std::u32string_view text) {
  if (text.starts_with(U'+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char32_t c : text) {
    if (c < U'0' || c > U'9') return std::nullopt;
    value = value * 10 + (c - U'0');
    // Checked after each digit, so `value` stays small enough that the next multiplication cannot
    // overflow 64 bits, however long the input.
    if (value > 0xFFFFFFFFull) return std::nullopt;
  }
  return static_cast<std::uint32_t>(value);
}

}  // namespace

std::optional<std::string> language_from_reg_output(std::string_view output) {
  std::u32string text = decode_utf8_lossy(output);
  // Works backwards from the end: for output ending in "1065" and a line break, the piece is
  // "1065", which is 0x429, and its low 10 bits 0x29 give "fa".
  std::size_t end = text.size();
  while (end > 0 && is_white_space(text[end - 1])) --end;
  if (end == 0) return std::nullopt;
  std::size_t begin = end;
  while (begin > 0 && !is_white_space(text[begin - 1])) --begin;
  auto number = parse_u32(std::u32string_view(text).substr(begin, end - begin));
  if (!number) return std::nullopt;
  switch (*number & 0x3FF) {
    case 0x29:
      return "fa";
    case 0x09:
      return "en";
    case 0x01:
      return "ar";
    default:
      // An empty string is still an answer and ends the search in boot_language; only nullopt
      // moves on to the next candidate.
      return "";
  }
}

std::string boot_language(std::string_view product_name, const std::optional<std::string>& publisher,
                          std::string_view identifier) {
  for (const auto& candidate : registry_candidates(publisher, identifier)) {
    std::string key = "HKCU\\Software\\" + candidate + "\\" + std::string(product_name);
    auto finished = os::run(os::ProcessSpec{
        "reg", {"query", key, "/v", "Installer Language"},
        os::Stdio::Capture, os::Stdio::Capture, os::Stdio::Capture});
    if (!finished) continue;
    if (auto language = language_from_reg_output(finished->out)) return *language;
  }
  return "";
}

}  // namespace brimo::shell
