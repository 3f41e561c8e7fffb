// The offline page end to end. The offline page runs no script of ours that
// could report, so the test reads it as the user does: it selects the
// whole page in the focused main window (Ctrl+A), copies it (Ctrl+C) and
// reads the clipboard, which gives the page's visible text. The Retry
// button is pressed from the keyboard (Tab to the button, Return). Once a
// retry reaches the fixture, the panel reports its address (always the
// panel address) and its referrer (none: the offline page's document
// address is about:blank, not the failed address).
#include <gtk/gtk.h>

#include <gtest/gtest.h>

#include <optional>
#include <regex>
#include <string>
#include <thread>

#include "brimo/e2e/e2e.h"

using namespace std::chrono_literals;
using brimo::e2e::Answer;
using brimo::e2e::E2eTest;
using brimo::e2e::Process;
using nlohmann::json;

namespace {

const std::string kPanelUrl = "https://panel.brimo.test/app/vendra?standalone=1&sv=1.1.0.13";
const std::string kPanelQuery = "standalone=1&sv=1.1.0.13";

// The texts of the offline page.
const std::string kPersian =
    "به کارسازِ بریمو دسترسی نیست. پیوندِ اینترنت را بررسی کنید؛ هر ده ثانیه خودمان دوباره میکوشیم.";
const std::string kEnglish =
    "The Brimo server cannot be reached. Check the internet connection — we retry every 10 seconds.";
const std::string kRetry = "دوباره بکوش · Retry";
const std::string kErrorLead = "کدِ خطا · error ";

// Runs a tool and returns its standard output, or nothing when it failed.
std::optional<std::string> run(const std::string& program, const std::vector<std::string>& args) {
  auto p = Process::start(program, args);
  if (!p) return std::nullopt;
  auto status = p->wait(30s);
  if (!status || !status->success()) return std::nullopt;
  return p->out();
}

// The text on the clipboard (this process is a GTK client of the sandbox's
// X display), "" when there is none.
std::string clipboard_text() {
  static const bool ready = gtk_init_check(nullptr, nullptr);
  if (!ready) return "";
  while (gtk_events_pending()) gtk_main_iteration();
  gchar* text = gtk_clipboard_wait_for_text(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD));
  std::string out = text ? text : "";
  g_free(text);
  return out;
}

// What the user reads on the offline page, taken apart.
struct OfflineText {
  std::string heading;  // the line before the Persian paragraph
  bool persian = false;
  bool english = false;
  bool retry = false;
  std::optional<int> error;  // the number of the error line
};

std::optional<OfflineText> parse_offline_text(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t at = 0;
  while (at <= text.size()) {
    std::size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(at, end - at);
    while (!line.empty() && (line.back() == ' ' || line.back() == '\r')) line.pop_back();
    if (!line.empty()) lines.push_back(line);
    at = end + 1;
  }
  OfflineText page;
  bool found = false;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (lines[i] == kPersian) {
      found = true;
      page.persian = true;
      if (i > 0) page.heading = lines[i - 1];
    }
    if (lines[i] == kEnglish) page.english = true;
    if (lines[i] == kRetry) page.retry = true;
    static const std::regex error_line("^" + kErrorLead + "(-?[0-9]+)$");
    std::smatch m;
    if (std::regex_match(lines[i], m, error_line)) page.error = std::stoi(m[1]);
  }
  if (!found) return std::nullopt;
  return page;
}

class Offline : public E2eTest {
 protected:
  bool start(brimo::e2e::Env env = {}) {
    env["BRIMO_SHARED_SIGNIN"] = "0";
    return launch({}, env);
  }

  json report(std::string_view name) {
    auto r = service.wait_report(name, brimo::e2e::kPageTimeout, shell_exited());
    EXPECT_TRUE(r) << "no report " << name;
    return r ? *r : json();
  }

  // The main window's text as the user can copy it.
  std::string copy_window_text() {
    (void)run("xdotool", {"key", "--clearmodifiers", "ctrl+a", "ctrl+c"});
    return clipboard_text();
  }

  // Copies the window's text until it is the offline page with the error
  // number `error`; a screenshot of it as `name`. The page as read, or
  // nothing (the last text read is in the failure message).
  std::optional<OfflineText> wait_offline_page(int error, const std::string& name) {
    std::string last;
    const auto end = std::chrono::steady_clock::now() + brimo::e2e::kPageTimeout;
    while (std::chrono::steady_clock::now() < end && shell && shell->running()) {
      last = copy_window_text();
      if (auto page = parse_offline_text(last); page && page->error == error) {
        snap(name);
        return page;
      }
      std::this_thread::sleep_for(250ms);
    }
    ADD_FAILURE() << "no offline page with error " << error << "; the window's text was:\n" << last;
    return std::nullopt;
  }

  // Everything the user reads on the offline page, the title in its heading.
  void expect_offline_page(int error, const std::string& name, const std::string& title = "Vendra") {
    auto page = wait_offline_page(error, name);
    if (!page) return;
    EXPECT_EQ(page->heading, title);
    EXPECT_TRUE(page->persian);
    EXPECT_TRUE(page->english);
    EXPECT_TRUE(page->retry);
    EXPECT_EQ(page->error, error);
  }

  // Whether the window's text is the offline page now.
  bool offline_page_shown() { return parse_offline_text(copy_window_text()).has_value(); }

  // Presses Retry from the keyboard.
  void press_retry() {
    EXPECT_TRUE(run("xdotool", {"key", "--clearmodifiers", "Tab", "Return"})) << "xdotool failed";
  }
};

// What the panel reports on every load.
const std::string kLoaded = R"(
  await report('loaded', {href: location.href, load: FIXTURE.load, referrer: document.referrer,
                          ready: await invoke('brimo_app_ready')});
)";

TEST_F(Offline, UnreachableServiceShowsTheOfflinePageAndRetryShowsThePanel) {
  service.set_scenario(kLoaded);
  service.stop();
  ASSERT_TRUE(start());
  expect_offline_page(12, "offline-page");
  // The page stays while the service is away: no panel load and no exit.
  EXPECT_EQ(service.panel_loads(), 0);
  EXPECT_TRUE(shell->running());

  ASSERT_TRUE(service.start());
  press_retry();
  json loaded = report("loaded");
  EXPECT_EQ(loaded["href"], kPanelUrl);
  EXPECT_EQ(loaded["load"], 1);
  EXPECT_EQ(loaded["referrer"], "") << "the offline page is not a document of the panel's address";
  EXPECT_EQ(loaded["ready"], (json{{"ok", nullptr}})) << "the panel shown after the retry is the own page";
  auto panel = service.requests("/app/vendra");
  ASSERT_EQ(panel.size(), 1u) << service.describe();
  EXPECT_EQ(panel[0].query, kPanelQuery) << "the retry goes to exactly the panel address";
  EXPECT_FALSE(panel[0].header("Referer")) << *panel[0].header("Referer");
  EXPECT_FALSE(offline_page_shown());
  snap("panel-after-retry");
}

TEST_F(Offline, FailedNavigationToAnotherHostRetriesThePanelAddress) {
  // Load 1 goes to a name that does not resolve, load 2 to a host whose
  // certificate does not match (the fixture's leaf does not name localhost).
  // A Persian user: the page's heading is the Persian title.
  service.set_scenario(R"(
    const away = {1: 'https://nowhere.invalid/app/vendra?x=1', 2: 'https://localhost/app/vendra?x=2'};
    if (away[FIXTURE.load]) {
      await report('away', {href: location.href, load: FIXTURE.load, referrer: document.referrer});
      location.href = away[FIXTURE.load];
      return;
    }
    await report('back', {href: location.href, load: FIXTURE.load, referrer: document.referrer});
  )");
  ASSERT_TRUE(start({{"LANG", "fa_IR.UTF-8"}, {"LANGUAGE", std::nullopt}, {"LC_ALL", std::nullopt},
                     {"LC_MESSAGES", std::nullopt}}));
  EXPECT_EQ(report("away"), (json{{"href", kPanelUrl}, {"load", 1}, {"referrer", ""}}));
  expect_offline_page(13, "offline-not-resolved", "وندرا");
  // No key press: the page's own timer retries, and goes to the panel address.
  EXPECT_EQ(report("away"), (json{{"href", kPanelUrl}, {"load", 2}, {"referrer", ""}}));
  expect_offline_page(1, "offline-certificate", "وندرا");
  EXPECT_EQ(report("back"), (json{{"href", kPanelUrl}, {"load", 3}, {"referrer", ""}}));
  auto panel = service.requests("/app/vendra");
  ASSERT_EQ(panel.size(), 3u) << service.describe();
  for (const auto& r : panel) {
    EXPECT_EQ(r.query, kPanelQuery);
    EXPECT_FALSE(r.header("Referer"));
  }
}

// An error answer of the service (a proxy's 503 during an outage) is a
// failed load: the offline page with the unknown status 0, then the retry
// shows the panel once the service answers again.
TEST_F(Offline, AnErrorAnswerShowsTheOfflinePageWithStatusZero) {
  service.set_answer("/app/vendra", Answer::html("<h1>Service Unavailable</h1>", 503));
  ASSERT_TRUE(start());
  expect_offline_page(0, "offline-503");
  EXPECT_TRUE(shell->running());

  service.reset_route("/app/vendra");
  service.set_scenario(kLoaded);
  // The page's own timer retries.
  json loaded = report("loaded");
  EXPECT_EQ(loaded["href"], kPanelUrl);
  EXPECT_EQ(loaded["ready"], (json{{"ok", nullptr}}));
  EXPECT_FALSE(offline_page_shown());
}

TEST_F(Offline, CancelledNavigationShowsNoOfflinePage) {
  // The first navigation waits for its answer; the page starts a second one
  // before it comes, which cancels the first.
  service.set_answer("/slow", Answer::html("<p>slow</p>").after(30s));
  service.set_scenario(R"(
    if (FIXTURE.load === 1) {
      location.href = '/slow';
      // The old document's timers run on while the first navigation waits
      // (its network requests do not: a navigation stops them).
      setTimeout(() => { location.href = '/app/vendra?second=1'; }, 1500);
      return;
    }
    await report('second', {href: location.href, load: FIXTURE.load});
  )");
  ASSERT_TRUE(start());
  // An offline page for the cancelled load would have replaced the second
  // navigation, and its retry would have gone to the panel address.
  json second = report("second");
  EXPECT_EQ(second, (json{{"href", "https://panel.brimo.test/app/vendra?second=1"}, {"load", 2}}));
  EXPECT_LE(service.requests("/slow").size(), 1u) << service.describe();
  EXPECT_FALSE(offline_page_shown());
}

// Links the web view cannot show (mail, telephone, an unknown scheme) and
// a download are no outage: the panel stays as it is, with its state, and
// is not loaded again. The page waits longer than the offline page's
// retry (10 s) before it reports, so a reload would have come first.
TEST_F(Offline, LinksTheViewCannotShowLeaveThePanelInPlace) {
  service.set_answer("/file.bin", Answer::text("x").with_header("Content-Disposition", "attachment; filename=f.bin"));
  service.set_scenario(R"(
    if (FIXTURE.load !== 1) { await report('reloaded', {load: FIXTURE.load}); return; }
    window.panelState = 'kept';
    const links = ['mailto:someone@brimo.test', 'tel:+982100000000', 'brimo-unknown:thing', '/file.bin'];
    for (const href of links) {
      const a = document.createElement('a');
      a.href = href;
      a.textContent = href;
      document.body.appendChild(a);
      a.click();
      await sleep(1000);
    }
    await sleep(11000);
    await report('after-links', {state: window.panelState, href: location.href, load: FIXTURE.load});
  )");
  ASSERT_TRUE(start());
  auto after = service.wait_report("after-links", brimo::e2e::kPageTimeout, shell_exited());
  ASSERT_TRUE(after) << "the panel did not survive its links";
  EXPECT_EQ(*after, (json{{"state", "kept"}, {"href", kPanelUrl}, {"load", 1}}));
  EXPECT_TRUE(service.reports("reloaded").empty());
  EXPECT_EQ(service.requests("/app/vendra").size(), 1u) << service.describe();
  EXPECT_FALSE(offline_page_shown());
  snap("panel-after-links");
}

}  // namespace
