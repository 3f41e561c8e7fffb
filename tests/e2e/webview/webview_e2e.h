// The test base of the framework's end-to-end tests: the test shell (weft
// with a test dispatcher) on pages of the loopback fixture service. The pages
// call commands through window.__WEFT__ and report what they got; the shell
// prints "ran <command> <window>" for every handler run and "key <key>" once.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "brimo/e2e/e2e.h"

namespace weft_e2e {

using brimo::e2e::Answer;
using brimo::e2e::Fixture;
using nlohmann::json;

inline const std::string kPanel = Fixture::panel_url();  // https://panel.brimo.test/app/vendra

inline int count(const std::string& text, const std::string& needle) {
  int n = 0;
  for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

class Webview : public brimo::e2e::E2eTest {
 protected:
  void SetUp() override {
    setenv("BRIMO_E2E_SHELL", WEFT_TEST_SHELL, 1);
    E2eTest::SetUp();
  }

  // Starts the test shell with windows "label=address" and the test init script.
  bool start(const std::vector<std::string>& windows) {
    std::vector<std::string> args{"--init", WEFT_TEST_INIT_SCRIPT};
    for (const auto& w : windows) {
      args.push_back("--window");
      args.push_back(w);
    }
    return launch(args);
  }

  json report(std::string_view name) {
    auto r = service.wait_report(name, brimo::e2e::kPageTimeout, shell_exited());
    EXPECT_TRUE(r) << "no report " << name;
    return r ? *r : json();
  }

  std::string out() const { return shell ? shell->out() : std::string(); }

  // This run's invoke key, as the test shell prints it ("" when it did not).
  std::string invoke_key() {
    if (!shell || !shell->wait_output("key ", brimo::e2e::kPageTimeout, brimo::e2e::Stream::Out)) return {};
    std::string text = out();
    return text.substr(text.find("key ") + 4, 32);
  }

  // The shell process's resident memory (VmRSS) in KiB; 0 when unreadable.
  long resident_kib() const {
    if (!shell) return 0;
    std::ifstream status("/proc/" + std::to_string(shell->pid()) + "/status");
    for (std::string line; std::getline(status, line);)
      if (line.starts_with("VmRSS:")) return std::strtol(line.c_str() + 6, nullptr, 10);
    return 0;
  }
};

}  // namespace weft_e2e
