// A gtest base class for end-to-end tests: the fixture service is listening
// when the test body runs, and a shell started with launch() is ended at the
// end of the test. When the test failed, the teardown takes a screenshot
// ("failure.png") and prints the shell's output and the fixture's log.
//
//   class Panel : public brimo::e2e::E2eTest {};
//   TEST_F(Panel, Loads) {
//     service.set_scenario("report('loaded', location.href);");
//     ASSERT_TRUE(launch());
//     auto href = service.wait_report("loaded", 60s, shell_exited());
//     ASSERT_TRUE(href) << "no report";
//   }
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "brimo/e2e/fixture.h"
#include "brimo/e2e/process.h"
#include "brimo/e2e/shell.h"

namespace brimo::e2e {

// Generous bounds for a loaded machine.
inline constexpr std::chrono::seconds kPageTimeout{60};  // a page load and its first report
inline constexpr std::chrono::seconds kStepTimeout{30};  // a further step of a scenario

class E2eTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // Starts the shell (ending one started before). False, with a test
  // failure added, when it cannot be started.
  bool launch(const std::vector<std::string>& args = {}, const Env& env = {});
  // For the give_up argument of the fixture's waits: true once the shell ended.
  GiveUp shell_exited() const;
  // screenshot_settled() into the test's artifact folder; adds a failure
  // when no screenshot could be taken.
  std::optional<std::filesystem::path> snap(std::string_view name);

  Fixture service;
  std::optional<Process> shell;
};

}  // namespace brimo::e2e
