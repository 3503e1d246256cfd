// A process that makes temporary directories and starts children as fast
// as it can until a terminating signal ends it: the test of the clean-up
// after a signal (interrupt_cleanup_test.cpp) sends one at a random moment
// and then expects nothing left in TMPDIR.
//
//   churn          two threads: one makes and removes TempDirs, the other
//                  makes a TempDir and runs `churn tool <dir>` in it, again
//                  and again
//   churn tool D   makes directory D if it is gone and a file in it, as a
//                  tool makes its home, and exits
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <string_view>
#include <thread>

#include "child_runner.h"
#include "interrupt_cleanup.h"
#include "temp_dir.h"

int main(int argc, char** argv) {
  if (argc == 3 && std::string_view(argv[1]) == "tool") {
    const std::string home = argv[2];
    ::mkdir(home.c_str(), 0700);
    const int file = ::open((home + "/record").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    return file < 0 ? 1 : 0;
  }
  support::clean_up_on_termination_signals();
  std::thread([] {
    for (;;) const support::TempDir home("churn-home-");
  }).detach();
  for (;;) {
    const support::TempDir home("churn-tool-");
    support::ChildRequest request;
    request.program = argv[0];
    request.arguments = {"tool", home.path().string()};
    request.time_limit = std::chrono::seconds(10);
    try {
      support::run_child(request);
    } catch (const std::exception&) {
      // A start refused under load is no matter here: the next one follows.
    }
  }
}
