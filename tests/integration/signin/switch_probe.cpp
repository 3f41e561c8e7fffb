// A stand-in for the shell's main() in front of the sign-in switches: points
// the sign-in client at the test's service (SIGNIN_PROBE_ORIGIN,
// SIGNIN_PROBE_CA), then runs the switches on its own command line. Prints
// "no switch" and exits with 3 when they are not there.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "signin/core.h"
#include "signin/switches.h"

int main(int argc, char** argv) {
  const char* origin = std::getenv("SIGNIN_PROBE_ORIGIN");
  const char* ca = std::getenv("SIGNIN_PROBE_CA");
  brimo::signin::set_context_overrides(
      {.client = {.origin = origin ? origin : "", .ca_file = ca ? ca : ""}, .store = nullptr});
  const std::vector<std::string> args(argv, argv + argc);
  if (const auto status = brimo::signin::run_switches(args)) return *status;
  std::puts("no switch");
  return 3;
}
