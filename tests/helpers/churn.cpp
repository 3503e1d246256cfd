// A process that makes temporary directories and starts children as fast
// as it can until a terminating signal (on Windows a console event) ends
// it: the test of the clean-up after a signal (interrupt_cleanup_test.cpp)
// has one come at a random moment and then expects nothing left in its
// temporary folder.
//
//   churn [MS]     two threads: one makes and removes TempDirs, the other
//                  makes a TempDir and runs `churn tool <dir>` in it, again
//                  and again. On Windows, where no other process can send it
//                  a console event, it sends itself Ctrl-Break after MS ms.
//   churn tool D   makes directory D if it is gone and a file in it, as a
//                  tool makes its home, and exits
#ifdef _WIN32
#include <windows.h>
#endif

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <thread>

#include "runner/child_runner.h"
#include "runner/interrupt_cleanup.h"
#include "runner/temp_dir.h"

int main(int argc, char** argv) {
  if (argc == 3 && std::string_view(argv[1]) == "tool") {
    const std::filesystem::path home = argv[2];
    std::error_code ignored;
    std::filesystem::create_directory(home, ignored);
    std::ofstream record(home / "record");
    return record ? 0 : 1;
  }
  runner::clean_up_on_termination_signals();
  std::thread([] {
    for (;;) const runner::TempDir home("churn-home-");
  }).detach();
#ifdef _WIN32
  const int delay_ms = argc > 1 ? std::atoi(argv[1]) : 50;
  std::thread([delay_ms] {
    std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms));
    // Started without a console, it makes one to send the event to.
    ::AllocConsole();
    if (!::GenerateConsoleCtrlEvent(CTRL_BREAK_EVENT, 0)) std::_Exit(3);
  }).detach();
#endif
  for (;;) {
    const runner::TempDir home("churn-tool-");
    runner::ChildRequest request;
    request.program = argv[0];
    request.arguments = {"tool", home.path().string()};
    request.time_limit = std::chrono::seconds(10);
    try {
      runner::run_child(request);
    } catch (const std::exception&) {
      // A start refused under load is no matter here: the next one follows.
    }
  }
}
