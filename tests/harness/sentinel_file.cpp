#include "sentinel_file.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>

#include "checks.h"
#include "text.h"
#ifdef _WIN32
#include "support/windows_text.h"
#endif

namespace harness {

namespace {

// What the suite writes: the compact record of `version`.
std::string sentinel_record(std::string_view version) {
  std::string content = "{\"version\":\"";
  content += version;
  content += "\"}";
  return content;
}

// What a read of the sentinel's path gave, before any judgement of it.
struct RawReading {
  std::string bytes;  // at most SENTINEL_READ_LIMIT
  std::uint64_t size = 0;
  bool cut = false;  // there may be more after `bytes`
};

// The platform's side: the sentinel's path opened as a file reads (a link
// followed), so that reading never waits: a FIFO or pipe gives what it
// holds, a device that waits for input gives nothing.
class SentinelSource {
 public:
  explicit SentinelSource(const std::filesystem::path& path);
  ~SentinelSource();
  SentinelSource(const SentinelSource&) = delete;
  SentinelSource& operator=(const SentinelSource&) = delete;

  // Whether there is something to read: false for nothing at the path, a
  // directory, or anything that cannot be opened.
  bool is_open() const;
  // The size of a regular file; absent for anything else.
  std::optional<std::uint64_t> regular_size() const;
  // Reads at most `size` bytes: the number read, 0 when nothing more can be
  // read without waiting, or -1 on a failure.
  long read_some(char* buffer, std::size_t size);

 private:
#ifdef _WIN32
  HANDLE handle_ = INVALID_HANDLE_VALUE;
  DWORD type_ = FILE_TYPE_UNKNOWN;
#else
  int fd_ = -1;
#endif
};

#ifdef _WIN32

SentinelSource::SentinelSource(const std::filesystem::path& path) {
  // A directory cannot be opened this way (it would need
  // FILE_FLAG_BACKUP_SEMANTICS). Shared for everything, so that the tool
  // may replace the file meanwhile.
  handle_ = ::CreateFileW(path.wstring().c_str(), GENERIC_READ,
                          FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                          OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (handle_ != INVALID_HANDLE_VALUE) type_ = ::GetFileType(handle_);
}

SentinelSource::~SentinelSource() {
  if (handle_ != INVALID_HANDLE_VALUE) ::CloseHandle(handle_);
}

bool SentinelSource::is_open() const { return handle_ != INVALID_HANDLE_VALUE; }

std::optional<std::uint64_t> SentinelSource::regular_size() const {
  LARGE_INTEGER size{};
  if (type_ != FILE_TYPE_DISK || !::GetFileSizeEx(handle_, &size)) return std::nullopt;
  return static_cast<std::uint64_t>(size.QuadPart);
}

long SentinelSource::read_some(char* buffer, std::size_t size) {
  // A device (NUL, a console) would wait for input.
  if (type_ == FILE_TYPE_CHAR) return 0;
  DWORD wanted = static_cast<DWORD>(size);
  if (type_ == FILE_TYPE_PIPE) {
    DWORD available = 0;
    // A pipe whose writer is gone has nothing more to give.
    if (!::PeekNamedPipe(handle_, nullptr, 0, nullptr, &available, nullptr)) return 0;
    wanted = std::min(wanted, available);
    if (wanted == 0) return 0;
  }
  DWORD n = 0;
  if (!::ReadFile(handle_, buffer, wanted, &n, nullptr)) {
    return ::GetLastError() == ERROR_BROKEN_PIPE ? 0 : -1;
  }
  return static_cast<long>(n);
}

std::string os_error(DWORD error) {
  return std::string(ERROR_RESULT_MESSAGE) + ": " + support::win32_message(error) + " (os error " +
         std::to_string(error) + ")";
}

#else

SentinelSource::SentinelSource(const std::filesystem::path& path) {
  // O_NONBLOCK keeps a FIFO from hanging the suite, in open (no writer) and
  // in read (a writer that writes nothing).
  fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  struct stat info {};
  if (fd_ >= 0 && (::fstat(fd_, &info) != 0 || S_ISDIR(info.st_mode))) {
    ::close(fd_);
    fd_ = -1;
  }
}

SentinelSource::~SentinelSource() {
  if (fd_ >= 0) ::close(fd_);
}

bool SentinelSource::is_open() const { return fd_ >= 0; }

std::optional<std::uint64_t> SentinelSource::regular_size() const {
  struct stat info {};
  if (::fstat(fd_, &info) != 0 || !S_ISREG(info.st_mode)) return std::nullopt;
  return static_cast<std::uint64_t>(info.st_size);
}

long SentinelSource::read_some(char* buffer, std::size_t size) {
  for (;;) {
    const ssize_t n = ::read(fd_, buffer, size);
    if (n >= 0) return static_cast<long>(n);
    if (errno == EINTR) continue;
    // A FIFO whose writer has nothing more for now.
    if (errno == EAGAIN || errno == EWOULDBLOCK) return 0;
    return -1;
  }
}

std::string os_error(int error) {
  return std::string(ERROR_RESULT_MESSAGE) + ": " + std::strerror(error) + " (os error " +
         std::to_string(error) + ")";
}

#endif

// Whatever the path gives without waiting, up to the limit; none when
// nothing can be read there.
std::optional<RawReading> read_raw(const std::filesystem::path& home) {
  SentinelSource source(home / SENTINEL_FILE_NAME);
  if (!source.is_open()) return std::nullopt;
  const std::optional<std::uint64_t> regular_size = source.regular_size();
  RawReading reading;
  const auto buffer = std::make_unique<char[]>(64 * 1024);
  while (reading.bytes.size() < SENTINEL_READ_LIMIT) {
    const std::size_t wanted =
        std::min<std::size_t>(64 * 1024, SENTINEL_READ_LIMIT - reading.bytes.size());
    const long n = source.read_some(buffer.get(), wanted);
    if (n < 0) return std::nullopt;
    if (n == 0) break;
    reading.bytes.append(buffer.get(), static_cast<std::size_t>(n));
  }
  const std::uint64_t read = reading.bytes.size();
  // A regular file says how much more it holds; anything else that filled
  // the limit may have more to give.
  reading.size = regular_size ? std::max(*regular_size, read) : read;
  reading.cut = regular_size ? reading.size > read : read == SENTINEL_READ_LIMIT;
  return reading;
}

// The length of `bytes` without a UTF-8 character that their end cuts
// short: a lead byte among the last three whose sequence needs more bytes
// than follow it. Anything else is left for validation to judge.
std::size_t without_cut_character(std::string_view bytes) {
  for (std::size_t back = 1; back <= std::min<std::size_t>(3, bytes.size()); ++back) {
    const auto byte = static_cast<unsigned char>(bytes[bytes.size() - back]);
    if ((byte & 0xC0) == 0x80) continue;  // a continuation byte: look further back
    const std::size_t needed = byte >= 0xF0 ? 4 : byte >= 0xE0 ? 3 : byte >= 0xC0 ? 2 : 1;
    return needed > back ? bytes.size() - back : bytes.size();
  }
  return bytes.size();
}

}  // namespace

std::string SentinelText::for_message() const { return cut_stream_for_message(*text_, size_); }

std::string SentinelText::debug() const {
  return text_ ? "Some(" + debug_quote(*text_, size_) + ")" : "None";
}

std::string equality_report(std::string_view message, const SentinelText& left,
                            const SentinelText& right) {
  const auto quoted = [](const SentinelText& reading) {
    return reading.has_value() ? debug_quote(*reading, reading.size()) : std::string("None");
  };
  return report_unequal(message, quoted(left), quoted(right));
}

SentinelText read_sentinel_file(const std::filesystem::path& home) {
  std::optional<RawReading> reading = read_raw(home);
  if (!reading) return {};
  if (reading->cut) reading->bytes.resize(without_cut_character(reading->bytes));
  if (!is_valid_utf8(reading->bytes)) return {};
  return SentinelText(std::move(reading->bytes), reading->size);
}

std::optional<std::string> read_sentinel_bytes(const std::filesystem::path& home) {
  std::optional<RawReading> reading = read_raw(home);
  if (!reading) return std::nullopt;
  return std::move(reading->bytes);
}

#ifdef _WIN32

void write_sentinel_file(const std::filesystem::path& home, std::string_view version,
                         SourcePosition where) {
  const std::filesystem::path path = home / SENTINEL_FILE_NAME;
  const std::string content = sentinel_record(version);
  const HANDLE file = ::CreateFileW(path.wstring().c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr,
                                    CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) fail(os_error(::GetLastError()), where);
  std::string_view rest = content;
  while (!rest.empty()) {
    DWORD n = 0;
    if (!::WriteFile(file, rest.data(), static_cast<DWORD>(rest.size()), &n, nullptr)) {
      const DWORD error = ::GetLastError();
      ::CloseHandle(file);
      fail(os_error(error), where);
    }
    rest.remove_prefix(n);
  }
  ::CloseHandle(file);
}

#else

void write_sentinel_file(const std::filesystem::path& home, std::string_view version,
                         SourcePosition where) {
  const std::filesystem::path path = home / SENTINEL_FILE_NAME;
  const std::string content = sentinel_record(version);
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) fail(os_error(errno), where);
  std::string_view rest = content;
  while (!rest.empty()) {
    const ssize_t n = ::write(fd, rest.data(), rest.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      const int error = errno;
      ::close(fd);
      fail(os_error(error), where);
    }
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
  if (::close(fd) != 0) fail(os_error(errno), where);
}

#endif

}  // namespace harness
