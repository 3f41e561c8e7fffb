// The sign-in switches of the command line: "--brimo-signin-state" reports
// whether the shared sign-in record exists, "--brimo-signout" performs the
// shared sign-out. Both work whatever BRIMO_SHARED_SIGNIN says.
#pragma once

#include <optional>
#include <span>
#include <string>

namespace brimo::signin {

inline constexpr std::string_view kStateSwitch = "--brimo-signin-state";
inline constexpr std::string_view kSignoutSwitch = "--brimo-signout";

// Looks for either switch among all the elements (the program's path
// included), each compared as a whole element, byte for byte. Neither found:
// nullopt, nothing done. Otherwise builds one sign-in context and runs the
// switch (the state switch wins when both are given), prints its line and
// returns the exit status: 0, or 2 when the sign-out failed (that line goes
// to standard error; every other line to standard output).
std::optional<int> run_switches(std::span<const std::string> args);

}  // namespace brimo::signin
