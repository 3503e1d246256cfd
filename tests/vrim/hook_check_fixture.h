// The fixture of hook_check's in-process tests, the same on every platform:
// a fresh home, the payload in a file on standard input, standard output
// captured in another file. The descriptors and pipes a test hands the call
// are made by the platform's side (hook_check_fixture_posix.cpp,
// hook_check_fixture_windows.cpp).
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "home_lock.h"
#include "hook_check.h"
#include "runner/temp_dir.h"
#include "sentinel.h"
#include "unique_fd.h"

namespace vrim_tests {

// The runner's words (requests, results, temporary directories), which
// these tests speak throughout.
using namespace runner;

using vrim::HookOutcome;
using vrim::HookSettings;
using vrim::UniqueFd;

// `path` as UTF-8 text, for the tests that hand the tool a home by its name
// (valid Unicode names only: on Windows the tool's narrow text is WTF-8). A
// plain string() would give the system's narrow encoding instead (the ANSI
// code page on Windows).
inline std::string path_to_utf8(const std::filesystem::path& path) {
  const std::u8string text = path.u8string();
  return std::string(text.begin(), text.end());
}

// `path` opened for reading from its start, in binary.
UniqueFd open_for_reading(const std::filesystem::path& path);
// `path` created or emptied, opened for writing in binary.
UniqueFd open_for_writing(const std::filesystem::path& path);
// How many bytes have been read from `fd`, a file.
long long read_position(int fd);

// The writing end of a pipe whose reading end is already closed: a write
// fails as "Broken pipe" (and raises no signal).
UniqueFd write_end_nobody_reads();

// A pipe filled to the brim that nobody reads. Its reading end is released
// first, which also unblocks a write that could not be cancelled.
struct FullPipe {
  UniqueFd write_end;
  UniqueFd read_end;
};
// Its writing end blocks, as most hosts leave it, or not, as some do.
FullPipe full_pipe(bool non_blocking);
bool is_non_blocking(int fd);

// A main agent's payload.
inline constexpr const char* MAIN_AGENT_PAYLOAD = R"({"session_id":"s"})";

class HookCheckTest : public testing::Test {
 protected:
  HookCheckTest() {
    settings_.qel_home = path_to_utf8(home_.path());
    settings_.version_override = "9.9.9";
    settings_.built_version = "0.0.0";
    settings_.patience = std::chrono::milliseconds(300);
  }

  // A descriptor reading `payload` from its start.
  UniqueFd input(const std::string& payload) {
    const std::filesystem::path file = scratch_.path() / "stdin";
    put(file, payload);
    return open_for_reading(file);
  }

  // Runs hook_check on `payload`; what it printed goes to `stdout_text`, and
  // the bytes of the payload it left unread to `*input_left`.
  HookOutcome call(const std::string& payload, std::string& stdout_text,
                   long long* input_left = nullptr) {
    const std::filesystem::path capture = scratch_.path() / "stdout";
    UniqueFd out = open_for_writing(capture);
    UniqueFd in = input(payload);
    EXPECT_TRUE(out.valid() && in.valid());
    HookOutcome outcome = vrim::hook_check(settings_, {in.get(), out.get()});
    if (input_left != nullptr) {
      *input_left = static_cast<long long>(payload.size()) - read_position(in.get());
    }
    out.reset();
    stdout_text = slurp(capture);
    return outcome;
  }

  static std::string slurp(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
  }
  static void put(const std::filesystem::path& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
  }

  void prime() const { put(sentinel(), R"({"version":"9.9.9"})"); }
  // The home as if no primer had been shown in it: no sentinel, no list of
  // shown versions.
  void unprime() const {
    std::filesystem::remove_all(sentinel());
    std::filesystem::remove_all(home_.path() / vrim::SHOWN_VERSIONS_FILE_NAME);
  }
  // The home as the tool takes it: its name as narrow text.
  std::string home() const { return path_to_utf8(home_.path()); }
  std::filesystem::path sentinel() const { return home_.path() / vrim::SENTINEL_FILE_NAME; }
  bool sentinel_exists() const {
    return std::filesystem::exists(std::filesystem::symlink_status(sentinel()));
  }
  bool has_temporary() const {
    for (const auto& entry : std::filesystem::directory_iterator(home_.path())) {
      if (entry.path().filename().string().find(".tmp-") != std::string::npos) return true;
    }
    return false;
  }
  // Whether another call could take the home's lock now.
  bool lock_free() const {
    vrim::HomeLock lock;
    return !vrim::HomeLock::acquire(home(), vrim::Clock::now(), lock);
  }

  runner::TempDir home_;
  runner::TempDir scratch_;
  HookSettings settings_;
};

}  // namespace vrim_tests
