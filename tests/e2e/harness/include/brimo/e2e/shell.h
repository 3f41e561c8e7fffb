// Running the shell under test, screenshots and per-test output files.
#pragma once

#include <chrono>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "brimo/e2e/process.h"

namespace brimo::e2e {

// The shell executable: $BRIMO_E2E_SHELL when set, else the build's
// src/main/brimo-vendra.
std::string shell_path();

// Starts the shell with `args` and environment changes `env` (on top of the
// sandbox's environment).
std::expected<Process, std::string> start_shell(const std::vector<std::string>& args = {},
                                                const Env& env = {});

// This test's output folder, <build>/e2e-artifacts/<module-less test name>/
// (made on first use): "<Suite>.<Case>" of the running gtest case.
std::filesystem::path artifact_dir();

// A PNG of the whole X screen (`import -window root`), saved as
// artifact_dir()/<name>.png. Fails with a reason (no display, import failed).
std::expected<std::filesystem::path, std::string> screenshot(std::string_view name);

// Number of distinct colours in an image (ImageMagick); a blank screen has 1.
std::expected<long, std::string> image_colours(const std::filesystem::path& png);

}  // namespace brimo::e2e
