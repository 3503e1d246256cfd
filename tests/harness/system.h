// What the suite's fixtures ask of the system they run on: the process
// environment as text, a file read without waiting, a whole file written,
// whether a path is a regular file, and where the suite's own executable
// is. Primitives only, each saying how it went; the frame, the messages
// and the decisions are in the platform-neutral files that use them. One
// file per system: system_posix.cpp and system_windows.cpp.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace harness::sys {

// The file name of the tool beside the suite ("vrim", "vrim.exe").
extern const char* const TOOL_FILE_NAME;
// What a run of the tool that outlives its bound is killed with.
extern const char* const KILLED_WITH;

// An error as the system reports it: its number and its own words.
struct SystemError {
  unsigned long code = 0;
  std::string text;
};

// The variable `name` of this process as text: absent when it is not set,
// or when its value is not valid Unicode text. Children started afterwards
// inherit what set_env and remove_env change.
std::optional<std::string> env_text(const char* name);
// Sets or removes a variable; the system's error when it refuses.
std::optional<SystemError> set_env(const char* name, const std::string& value);
std::optional<SystemError> remove_env(const char* name);

// A file opened for reading so that a read never waits: a FIFO or a pipe
// gives what it holds, a device that waits for input gives nothing. A
// directory does not open.
class FileReader {
 public:
  explicit FileReader(const std::filesystem::path& path);
  ~FileReader();
  FileReader(const FileReader&) = delete;
  FileReader& operator=(const FileReader&) = delete;

  bool is_open() const;
  // The size of a regular file; absent for anything else.
  std::optional<std::uint64_t> regular_size() const;
  // Up to `size` bytes: how many, 0 when nothing more comes now, -1 when
  // the read failed.
  long read_some(char* buffer, std::size_t size);

 private:
  std::intptr_t handle_ = -1;  // the system's handle or descriptor; -1: none
  unsigned long type_ = 0;     // what kind of file it is, as the system says
};

// Writes `content` to the file `path`, created or emptied first.
std::optional<SystemError> write_file(const std::filesystem::path& path, std::string_view content);

// Makes the directory `path`, which only its owner may use (whatever the
// umask, where the file system keeps modes).
std::optional<SystemError> make_private_directory(const std::filesystem::path& path);

// Why `path` is no existing regular file ("No such file or directory",
// "not a regular file"), or absent when it is one.
std::optional<std::string> not_a_regular_file(const std::filesystem::path& path);

// The path of this process's own executable, where the system tells it.
std::optional<std::filesystem::path> own_executable();

}  // namespace harness::sys
