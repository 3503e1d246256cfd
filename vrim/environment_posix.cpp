#include <pwd.h>
#include <unistd.h>

#include <cstdlib>

#include "environment.h"

namespace vrim {

std::string environment_text(const char* name) {
  const char* value = std::getenv(name);
  return value == nullptr ? std::string() : std::string(value);
}

std::string user_home_from_environment() { return environment_text("HOME"); }

std::string user_database_home() {
  const passwd* entry = ::getpwuid(::getuid());
  return entry == nullptr || entry->pw_dir == nullptr ? std::string() : std::string(entry->pw_dir);
}

}  // namespace vrim
