// The main window after the shared sign-in's start-up hand-off: the window
// opens on the hand-off address, but its page globals name the panel
// address of this run (panel_start), never the hand-off address, so the
// scope guard sends the window back to the panel and not to a spent ticket.
#include <gtest/gtest.h>

#include <string>

#include "brimo/e2e/e2e.h"
#include "brimo/tandem/record.h"

using brimo::e2e::E2eTest;
using nlohmann::json;
namespace tandem = brimo::tandem;

namespace {

class Handoff : public E2eTest {};

TEST_F(Handoff, ThePanelAddressOfTheMainWindowIsPanelStartNotTheHandoffAddress) {
  // A stored shared record that the fixture's service accepts: refresh,
  // ticket, then the hand-off address, which redirects to `next`.
  auto record = tandem::SharedRecord::create("e2e-user-3", "refreshHandoff-Q1w2E3r4T5y6U7i8");
  ASSERT_TRUE(record);
  auto stored = tandem::store_record(tandem::store_ids(), record->to_json());
  ASSERT_TRUE(stored) << stored.error();

  // The first panel document reports its globals and goes to the launcher,
  // which the scope guard answers with the window's panel address.
  service.set_scenario(R"(
    await report('panel', {href: location.href, load: FIXTURE.load, panelUrl: window.__BR_PANEL_URL});
    if (FIXTURE.load === 1) location.href = '/';
  )");
  const std::string panel_start = "https://panel.brimo.test/app/vendra?from=argument";
  ASSERT_TRUE(launch({panel_start}));

  auto first = service.wait_report("panel", brimo::e2e::kPageTimeout, shell_exited());
  ASSERT_TRUE(first) << "no panel report";
  EXPECT_EQ(*first, (json{{"href", panel_start}, {"load", 1}, {"panelUrl", panel_start}}));
  auto handoffs = service.requests("/api/sso/session");
  ASSERT_EQ(handoffs.size(), 1u) << "the window did not open on the hand-off address\n" << service.describe();
  EXPECT_EQ(handoffs[0].param("next"), "/app/vendra?from=argument");

  auto second = service.wait_report("panel", brimo::e2e::kStepTimeout, shell_exited());
  ASSERT_TRUE(second) << "the scope guard did not send the window back";
  EXPECT_EQ(*second, (json{{"href", panel_start}, {"load", 2}, {"panelUrl", panel_start}}));
  EXPECT_EQ(service.requests("/api/sso/session").size(), 1u) << "the spent hand-off address was loaded again";
  EXPECT_EQ(service.requests("/").size(), 1u);
}

}  // namespace
