// The offline page end to end. The page has no script of ours to report
// with, so the test finds it on the screen (its green Retry button),
// clicks it with xdotool, and asserts on what the panel sees once a retry
// reaches the fixture: the address (always the panel address) and the
// referrer (none: the offline page's document address is about:blank, not
// the failed address).
#include <gtest/gtest.h>

#include <cstdio>
#include <optional>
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
// The Retry button's background.
const std::string kButtonColour = "#2f8f5b";

struct Point {
  int x = 0;
  int y = 0;
};

// Runs a tool and returns its standard output, or nothing when it failed.
std::optional<std::string> run(const std::string& program, const std::vector<std::string>& args) {
  auto p = Process::start(program, args);
  if (!p) return std::nullopt;
  auto status = p->wait(30s);
  if (!status || !status->success()) return std::nullopt;
  return p->out();
}

// The centre of the area of `colour` in the image, when there is one of at
// least a button's size.
std::optional<Point> find_colour(const std::filesystem::path& png, const std::string& colour) {
  // Everything else black, that colour white, then the bounding box of the white.
  auto box = run("convert", {png.string(), "-fill", "black", "+opaque", colour, "-fill", "white", "-opaque", colour,
                             "-format", "%@", "info:"});
  int w = 0, h = 0, x = 0, y = 0;
  if (!box || std::sscanf(box->c_str(), "%dx%d+%d+%d", &w, &h, &x, &y) != 4) return std::nullopt;
  if (w < 40 || h < 20 || w > 400 || h > 200) return std::nullopt;
  return Point{x + w / 2, y + h / 2};
}

class Offline : public E2eTest {
 protected:
  bool start() { return launch({}, {{"BRIMO_SHARED_SIGNIN", "0"}}); }

  json report(std::string_view name) {
    auto r = service.wait_report(name, brimo::e2e::kPageTimeout, shell_exited());
    EXPECT_TRUE(r) << "no report " << name;
    return r ? *r : json();
  }

  // Screenshots until the offline page's Retry button is on the screen; the
  // last one is kept as `name`. The button's centre, or nothing.
  std::optional<Point> wait_offline_page(const std::string& name) {
    const auto end = std::chrono::steady_clock::now() + brimo::e2e::kPageTimeout;
    while (std::chrono::steady_clock::now() < end && shell && shell->running()) {
      auto png = brimo::e2e::screenshot(name);
      if (png) {
        if (auto button = find_colour(*png, kButtonColour)) return button;
      }
      std::this_thread::sleep_for(250ms);
    }
    return std::nullopt;
  }

  // Whether the Retry button is on the screen now (a screenshot as `name`).
  bool offline_page_shown(const std::string& name) {
    auto png = snap(name);
    return png && find_colour(*png, kButtonColour).has_value();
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
  auto button = wait_offline_page("offline-page");
  ASSERT_TRUE(button) << "no offline page on the screen";
  // The page stays while the service is away: no panel load and no exit.
  EXPECT_EQ(service.panel_loads(), 0);
  EXPECT_TRUE(shell->running());

  ASSERT_TRUE(service.start());
  auto clicked = run("xdotool", {"mousemove", "--sync", std::to_string(button->x), std::to_string(button->y),
                                 "click", "1"});
  EXPECT_TRUE(clicked) << "xdotool failed";
  json loaded = report("loaded");
  EXPECT_EQ(loaded["href"], kPanelUrl);
  EXPECT_EQ(loaded["load"], 1);
  EXPECT_EQ(loaded["referrer"], "") << "the offline page is not a document of the panel's address";
  EXPECT_EQ(loaded["ready"], (json{{"ok", nullptr}})) << "the panel shown after the retry is the own page";
  auto panel = service.requests("/app/vendra");
  ASSERT_EQ(panel.size(), 1u) << service.describe();
  EXPECT_EQ(panel[0].query, kPanelQuery) << "the retry goes to exactly the panel address";
  EXPECT_FALSE(panel[0].header("Referer")) << *panel[0].header("Referer");
  EXPECT_FALSE(offline_page_shown("panel-after-retry"));
}

TEST_F(Offline, FailedNavigationToAnotherHostRetriesThePanelAddress) {
  // Load 1 goes to a name that does not resolve, load 2 to a host whose
  // certificate does not match (the fixture's leaf does not name localhost).
  service.set_scenario(R"(
    const away = {1: 'https://nowhere.invalid/app/vendra?x=1', 2: 'https://localhost/app/vendra?x=2'};
    if (away[FIXTURE.load]) {
      await report('away', {href: location.href, load: FIXTURE.load, referrer: document.referrer});
      location.href = away[FIXTURE.load];
      return;
    }
    await report('back', {href: location.href, load: FIXTURE.load, referrer: document.referrer});
  )");
  ASSERT_TRUE(start());
  EXPECT_EQ(report("away"), (json{{"href", kPanelUrl}, {"load", 1}, {"referrer", ""}}));
  EXPECT_TRUE(wait_offline_page("offline-not-resolved")) << "no offline page on the screen";
  // No click: the page's own timer retries, and goes to the panel address.
  EXPECT_EQ(report("away"), (json{{"href", kPanelUrl}, {"load", 2}, {"referrer", ""}}));
  EXPECT_TRUE(wait_offline_page("offline-certificate")) << "no offline page on the screen";
  EXPECT_EQ(report("back"), (json{{"href", kPanelUrl}, {"load", 3}, {"referrer", ""}}));
  auto panel = service.requests("/app/vendra");
  ASSERT_EQ(panel.size(), 3u) << service.describe();
  for (const auto& r : panel) {
    EXPECT_EQ(r.query, kPanelQuery);
    EXPECT_FALSE(r.header("Referer"));
  }
  // The failed addresses never reached the fixture (localhost is served
  // by it, but the certificate check ended that load).
  EXPECT_EQ(service.requests("/app/vendra").size(), 3u);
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
  EXPECT_FALSE(offline_page_shown("after-cancel"));
}

}  // namespace
