// primer-suite: the suite, the replay or the host conditions run against any
// command as the tool, from the folder the user is in.
//
//   primer-suite [SUITE FLAGS...] -- COMMAND [ARGS...]
//   primer-suite replay TEST [FLAGS...] -- COMMAND [ARGS...]
//   primer-suite host-conditions [FLAGS...] -- COMMAND [ARGS...]
//
// The programs run the vrim beside themselves, as they do when unpacked. So
// primer-suite makes a folder of its own in the temporary directory, puts
// the program there (a hard link, else a copy) and, beside it, a vrim that
// runs COMMAND with "hook-check" appended, in the folder primer-suite was
// started from, so that relative paths work as typed. It runs the program
// with its own streams, removes the folder once the program has ended
// (cleanup included), and ends as the program did. A folder that a killed
// primer-suite left is removed by the next start once its owner has gone.
//
// Its name is the one users type (an npm command, `npx primer-suite`); the
// programs it runs keep theirs.

#include <algorithm>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "harness/system.h"
#include "primer_suite_system.h"

namespace {

namespace fs = std::filesystem;

constexpr std::string_view USAGE =
    "usage: primer-suite [replay TEST | host-conditions] [FLAGS...] -- COMMAND [ARGS...]";

constexpr std::string_view FOLDER_PREFIX = "primer-suite-";
constexpr std::string_view OWNER_FILE = "owner";

// A folder whose owner has gone, or that is older than this, is stale.
constexpr auto STALE_AGE = std::chrono::hours(24);

// What the command line asks for.
struct Choice {
  std::string program;                 // the program's name, without a suffix
  std::vector<std::string> arguments;  // the program's own
  std::vector<std::string> command;    // the tool's command, after "--"
};

// `arguments` read, or why they cannot be.
std::optional<Choice> choose(const std::vector<std::string>& arguments, std::string& why) {
  const auto separator = std::find(arguments.begin(), arguments.end(), "--");
  if (separator == arguments.end()) {
    why = "no \"--\" before the command that runs your tool";
    return std::nullopt;
  }
  Choice choice;
  choice.command.assign(separator + 1, arguments.end());
  if (choice.command.empty()) {
    why = "no command after \"--\"";
    return std::nullopt;
  }
  std::vector<std::string> before(arguments.begin(), separator);
  choice.program = "primer_first_run";
  if (!before.empty() && before.front() == "replay") {
    choice.program = "primer_replay";
    before.erase(before.begin());
    if (before.empty() || before.front().starts_with("-")) {
      why = "replay needs the name of a test";
      return std::nullopt;
    }
    // Its closing words name the command for the test's verdict: this one.
    std::string verdict =
        "primer-suite --gtest_filter=" + kit::sys::shell_word("*." + before.front()) + " --";
    for (const std::string& word : choice.command) verdict += " " + kit::sys::shell_word(word);
    before.push_back("--verdict-command=" + verdict);
  } else if (!before.empty() && before.front() == "host-conditions") {
    choice.program = "primer_host_conditions";
    before.erase(before.begin());
  } else if (!before.empty() && !before.front().starts_with("-")) {
    why = "unknown subcommand \"" + before.front() + "\"";
    return std::nullopt;
  }
  choice.arguments = std::move(before);
  return choice;
}

// Removes the folders of earlier runs whose primer-suite has gone (killed
// outright, so that it could not remove its own), or that are old.
void remove_stale_folders(const fs::path& temporary) {
  std::error_code error;
  for (fs::directory_iterator entry(temporary, error), end; !error && entry != end;
       entry.increment(error)) {
    const fs::path folder = entry->path();
    const std::string name = folder.filename().string();
    if (!name.starts_with(FOLDER_PREFIX) || name.size() != FOLDER_PREFIX.size() + 6 ||
        !kit::sys::owned_by_this_user(folder)) {
      continue;
    }
    std::uint64_t owner = 0;
    std::ifstream(folder / OWNER_FILE) >> owner;
    std::error_code ignored;
    const auto written = fs::last_write_time(folder, ignored);
    const bool old = !ignored && fs::file_time_type::clock::now() - written > STALE_AGE;
    if (old || owner == 0 || !kit::sys::process_runs(owner)) fs::remove_all(folder, ignored);
  }
}

int run(const Choice& choice) {
  const std::optional<fs::path> self = harness::sys::own_executable();
  if (!self) {
    std::cerr << "primer-suite: cannot tell where its own executable is\n";
    return 127;
  }
  const fs::path programs = self->parent_path();
  const std::string file = choice.program + kit::sys::EXECUTABLE_SUFFIX;
  std::error_code error;
  if (!fs::is_regular_file(programs / file, error)) {
    std::cerr << "primer-suite: " << (programs / file).string()
              << " is missing; the kit's programs stand beside primer-suite\n";
    return 127;
  }
  const fs::path temporary = kit::sys::temporary_folder();
  remove_stale_folders(temporary);
  const fs::path folder = kit::sys::make_folder(temporary, FOLDER_PREFIX);
  kit::sys::Ending ending;
  try {
    std::ofstream(folder / OWNER_FILE) << kit::sys::process_id() << "\n";
    kit::sys::link_or_copy(programs / file, folder / file);
    kit::sys::write_tool(folder, programs, choice.command);
    std::cout.flush();
    ending = kit::sys::run(folder / file, choice.arguments);
  } catch (...) {
    fs::remove_all(folder, error);
    throw;
  }
  fs::remove_all(folder, error);
  std::cout.flush();
  std::cerr.flush();
  kit::sys::end_as(ending);
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> arguments(argv + std::min(argc, 1), argv + argc);
  if (!arguments.empty() && (arguments.front() == "--help" || arguments.front() == "-h")) {
    std::cout << USAGE
              << "\n\n"
                 "Runs the primer acceptance suite (or primer_replay TEST, or\n"
                 "primer_host_conditions) against COMMAND as your tool: each call runs\n"
                 "COMMAND hook-check in this folder. FLAGS go to that program. Examples:\n"
                 "  primer-suite -- node dist/vrim.js\n"
                 "  primer-suite --gtest_filter='*sentinel*' -- python3 -m myplugin.hook\n"
                 "  primer-suite replay second_invocation_does_not_re_prompt -- ./bin/vrim\n"
                 "  primer-suite host-conditions -- node dist/vrim.js\n";
    return 0;
  }
  std::string why;
  const std::optional<Choice> choice = choose(arguments, why);
  if (!choice) {
    std::cerr << "primer-suite: " << why << "; " << USAGE << "\n";
    return 2;
  }
  try {
    return run(*choice);
  } catch (const std::exception& error) {
    std::cerr << "primer-suite: " << error.what() << "\n";
    return 127;
  }
}
