// hook_bench: times commands the way a host runs a hook. Each run writes the
// payload to the command's standard input through a pipe, drains its standard
// output and error, and takes the wall-clock time from spawn to reaped exit;
// wait4 adds the run's CPU time. (Not its max RSS: a posix_spawn child is
// charged with this process's memory; peak_rss measures that.) The commands run
// interleaved, one round after another with the starting command rotating,
// so that the drift of a busy machine hits them all alike and their ratios
// hold even where absolute times wander.
//
// usage: hook_bench [options] NAME=COMMAND...
//   COMMAND is split at spaces and run without a shell. The first command is
//   the baseline of the ratio columns.
// options:
//   --payload FILE        bytes for each run's standard input (default: none)
//   --runs N              timed runs of each command (default 200)
//   --warmup N            untimed runs of each command first (default 10)
//   --fresh-home DIR      give every run QEL_HOME=DIR/home-<n>, a path that
//                         does not exist yet, and remove it after the run
//   --expect NAME:WHAT    fail unless every run of NAME prints WHAT on
//                         standard output: "empty" or "nonempty"; this makes
//                         sure the path being timed is the intended one
//   --csv FILE            also write the summary as CSV
// Every run must exit 0 and write nothing on standard error.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

[[noreturn]] void die(const std::string& message) {
  std::fprintf(stderr, "hook_bench: %s\n", message.c_str());
  std::exit(2);
}

[[noreturn]] void die_errno(const std::string& what) { die(what + ": " + std::strerror(errno)); }

struct Command {
  std::string name;
  std::vector<std::string> argv;
  std::string expect;  // "", "empty" or "nonempty"
};

struct Sample {
  double wall_us = 0;
  double cpu_us = 0;
  long minor_faults = 0;
  std::size_t stdout_bytes = 0;
};

struct RunOutput {
  Sample sample;
  std::string stderr_text;
  int status = 0;
};

void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// Runs `argv` once with `envp`, feeding `payload`; see the file comment.
RunOutput run_once(const std::vector<std::string>& argv, char* const* envp,
                   std::string_view payload) {
  int in[2], out[2], err[2];
  if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) {
    die_errno("pipe2");
  }
  posix_spawn_file_actions_t actions;
  ::posix_spawn_file_actions_init(&actions);
  ::posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
  ::posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  ::posix_spawn_file_actions_adddup2(&actions, err[1], STDERR_FILENO);
  std::vector<char*> args;
  for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);

  const Clock::time_point start = Clock::now();
  pid_t pid = 0;
  const int spawn_error = ::posix_spawn(&pid, args[0], &actions, nullptr, args.data(), envp);
  ::posix_spawn_file_actions_destroy(&actions);
  if (spawn_error != 0) die(argv[0] + ": " + std::strerror(spawn_error));
  ::close(in[0]);
  ::close(out[1]);
  ::close(err[1]);

  int write_fd = in[1];
  int read_fds[2] = {out[0], err[0]};
  if (payload.empty())
    close_fd(write_fd);
  else
    ::fcntl(write_fd, F_SETFL, O_NONBLOCK);
  RunOutput result;
  char buffer[65536];
  while (write_fd >= 0 || read_fds[0] >= 0 || read_fds[1] >= 0) {
    pollfd fds[3];
    int count = 0;
    if (write_fd >= 0) fds[count++] = {write_fd, POLLOUT, 0};
    for (const int fd : read_fds) {
      if (fd >= 0) fds[count++] = {fd, POLLIN, 0};
    }
    if (::poll(fds, static_cast<nfds_t>(count), -1) < 0) {
      if (errno == EINTR) continue;
      die_errno("poll");
    }
    for (int i = 0; i < count; ++i) {
      if (fds[i].revents == 0) continue;
      if (fds[i].fd == write_fd) {
        const ssize_t n = ::write(write_fd, payload.data(), payload.size());
        if (n > 0) payload.remove_prefix(static_cast<std::size_t>(n));
        // A command that exits without reading its input ends the write.
        if (payload.empty() || (n < 0 && errno != EAGAIN && errno != EINTR)) close_fd(write_fd);
        continue;
      }
      const bool is_stdout = fds[i].fd == read_fds[0];
      const ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
      if (n > 0) {
        if (is_stdout)
          result.sample.stdout_bytes += static_cast<std::size_t>(n);
        else
          result.stderr_text.append(buffer, static_cast<std::size_t>(n));
      } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
        close_fd(read_fds[is_stdout ? 0 : 1]);
      }
    }
  }
  rusage usage{};
  while (::wait4(pid, &result.status, 0, &usage) < 0) {
    if (errno != EINTR) die_errno("wait4");
  }
  const Clock::time_point end = Clock::now();

  const auto micros = [](const timeval& t) {
    return t.tv_sec * 1e6 + static_cast<double>(t.tv_usec);
  };
  result.sample.wall_us = std::chrono::duration<double, std::micro>(end - start).count();
  result.sample.cpu_us = micros(usage.ru_utime) + micros(usage.ru_stime);
  result.sample.minor_faults = usage.ru_minflt;
  return result;
}

std::vector<std::string> split_words(const std::string& text) {
  std::vector<std::string> words;
  std::istringstream stream(text);
  for (std::string word; stream >> word;) words.push_back(word);
  return words;
}

double percentile(std::vector<double> values, double p) {
  std::sort(values.begin(), values.end());
  const double index = p * static_cast<double>(values.size() - 1);
  const auto low = static_cast<std::size_t>(index);
  const std::size_t high = std::min(low + 1, values.size() - 1);
  return values[low] + (values[high] - values[low]) * (index - static_cast<double>(low));
}

double mean(const std::vector<double>& values) {
  double sum = 0;
  for (const double v : values) sum += v;
  return sum / static_cast<double>(values.size());
}

// The environment of this process, with QEL_HOME replaced by `home` unless
// that is empty.
class Environment {
 public:
  explicit Environment(const std::string& home) {
    for (char** entry = environ; *entry != nullptr; ++entry) {
      if (home.empty() || std::strncmp(*entry, "QEL_HOME=", 9) != 0) storage_.emplace_back(*entry);
    }
    if (!home.empty()) storage_.push_back("QEL_HOME=" + home);
    for (std::string& entry : storage_) pointers_.push_back(entry.data());
    pointers_.push_back(nullptr);
  }
  char* const* get() const { return pointers_.data(); }

 private:
  std::vector<std::string> storage_;
  std::vector<char*> pointers_;
};

}  // namespace

int main(int argc, char** argv) {
  std::string payload;
  int runs = 200;
  int warmup = 10;
  std::string fresh_home_base;
  std::string csv_path;
  std::map<std::string, std::string> expectations;
  std::vector<Command> commands;

  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    const auto value = [&]() -> std::string {
      if (i + 1 >= argc) die(arg + " needs a value");
      return argv[++i];
    };
    if (arg == "--payload") {
      const std::string path = value();
      std::ifstream file(path, std::ios::binary);
      if (!file) die("cannot read " + path);
      payload.assign(std::istreambuf_iterator<char>(file), {});
    } else if (arg == "--runs") {
      runs = std::stoi(value());
    } else if (arg == "--warmup") {
      warmup = std::stoi(value());
    } else if (arg == "--fresh-home") {
      fresh_home_base = value();
    } else if (arg == "--expect") {
      const std::string spec = value();
      const std::size_t colon = spec.rfind(':');
      if (colon == std::string::npos) die("--expect takes NAME:empty or NAME:nonempty");
      expectations[spec.substr(0, colon)] = spec.substr(colon + 1);
    } else if (arg == "--csv") {
      csv_path = value();
    } else if (arg.rfind("--", 0) == 0) {
      die("unknown option " + arg);
    } else {
      const std::size_t equals = arg.find('=');
      if (equals == std::string::npos || equals == 0) die("a command is NAME=COMMAND: " + arg);
      Command command{arg.substr(0, equals), split_words(arg.substr(equals + 1)), ""};
      if (command.argv.empty()) die("empty command: " + arg);
      commands.push_back(std::move(command));
    }
  }
  if (commands.empty()) die("no command given; usage: hook_bench [options] NAME=COMMAND...");
  if (runs < 1 || warmup < 0) die("--runs must be at least 1 and --warmup at least 0");
  for (const auto& [name, what] : expectations) {
    const auto found = std::find_if(commands.begin(), commands.end(),
                                    [&](const Command& c) { return c.name == name; });
    if (found == commands.end()) die("--expect names no command: " + name);
    if (what != "empty" && what != "nonempty") die("--expect " + name + ": say empty or nonempty");
    found->expect = what;
  }
  // A run that dies of SIGPIPE would be a broken measurement; see it as EPIPE.
  std::signal(SIGPIPE, SIG_IGN);

  std::vector<std::vector<Sample>> samples(commands.size());
  long home_counter = 0;
  for (int round = 0; round < warmup + runs; ++round) {
    for (std::size_t k = 0; k < commands.size(); ++k) {
      const std::size_t c = (k + static_cast<std::size_t>(round)) % commands.size();
      const Command& command = commands[c];
      std::string home;
      if (!fresh_home_base.empty()) {
        home = fresh_home_base + "/home-" + std::to_string(home_counter++);
        std::filesystem::remove_all(home);
      }
      const Environment environment(home);
      const RunOutput output = run_once(command.argv, environment.get(), payload);
      if (!fresh_home_base.empty()) std::filesystem::remove_all(home);

      if (!WIFEXITED(output.status) || WEXITSTATUS(output.status) != 0) {
        die(command.name + ": a run did not exit 0 (wait status " + std::to_string(output.status) +
            "); stderr: " + output.stderr_text);
      }
      if (!output.stderr_text.empty())
        die(command.name + ": a run wrote on stderr: " + output.stderr_text);
      if ((command.expect == "empty" && output.sample.stdout_bytes != 0) ||
          (command.expect == "nonempty" && output.sample.stdout_bytes == 0)) {
        die(command.name + ": a run's standard output was not " + command.expect + " (" +
            std::to_string(output.sample.stdout_bytes) + " bytes)");
      }
      if (round >= warmup) samples[c].push_back(output.sample);
    }
  }

  // Per command: the usual statistics, and the median of the ratios of
  // each run to the first command's run in the same round (pairs run back
  // to back, so drift cancels within each pair).
  struct Summary {
    double wall_median, wall_p10, wall_p90, wall_mean, cpu_median, pair_ratio, faults_median;
    std::size_t stdout_bytes;
  };
  std::vector<Summary> summaries;
  for (const std::vector<Sample>& list : samples) {
    std::vector<double> wall, cpu, pairs, faults;
    for (std::size_t i = 0; i < list.size(); ++i) {
      wall.push_back(list[i].wall_us);
      cpu.push_back(list[i].cpu_us);
      pairs.push_back(list[i].wall_us / samples.front()[i].wall_us);
      faults.push_back(static_cast<double>(list[i].minor_faults));
    }
    summaries.push_back({percentile(wall, 0.5), percentile(wall, 0.1), percentile(wall, 0.9),
                         mean(wall), percentile(cpu, 0.5), percentile(pairs, 0.5),
                         percentile(faults, 0.5), list.front().stdout_bytes});
  }

  std::printf("%d interleaved runs of each command (%d warm-up), payload %zu bytes%s\n", runs,
              warmup, payload.size(), fresh_home_base.empty() ? "" : ", fresh home each run");
  std::printf("%-18s %10s %10s %10s %10s %8s %8s %10s %8s %7s %9s\n", "command", "median_us",
              "p10_us", "p90_us", "mean_us", "x_base", "x_pairs", "cpu_us", "x_base", "faults",
              "stdout_B");
  const Summary& base = summaries.front();
  for (std::size_t c = 0; c < commands.size(); ++c) {
    const Summary& s = summaries[c];
    std::printf("%-18s %10.0f %10.0f %10.0f %10.0f %8.3f %8.3f %10.0f %8.2f %7.0f %9zu\n",
                commands[c].name.c_str(), s.wall_median, s.wall_p10, s.wall_p90, s.wall_mean,
                s.wall_median / base.wall_median, s.pair_ratio, s.cpu_median,
                base.cpu_median > 0 ? s.cpu_median / base.cpu_median : 0.0, s.faults_median,
                s.stdout_bytes);
  }
  if (!csv_path.empty()) {
    std::ofstream csv(csv_path);
    csv << "name,runs,median_us,p10_us,p90_us,mean_us,cpu_median_us,pair_ratio,minor_faults\n";
    for (std::size_t c = 0; c < commands.size(); ++c) {
      const Summary& s = summaries[c];
      csv << commands[c].name << ',' << runs << ',' << s.wall_median << ',' << s.wall_p10 << ','
          << s.wall_p90 << ',' << s.wall_mean << ',' << s.cpu_median << ',' << s.pair_ratio << ','
          << s.faults_median << '\n';
    }
    if (!csv) die("cannot write " + csv_path);
  }
  return 0;
}
