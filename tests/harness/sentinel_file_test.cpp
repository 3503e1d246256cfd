#include "sentinel_file.h"

#include <gtest/gtest.h>
#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include "extras/ordinary_user.h"
#endif

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>

#include "temp_home.h"
#include "test_helpers.h"
#include "text.h"

namespace harness {
namespace {

namespace fs = std::filesystem;
using harness_tests::failure_message;

class SuiteSentinelFileTest : public ::testing::Test {
 protected:
  // The result as a plain optional, so that it compares with texts and
  // std::nullopt in the checks below.
  std::optional<std::string> read() const { return read_sentinel_file(home_.path()); }

  void put(const std::string& bytes) const { std::ofstream(sentinel_, std::ios::binary) << bytes; }

  const TempHome home_;
  const fs::path sentinel_ = home_.path() / SENTINEL_FILE_NAME;
};

TEST_F(SuiteSentinelFileTest, FreshHomeHasNone) {
  EXPECT_TRUE(read_sentinel_file(home_.path()).is_none());
}

TEST_F(SuiteSentinelFileTest, WriteRecordsCompactObjectWithoutLineEnd) {
  write_sentinel_file(home_.path(), "9.9.9");
  EXPECT_EQ(read(), std::optional<std::string>(R"({"version":"9.9.9"})"));
}

TEST_F(SuiteSentinelFileTest, WriteOverLongerSentinelLeavesNoOldBytes) {
  put("{\"version\":\"10.20.30-beta.1\"}\n and a long tail of older content\n");
  write_sentinel_file(home_.path(), "9.9.9");
  EXPECT_EQ(read(), std::optional<std::string>(R"({"version":"9.9.9"})"));
}

struct ReadCase {
  const char* name;
  std::string bytes;
  std::optional<std::string> text;
};

TEST_F(SuiteSentinelFileTest, ReadReturnsWholeContentUnparsedWhenUtf8) {
  const ReadCase cases[] = {
      {"empty file is empty text", "", ""},
      {"content is not parsed", "not json at all\r\n\n", "not json at all\r\n\n"},
      {"non-ASCII UTF-8", "{\"version\":\"\xC3\xA9\"}", "{\"version\":\"\xC3\xA9\"}"},
      {"invalid byte", "{\"version\":\"\xFF\"}", std::nullopt},
      {"truncated sequence at the end", "{\"version\":\"9\"}\xE2\x82", std::nullopt},
      {"encoded surrogate", "\xED\xA0\x80", std::nullopt},
  };
  for (const ReadCase& c : cases) {
    SCOPED_TRACE(c.name);
    put(c.bytes);
    EXPECT_EQ(read(), c.text) << debug_quote(c.bytes);
  }
}

TEST_F(SuiteSentinelFileTest, LargeSentinelIsReadWhole) {
  // Longer than one read, with a multi-byte character across the boundary
  // of the first 4096 bytes.
  const std::string bytes = std::string(4095, 'x') + "\xE2\x82\xAC" + std::string(10000, 'y');
  put(bytes);
  const SentinelText text = read_sentinel_file(home_.path());
  ASSERT_FALSE(text.is_none());
  EXPECT_TRUE(*text == bytes) << "read " << text->size() << " bytes of " << bytes.size();
}

// A sentinel larger than the read limit is present: its text is what fits,
// without a character that the limit cuts, and the reading keeps the size of
// the whole file, which the note of a message counts.
TEST_F(SuiteSentinelFileTest, SentinelBeyondTheLimitIsCutToWholeCharacters) {
  constexpr std::uint64_t LIMIT = SENTINEL_READ_LIMIT;
  const struct {
    const char* name;
    std::uint64_t size;  // the file, NUL bytes but for `bytes`
    std::uint64_t at;    // where `bytes` stand
    std::string bytes;
    std::optional<std::uint64_t> text_size;  // absent: read as none
  } cases[] = {
      {"exactly at the limit", LIMIT, LIMIT - 1, "x", LIMIT},
      {"a two-byte character across the limit", LIMIT + 1, LIMIT - 1, "\xC3\xA9", LIMIT - 1},
      {"a four-byte character across the limit", LIMIT + 2, LIMIT - 2, "\xF0\x9F\x98\x80",
       LIMIT - 2},
      {"a character that ends at the limit", LIMIT + 5, LIMIT - 2, "\xC3\xA9", LIMIT},
      {"a file that ends inside a character", LIMIT, LIMIT - 1, "\xC3", std::nullopt},
      {"bytes that are not UTF-8 before the limit", LIMIT + 10, 100, "\xFF", std::nullopt},
      {"bytes that are not UTF-8 past the limit", LIMIT + 10, LIMIT + 2, "\xFF", LIMIT},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(sentinel_);
    {
      std::ofstream file(sentinel_, std::ios::binary);
      file.seekp(static_cast<std::streamoff>(c.at));
      file << c.bytes;
    }
    fs::resize_file(sentinel_, c.size);
    const SentinelText reading = read_sentinel_file(home_.path());
    ASSERT_EQ(reading.has_value(), c.text_size.has_value());
    if (!c.text_size) continue;
    EXPECT_EQ(reading->size(), *c.text_size);
    EXPECT_EQ(reading.size(), c.size);
    // A message shows 64 KiB of it and counts the rest of the whole file.
    const std::string note = "\xE2\x80\xA6[" + std::to_string(c.size - (64 << 10)) + " more bytes]";
    EXPECT_TRUE(reading.for_message().ends_with(std::string(1, '\0') + note))
        << reading.for_message().substr(reading.for_message().size() - 40);
    EXPECT_TRUE(reading.debug().ends_with("\\0\"" + note + ")"))
        << reading.debug().substr(reading.debug().size() - 40);
  }
}

// What stands at the sentinel's path, made by `make` in the home; the
// reading must come back at once with `text`, or with a text of `size`
// bytes when that is given instead.
struct PathCase {
  const char* name;
  std::function<void(const fs::path& sentinel)> make;
  std::optional<std::string> text;
  std::size_t size = 0;
};

#ifndef _WIN32

void must(bool done, const char* what) {
  if (!done) throw std::runtime_error(std::string(what) + ": " + std::strerror(errno));
}

// A Unix socket bound at `path`: it exists, but open() fails on it (ENXIO).
void bind_socket(const fs::path& path) {
  // Closed again below, before anything could start a child; macOS has no
  // SOCK_CLOEXEC.
  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  must(fd >= 0, "socket");
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
  const bool bound = ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
  ::close(fd);
  must(bound, "bind");
}

// Whatever can be read at the path without blocking is the content, up to
// SENTINEL_READ_LIMIT; nothing there, a directory or a failed read is none.
// Every reading here returns at once: a FIFO never makes it wait.
TEST_F(SuiteSentinelFileTest, ReadsWhateverThePathGivesWithoutBlocking) {
  const std::string record = R"({"version":"9.9.9"})";
  const PathCase cases[] = {
      {"regular file", [&](const fs::path& p) { std::ofstream(p) << record; }, record},
      {"link to /dev/null reads as empty text",
       [](const fs::path& p) { fs::create_symlink("/dev/null", p); }, ""},
      {"link to a regular file",
       [&](const fs::path& p) {
         std::ofstream(p.parent_path() / "target") << record;
         fs::create_symlink("target", p);
       },
       record},
      {"dangling link", [](const fs::path& p) { fs::create_symlink("missing", p); }, std::nullopt},
      {"link loop", [](const fs::path& p) { fs::create_symlink(p.filename(), p); }, std::nullopt},
      {"FIFO without a writer reads as empty text",
       [](const fs::path& p) { must(::mkfifo(p.c_str(), 0600) == 0, "mkfifo"); }, ""},
      {"link to /dev/zero is cut at the limit",
       [](const fs::path& p) { fs::create_symlink("/dev/zero", p); }, std::nullopt,
       SENTINEL_READ_LIMIT},
      {"link to /dev/urandom: the first 64 MiB are not UTF-8",
       [](const fs::path& p) { fs::create_symlink("/dev/urandom", p); }, std::nullopt},
      {"directory", [](const fs::path& p) { fs::create_directory(p); }, std::nullopt},
      {"link to a directory", [](const fs::path& p) { fs::create_directory_symlink("/", p); },
       std::nullopt},
      {"socket, which cannot be opened", [](const fs::path& p) { bind_socket(p); }, std::nullopt},
  };
  for (const PathCase& c : cases) {
    SCOPED_TRACE(c.name);
    const TempHome home;
    const fs::path sentinel = home.path() / SENTINEL_FILE_NAME;
    c.make(sentinel);
    const SentinelText read = read_sentinel_file(home.path());
    if (c.size != 0) {
      ASSERT_TRUE(read.has_value());
      EXPECT_EQ(read->size(), c.size);
      EXPECT_EQ(read->find_first_not_of('\0'), std::string::npos);
    } else {
      EXPECT_EQ(std::optional<std::string>(read), c.text);
    }
  }
}

// A FIFO whose writer keeps it open: what it has written so far is the
// content, and the read does not wait for more.
TEST_F(SuiteSentinelFileTest, FifoWithAWriterGivesWhatIsWrittenSoFar) {
  ASSERT_EQ(::mkfifo(sentinel_.c_str(), 0600), 0);
  // Opened for reading and writing, a FIFO opens at once and has a writer.
  const int writer = ::open(sentinel_.c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(writer, 0) << std::strerror(errno);
  EXPECT_EQ(std::optional<std::string>(read_sentinel_file(home_.path())), "");
  const std::string part = R"({"version")";
  ASSERT_EQ(::write(writer, part.data(), part.size()), static_cast<ssize_t>(part.size()));
  EXPECT_EQ(std::optional<std::string>(read_sentinel_file(home_.path())), part);
  ::close(writer);
}

#ifdef __linux__
// A file whose read fails is none, not the bytes read before the failure:
// /proc/self/mem opens, and fails its first read (EIO at address 0).
TEST_F(SuiteSentinelFileTest, FileWhoseReadFailsReadsAsNone) {
  fs::create_symlink("/proc/self/mem", sentinel_);
  EXPECT_TRUE(read_sentinel_file(home_.path()).is_none());
}
#endif

// A file that cannot be opened for reading is none. Read as an ordinary
// user: permissions do not stop root.
TEST_F(SuiteSentinelFileTest, UnreadableFileReadsAsNone) {
  put(R"({"version":"9.9.9"})");
  if (::geteuid() == 0) {
    for (const fs::path& path : {home_.path(), sentinel_}) {
      ASSERT_EQ(::chown(path.c_str(), runner::ORDINARY_USER, runner::ORDINARY_USER), 0);
    }
  }
  fs::permissions(sentinel_, fs::perms::none);
  EXPECT_EQ(runner::as_ordinary_user([&] { return read_sentinel_file(home_.path()).debug(); }),
            "None");
}

TEST_F(SuiteSentinelFileTest, DirectoryAtPathReadsAsNoneAndWriteEndsTheTest) {
  fs::create_directory(sentinel_);
  EXPECT_TRUE(read_sentinel_file(home_.path()).is_none());
  EXPECT_EQ(failure_message([&] { write_sentinel_file(home_.path(), "9.9.9"); }),
            std::optional<std::string>("unexpected error result: Is a directory (os error 21)"));
  EXPECT_TRUE(fs::is_directory(sentinel_));
}

// A failed write is reported at the line that called the writer: the
// test's own place, not the writer's.
TEST_F(SuiteSentinelFileTest, WriteFailureIsReportedAtTheCallersLine) {
  fs::create_directory(sentinel_);
  const int call_line = __LINE__ + 2;
  try {
    write_sentinel_file(home_.path(), "9.9.9");
    ADD_FAILURE() << "the write into a directory did not end the test";
  } catch (const CheckFailure& failure) {
    EXPECT_STREQ(failure.file, __FILE__);
    EXPECT_EQ(failure.line, call_line);
  }
}

TEST_F(SuiteSentinelFileTest, WriteIntoMissingHomeEndsTheTestAndCreatesNothing) {
  const fs::path missing = home_.path() / "missing";
  EXPECT_EQ(failure_message([&] { write_sentinel_file(missing, "9.9.9"); }),
            std::optional<std::string>(
                "unexpected error result: No such file or directory (os error 2)"));
  EXPECT_FALSE(fs::exists(missing));
  EXPECT_TRUE(fs::is_empty(home_.path()));
}

#else

// A directory at the path cannot be opened as a file: none, and a write
// ends the test with the system's reason.
TEST_F(SuiteSentinelFileTest, DirectoryAtPathReadsAsNoneAndWriteEndsTheTest) {
  fs::create_directory(sentinel_);
  EXPECT_TRUE(read_sentinel_file(home_.path()).is_none());
  const auto message = failure_message([&] { write_sentinel_file(home_.path(), "9.9.9"); });
  ASSERT_TRUE(message.has_value());
  EXPECT_EQ(message->rfind("unexpected error result: ", 0), 0u) << *message;
  EXPECT_NE(message->find(" (os error 5)"), std::string::npos) << *message;
  EXPECT_TRUE(fs::is_directory(sentinel_));
}

TEST_F(SuiteSentinelFileTest, WriteIntoMissingHomeEndsTheTestAndCreatesNothing) {
  const fs::path missing = home_.path() / "missing";
  const auto message = failure_message([&] { write_sentinel_file(missing, "9.9.9"); });
  ASSERT_TRUE(message.has_value());
  EXPECT_NE(message->find(" (os error 3)"), std::string::npos) << *message;
  EXPECT_FALSE(fs::exists(missing));
  EXPECT_TRUE(fs::is_empty(home_.path()));
}

// Read while the tool may hold it: the sentinel is opened shared, and a
// file another process holds open for writing is read as it stands.
TEST_F(SuiteSentinelFileTest, FileHeldOpenForWritingIsReadAsItStands) {
  put(R"({"version":"9.9.9"})");
  const HANDLE held = ::CreateFileW(sentinel_.wstring().c_str(), GENERIC_WRITE,
                                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                    OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(held, INVALID_HANDLE_VALUE);
  EXPECT_EQ(read(), std::optional<std::string>(R"({"version":"9.9.9"})"));
  ::CloseHandle(held);
}

#endif

TEST(SentinelTextTest, ReadingsCompareByPresenceContentAndSize) {
  EXPECT_TRUE(SentinelText() == SentinelText());
  EXPECT_TRUE(SentinelText("a") == SentinelText("a"));
  EXPECT_FALSE(SentinelText("a") == SentinelText("b"));
  EXPECT_FALSE(SentinelText("") == SentinelText());
  // The same first bytes of files of different sizes.
  EXPECT_FALSE(SentinelText("a", 2) == SentinelText("a", 3));
}

// The diagnostic forms, and the report of two readings that differ.
TEST(SentinelTextTest, DiagnosticFormsQuoteAndCountTheWholeFile) {
  EXPECT_EQ(SentinelText().debug(), "None");
  EXPECT_EQ(SentinelText("say \"hi\" \\ \n").debug(), R"(Some("say \"hi\" \\ \n"))");
  EXPECT_EQ(SentinelText("abc", 10).debug(), "Some(\"abc\"\xE2\x80\xA6[7 more bytes])");
  EXPECT_EQ(SentinelText("abc", 10).for_message(), "abc\xE2\x80\xA6[7 more bytes]");
  EXPECT_EQ(equality_report("must match", SentinelText("a"), SentinelText("b\"", 5)),
            "assertion `left == right` failed: must match\n"
            "  left: \"a\"\n"
            " right: \"b\\\"\"\xE2\x80\xA6[3 more bytes]");
}

}  // namespace
}  // namespace harness
