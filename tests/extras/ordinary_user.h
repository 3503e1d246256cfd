// Running a piece of a test as an ordinary user (POSIX), where root's
// rights would hide what a file's permissions do: a file its owner may not
// read, a folder no one may write into.
#pragma once

#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <stdexcept>
#include <string>

namespace runner {

// The user a test becomes when it runs as root: "nobody".
inline constexpr uid_t ORDINARY_USER = 65534;

// Runs `body` as an ordinary user and returns what it returned: in this
// process where it is one already, else in a child that becomes
// ORDINARY_USER (its group too) and hands the text back through a pipe.
// What `body` reads or writes must be reachable by that user. Throws
// std::runtime_error when the child cannot become the user or does not end
// normally; an exception in `body` reaches the caller only where no child
// is made.
inline std::string as_ordinary_user(const std::function<std::string()>& body) {
  if (::geteuid() != 0) return body();
  int ends[2];
  if (::pipe(ends) != 0) throw std::runtime_error("pipe failed");
  const pid_t child = ::fork();
  if (child < 0) throw std::runtime_error("fork failed");
  if (child == 0) {
    ::close(ends[0]);
    if (::setgid(ORDINARY_USER) != 0 || ::setuid(ORDINARY_USER) != 0) ::_exit(3);
    std::string text;
    try {
      text = body();
    } catch (...) {
      ::_exit(4);
    }
    for (std::size_t written = 0; written < text.size();) {
      const ssize_t n = ::write(ends[1], text.data() + written, text.size() - written);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) ::_exit(5);
      written += static_cast<std::size_t>(n);
    }
    ::_exit(0);
  }
  ::close(ends[1]);
  std::string text;
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::read(ends[0], buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(ends[0]);
  int status = 0;
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    throw std::runtime_error("the part run as an ordinary user failed (status " +
                             std::to_string(status) +
                             "; 3: no user switch, 4: an exception, 5: no result)");
  }
  return text;
}

}  // namespace runner
