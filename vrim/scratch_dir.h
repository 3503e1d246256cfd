// A private temporary directory for unit tests, removed with its contents.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <stdexcept>
#include <string>

namespace vrim {

class ScratchDir {
 public:
  ScratchDir() {
    std::string name = (std::filesystem::temp_directory_path() / "vrim-test-XXXXXX").string();
    if (::mkdtemp(name.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = name;
  }
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
  ~ScratchDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// Creates directories below `base` until the path is `length` bytes long (or
// one byte over), so that a name of a given size no longer fits in PATH_MAX
// below it. Returns the deepest directory.
inline std::filesystem::path make_path_of_length(std::filesystem::path base, std::size_t length) {
  while (base.string().size() + 1 < length) {
    const std::size_t room = length - base.string().size() - 1;
    base /= std::string(room < 200 ? room : 200, 'd');
    std::filesystem::create_directory(base);
  }
  return base;
}

}  // namespace vrim
