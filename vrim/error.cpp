/*
 * Puts a stored errno or Win32 code into words and joins them to the name of the failed step,
 * keeping the code as the cause, so that timed_out() need not search the text.
 */
#include "error.h"

#include <cerrno>
#include <cstring>

#ifdef _WIN32
#include "windows_text.h"
#endif

namespace vrim {

std::string SystemError::text() const {
  switch (source_) {
    case Source::NONE:
      return "no error";
    case Source::ERRNO:
      return std::strerror(static_cast<int>(code_));
    case Source::WINDOWS:
#ifdef _WIN32
      return windows_error_text(static_cast<DWORD>(code_));
#else
      // Only the number can be given here: code 5 reads "Windows error 5".
      return "Windows error " + std::to_string(code_);
#endif
  }
  return {};
}

Error Error::system(std::string_view what, std::string_view path, SystemError why) {
  std::string message(what);
  if (!path.empty()) {
    message += ' ';
    message += path;
  }
  message += ": ";
  message += why.text();
  return Error(std::move(message), why);
}

bool Error::timed_out() const { return cause_.is_errno(ETIMEDOUT); }

}  // namespace vrim
