// The vocabulary of a child's run, shared by the runner (child_runner.h)
// and each system's primitives (child_platform.h): what a request asks for,
// the changes to a child's environment, a process's id, and the interface
// through which the extras of our own tests (extras/child_extras.h) reach
// the runner.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace runner {

// How variable names compare: exactly (POSIX) or ignoring ASCII case
// (Windows, where "Path" and "PATH" are one variable).
enum class NameCase { EXACT, IGNORED };

// The case rule of this system.
#ifdef _WIN32
inline constexpr NameCase SYSTEM_NAME_CASE = NameCase::IGNORED;
#else
inline constexpr NameCase SYSTEM_NAME_CASE = NameCase::EXACT;
#endif

// Changes to a child's environment on top of the one it inherits. Changes
// are kept per name; the last change to a name wins, with the spelling it
// was made with.
class EnvChanges {
 public:
  void set(const std::string& name, const std::string& value) { change(name, value); }
  void remove(const std::string& name) { change(name, std::nullopt); }

  // `base` ("NAME=value" entries) with the changes applied: changed names
  // are dropped from it, set ones appended.
  std::vector<std::string> apply(const std::vector<std::string>& base,
                                 NameCase names = SYSTEM_NAME_CASE) const;
  // The same for a null-terminated array such as environ.
  std::vector<std::string> apply(char* const* base, NameCase names = SYSTEM_NAME_CASE) const;

  // Every change in the order made: a name and its value, or none for a
  // removal.
  const std::vector<std::pair<std::string, std::optional<std::string>>>& changes() const {
    return changes_;
  }

 private:
  void change(const std::string& name, std::optional<std::string> value) {
    changes_.emplace_back(name, std::move(value));
  }
  // Every change in the order made.
  std::vector<std::pair<std::string, std::optional<std::string>>> changes_;
};

// A process id, as every system has one.
using ProcessId = std::int64_t;

struct ChildRequest;
namespace platform {
struct SystemStreams;  // child_platform.h
}

// What a request's extras do for the runner. The extras themselves, data
// and code (child_extras.h), are a library that only our own tests link;
// the runner, which the suite links too, reaches them through this
// interface alone.
class ChildHooks {
 public:
  virtual ~ChildHooks();
  // How long after the child started its input is written.
  virtual std::chrono::milliseconds delay_before_input() const = 0;
  // Why this system cannot honour the extras with `request`, or absent.
  virtual std::optional<std::string> unsupported(const ChildRequest& request) const = 0;
  // Makes the child's streams as asked (called before the child starts).
  virtual void make_streams(const ChildRequest& request,
                            platform::SystemStreams& streams) const = 0;
  // Whether a tracer runs the child, and running it.
  virtual bool traced() const = 0;
  virtual void trace(ProcessId child) const = 0;
  // Called about every 10 ms while the child runs. Whether it wants to be
  // called again soon.
  virtual bool tick(ProcessId child) = 0;
};

struct ChildRequest {
  std::filesystem::path program;
  std::vector<std::string> arguments;  // those after the program's own name
  EnvChanges environment;
  // Written in full to standard input, which is then closed.
  std::string input;
  // The whole call, from start to return, including the settle time below.
  std::chrono::milliseconds time_limit{60'000};
  // Each output stream is kept up to this many bytes; what comes after is
  // read and counted, not kept.
  std::size_t capture_limit = std::numeric_limits<std::size_t>::max();
  // Once the child has exited and both its output streams have ended, the
  // processes it left behind get this long (within the time limit) to end;
  // whatever of them still runs then is killed with its descendants. Absent:
  // none of them is waited for. On Linux this process becomes a child
  // subreaper, so they are seen wherever they went: those that stay in the
  // child's session are this call's, and one that started a session of its
  // own is this call's when no other call runs meanwhile. On other POSIX
  // systems those that stay in the child's process group; on Windows every
  // process in the job object that holds the child and all it starts.
  std::optional<std::chrono::milliseconds> settle_time;
  // Called once the child has exited and both its output streams have
  // ended, before the processes it left behind are waited for: the moment
  // its result is complete. Called on the thread that feeds and drains it.
  std::function<void()> on_exited;
  // Called on the calling thread once the child runs, before its input is
  // written.
  std::function<void(ProcessId)> on_started;
  // What only the tool's own tests ask for (child_extras.h); null for the
  // plain call a host makes.
  std::shared_ptr<ChildHooks> extras;
};

}  // namespace runner
