// `vrim hook-check` given bad payloads and odd plugin homes: it always exits
// 0; a failure prints nothing on stdout and one line on stderr, records no
// sentinel and leaves nothing behind; a damaged or outdated sentinel is
// replaced after the primer.

#ifndef _WIN32
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <fstream>
#include <map>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "hook_process_fixture.h"

namespace vrim_tests {
namespace {

// The state of the plugin home before the call.
enum class Home {
  FRESH,                      // nothing there yet
  REGULAR_FILE,               // a regular file where the home should be
  BELOW_REGULAR_FILE,         // a path through a regular file: nothing can be made there
  BELOW_FILE_WITH_LINE_FEED,  // the same, with a line feed in the path
  SENTINEL_DIRECTORY,         // a directory at the sentinel's path
  SENTINEL_EMPTY,             // an empty sentinel file
  SENTINEL_GARBAGE,           // a sentinel holding bytes that are not JSON
  SENTINEL_OTHER_VERSION,     // a sentinel recording another version: an upgrade
  SENTINEL_OVERSIZED,         // a 1 MiB file at the sentinel's path
  SENTINEL_CURRENT,           // the sentinel records VERSION: the home is primed
};

enum class Expect {
  PRIMER,      // the primer on stdout, nothing on stderr, the sentinel recorded
  SILENT,      // nothing at all, nothing written
  ERROR_LINE,  // one line on stderr, nothing on stdout, nothing written
};

struct Row {
  const char* name;
  std::string payload;
  Home home;
  Expect expect;
  const char* phrase = "";  // for ERROR_LINE: part of the stderr line
  std::string env = "";     // for the call: NAME=value, or NAME= to unset NAME
};

const Row ROWS[] = {
    // Payloads that are not one JSON object.
    {"empty input", "", Home::FRESH, Expect::ERROR_LINE,
     "reading the payload: the payload is empty"},
    {"white space only", " \n\t", Home::FRESH, Expect::ERROR_LINE,
     "reading the payload: the payload is empty"},
    {"not JSON", "hello", Home::FRESH, Expect::ERROR_LINE, "not a JSON object"},
    {"array", R"([{"session_id":"s"}])", Home::FRESH, Expect::ERROR_LINE, "not a JSON object"},
    {"string", R"("{\"session_id\":\"s\"}")", Home::FRESH, Expect::ERROR_LINE, "not a JSON object"},
    {"number", "42", Home::FRESH, Expect::ERROR_LINE, "not a JSON object"},
    {"null", "null", Home::FRESH, Expect::ERROR_LINE, "not a JSON object"},
    {"truncated", R"({"session_id":"s","tool_input":{"content":"abc)", Home::FRESH,
     Expect::ERROR_LINE, "the payload ends early at byte 46"},
    {"two values", R"({"session_id":"s"} {"session_id":"t"})", Home::FRESH, Expect::ERROR_LINE,
     "more than one value"},
    {"invalid UTF-8", "{\"session_id\":\"\xff\xfe\"}", Home::FRESH, Expect::ERROR_LINE,
     "ill-formed UTF-8"},
    {"overlong UTF-8", "{\"session_id\":\"\xc0\xaf\"}", Home::FRESH, Expect::ERROR_LINE,
     "ill-formed UTF-8"},
    {"NUL byte in a string", std::string(R"({"session_id":"a)") + '\0' + R"(b"})", Home::FRESH,
     Expect::ERROR_LINE, "NUL byte in a string"},
    // A NUL byte is never part of JSON, and does not end the payload.
    {"NUL between two objects", std::string("{\"agent_id\":null}\0{\"agent_id\":\"sub\"}", 36),
     Home::FRESH, Expect::ERROR_LINE, "reading the payload: NUL byte at byte 17"},
    {"NUL then garbage", std::string("{}\0garbage", 10), Home::FRESH, Expect::ERROR_LINE,
     "reading the payload: NUL byte at byte 2"},
    {"UTF-16 payload", std::string("{\0}\0", 4), Home::FRESH, Expect::ERROR_LINE,
     "reading the payload: NUL byte at byte 1"},
    {"byte-order mark", "\xef\xbb\xbf" + std::string(PAYLOAD), Home::FRESH, Expect::ERROR_LINE,
     "reading the payload: byte-order mark at the start"},
    {"replacement character first", "\xef\xbf\xbd" + std::string(PAYLOAD), Home::FRESH,
     Expect::ERROR_LINE, "reading the payload: unexpected byte at byte 0"},
    // Valid JSON that a converting or decoding reader would reject: numbers
    // are never converted, and a lone surrogate escape (which a host sends
    // for a string that holds one) is accepted.
    {"lone surrogate", R"({"session_id":"\udc00","tool_input":{"content":"a\ud800b"}})",
     Home::FRESH, Expect::PRIMER},
    {"subagent named with a lone surrogate", R"({"session_id":"s","agent_id":"\ud800"})",
     Home::FRESH, Expect::SILENT},
    {"exponent beyond a double", R"({"session_id":"s","n":1e400,"m":-1E-400})", Home::FRESH,
     Expect::PRIMER},
    {"400-digit integer", R"({"session_id":"s","n":)" + std::string(400, '9') + "}", Home::FRESH,
     Expect::PRIMER},
    {"deep nesting", R"({"a":)" + std::string(200000, '[') + std::string(200000, ']') + "}",
     Home::FRESH, Expect::PRIMER},
    // A primed home never examines the payload: silence, whatever it holds.
    {"primed home, not JSON", "hello", Home::SENTINEL_CURRENT, Expect::SILENT},
    {"primed home, NUL payload", std::string("{}\0", 3), Home::SENTINEL_CURRENT, Expect::SILENT},
    {"primed home, empty payload", "", Home::SENTINEL_CURRENT, Expect::SILENT},
    // The echo guard comes before everything, including a bad payload or a
    // version that could not be recorded.
    {"echo guard, not JSON", "hello", Home::FRESH, Expect::SILENT, "", "VRIM_ECHO_COMMUNE=1"},
    {"echo guard, home is a regular file", std::string(PAYLOAD), Home::REGULAR_FILE, Expect::SILENT,
     "", "VRIM_ECHO_COMMUNE=1"},
// Versions that could not be recorded so that they compare equal later
// would show the primer on every call: refused. (A Windows environment
// holds UTF-16: no variable can carry bytes that are not UTF-8.)
#ifndef _WIN32
    {"version not UTF-8", std::string(PAYLOAD), Home::FRESH, Expect::ERROR_LINE,
     "using the package version: not well-formed UTF-8", "QEL_OVERRIDE_PKG_VERSION=9.9.\xe9"},
#endif
    // A lone surrogate (U+D800 as three bytes: what a Windows variable holding
    // one carries, and ill-formed UTF-8 on POSIX) cannot be recorded in the
    // UTF-8 of the record and the envelope, and is never replaced.
    {"version with a lone surrogate", std::string(PAYLOAD), Home::FRESH, Expect::ERROR_LINE,
     "using the package version: not well-formed UTF-8",
     "QEL_OVERRIDE_PKG_VERSION=9.9.\xed\xa0\x80"},
    {"version too long", std::string(PAYLOAD), Home::FRESH, Expect::ERROR_LINE,
     "using the package version: longer than 256 bytes",
     "QEL_OVERRIDE_PKG_VERSION=" + std::string(300, '9')},
    // agent_id of each kind: only a non-empty string is a subagent's call;
    // null and "" mean none; another type is a malformed payload.
    {"agent_id null", R"({"session_id":"s","agent_id":null})", Home::FRESH, Expect::PRIMER},
    {"agent_id empty", R"({"session_id":"s","agent_id":""})", Home::FRESH, Expect::PRIMER},
    {"agent_id number", R"({"session_id":"s","agent_id":7})", Home::FRESH, Expect::ERROR_LINE,
     "agent_id is neither a string nor null"},
    {"agent_id object", R"({"session_id":"s","agent_id":{"id":"sub-1"}})", Home::FRESH,
     Expect::ERROR_LINE, "agent_id is neither a string nor null"},
    {"agent_id string", R"({"session_id":"s","agent_id":"sub-1"})", Home::FRESH, Expect::SILENT},
// Plugin homes where nothing can be read or written, and the system's
// reason for it (POSIX's words; a file name holds no line feed on
// Windows).
#ifndef _WIN32
    {"home is a regular file", std::string(PAYLOAD), Home::REGULAR_FILE, Expect::ERROR_LINE,
     "Not a directory"},
    {"home below a regular file", std::string(PAYLOAD), Home::BELOW_REGULAR_FILE,
     Expect::ERROR_LINE, "Not a directory"},
    {"home path with a line feed", std::string(PAYLOAD), Home::BELOW_FILE_WITH_LINE_FEED,
     Expect::ERROR_LINE, "with\\nline feed"},
    {"sentinel is a directory", std::string(PAYLOAD), Home::SENTINEL_DIRECTORY, Expect::ERROR_LINE,
     "Is a directory"},
#endif
    // Sentinels that record nothing usable: the primer is due and replaces them.
    {"sentinel empty", std::string(PAYLOAD), Home::SENTINEL_EMPTY, Expect::PRIMER},
    {"sentinel garbage", std::string(PAYLOAD), Home::SENTINEL_GARBAGE, Expect::PRIMER},
    {"sentinel of another version", std::string(PAYLOAD), Home::SENTINEL_OTHER_VERSION,
     Expect::PRIMER},
    {"sentinel oversized", std::string(PAYLOAD), Home::SENTINEL_OVERSIZED, Expect::PRIMER},
};

// Every path below `root` with a description of what is there, so that a
// test can tell that a call changed nothing.
std::map<std::string, std::string> snapshot(const fs::path& root) {
  std::map<std::string, std::string> tree;
  std::error_code error;
  for (fs::recursive_directory_iterator it(root, error), end; !error && it != end;
       it.increment(error)) {
    const fs::path& path = it->path();
    const fs::file_status status = fs::symlink_status(path);
    std::string description = "other";
    if (fs::is_directory(status)) {
      description = "directory";
    } else if (const auto content = regular_file_content(path)) {
      description = "file: " + *content;
    }
    tree[fs::relative(path, root).string()] = description;
  }
  return tree;
}

// Sets (NAME=value) or, for an empty value, removes NAME in the child's
// environment.
void set_env(ChildRequest& request, const std::string& assignment) {
  const std::size_t equals = assignment.find('=');
  const std::string name = assignment.substr(0, equals);
  const std::string value = assignment.substr(equals + 1);
  if (value.empty()) {
    request.environment.remove(name);
  } else {
    request.environment.set(name, value);
  }
}

class HookBadInputTest : public HookProcessTest {
 protected:
  // Prepares `home` and returns the plugin home to use.
  fs::path prepare(Home kind) {
    switch (kind) {
      case Home::FRESH:
        break;
      case Home::REGULAR_FILE:
        write(home(), "not a directory");
        break;
      case Home::BELOW_REGULAR_FILE:
        write(scratch() / "file", "");
        return scratch() / "file" / "home";
      case Home::BELOW_FILE_WITH_LINE_FEED:
        write(scratch() / "with\nline feed", "");
        return scratch() / "with\nline feed" / "home";
      case Home::SENTINEL_DIRECTORY:
        fs::create_directories(sentinel());
        break;
      case Home::SENTINEL_EMPTY:
        write_sentinel("");
        break;
      case Home::SENTINEL_GARBAGE:
        write_sentinel(std::string(1, '\0') + "\xff{\"version\":");
        break;
      case Home::SENTINEL_OTHER_VERSION:
        write_sentinel(R"({"version":"9.9.8"})");
        break;
      case Home::SENTINEL_OVERSIZED:
        write_sentinel(std::string(1 << 20, ' ') + std::string(RECORD));
        break;
      case Home::SENTINEL_CURRENT:
        write_sentinel(std::string(RECORD));
        break;
    }
    return home();
  }

  void write_sentinel(const std::string& bytes) {
    fs::create_directories(home());
    write(sentinel(), bytes);
  }

  static void write(const fs::path& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary) << bytes;
  }
};

TEST_F(HookBadInputTest, EachRowExitsZeroAndWritesOnlyWhatItShould) {
  for (const Row& row : ROWS) {
    SCOPED_TRACE(row.name);
    std::vector<fs::path> left;
    for (const auto& entry : fs::directory_iterator(scratch())) left.push_back(entry.path());
    for (const fs::path& path : left) fs::remove_all(path);
    const fs::path row_home = prepare(row.home);
    const auto before = snapshot(scratch());

    ChildRequest opts = options(row_home);
    if (!row.env.empty()) set_env(opts, row.env);
    const ChildResult result = run(row.payload, opts);

    EXPECT_TRUE(result.status.code() == 0) << result.status.debug();
    switch (row.expect) {
      case Expect::PRIMER:
        EXPECT_TRUE(is_primer_line(result.stdout_bytes));
        EXPECT_EQ(result.stderr_bytes, "");
        expect_recorded_and_tidy(row_home);
        break;
      case Expect::SILENT:
        EXPECT_EQ(result.stdout_bytes, "");
        EXPECT_EQ(result.stderr_bytes, "");
        EXPECT_EQ(snapshot(scratch()), before);
        break;
      case Expect::ERROR_LINE:
        EXPECT_EQ(result.stdout_bytes, "");
        EXPECT_TRUE(is_one_error_line(result.stderr_bytes, row.phrase));
        EXPECT_EQ(snapshot(scratch()), before) << "a failed call changes nothing";
        break;
    }
  }
}

// Asked for help, the call prints its usage, reads no payload, records
// nothing and exits 0: the next call still shows the primer. Any other
// extra argument is ignored, as a host may add some.
TEST_F(HookBadInputTest, HelpIsShownAndUsesUpNoPrimer) {
  for (const char* flag : {"--help", "-h"}) {
    SCOPED_TRACE(flag);
    fs::remove_all(home());
    ChildRequest request = options();
    request.arguments = {"hook-check", flag};
    const ChildResult help = run(PAYLOAD, request);
    EXPECT_TRUE(help.status.success()) << help.status.debug();
    EXPECT_EQ(help.stdout_bytes.rfind("usage: vrim hook-check", 0), 0u) << help.stdout_bytes;
    EXPECT_EQ(help.stderr_bytes, "");
    EXPECT_EQ(help.input_written, PAYLOAD.size()) << "the host's write failed";
    EXPECT_FALSE(fs::exists(sentinel()));
    const ChildResult next = run();
    EXPECT_TRUE(is_primer_line(next.stdout_bytes)) << next.stderr_bytes;
  }
  ChildRequest extra = options();
  extra.arguments = {"hook-check", "--from-host", "x"};
  fs::remove_all(home());
  EXPECT_TRUE(is_primer_line(run(PAYLOAD, extra).stdout_bytes));
}

// Whatever the tool prints, in a hook call or outside one, ends its lines in
// "\n" alone, on every platform: no "\r\n" from a C runtime's text mode.
TEST_F(HookBadInputTest, EveryOutputEndsItsLinesInLineFeeds) {
  const struct {
    const char* name;
    std::vector<std::string> arguments;
    std::string_view payload;
    int exit_code;
    const char* stdout_start;  // empty: nothing on standard output
    const char* stderr_start;  // empty: nothing on standard error
  } rows[] = {
      {"version", {"--version"}, PAYLOAD, 0, "vrim 9.9.9\n", ""},
      {"usage", {"--help"}, PAYLOAD, 0, "usage: vrim <command>\n\ncommands:\n", ""},
      {"unknown command",
       {"bogus"},
       PAYLOAD,
       2,
       "",
       "vrim: unknown command: bogus\nusage: vrim <command>\n"},
      {"no command", {}, PAYLOAD, 2, "", "vrim: no command given\nusage: vrim <command>\n"},
      {"hook-check usage",
       {"hook-check", "--help"},
       PAYLOAD,
       0,
       "usage: vrim hook-check\n\nAnswers",
       ""},
      {"primer", {"hook-check"}, PAYLOAD, 0, "{", ""},
      {"error line", {"hook-check"}, "{", 0, "", "vrim hook-check: reading the payload: "},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    fs::remove_all(home());
    ChildRequest request = options();
    request.arguments = row.arguments;
    const ChildResult result = run(row.payload, request);
    EXPECT_EQ(result.status.code(), row.exit_code) << result.status.debug();
    for (const auto& [bytes, start] : {std::pair{&result.stdout_bytes, row.stdout_start},
                                       std::pair{&result.stderr_bytes, row.stderr_start}}) {
      if (*start == '\0') {
        EXPECT_EQ(*bytes, "");
        continue;
      }
      EXPECT_EQ(bytes->rfind(start, 0), 0u) << *bytes;
      EXPECT_EQ(bytes->find('\r'), std::string::npos) << *bytes;
      EXPECT_EQ(bytes->back(), '\n') << *bytes;
    }
  }
}

#ifndef _WIN32

// An error line names what failed, the plugin home's path among it: one
// line however long the path, cut at the line's limit, with every control
// character escaped (DEL among them). The home is below /dev/null, so that
// nothing is ever made.
TEST_F(HookBadInputTest, ErrorLineIsOneBoundedLineWhateverTheHome) {
  // "vrim hook-check: ", at most 8192 bytes of the message, "..." and "\n".
  constexpr std::size_t LONGEST_LINE = 17 + 8192 + 3 + 1;
  const struct {
    const char* name;
    std::string home;
    const char* shows;  // a piece of the line, where one must show
    bool cut;
  } rows[] = {
      {"DEL in the home",
       "/dev/null/a\x7f"
       "b",
       "/dev/null/a\\x7fb/", false},
      {"a home just short of the limit", "/dev/null/" + std::string(8000, 'h'), nullptr, false},
      {"a home at the limit", "/dev/null/" + std::string(8182, 'h'), nullptr, true},
      {"a home past the limit", "/dev/null/" + std::string(9000, 'h'), nullptr, true},
      {"a home far past the limit", "/dev/null/" + std::string(100000, 'h'), nullptr, true},
      {"a home past the limit in escapes", "/dev/null/" + std::string(5000, '\x7f'), nullptr, true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    ChildRequest request = options();
    request.environment.set("QEL_HOME", row.home);
    const ChildResult result = run(PAYLOAD, request);
    EXPECT_TRUE(result.status.success()) << result.status.debug();
    EXPECT_EQ(result.stdout_bytes, "");
    const std::string& line = result.stderr_bytes;
    if (row.cut) {
      // Cut before its reason: one line all the same.
      EXPECT_EQ(line.rfind("vrim hook-check: opening the sentinel /dev/null/", 0), 0u);
      EXPECT_EQ(line.find('\n'), line.size() - 1);
    } else {
      EXPECT_TRUE(is_one_error_line(line, row.shows == nullptr ? "" : row.shows));
    }
    EXPECT_LE(line.size(), LONGEST_LINE);
    EXPECT_EQ(line.size() > 4 && line.compare(line.size() - 4, 4, "...\n") == 0, row.cut)
        << line.substr(0, 80);
    EXPECT_EQ(line.find('\x7f'), std::string::npos);
  }
}

// Where permissions forbid reading the sentinel or writing the home. As root
// the call runs as the unprivileged user "nobody" (65534), since permission
// bits do not stop root.
TEST_F(HookBadInputTest, PermissionDeniedIsReportedAndChangesNothing) {
  const bool as_root = ::geteuid() == 0;
  constexpr uid_t NOBODY = 65534;
  struct Case {
    const char* name;
    bool sentinel_unreadable;  // else: a home where nothing can be created
    const char* phrase;
  };
  for (const Case& c : {Case{"unreadable sentinel", true, "opening the sentinel"},
                        Case{"home not writable", false, "opening the lock"}}) {
    SCOPED_TRACE(c.name);
    fs::remove_all(home());
    fs::create_directory(home());
    std::ofstream(sentinel()) << R"({"version":"9.9.8"})";
    if (c.sentinel_unreadable) {
      ::chmod(sentinel().c_str(), as_root ? 0600 : 0);
      if (as_root) {
        ASSERT_EQ(::chown(home().c_str(), NOBODY, NOBODY), 0);
      }
    } else {
      ::chmod(home().c_str(), 0555);
    }
    ChildRequest opts = options();
    if (as_root) {
      ::chmod(scratch().c_str(), 0755);  // let the other user reach the home
      extras(opts).posix.run_as = NOBODY;
    }
    const auto before = snapshot(scratch());
    opts.input = PAYLOAD;
    ChildResult result;
    try {
      result = runner::run_child(opts);
    } catch (const std::system_error& error) {
      GTEST_SKIP() << "cannot run vrim as another user: " << error.what();
    }

    EXPECT_TRUE(result.status.code() == 0) << result.status.debug();
    EXPECT_EQ(result.stdout_bytes, "");
    EXPECT_TRUE(is_one_error_line(result.stderr_bytes, c.phrase));
    EXPECT_TRUE(is_one_error_line(result.stderr_bytes, "Permission denied"));
    EXPECT_EQ(snapshot(scratch()), before);
    ::chmod(home().c_str(), 0700);
  }
}

#endif

// A payload as a Write tool call with a big file produces: tens of MiB of
// content full of escapes and non-ASCII text, and thousands of other members.
std::string write_tool_payload(std::size_t content_bytes, const std::string& tail) {
  std::string payload =
      R"({"session_id":"s","transcript_path":"/tmp/t.jsonl","cwd":"/tmp","hook_event_name":)"
      R"("PreToolUse","tool_name":"Write",)";
  for (int i = 0; i < 5000; ++i) {
    const std::string n = std::to_string(i);
    payload += "\"m" + n + "\":";
    switch (i % 5) {
      case 0:
        payload += n + ".5e-3,";
        break;
      case 1:
        payload += "[true,false,null,{\"agent_id\":\"nested-" + n + "\"}],";
        break;
      case 2:
        payload += "\"caf\\u00e9 \\\"" + n + "\\\" \xe6\x97\xa5\xe6\x9c\xac\",";
        break;
      case 3:
        payload += "{\"agent_id\":null,\"deep\":[[[" + n + "]]]},";
        break;
      case 4:
        payload += "-" + n + ",";
        break;
    }
  }
  payload += R"("tool_input":{"file_path":"/tmp/big.txt","content":")";
  const std::string chunk =
      "line \\\"quoted\\\" back\\\\slash\\ttab \\u00e9\\ud83d\\ude00 "
      "\xc3\xa9\xe6\x97\xa5\xe6\x9c\xac\xe8\xaa\x9e\xf0\x9f\x98\x80 \\/ \\u0000\\n";
  const std::size_t start = payload.size();
  while (payload.size() - start < content_bytes) payload += chunk;
  payload += "\"}" + tail + "}";
  return payload;
}

TEST_F(HookBadInputTest, LargeWriteToolPayloadIsReadToTheEnd) {
  // Smaller under the sanitizers, whose instrumented parser is many times
  // slower; still large enough to pass through many pipe buffers.
  const std::size_t content = SANITIZER_BUILD ? (8u << 20) : (24u << 20);
  struct Case {
    const char* name;
    std::string tail;
    Expect expect;
  };
  const Case cases[] = {
      {"main agent", "", Expect::PRIMER},
      {"subagent named after the content", R"(,"agent_id":"sub-late")", Expect::SILENT},
      {"truncated after the content", R"(,"agent_id":"sub-late)", Expect::ERROR_LINE},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(home());
    std::string payload = write_tool_payload(content, c.tail);
    if (c.expect == Expect::ERROR_LINE) payload.pop_back();  // drop the closing brace
    const ChildResult result = run(payload);
    EXPECT_TRUE(result.status.code() == 0) << result.status.debug();
    switch (c.expect) {
      case Expect::PRIMER:
        EXPECT_TRUE(is_primer_line(result.stdout_bytes));
        EXPECT_EQ(result.stderr_bytes, "");
        expect_recorded_and_tidy();
        break;
      case Expect::SILENT:
        EXPECT_EQ(result.stdout_bytes, "");
        EXPECT_EQ(result.stderr_bytes, "");
        EXPECT_FALSE(fs::exists(home()));
        break;
      case Expect::ERROR_LINE:
        EXPECT_EQ(result.stdout_bytes, "");
        // One short line that names the failure and quotes none of the input.
        EXPECT_TRUE(
            is_one_error_line(result.stderr_bytes, "reading the payload: the payload ends early"));
        EXPECT_LT(result.stderr_bytes.size(), 300u) << result.stderr_bytes.substr(0, 300);
        EXPECT_EQ(result.stderr_bytes.find("sub-late"), std::string::npos) << result.stderr_bytes;
        EXPECT_FALSE(fs::exists(home()));
        break;
    }
  }
}

// A payload larger than the memory the call may use: it is read in chunks in
// constant memory, so the primer still comes, and so does the silence of a
// primed home.
#ifndef _WIN32

TEST_F(HookBadInputTest, PayloadBeyondTheMemoryLimitIsReadInConstantMemory) {
  if (SANITIZER_BUILD)
    GTEST_SKIP() << "the sanitizer runtime needs more address space than any limit";
  ChildRequest opts = options();
  extras(opts).posix.limits = {{RLIMIT_AS, std::uint64_t{32} << 20}};
  const std::string payload =
      R"({"session_id":"s","tool_input":{"content":")" + std::string(64u << 20, 'x') + R"("}})";
  const ChildResult first = run(payload, opts);
  EXPECT_TRUE(first.status.code() == 0) << first.status.debug();
  EXPECT_TRUE(is_primer_line(first.stdout_bytes)) << first.stderr_bytes;
  EXPECT_EQ(first.stderr_bytes, "");
  expect_recorded_and_tidy();
  const ChildResult again = run(payload, opts);
  EXPECT_EQ(again.stdout_bytes, "");
  EXPECT_EQ(again.stderr_bytes, "");
}

#endif

}  // namespace
}  // namespace vrim_tests
