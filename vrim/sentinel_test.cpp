/*
 * Exercises the sentinel and the list of shown versions: first the JSON text as plain strings,
 * then reads, records and clean-up on real files in a temporary home that is new for each test.
 * spit plants what a home holds, record runs prepare and commit back to back, recorded asks
 * sentinel_records, and slurp and names_in check the bytes and names left behind. READ_FILES puts
 * the same error cases through both sentinel_records and shown_versions. Tests about the state
 * between prepare and commit use PreparedRecord directly. File modes, the umask, FIFOs and a
 * change of user tie the tests to POSIX.
 */
#include "sentinel.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <fstream>
#include <sstream>
#include <vector>

#include "extras/long_path.h"
#include "extras/ordinary_user.h"
#include "runner/temp_dir.h"

namespace vrim {
namespace {

namespace fs = std::filesystem;

using runner::make_path_of_length;

// A file that cannot be opened comes back as an empty string, not as an error, so a comparison
// with the expected content then fails.
std::string slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// Creates the file or truncates an old one. The stream is a temporary, so it is flushed and closed
// at the end of the statement, before the code under test looks at the file.
void spit(const fs::path& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}

// Prepares and commits at once: a record without a primer in between.
Error record(const std::string& home, std::string_view version) {
  // An Error tests true when it holds a failure. If commit fails, the destructor of `prepared`
  // removes the temporary file on return.
  PreparedRecord prepared;
  if (Error error = PreparedRecord::prepare(home, version, prepared)) return error;
  return prepared.commit();
}

// Directory iteration has no defined order, so the names are sorted to compare with a fixed list.
// Links and directories are listed too, under their own names.
std::vector<std::string> names_in(const fs::path& directory) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(directory)) {
    names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

// Literals are split where a hex escape would otherwise swallow the digit after it: "\x1f2" would
// be read as one escape.
TEST(SentinelContentTest, IsCompactJsonWithoutLineEnd) {
  EXPECT_EQ(sentinel_content("9.9.9"), R"({"version":"9.9.9"})");
  EXPECT_EQ(sentinel_content(R"(1"2)"), R"({"version":"1\"2"})");
  // Every control character is escaped, the last of them too.
  EXPECT_EQ(sentinel_content("1\x1f"
                             "2"),
            R"({"version":"1\u001f2"})");
  EXPECT_EQ(sentinel_content("a\\b\n\x01\x7f"), R"({"version":"a\\b\n\u0001)"
                                                "\x7f"
                                                R"("})");
}

// One row: whether `content`, taken as a whole sentinel, counts as a record of `version`.
struct RecordsCase {
  std::string content;
  std::string version;
  bool records;
};

// The content as the row's name shows it, escaped as a C string would be.
void PrintTo(const RecordsCase& c, std::ostream* out) {
  *out << testing::PrintToString(c.content) << " for " << c.version;
}

class RecordsVersionTest : public testing::TestWithParam<RecordsCase> {};

TEST_P(RecordsVersionTest, OnlyAnObjectNamingThisExactVersionCounts) {
  const RecordsCase& c = GetParam();
  EXPECT_EQ(records_version(c.content, c.version), c.records) << c.content;
}

INSTANTIATE_TEST_SUITE_P(
    Contents, RecordsVersionTest,
    testing::Values(RecordsCase{R"({"version":"9.9.9"})", "9.9.9", true},
                    RecordsCase{"{ \"version\" : \"9.9.9\" }\n", "9.9.9", true},
                    RecordsCase{R"({"other":1,"version":"9.9.9"})", "9.9.9", true},
                    RecordsCase{R"({"version":"9.9.10"})", "9.9.9", false},
                    RecordsCase{R"({"version":"9.9"})", "9.9.9", false},
                    RecordsCase{R"({"version":"9.9.9"})", "9.9", false},
                    RecordsCase{R"({"version":9.9})", "9.9.9", false},
                    RecordsCase{R"({"version":null})", "9.9.9", false},
                    RecordsCase{R"({"Version":"9.9.9"})", "9.9.9", false},
                    RecordsCase{R"({"v":{"version":"9.9.9"}})", "9.9.9", false},
                    RecordsCase{R"(["9.9.9"])", "9.9.9", false},
                    RecordsCase{R"("9.9.9")", "9.9.9", false}, RecordsCase{"9.9.9", "9.9.9", false},
                    RecordsCase{"", "9.9.9", false},
                    RecordsCase{R"({"version":"9.9.9"} x)", "9.9.9", false},
                    RecordsCase{R"({"version":"9.9.9")", "9.9.9", false},
                    RecordsCase{"\xef\xbb\xbf{\"version\":\"9.9.9\"}", "9.9.9", false},
                    RecordsCase{"\xff\xfe garbage", "9.9.9", false},
                    // Of duplicate members the last one counts.
                    RecordsCase{R"({"version":"1.0","version":"9.9.9"})", "9.9.9", true},
                    RecordsCase{R"({"version":"9.9.9","version":"1.0"})", "9.9.9", false},
                    RecordsCase{R"({"version":"9.9.9","version":[]})", "9.9.9", false},
                    // Escapes are read as what they stand for.
                    RecordsCase{R"({"version":"\u0039.9.9"})", "9.9.9", true},
                    RecordsCase{R"({"ver\u0073ion":"9.9.9"})", "9.9.9", true},
                    RecordsCase{R"({"version":"1\"2\\3\t"})", "1\"2\\3\t", true},
                    RecordsCase{R"({"version":"\u00e9\ud83d\ude00"})", "\xc3\xa9\xf0\x9f\x98\x80",
                                true},
                    RecordsCase{"{\"version\":\"\xc3\xa9\"}", "\xc3\xa9", true},
                    // A lone surrogate escape is valid JSON but no UTF-8 text.
                    RecordsCase{R"({"version":"\ud83d"})", "\xef\xbf\xbd", false},
                    RecordsCase{R"({"version":"\ud83dx"})", "x", false},
                    RecordsCase{R"({"version":"\ude00"})", "", false}));

class SentinelFileTest : public testing::Test {
 protected:
  // Must stay the first member: members are initialised in the order of declaration, and the two
  // paths below are taken from it.
  runner::TempDir home_dir_;
  std::string home_ = home_dir_.path().string();
  fs::path sentinel_ = home_dir_.path() / SENTINEL_FILE_NAME;

  // Whether the sentinel records `version`; a failure to read it fails the test.
  bool recorded(std::string_view version = "9.9.9") const {
    // Starts as true so that a read which forgets to set its result fails the tests that expect
    // nothing recorded.
    bool records = true;
    const Error error = sentinel_records(home_, version, records);
    EXPECT_FALSE(error) << error.message();
    return records;
  }
};

TEST_F(SentinelFileTest, FreshHomeRecordsNothing) { EXPECT_FALSE(recorded()); }

TEST_F(SentinelFileTest, RecordWritesExactContentPrivatelyAndLeavesNoTemporaryFile) {
  // Longer than the 19 bytes of the new record, so a write over the old file without truncation
  // would leave a tail that the content check sees.
  spit(sentinel_, "an old and much longer sentinel text");
  // Comparing the message with an empty string, rather than testing the Error, makes a failed test
  // print the reason.
  ASSERT_EQ(record(home_, "9.9.9").message(), "");
  EXPECT_EQ(slurp(sentinel_), R"({"version":"9.9.9"})");
  EXPECT_TRUE(recorded());
  EXPECT_FALSE(recorded("9.9.8"));
  struct stat info {};
  ASSERT_EQ(::stat(sentinel_.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  EXPECT_EQ(names_in(home_dir_.path()), std::vector<std::string>{std::string(SENTINEL_FILE_NAME)});
}

// The record's file is 0600 whatever the umask: with 0777 the owner could
// not read it back, and every later call would fail.
TEST_F(SentinelFileTest, RecordIsOwnerOnlyWhateverTheUmask) {
  // Under 0177 and 0777 a plain create with mode 0600 loses bits: 0600 & ~0777 is 0, while 0600 &
  // ~0177 is still 0600. The mode must therefore be right even where the umask would strip the
  // owner's own rights.
  for (const mode_t mask : {0000, 0022, 0177, 0777}) {
    SCOPED_TRACE(mask);
    fs::remove(sentinel_);
    // The umask belongs to the whole process. It is put back before the first ASSERT, which would
    // leave the test on failure and pass the mask on to later tests.
    const mode_t saved = ::umask(mask);
    const Error error = record(home_, "9.9.9");
    ::umask(saved);
    ASSERT_EQ(error.message(), "");
    struct stat info {};
    ASSERT_EQ(::stat(sentinel_.c_str(), &info), 0);
    // 07777 takes in the set-user-ID, set-group-ID and sticky bits as well, so none of them may be
    // set either.
    EXPECT_EQ(info.st_mode & 07777, 0600u);
  }
}

TEST_F(SentinelFileTest, SymbolicLinkIsReplacedNotFollowed) {
  const fs::path elsewhere = home_dir_.path() / "elsewhere";
  spit(elsewhere, R"({"version":"9.9.9"})");
  fs::create_symlink(elsewhere, sentinel_);
  EXPECT_FALSE(recorded()) << "a link records nothing, even to a file that records the version";
  ASSERT_EQ(record(home_, "9.9.9").message(), "");
  // The rename in commit replaces the link itself, so a regular file now stands at the sentinel's
  // path.
  EXPECT_FALSE(fs::is_symlink(sentinel_));
  EXPECT_EQ(slurp(sentinel_), R"({"version":"9.9.9"})");
  EXPECT_EQ(slurp(elsewhere), R"({"version":"9.9.9"})");
}

// Each of the two files a call reads, with how to read it.
struct ReadFile {
  // As error messages call the file; the tests build the expected text from it.
  const char* noun;
  std::string_view name;
  // Reads the file in `home` and returns the read's error. The lambdas capture nothing, so they
  // convert to this plain function pointer; they also check the result that a failed read leaves.
  Error (*read)(const std::string& home);
};
const ReadFile READ_FILES[] = {
    {"sentinel", SENTINEL_FILE_NAME,
     [](const std::string& home) {
       bool records = false;
       Error error = sentinel_records(home, "9.9.9", records);
       EXPECT_FALSE(records);
       return error;
     }},
    {"list of shown versions", SHOWN_VERSIONS_FILE_NAME,
     [](const std::string& home) {
       // Filled beforehand to show that a failed read clears the vector: old entries must not pass
       // for the home's list.
       std::vector<std::string> shown{"\"stale\""};
       Error error = shown_versions(home, shown);
       EXPECT_TRUE(shown.empty());
       return error;
     }},
};

// What stands at the sentinel's path, or the list's, but cannot be read as
// a file is an error: a primer shown then could not be recorded either, and
// a list that is there but unread could show a version's primer again.
TEST_F(SentinelFileTest, WhatIsNoFileAtTheSentinelsOrTheListsPathIsAnError) {
  const struct {
    const char* name;
    // Returns void because ASSERT_EQ needs that. A failed ASSERT inside leaves the lambda, not the
    // test.
    void (*make)(const fs::path&);
    // The system's text for the error number: EISDIR for the directory, EINVAL for the FIFO.
    // Opening a FIFO to read blocks until a writer comes unless the open is non-blocking, so that
    // case also shows that the read does not hang.
    const char* error;
  } cases[] = {
      {"directory", [](const fs::path& p) { fs::create_directory(p); }, "Is a directory"},
      {"FIFO", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); },
       "Invalid argument"},
  };
  for (const ReadFile& file : READ_FILES) {
    const fs::path path = home_dir_.path() / file.name;
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(file.noun) + ", " + c.name);
      c.make(path);
      const Error error = file.read(home_);
      EXPECT_NE(error.message().find("reading the " + std::string(file.noun) + " " + path.string() +
                                     ": " + c.error),
                std::string::npos)
          << error.message();
      // Clears the path for the next case: mkfifo fails where the directory still stands.
      fs::remove_all(path);
    }
  }
}

// Read as an ordinary user: root reads a file without the right to.
TEST_F(SentinelFileTest, SentinelOrListWithoutTheRightToReadIsAnError) {
  const bool as_root = ::geteuid() == 0;
  if (as_root) {
    // The user must be able to search the home, so that the refusal comes from the file's own mode
    // and not from the directory.
    ASSERT_EQ(::chown(home_dir_.path().c_str(), runner::ORDINARY_USER, runner::ORDINARY_USER), 0);
  }
  for (const ReadFile& file : READ_FILES) {
    SCOPED_TRACE(file.noun);
    const fs::path path = home_dir_.path() / file.name;
    spit(path, "\"9.9.9\"\n");
    if (as_root) {
      ASSERT_EQ(::chown(path.c_str(), runner::ORDINARY_USER, runner::ORDINARY_USER), 0);
    }
    // Taken away after the write, which needs the rights when the test does not run as root. With
    // no bits set, even the owner is refused.
    fs::permissions(path, fs::perms::none);
    const std::string message =
        runner::as_ordinary_user([&] { return file.read(home_).message(); });
    // The message says "opening", not "reading": the rights are checked at the open, before a byte
    // is read.
    EXPECT_NE(message.find("opening the " + std::string(file.noun) + " " + path.string() +
                           ": Permission denied"),
              std::string::npos)
        << message;
    fs::remove(path);
  }
}

// A blank line in the list is no entry, wherever it stands: it names no
// version, and the list written after it holds none.
TEST_F(SentinelFileTest, BlankLinesOfTheListAreNoEntries) {
  spit(home_dir_.path() / SHOWN_VERSIONS_FILE_NAME, "\n\"1.4\"\n\n\n\"1.5\"\n\n");
  std::vector<std::string> shown;
  ASSERT_FALSE(shown_versions(home_, shown));
  // Entries keep their JSON quotes, as they stood in the file.
  EXPECT_EQ(shown, (std::vector<std::string>{"\"1.4\"", "\"1.5\""}));
  EXPECT_FALSE(lists_version(shown, ""));
  // With nullopt the sentinel adds no version of its own, so just 1.6 joins the two entries, and
  // the blank lines are not written back.
  EXPECT_EQ(shown_versions_content(shown, std::nullopt, "1.6"), "\"1.4\"\n\"1.5\"\n\"1.6\"\n");
}

TEST_F(SentinelFileTest, DirectoryAtSentinelPathCannotBeReplaced) {
  fs::create_directory(sentinel_);
  // A file cannot be renamed over a directory, so the record fails and its temporary file has to
  // go.
  EXPECT_TRUE(record(home_, "9.9.9"));
  EXPECT_EQ(names_in(home_dir_.path()), std::vector<std::string>{std::string(SENTINEL_FILE_NAME)})
      << "the temporary file must be removed";
}

// A file far larger than any sentinel is not read: it records nothing, even
// when it would, and the next record replaces it.
TEST_F(SentinelFileTest, OversizedFileRecordsNothingAndIsReplaced) {
  // The record is 19 bytes, so this file has 65536 + 19 = 65555. Trailing spaces are valid JSON,
  // so the size alone decides.
  spit(sentinel_, R"({"version":"9.9.9"})" + std::string(MAX_SENTINEL_SIZE, ' '));
  EXPECT_FALSE(recorded());
  // 19 + (65536 - 19) is exactly MAX_SENTINEL_SIZE: the limit itself is still accepted.
  spit(sentinel_, R"({"version":"9.9.9"})" + std::string(MAX_SENTINEL_SIZE - 19, ' '));
  EXPECT_TRUE(recorded()) << "a file of the largest size is read";
  spit(sentinel_, R"({"version":"9.9.9"})" + std::string(MAX_SENTINEL_SIZE, ' '));
  ASSERT_EQ(record(home_, "9.9.9").message(), "");
  EXPECT_EQ(slurp(sentinel_), R"({"version":"9.9.9"})");
}

TEST_F(SentinelFileTest, StaleTemporariesAreRemovedAndNothingElse) {
  const fs::path home = home_dir_.path();
  const fs::path outside = home / "outside";
  fs::create_directory(outside);
  spit(outside / "target", "precious");
  spit(sentinel_, R"({"version":"9.9.8"})");
  // Six letters or digits after the prefix, with content cut off as by a call killed while
  // writing: this one is to be removed.
  spit(home / "last-seen-version.json.tmp-Ab3dE9", "{\"vers");
  spit(home / "last-seen-version.json.tmp-zzzzzz", "");
  // "linked" and, below, "dirdir" also have six letters, so both names match. The link is removed
  // without touching its target; the directory stays, because unlinking refuses directories.
  fs::create_symlink(outside / "target", home / "last-seen-version.json.tmp-linked");
  fs::create_directory(home / "last-seen-version.json.tmp-dirdir");
  spit(home / "last-seen-version.json.tmp-short", "kept: not a temporary sentinel's name");
  spit(home / "last-seen-version.json.tmp-backup1", "kept: a user's backup, one letter longer");
  spit(home / "last-seen-version.json.tmp-a.b-c!", "kept: not letters and digits");
  // As long as a real temporary name, with an X where the dot belongs, so a match that took the
  // dot for any character would wrongly remove it.
  spit(home / "last-seen-version.jsonXtmp-Ab3dE9", "kept: another name");
  spit(home / "shown-versions.jsonl.tmp-Q1w2E3", "\"9.9");
  spit(home / "shown-versions.jsonl.tmp-keep", "kept: too short");
  spit(home / "notes.tmp-Ab3dE9", "kept: not a sentinel's");

  // The default min_age of zero makes files written a moment ago old enough.
  remove_stale_temporaries(home_);

  EXPECT_EQ(names_in(home),
            (std::vector<std::string>{
                "last-seen-version.json", "last-seen-version.json.tmp-a.b-c!",
                "last-seen-version.json.tmp-backup1", "last-seen-version.json.tmp-dirdir",
                "last-seen-version.json.tmp-short", "last-seen-version.jsonXtmp-Ab3dE9",
                "notes.tmp-Ab3dE9", "outside", "shown-versions.jsonl.tmp-keep"}));
  EXPECT_EQ(slurp(sentinel_), R"({"version":"9.9.8"})");
  EXPECT_EQ(slurp(outside / "target"), "precious") << "a link is removed, not followed";
}

TEST_F(SentinelFileTest, RecordIntoMissingHomeFails) {
  // The home is not created on the way: the temporary file has no directory to go into.
  const std::string error = record(home_ + "/missing", "9.9.9").message();
  EXPECT_NE(error.find("No such file or directory"), std::string::npos) << error;
}

TEST_F(SentinelFileTest, PreparedRecordIsInvisibleUntilCommittedAndRemovedWhenDropped) {
  spit(sentinel_, R"({"version":"9.9.8"})");
  std::vector<std::string> during;
  {
    PreparedRecord prepared;
    ASSERT_EQ(PreparedRecord::prepare(home_, "9.9.9", prepared).message(), "");
    during = names_in(home_dir_.path());
    // An ASSERT, because the lines below index the second name.
    ASSERT_EQ(during.size(), 2u);
    // rfind from position 0 can match at the start alone, which makes it a prefix test. The
    // sentinel's name is itself the start of the temporary one, so it sorts first and the
    // temporary file is during[1].
    EXPECT_EQ(during[1].rfind(TEMPORARY_SENTINEL_PREFIX, 0), 0u) << during[1];
    EXPECT_EQ(during[1].size(),
              TEMPORARY_SENTINEL_PREFIX.size() + TEMPORARY_SENTINEL_SUFFIX_LENGTH);
    EXPECT_EQ(slurp(home_dir_.path() / during[1]), R"({"version":"9.9.9"})");
    EXPECT_EQ(slurp(sentinel_), R"({"version":"9.9.8"})") << "not in place before commit";
  }
  EXPECT_EQ(names_in(home_dir_.path()), std::vector<std::string>{std::string(SENTINEL_FILE_NAME)})
      << "a dropped record is removed";
  // Dropping the record at the end of the block must leave the older version on record.
  EXPECT_EQ(slurp(sentinel_), R"({"version":"9.9.8"})");

  PreparedRecord prepared;
  ASSERT_EQ(PreparedRecord::prepare(home_, "9.9.9", prepared).message(), "");
  // False while the temporary file still has a name to remove; commit clears that name after the
  // rename and keeps the home, which turns it true.
  EXPECT_FALSE(prepared.renamed());
  ASSERT_EQ(prepared.commit().message(), "");
  EXPECT_TRUE(prepared.renamed());
  EXPECT_EQ(slurp(sentinel_), R"({"version":"9.9.9"})");
  EXPECT_EQ(names_in(home_dir_.path()), std::vector<std::string>{std::string(SENTINEL_FILE_NAME)});
}

TEST_F(SentinelFileTest, RecordThatCannotBePreparedLeavesNothing) {
  // A home whose path is fine but too long for the temporary name in it.
  const fs::path long_home = make_path_of_length(home_dir_.path(), PATH_MAX - 1 - 33 + 2);
  ASSERT_TRUE(fs::is_directory(long_home));
  PreparedRecord prepared;
  const Error error = PreparedRecord::prepare(long_home.string(), "9.9.9", prepared);
  EXPECT_NE(error.message().find("File name too long"), std::string::npos) << error.message();
  // Here no temporary file is named either, but the home is empty too, and renamed needs it set: a
  // record that was never prepared does not pass for one in place.
  EXPECT_FALSE(prepared.renamed());
  EXPECT_TRUE(fs::is_empty(long_home));
}

}  // namespace
}  // namespace vrim
