#include "sentinel_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "temp_home.h"
#include "test_support.h"
#include "text.h"

namespace harness {
namespace {

namespace fs = std::filesystem;
using testing_support::failure_message;

class SentinelFileTest : public ::testing::Test {
 protected:
  // The result as a plain optional, so that it compares with texts and
  // std::nullopt in the checks below.
  std::optional<std::string> read() const { return read_sentinel_file(home_.path()); }

  void put(const std::string& bytes) const { std::ofstream(sentinel_, std::ios::binary) << bytes; }

  const TempHome home_;
  const fs::path sentinel_ = home_.path() / SENTINEL_FILE_NAME;
};

TEST_F(SentinelFileTest, FreshHomeHasNone) {
  EXPECT_TRUE(read_sentinel_file(home_.path()).is_none());
}

TEST_F(SentinelFileTest, WriteRecordsCompactObjectWithoutLineEnd) {
  write_sentinel_file(home_.path(), "9.9.9");
  EXPECT_EQ(read(), std::optional<std::string>(R"({"version":"9.9.9"})"));
}

TEST_F(SentinelFileTest, WriteOverLongerSentinelLeavesNoOldBytes) {
  put("{\"version\":\"10.20.30-beta.1\"}\n and a long tail of older content\n");
  write_sentinel_file(home_.path(), "9.9.9");
  EXPECT_EQ(read(), std::optional<std::string>(R"({"version":"9.9.9"})"));
}

struct ReadCase {
  const char* name;
  std::string bytes;
  std::optional<std::string> text;
};

TEST_F(SentinelFileTest, ReadReturnsWholeContentUnparsedWhenUtf8) {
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

TEST_F(SentinelFileTest, LargeSentinelIsReadWhole) {
  // Longer than one read, with a multi-byte character across the boundary
  // of the first 4096 bytes.
  const std::string bytes = std::string(4095, 'x') + "\xE2\x82\xAC" + std::string(10000, 'y');
  put(bytes);
  const SentinelText text = read_sentinel_file(home_.path());
  ASSERT_FALSE(text.is_none());
  EXPECT_TRUE(*text == bytes) << "read " << text->size() << " bytes of " << bytes.size();
}

TEST_F(SentinelFileTest, FifoAtPathReadsAsNoneWithoutWaiting) {
  ASSERT_EQ(::mkfifo(sentinel_.c_str(), 0600), 0);
  EXPECT_TRUE(read_sentinel_file(home_.path()).is_none());
}

TEST_F(SentinelFileTest, DirectoryAtPathReadsAsNoneAndWriteEndsTheTest) {
  fs::create_directory(sentinel_);
  EXPECT_TRUE(read_sentinel_file(home_.path()).is_none());
  EXPECT_EQ(failure_message([&] { write_sentinel_file(home_.path(), "9.9.9"); }),
            std::optional<std::string>("unexpected error result: Is a directory (os error 21)"));
  EXPECT_TRUE(fs::is_directory(sentinel_));
}

TEST_F(SentinelFileTest, WriteIntoMissingHomeEndsTheTestAndCreatesNothing) {
  const fs::path missing = home_.path() / "missing";
  EXPECT_EQ(failure_message([&] { write_sentinel_file(missing, "9.9.9"); }),
            std::optional<std::string>(
                "unexpected error result: No such file or directory (os error 2)"));
  EXPECT_FALSE(fs::exists(missing));
  EXPECT_TRUE(fs::is_empty(home_.path()));
}

TEST(SentinelTextTest, ReadingsCompareByPresenceAndContent) {
  EXPECT_TRUE(SentinelText() == SentinelText());
  EXPECT_TRUE(SentinelText("a") == SentinelText("a"));
  EXPECT_FALSE(SentinelText("a") == SentinelText("b"));
  EXPECT_FALSE(SentinelText("") == SentinelText());
}

}  // namespace
}  // namespace harness
