// A directory path of a chosen length, for tests of names that no longer fit
// in PATH_MAX below it. Header-only: nothing of it reaches the tool.
#pragma once

#include <algorithm>
#include <cstddef>
#include <filesystem>
#include <string>

namespace runner {

// Creates directories below `base` until the path is `length` bytes long (or
// one over), so that a name of a given size no longer fits in PATH_MAX below
// it. Returns the deepest directory.
inline std::filesystem::path make_path_of_length(std::filesystem::path base, std::size_t length) {
  while (base.string().size() + 1 < length) {
    const std::size_t room = length - base.string().size() - 1;
    base /= std::string(std::min<std::size_t>(room, 200), 'd');
    std::filesystem::create_directory(base);
  }
  return base;
}

}  // namespace runner
