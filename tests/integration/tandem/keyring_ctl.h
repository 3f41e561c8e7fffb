// The test's gnome-keyring as a user's session sees it come and go: locked,
// stopped, started again (keyring-ctl.sh, set up by with-keyring.sh).
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

namespace tandem_test {

// "start", "start-locked", "stop" or "lock".
inline void keyring(const std::string& action) {
  const char* ctl = std::getenv("TANDEM_KEYRING_CTL");
  ASSERT_NE(ctl, nullptr) << "not run under with-keyring.sh";
  ASSERT_EQ(std::system(("'" + std::string(ctl) + "' " + action).c_str()), 0) << action;
}

}  // namespace tandem_test
