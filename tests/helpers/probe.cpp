// A stand-in child for the tests of the child runner and of the suite's
// fixtures: it reports what it was started with, or misbehaves in one of a
// few ways, as PROBE_MODE says. The same modes on every system; what each
// system does differently sits in probe_posix.cpp and probe_windows.cpp.
//
//   (unset)       one JSON line on stdout {"argv":[...],"environ":[...],"cwd":"..."},
//                 on POSIX also "umask":n,"uid":n,"own_group":b,"own_session":b,
//                 "terminal":b (whether /dev/tty opens),"death_signal":n,
//                 "ignored_signals":[n,...],"limits":{...};
//                 then reads stdin to its end and writes it back on stderr
//   exit-at-once  writes "exiting without reading\n" on stdout, never reads stdin
//   flood         writes PROBE_FLOOD_BYTES bytes of 'o' on stdout and as many of
//                 'e' on stderr (PROBE_FLOOD_ERROR_BYTES, where set), in
//                 alternating chunks, then reads stdin to its end and writes it
//                 back on stdout
//   hang          starts a grandchild that holds its standard streams and
//                 writes "grandchild <pid>\n" on stdout; both wait forever
//   stall         waits forever, alone
//   flood-and-stall  writes PROBE_FLOOD_BYTES bytes of 'o' on stdout, then waits
//                 forever
//   close-and-stall  closes its standard streams, then waits forever
//   print         writes "printed\n" on stdout; on failure writes the reason and
//                 a line feed on stderr and exits 1
//   crash         ends by a fault of its own (SIGABRT; an access violation on
//                 Windows)
//   leave-holder  starts a grandchild that keeps stdout open and waits forever,
//                 writes "grandchild <pid>\n" on stdout and exits
//   leave-escaper the same, but the grandchild starts with no standard streams,
//                 in a session of its own where there are sessions (on Windows
//                 it cannot leave the job, whose limits forbid a breakaway)
//   leave-late    starts a grandchild with no standard streams that waits
//                 PROBE_DELAY_MS (default 200 ms), creates the file PROBE_FILE
//                 and exits; exits at once
//   leave-chain   starts a chain of PROBE_CHAIN_LENGTH processes with no
//                 standard streams, each in a session of its own, each exiting
//                 once it has started the next; the last waits 200 ms, creates
//                 the file PROBE_FILE and exits; exits at once
// POSIX only:
//   leave-grouped as leave-late, but the grandchild first makes a process
//                 group of its own (in the same session)
//   kill-self     ends itself with SIGKILL
//   stop-self     stops itself with SIGSTOP
//   print-nonblocking  print, with O_NONBLOCK set on stdout first
//   describe-stdin  writes one line on stdout saying what descriptor 0 is:
//                 "closed", "directory", "pipe" or "other", then " non-blocking"
//                 where O_NONBLOCK is set, then ", empty at first" where a first
//                 read found nothing yet; then reads it to its end (waiting in
//                 poll where it is non-blocking) and writes it back on stderr, or
//                 the read's error where it fails
//   list-fds      writes the numbers of its open descriptors above 2, each
//                 followed by a space, and a line feed; then reads stdin to its end
//   write-terminal  writes "on the terminal\n" to /dev/tty, or the error on
//                 stderr and exits 1
//
// Every mode that exits normally exits with PROBE_EXIT_CODE (default 0).
#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "probe_io.h"

namespace {

using probe::Stream;

// The program as it was started, to start it again.
std::string program;

void write_or_exit(Stream stream, std::string_view bytes) {
  std::string reason;
  if (!probe::write_all(stream, bytes, reason)) std::_Exit(70);
}

std::size_t size_from(const char* name, const std::string& fallback) {
  return std::strtoull(probe::env_or(name, fallback).c_str(), nullptr, 10);
}

int exit_code() { return std::atoi(probe::env_or("PROBE_EXIT_CODE", "0").c_str()); }

void report(int argc, char** argv) {
  nlohmann::json out;
  out["argv"] = probe::arguments(argc, argv);
  out["environ"] = probe::environment();
  const std::u8string cwd = std::filesystem::current_path().u8string();
  out["cwd"] = std::string(cwd.begin(), cwd.end());
  probe::report_platform(out);
  write_or_exit(Stream::STANDARD_OUTPUT,
                out.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n");
  write_or_exit(Stream::STANDARD_ERROR, probe::read_input());
}

void flood() {
  const std::string all = probe::env_or("PROBE_FLOOD_BYTES", "0");
  std::size_t out_left = size_from("PROBE_FLOOD_BYTES", "0");
  std::size_t err_left = size_from("PROBE_FLOOD_ERROR_BYTES", all);
  const std::string out_chunk(65536, 'o');
  const std::string err_chunk(65536, 'e');
  while (out_left > 0 || err_left > 0) {
    const std::size_t out = std::min(out_left, out_chunk.size());
    const std::size_t err = std::min(err_left, err_chunk.size());
    write_or_exit(Stream::STANDARD_OUTPUT, std::string_view(out_chunk).substr(0, out));
    write_or_exit(Stream::STANDARD_ERROR, std::string_view(err_chunk).substr(0, err));
    out_left -= out;
    err_left -= err;
  }
  write_or_exit(Stream::STANDARD_OUTPUT, probe::read_input());
}

int print(bool nonblocking) {
  probe::prepare_to_print(nonblocking);
  std::string reason;
  if (probe::write_all(Stream::STANDARD_OUTPUT, "printed\n", reason)) return exit_code();
  write_or_exit(Stream::STANDARD_ERROR, reason + "\n");
  return 1;
}

// Starts a grandchild in `mode` and says which it is on stdout.
void leave(const std::string& mode, bool with_streams, bool own_session) {
  const std::int64_t pid = probe::start_self(program, mode, with_streams, own_session);
  write_or_exit(Stream::STANDARD_OUTPUT, "grandchild " + std::to_string(pid) + "\n");
}

// One link of a chain of orphans: the next link, or at the end the file.
void chain_link() {
  const std::size_t left = size_from("PROBE_CHAIN_LENGTH", "1");
  if (left <= 1) {
    probe::sleep_ms(200);
    probe::create_file(probe::env_or("PROBE_FILE", ""));
    return;
  }
  probe::set_env("PROBE_CHAIN_LENGTH", std::to_string(left - 1));
  probe::start_self(program, "inner-chain", false, true);
}

}  // namespace

int main(int argc, char** argv) {
  program = argv[0];
  const std::string mode = probe::env_or("PROBE_MODE", "");
  if (mode.empty()) {
    report(argc, argv);
  } else if (mode == "exit-at-once") {
    write_or_exit(Stream::STANDARD_OUTPUT, "exiting without reading\n");
  } else if (mode == "flood") {
    flood();
  } else if (mode == "hang") {
    leave("inner-stall", true, false);
    probe::wait_forever();
  } else if (mode == "stall" || mode == "inner-stall") {
    probe::wait_forever();
  } else if (mode == "flood-and-stall") {
    const std::string chunk(65536, 'o');
    for (std::size_t left = size_from("PROBE_FLOOD_BYTES", "0"); left > 0;) {
      const std::size_t n = std::min(left, chunk.size());
      write_or_exit(Stream::STANDARD_OUTPUT, std::string_view(chunk).substr(0, n));
      left -= n;
    }
    probe::wait_forever();
  } else if (mode == "close-and-stall") {
    probe::close_standard_streams();
    probe::wait_forever();
  } else if (mode == "print") {
    return print(false);
  } else if (mode == "print-nonblocking") {
    return print(true);
  } else if (mode == "crash") {
    probe::crash();
  } else if (mode == "leave-holder") {
    leave("inner-stall", true, false);
  } else if (mode == "leave-escaper") {
    leave("inner-stall", false, true);
  } else if (mode == "leave-late") {
    leave("inner-late", false, false);
  } else if (mode == "inner-late") {
    probe::sleep_ms(std::stoi(probe::env_or("PROBE_DELAY_MS", "200")));
    probe::create_file(probe::env_or("PROBE_FILE", ""));
  } else if (mode == "leave-grouped") {
    leave("inner-grouped", false, false);
  } else if (mode == "leave-chain") {
    leave("inner-chain", false, true);
  } else if (mode == "inner-chain") {
    chain_link();
  } else if (!probe::run_platform_mode(mode)) {
    write_or_exit(Stream::STANDARD_ERROR, "probe: unknown PROBE_MODE " + mode + "\n");
    return 64;
  }
  return exit_code();
}
