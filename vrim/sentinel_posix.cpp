#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "fd_io.h"
#include "sentinel.h"
#include "unique_fd.h"

namespace vrim {
namespace {

// The six characters of a temporary sentinel's name are chosen by mkostemp.
const std::string kTemporaryPrefix(TEMPORARY_SENTINEL_PREFIX);
constexpr std::size_t kTemporarySuffixLength = TEMPORARY_SENTINEL_SUFFIX_LENGTH;

std::string describe(const std::string& what, const std::filesystem::path& path, int error) {
  return what + " " + path.string() + ": " + std::strerror(error);
}

}  // namespace

Error read_sentinel(const std::filesystem::path& home, SentinelState& state) {
  const std::filesystem::path path = home / SENTINEL_FILE_NAME;
  state = SentinelState();
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
  if (!fd.valid()) {
    // A missing file, or a symbolic link that is not followed, records
    // nothing; the next record replaces whatever stands there.
    if (errno == ENOENT || errno == ELOOP) return {};
    return Error(describe("opening the sentinel", path, errno));
  }
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0) {
    return Error(describe("inspecting the sentinel", path, errno));
  }
  if (!S_ISREG(info.st_mode)) {
    return Error(describe("reading the sentinel", path, S_ISDIR(info.st_mode) ? EISDIR : EINVAL));
  }
  if (static_cast<std::size_t>(info.st_size) > MAX_SENTINEL_SIZE) {
    state.kind = SentinelState::Kind::kOversized;
    return {};
  }
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      state.content.clear();
      return Error(describe("reading the sentinel", path, errno));
    }
    state.content.append(buffer, static_cast<std::size_t>(n));
    if (state.content.size() > MAX_SENTINEL_SIZE) {
      state.kind = SentinelState::Kind::kOversized;
      state.content.clear();
      return {};
    }
  }
  state.kind = SentinelState::Kind::kPresent;
  return {};
}

Error PreparedRecord::prepare(const std::filesystem::path& home, std::string_view version,
                              PreparedRecord& record) {
  std::string temp_name =
      (home / (kTemporaryPrefix + std::string(kTemporarySuffixLength, 'X'))).string();
  // mkostemp creates the file exclusively (never through a symbolic link),
  // readable and writable by the owner only.
  UniqueFd fd(::mkostemp(temp_name.data(), O_CLOEXEC));
  if (!fd.valid()) return Error(describe("creating a temporary sentinel in", home, errno));
  PreparedRecord prepared;
  prepared.home_ = home;
  prepared.temporary_ = temp_name;  // removed by `prepared` on any failure below

  const std::string content = sentinel_content(version);
  if (const int error = write_all(fd.get(), content); error != 0) {
    return Error(describe("writing the temporary sentinel", temp_name, error));
  }
  if (::fsync(fd.get()) != 0) {
    return Error(describe("flushing the temporary sentinel", temp_name, errno));
  }
  if (::close(fd.release()) != 0) {
    return Error(describe("closing the temporary sentinel", temp_name, errno));
  }
  record = std::move(prepared);
  return {};
}

Error PreparedRecord::commit() {
  const std::filesystem::path target = home_ / SENTINEL_FILE_NAME;
  // rename replaces a symbolic link at the target itself, never its referent.
  if (::rename(temporary_.c_str(), target.c_str()) != 0) {
    return Error(describe("replacing the sentinel", target, errno));  // the destructor removes it
  }
  temporary_.clear();
  // The rename is durable once the directory is flushed.
  UniqueFd dir(::open(home_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir.valid()) return Error(describe("opening the plugin home to flush it", home_, errno));
  if (::fsync(dir.get()) != 0) return Error(describe("flushing the plugin home", home_, errno));
  return {};
}

void remove_stale_temporaries(const std::filesystem::path& home) {
  DIR* dir = ::opendir(home.c_str());
  if (dir == nullptr) return;
  while (const dirent* entry = ::readdir(dir)) {
    const std::string_view name(entry->d_name);
    if (name.size() == kTemporaryPrefix.size() + kTemporarySuffixLength &&
        name.substr(0, kTemporaryPrefix.size()) == kTemporaryPrefix) {
      // unlinkat removes a symbolic link itself and refuses a directory.
      ::unlinkat(::dirfd(dir), entry->d_name, 0);
    }
  }
  ::closedir(dir);
}

}  // namespace vrim
