/*
 * Recognises the form of a Windows path by its leading characters and converts it between forms.
 * full_path makes a path absolute and trims it, with root_length marking where trimming must stop;
 * extended_length_path expects such a full path and swaps its prefix. The longer prefixes are
 * tested first, because a path that starts with one of them also starts with the plain UNC prefix.
 */
#include "windows_path.h"

#include "windows_text.h"

namespace vrim {
namespace {

constexpr std::string_view EXTENDED_PREFIX = R"(\\?\)";
constexpr std::string_view DEVICE_PREFIX = R"(\\.\)";
constexpr std::string_view UNC_PREFIX = R"(\\)";

bool starts_with(std::string_view text, std::string_view prefix) {
  return text.substr(0, prefix.size()) == prefix;
}

// Whether `text` starts with `prefix`, ASCII letters in any case.
bool starts_with_ignoring_case(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    // Bytes outside A to Z pass unchanged, so multi-byte sequences must match exactly.
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
    if (lower(text[i]) != lower(prefix[i])) return false;
  }
  return true;
}

// Where the part of `path` that starts at `from` ends: just past its
// separator, or at the end.
std::size_t past_part(std::string_view path, std::size_t from) {
  const std::size_t separator = path.find('\\', from);
  return separator == std::string_view::npos ? path.size() : separator + 1;
}

// The root "server\share\" at `from`: two parts.
std::size_t past_server_and_share(std::string_view path, std::size_t from) {
  return past_part(path, past_part(path, from));
}

bool is_drive_root(std::string_view path) {
  return path.size() >= 3 &&
         ((path[0] >= 'A' && path[0] <= 'Z') || (path[0] >= 'a' && path[0] <= 'z')) &&
         path[1] == ':' && path[2] == '\\';
}

}  // namespace

std::size_t root_length(std::string_view path) {
  if (starts_with(path, EXTENDED_PREFIX) || starts_with(path, DEVICE_PREFIX)) {
    // Both prefixes are four bytes long, so one size serves for either.
    const std::size_t after_prefix = EXTENDED_PREFIX.size();
    constexpr std::string_view UNC = R"(UNC\)";
    if (starts_with_ignoring_case(path.substr(after_prefix), UNC)) {
      return past_server_and_share(path, after_prefix + UNC.size());
    }
    // A drive ("C:"), a volume ("Volume{...}") or a device: one part.
    return past_part(path, after_prefix);
  }
  // For "\\server\share\dir" the server part ends at 9 and the share part at 15, which is the
  // root's length.
  if (starts_with(path, UNC_PREFIX)) return past_server_and_share(path, UNC_PREFIX.size());
  if (is_drive_root(path)) return 3;
  return 0;
}

bool full_path(std::string_view path, std::string& full, DWORD& error) {
  if (starts_with(path, EXTENDED_PREFIX)) {
    full = path;
  } else {
    const std::wstring wide = wide_from_wtf8(path);
    std::wstring buffer(MAX_PATH, L'\0');
    for (;;) {
      const DWORD length = ::GetFullPathNameW(wide.c_str(), static_cast<DWORD>(buffer.size()),
                                              buffer.data(), nullptr);
      if (length == 0) {
        error = ::GetLastError();
        return false;
      }
      // On success the length leaves out the terminating NUL, so it is below the buffer's size;
      // otherwise the loop tries again with the size asked for.
      if (length < buffer.size()) {
        buffer.resize(length);
        break;
      }
      buffer.resize(length);  // the size needed, with the terminating NUL
    }
    full = wtf8_from_wide(buffer);
  }
  // "C:\dir\" loses its last separator, while "C:\" keeps it, being all root (3 bytes). With a
  // root of 0, a lone "\" is still kept.
  const std::size_t root = root_length(full);
  while (full.size() > root && full.size() > 1 && full.back() == '\\') full.pop_back();
  return true;
}

std::wstring extended_length_path(std::string_view path) {
  if (starts_with(path, EXTENDED_PREFIX)) return wide_from_wtf8(path);
  if (starts_with(path, DEVICE_PREFIX)) {
    return wide_from_wtf8(std::string(EXTENDED_PREFIX) + std::string(path.substr(4)));
  }
  if (starts_with(path, UNC_PREFIX)) {
    // Only the two leading backslashes are cut, so the server name follows "UNC\" directly.
    return wide_from_wtf8(std::string(EXTENDED_PREFIX) + "UNC\\" + std::string(path.substr(2)));
  }
  if (is_drive_root(path)) return wide_from_wtf8(std::string(EXTENDED_PREFIX) + std::string(path));
  return wide_from_wtf8(path);
}

}  // namespace vrim
