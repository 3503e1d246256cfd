// What a build of the suite is fixed to: the tool it runs, and how long one
// run of it may take. Each suite executable links its own definition.
#pragma once

#include <chrono>
#include <filesystem>

namespace harness {

std::filesystem::path vrim_executable();
std::chrono::milliseconds hook_time_limit();

}  // namespace harness
