#include "sentinel.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <climits>
#include <fstream>
#include <sstream>
#include <vector>

#include "support/long_path.h"
#include "support/temp_dir.h"

namespace vrim {
namespace {

namespace fs = std::filesystem;

using support::make_path_of_length;

std::string slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

void spit(const fs::path& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}

TEST(SentinelContentTest, IsCompactJsonWithoutLineEnd) {
  EXPECT_EQ(sentinel_content("9.9.9"), R"({"version":"9.9.9"})");
  EXPECT_EQ(sentinel_content(R"(1"2)"), R"({"version":"1\"2"})");
}

struct RecordsCase {
  std::string content;
  bool records;
};

class RecordsVersionTest : public testing::TestWithParam<RecordsCase> {};

TEST_P(RecordsVersionTest, OnlyAnObjectNamingThisExactVersionCounts) {
  EXPECT_EQ(records_version(GetParam().content, "9.9.9"), GetParam().records) << GetParam().content;
}

INSTANTIATE_TEST_SUITE_P(Contents, RecordsVersionTest,
                         testing::Values(RecordsCase{R"({"version":"9.9.9"})", true},
                                         RecordsCase{"{ \"version\" : \"9.9.9\" }\n", true},
                                         RecordsCase{R"({"other":1,"version":"9.9.9"})", true},
                                         RecordsCase{R"({"version":"9.9.10"})", false},
                                         RecordsCase{R"({"version":"9.9"})", false},
                                         RecordsCase{R"({"version":9.9})", false},
                                         RecordsCase{R"({"Version":"9.9.9"})", false},
                                         RecordsCase{R"(["9.9.9"])", false},
                                         RecordsCase{R"("9.9.9")", false},
                                         RecordsCase{"9.9.9", false}, RecordsCase{"", false},
                                         RecordsCase{R"({"version":"9.9.9"} x)", false},
                                         RecordsCase{"\xff\xfe garbage", false}));

class SentinelFileTest : public testing::Test {
 protected:
  support::TempDir home_;
  fs::path sentinel_ = home_.path() / SENTINEL_FILE_NAME;

  // The sentinel's state; a failure to read it fails the test.
  SentinelState read() const {
    SentinelState state;
    const Error error = read_sentinel(home_.path(), state);
    EXPECT_FALSE(error) << error.message();
    return state;
  }
};

TEST_F(SentinelFileTest, FreshHomeHasNoSentinel) {
  EXPECT_EQ(read().kind, SentinelState::Kind::kMissing);
}

TEST_F(SentinelFileTest, RecordWritesExactContentPrivatelyAndLeavesNoTemporaryFile) {
  spit(sentinel_, "an old and much longer sentinel text");
  ASSERT_EQ(record_sentinel(home_.path(), "9.9.9").message(), "");
  EXPECT_EQ(slurp(sentinel_), R"({"version":"9.9.9"})");
  const SentinelState state = read();
  EXPECT_EQ(state.kind, SentinelState::Kind::kPresent);
  EXPECT_EQ(state.content, R"({"version":"9.9.9"})");
  struct stat info {};
  ASSERT_EQ(::stat(sentinel_.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  EXPECT_EQ(std::distance(fs::directory_iterator(home_.path()), fs::directory_iterator()), 1);
}

TEST_F(SentinelFileTest, SymbolicLinkIsReplacedNotFollowed) {
  const fs::path elsewhere = home_.path() / "elsewhere";
  spit(elsewhere, "precious");
  fs::create_symlink(elsewhere, sentinel_);
  EXPECT_EQ(read().kind, SentinelState::Kind::kMissing);
  ASSERT_EQ(record_sentinel(home_.path(), "9.9.9").message(), "");
  EXPECT_FALSE(fs::is_symlink(sentinel_));
  EXPECT_EQ(slurp(sentinel_), R"({"version":"9.9.9"})");
  EXPECT_EQ(slurp(elsewhere), "precious");
}

TEST_F(SentinelFileTest, DirectoryAtSentinelPathIsUnreadableAndCannotBeReplaced) {
  fs::create_directory(sentinel_);
  SentinelState state;
  const Error error = read_sentinel(home_.path(), state);
  EXPECT_NE(error.message().find("Is a directory"), std::string::npos) << error.message();
  EXPECT_TRUE(record_sentinel(home_.path(), "9.9.9"));
  EXPECT_EQ(std::distance(fs::directory_iterator(home_.path()), fs::directory_iterator()), 1)
      << "the temporary file must be removed";
}

TEST_F(SentinelFileTest, OversizedFileIsNotASentinel) {
  spit(sentinel_, std::string(100 * 1024, ' ') + R"({"version":"9.9.9"})");
  EXPECT_EQ(read().kind, SentinelState::Kind::kOversized);
}

TEST_F(SentinelFileTest, StaleTemporariesAreRemovedAndNothingElse) {
  const fs::path outside = home_.path() / "outside";
  fs::create_directory(outside);
  spit(outside / "target", "precious");
  spit(sentinel_, R"({"version":"9.9.8"})");
  spit(home_.path() / "last-seen-version.json.tmp-Ab3dE9", "{\"vers");
  spit(home_.path() / "last-seen-version.json.tmp-zzzzzz", "");
  fs::create_symlink(outside / "target", home_.path() / "last-seen-version.json.tmp-linked");
  fs::create_directory(home_.path() / "last-seen-version.json.tmp-dirdir");
  spit(home_.path() / "last-seen-version.json.tmp-short", "kept: not a mkostemp name");
  spit(home_.path() / "notes.tmp-Ab3dE9", "kept: not a sentinel's");

  remove_stale_temporaries(home_.path());

  std::vector<std::string> left;
  for (const auto& entry : fs::directory_iterator(home_.path())) {
    left.push_back(entry.path().filename().string());
  }
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{
                      "last-seen-version.json", "last-seen-version.json.tmp-dirdir",
                      "last-seen-version.json.tmp-short", "notes.tmp-Ab3dE9", "outside"}));
  EXPECT_EQ(slurp(sentinel_), R"({"version":"9.9.8"})");
  EXPECT_EQ(slurp(outside / "target"), "precious") << "a link is removed, not followed";
}

TEST_F(SentinelFileTest, RecordIntoMissingHomeFails) {
  const std::string error = record_sentinel(home_.path() / "missing", "9.9.9").message();
  EXPECT_NE(error.find("No such file or directory"), std::string::npos) << error;
}

TEST_F(SentinelFileTest, PreparedRecordIsInvisibleUntilCommittedAndRemovedWhenDropped) {
  spit(sentinel_, R"({"version":"9.9.8"})");
  fs::path temporary;
  {
    PreparedRecord record;
    ASSERT_EQ(PreparedRecord::prepare(home_.path(), "9.9.9", record).message(), "");
    temporary = record.temporary_path();
    EXPECT_EQ(slurp(temporary), R"({"version":"9.9.9"})");
    EXPECT_EQ(slurp(sentinel_), R"({"version":"9.9.8"})") << "not in place before commit";
  }
  EXPECT_FALSE(fs::exists(fs::symlink_status(temporary))) << "a dropped record is removed";
  EXPECT_EQ(slurp(sentinel_), R"({"version":"9.9.8"})");

  PreparedRecord record;
  ASSERT_EQ(PreparedRecord::prepare(home_.path(), "9.9.9", record).message(), "");
  EXPECT_FALSE(record.renamed());
  ASSERT_EQ(record.commit().message(), "");
  EXPECT_TRUE(record.renamed());
  EXPECT_EQ(slurp(sentinel_), R"({"version":"9.9.9"})");
  EXPECT_EQ(std::distance(fs::directory_iterator(home_.path()), fs::directory_iterator()), 1);
}

TEST_F(SentinelFileTest, RecordThatCannotBePreparedLeavesNothing) {
  // A home whose path is fine but too long for the temporary name in it.
  const fs::path long_home = make_path_of_length(home_.path(), PATH_MAX - 1 - 33 + 2);
  ASSERT_TRUE(fs::is_directory(long_home));
  PreparedRecord record;
  const Error error = PreparedRecord::prepare(long_home, "9.9.9", record);
  EXPECT_NE(error.message().find("File name too long"), std::string::npos) << error.message();
  EXPECT_TRUE(record.temporary_path().empty());
  EXPECT_TRUE(fs::is_empty(long_home));
}

}  // namespace
}  // namespace vrim
