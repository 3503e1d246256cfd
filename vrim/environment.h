// What the tool reads from its process: environment variables and the
// user's home directory, as the system's text in a narrow string: bytes as
// they are on POSIX, WTF-8 on Windows (windows_text.h: UTF-8 that keeps an
// unpaired surrogate as well). One implementation per platform
// (environment_posix.cpp, environment_windows.cpp).
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace vrim {

// The value of the variable `name` (bytes on POSIX, WTF-8 on Windows), or
// empty when it is unset.
std::string environment_text(const char* name);

// The user's home directory as the environment gives it: HOME on POSIX;
// USERPROFILE, else HOME, on Windows. Empty when none is set.
std::string user_home_from_environment();

// The home directory of this user's entry in the user database, or empty.
// On POSIX a static build reads the files database, /etc/passwd, itself:
// getpwuid in a statically linked program loads the system's NSS modules
// (nsswitch.conf's "systemd", "sss", "ldap"...), built for another C
// library, and crashes in them; a dynamic build asks getpwuid. Windows has
// none that the tool consults: it stops at USERPROFILE and HOME.
std::string user_database_home();

// The home directory of the entry for `uid` in `passwd`, text in the format
// of /etc/passwd ("name:password:uid:gid:gecos:home:shell" per line); the
// first entry wins, and lines of another shape (NIS "+" and "-" entries,
// comments, blank or cut lines) are passed over.
std::optional<std::string> home_in_passwd(std::string_view passwd, unsigned long uid);

}  // namespace vrim
