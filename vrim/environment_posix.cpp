/*
 * Reads environment variables and finds the user's home directory on POSIX. The user database is
 * consulted in one of two ways, chosen at build time: by parsing the text of /etc/passwd here, or
 * by asking getpwuid. In both cases a missing entry becomes an empty string.
 */
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "environment.h"
#include "unique_fd.h"

#ifndef VRIM_USER_DATABASE_FILES
#include <pwd.h>
#endif

namespace vrim {
namespace {

#ifdef VRIM_USER_DATABASE_FILES
// /etc/passwd as text; empty when it cannot be read. Larger than any real
// one is not read on.
std::string read_passwd() {
  constexpr std::size_t MAX_PASSWD_SIZE = 64 * 1024 * 1024;
  std::string text;
  const UniqueFd fd(::open("/etc/passwd", O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return text;
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    // A read error discards the partial text, so a half-read file is not searched.
    if (n < 0) return {};
    // The size is checked before each append, so the text can pass the limit by at most one
    // buffer.
    if (n == 0 || text.size() >= MAX_PASSWD_SIZE) return text;
    text.append(buffer, static_cast<std::size_t>(n));
  }
}
#endif

}  // namespace

std::string environment_text(const char* name) {
  const char* value = std::getenv(name);
  return value == nullptr ? std::string() : std::string(value);
}

std::string user_home_from_environment() { return environment_text("HOME"); }

std::string user_database_home() {
#ifdef VRIM_USER_DATABASE_FILES
  return home_in_passwd(read_passwd(), ::getuid()).value_or(std::string());
#else
  const passwd* entry = ::getpwuid(::getuid());
  return entry == nullptr || entry->pw_dir == nullptr ? std::string() : std::string(entry->pw_dir);
#endif
}

std::optional<std::string> home_in_passwd(std::string_view passwd, unsigned long uid) {
  while (!passwd.empty()) {
    const std::size_t line_end = passwd.find('\n');
    std::string_view line = passwd.substr(0, line_end);
    passwd.remove_prefix(line_end == std::string_view::npos ? passwd.size() : line_end + 1);
    std::string_view fields[7];
    std::size_t count = 0;
    // Splits at colons: in "u:x:1000:1000::/home/u:/bin/sh" field 2 is the uid and field 5 the
    // home. An empty field still counts, but a line with fewer than seven is passed over.
    for (; count < 7; ++count) {
      const std::size_t colon = line.find(':');
      fields[count] = line.substr(0, colon);
      if (colon == std::string_view::npos) {
        ++count;
        break;
      }
      line.remove_prefix(colon + 1);
    }
    if (count != 7 || fields[0].empty() || fields[0][0] == '+' || fields[0][0] == '-' ||
        fields[0][0] == '#' || fields[2].empty() || fields[2].size() > 10) {
      continue;
    }
    unsigned long long value = 0;
    bool digits = true;
    for (const char c : fields[2]) {
      digits = digits && c >= '0' && c <= '9';
      // At most ten characters get here, so the value fits in 64 bits; a non-digit spoils it, but
      // digits is then false.
      value = value * 10 + static_cast<unsigned>(c - '0');
    }
    if (digits && value == uid) return std::string(fields[5]);
  }
  return std::nullopt;
}

}  // namespace vrim
