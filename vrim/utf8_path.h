// Paths to and from UTF-8 text, for the tests that hand the tool a home by
// its name (valid Unicode names only: on Windows the tool's narrow text is
// WTF-8, and windows_text.h turns any name into it). A
// std::filesystem::path made from a plain std::string would take it in the
// system's narrow encoding instead (the ANSI code page on Windows).
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace vrim {

inline std::filesystem::path path_from_utf8(std::string_view text) {
  return std::filesystem::path(std::u8string(text.begin(), text.end()));
}

inline std::string path_to_utf8(const std::filesystem::path& path) {
  const std::u8string text = path.u8string();
  return std::string(text.begin(), text.end());
}

}  // namespace vrim
