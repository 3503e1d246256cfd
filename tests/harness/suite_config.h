// What a build of the suite is fixed to: the tool it runs, how long one run
// of it may take, and how much of each output stream it keeps, from the
// settings the build generates for each suite executable (build_paths.h).
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>

namespace harness {

std::filesystem::path vrim_executable();
std::chrono::milliseconds hook_time_limit();
std::size_t capture_limit();

}  // namespace harness
