// The run of one child, written once over the system's primitives
// (child_platform.h): feeding its input and draining its output at once,
// the deadline, the settle time of what it left behind, how the run ended
// and what is kept of each stream.
#include "child_runner.h"

#include <algorithm>
#include <exception>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>

#include "child_platform.h"
#include "cleanup_gate.h"
#include "stream_capture.h"

namespace runner {
namespace {

using platform::Clock;
using platform::Io;
using platform::Stream;
using platform::Use;

// How often the run looks again at what it cannot wait for: the processes
// a child left behind, an extra's signal that is due.
constexpr std::chrono::milliseconds TICK{10};

// The exchange with one started child, until its result is complete.
class Exchange {
 public:
  Exchange(const ChildRequest& request, platform::Child& child, const platform::StreamUse& use,
           ChildResult& result)
      : request_(request),
        child_(child),
        use_(use),
        result_(result),
        pending_(request.input),
        captures_{{},
                  {&result.stdout_bytes, &result.stdout_total, request.capture_limit,
                   use.filler[platform::OUTPUT]},
                  {&result.stderr_bytes, &result.stderr_total, request.capture_limit,
                   use.filler[platform::ERRORS]},
                  {&result.terminal_bytes, &terminal_total_, request.capture_limit,
                   use.filler[platform::TERMINAL]}},
        deadline_(Clock::now() + request.time_limit),
        input_at_(Clock::now() + (request.extras ? request.extras->delay_before_input()
                                                 : std::chrono::milliseconds(0))) {}

  // Feeds and drains the child until it has exited and its streams have
  // ended, or the deadline passes; then, when asked to, gives what it left
  // behind the settle time to end, and kills what is left.
  void run() {
    for (;;) {
      if (!exited_) exited_ = platform::exited(child_);
      const Clock::time_point now = Clock::now();
      const bool input_due = now >= input_at_;
      // Nobody is left to read the input, or none is left to write.
      if (exited_ || (input_due && pending_.empty())) platform::close(child_, platform::INPUT);
      if (input_due) feed();
      for (const Stream stream : {platform::OUTPUT, platform::ERRORS, platform::TERMINAL}) {
        if (readable(stream)) drain(stream);
      }
      const bool complete = exited_ && !platform::is_open(child_, platform::OUTPUT) &&
                            !platform::is_open(child_, platform::ERRORS);
      if (complete) {
        if (!settle_deadline_) {
          settle_deadline_ =
              std::min(deadline_,
                       Clock::now() + request_.settle_time.value_or(std::chrono::milliseconds(0)));
          if (request_.on_exited) request_.on_exited();
        }
        if (!request_.settle_time || !platform::left_running(child_)) return;
        if (Clock::now() >= *settle_deadline_) {
          result_.left_behind = true;
          platform::kill_tree(child_);
          return;
        }
      }
      const Clock::time_point until = complete ? *settle_deadline_ : deadline_;
      if (Clock::now() >= until) {
        result_.ending = exited_ ? ChildEnding::LEFT_RUNNING : ChildEnding::TIMED_OUT;
        platform::kill_tree(child_);
        return;
      }
      bool ticking = complete;
      if (request_.extras && !exited_) {
        ticking = request_.extras->tick(platform::id(child_)) || ticking;
      }
      Clock::time_point wake = ticking ? std::min(until, Clock::now() + TICK) : until;
      if (!input_due && platform::is_open(child_, platform::INPUT))
        wake = std::min(wake, input_at_);
      bool watched[platform::STREAM_COUNT] = {};
      watched[platform::INPUT] =
          input_due && !pending_.empty() && platform::is_open(child_, platform::INPUT);
      for (const Stream stream : {platform::OUTPUT, platform::ERRORS, platform::TERMINAL}) {
        watched[stream] = readable(stream);
      }
      platform::wait(child_, watched, wake);
    }
  }

  // What a controlling terminal still holds once the run is over: its other
  // side may be held by nobody, or by a process that outlived the run.
  void drain_terminal() {
    if (platform::is_open(child_, platform::TERMINAL)) drain(platform::TERMINAL);
  }

 private:
  bool readable(Stream stream) const {
    return platform::is_open(child_, stream) &&
           (use_.use[stream] == Use::ACTIVE || (use_.use[stream] == Use::AFTER_EXIT && exited_));
  }

  // Writes what the input pipe takes now. A child that stopped reading
  // drops the rest of its input: that is no error.
  void feed() {
    while (platform::is_open(child_, platform::INPUT) && !pending_.empty()) {
      const Io io = platform::write_some(child_, pending_);
      if (io.kind == Io::Kind::PENDING) return;
      if (io.kind != Io::Kind::MOVED) {
        platform::close(child_, platform::INPUT);
        return;
      }
      pending_.remove_prefix(io.bytes);
      result_.input_written += io.bytes;
    }
    if (pending_.empty()) platform::close(child_, platform::INPUT);
  }

  // Reads what `stream` holds now; a stream whose read fails is returned
  // empty.
  void drain(Stream stream) {
    char buffer[65536];
    for (;;) {
      const Io io = platform::read_some(child_, stream, buffer, sizeof buffer);
      switch (io.kind) {
        case Io::Kind::MOVED:
          captures_[stream].take(buffer, io.bytes);
          continue;
        case Io::Kind::PENDING:
          return;
        case Io::Kind::FAILED:
          captures_[stream].fail();
          [[fallthrough]];
        case Io::Kind::ENDED:
          platform::close(child_, stream);
          return;
      }
    }
  }

  const ChildRequest& request_;
  platform::Child& child_;
  const platform::StreamUse& use_;
  ChildResult& result_;
  std::string_view pending_;
  std::uint64_t terminal_total_ = 0;
  StreamCapture captures_[platform::STREAM_COUNT];
  Clock::time_point deadline_;
  Clock::time_point input_at_;
  // Set once the child's result is complete: until when what it left
  // behind may run.
  std::optional<Clock::time_point> settle_deadline_;
  bool exited_ = false;
};

}  // namespace

ChildHooks::~ChildHooks() = default;

std::optional<std::string> unsupported(const ChildRequest& request) {
  if (!request.extras) return std::nullopt;
  return request.extras->unsupported(request);
}

ChildResult run_child(const ChildRequest& request) {
  if (const std::optional<std::string> why = unsupported(request)) {
    throw std::invalid_argument(*why);
  }
  // A child killed by the clean-up after a terminating signal is no result
  // to act on: the process is about to end.
  const TerminationHold hold;
  ChildResult result;
  platform::StreamUse use;
  const platform::ChildHandle child = platform::start(request, use);
  const ProcessId pid = platform::id(*child);
  if (request.on_started) request.on_started(pid);
  Exchange exchange(request, *child, use, result);
  if (!request.extras || !request.extras->traced()) {
    exchange.run();
  } else {
    // The tracer must run on the thread that started the child; the
    // exchange runs beside it. At the deadline the exchange kills the
    // child, which ends the trace.
    std::exception_ptr exchange_error;
    std::thread beside([&] {
      try {
        exchange.run();
      } catch (...) {
        exchange_error = std::current_exception();
        platform::kill_tree(*child);
      }
    });
    try {
      request.extras->trace(pid);
    } catch (...) {
      platform::kill_tree(*child);
      beside.join();
      throw;
    }
    beside.join();
    if (exchange_error) std::rethrow_exception(exchange_error);
  }
  exchange.drain_terminal();
  result.status = platform::finish(*child);
  return result;
}

}  // namespace runner
