// What the tool reads from its process: environment variables and the
// user's home directory, as UTF-8 text. One implementation per platform
// (environment_posix.cpp, environment_windows.cpp).
#pragma once

#include <string>

namespace vrim {

// The value of the variable `name` as UTF-8, or empty when it is unset.
std::string environment_text(const char* name);

// The user's home directory as the environment gives it: HOME on POSIX;
// USERPROFILE, else HOME, on Windows. Empty when none is set.
std::string user_home_from_environment();

// The home directory of this user's entry in the user database (getpwuid on
// POSIX), or empty. Windows has none that the tool consults: it stops at
// USERPROFILE and HOME.
std::string user_database_home();

}  // namespace vrim
