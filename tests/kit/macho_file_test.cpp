/*
 * Checks the digest, the parser and the release rules without any real executable at hand. The
 * digest is first pinned to known answers, because Made then uses the same sha256 to sign the
 * images it builds. Each test changes a field of Made, or the finished bytes, and looks at what
 * read_macho and release_problems make of it. The sizes and offsets in Made must agree with the
 * layout the parser reads.
 */
#include "macho_file.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace kit {
namespace {

std::string hex(const std::array<std::uint8_t, 32>& digest) {
  static constexpr char DIGITS[] = "0123456789abcdef";
  std::string text;
  for (const std::uint8_t byte : digest) {
    text += DIGITS[byte >> 4];
    text += DIGITS[byte & 15];
  }
  return text;
}

// FIPS 180-4's examples, and lengths on either side of a block's room for
// the padding (55, 56, 64 bytes).
TEST(Sha256Test, DigestsAsTheStandardGivesThem) {
  EXPECT_EQ(hex(sha256("")), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(hex(sha256("abc")), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(hex(sha256("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq")),
            "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1");
  // A million bytes is exactly 15625 blocks, so the tail holds nothing but padding, as it does for
  // 64 bytes below.
  EXPECT_EQ(hex(sha256(std::string(1000000, 'a'))),
            "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0");
  EXPECT_EQ(hex(sha256(std::string(55, 'a'))),
            "9f4390f8d30c2dd92ec9f095b65e2b9ae9b0a925a5258e241c9f1e910f734318");
  EXPECT_EQ(hex(sha256(std::string(56, 'a'))),
            "b35439a4ac6f0948b6d6f9e3c6af0f5f590ce20f1bde7090ef7970686ec6738a");
  EXPECT_EQ(hex(sha256(std::string(64, 'a'))),
            "ffe054fe7ae0cb6dc65c3af9b61d5209f439851db43d0ba5997337df154668eb");
}

// Appends at the end, so the order of the calls is the layout. Load commands use the little-endian
// default and the signature passes true.
void put32(std::string& bytes, std::uint32_t value, bool big_endian = false) {
  for (int i = 0; i < 4; ++i) {
    const int shift = big_endian ? 24 - 8 * i : 8 * i;
    bytes += static_cast<char>((value >> shift) & 0xff);
  }
}

// A small Mach-O executable as a linker writes one, made here byte for
// byte: a header, its build version, its libraries, and an ad-hoc
// signature over `code_size` bytes (two pages and a bit).
struct Made {
  std::uint32_t cpu = 0x0100000c;      // arm64
  std::uint32_t minimum = 0x000b0000;  // 11.0
  std::vector<std::string> libraries = {"/usr/lib/libSystem.B.dylib"};
  bool signed_ = true;
  std::uint32_t flags = 0x20002;  // linker-signed, ad hoc
  std::size_t covered_short = 0;  // bytes the signature leaves out before it
  // Runs on the finished file, after the hashes are taken, so that an edit to the code makes its
  // page mismatch.
  std::function<void(std::string&)> after_signing;

  std::string bytes() const {
    // 8292 bytes: two full pages and a last one of 100 bytes, so the short page is tested as well.
    constexpr std::size_t CODE_SIZE = 2 * 4096 + 100;
    std::string commands;
    put32(commands, 0x32);  // LC_BUILD_VERSION
    put32(commands, 24);
    put32(commands, 1);  // macOS
    put32(commands, minimum);
    put32(commands, minimum);
    put32(commands, 0);
    std::uint32_t count = 1;
    for (const std::string& library : libraries) {
      // The 24 fixed bytes, the name and its NUL, rounded up to a multiple of 8. The 26 characters
      // of libSystem's path give 51, so 56, which leaves six NULs of padding.
      const std::uint32_t size = static_cast<std::uint32_t>((24 + library.size() + 1 + 7) / 8 * 8);
      put32(commands, 0xc);  // LC_LOAD_DYLIB
      put32(commands, size);
      // The name's offset within the command, just past the six 32-bit fields.
      put32(commands, 24);
      put32(commands, 2);
      put32(commands, 0x10000);
      put32(commands, 0x10000);
      commands += library;
      commands.append(size - 24 - library.size(), '\0');
      ++count;
    }
    // With covered_short at 0 the limit is 8292 and rounds up to 3 pages; with 100 it is 8192,
    // exactly 2.
    const std::uint32_t limit = static_cast<std::uint32_t>(CODE_SIZE - covered_short);
    const std::uint32_t pages = (limit + 4095) / 4096;
    // The explicit length keeps the NUL in the string, and the parser needs it to find the end of
    // the name.
    const std::string identifier("made\0", 5);
    // Worked out before the directory exists, because the load command must state the signature's
    // size: 44 + 5 + 3 * 32 = 145 bytes by default.
    const std::uint32_t directory_size =
        static_cast<std::uint32_t>(44 + identifier.size() + 32 * pages);
    if (signed_) {
      put32(commands, 0x1d);  // LC_CODE_SIGNATURE
      put32(commands, 16);
      put32(commands, static_cast<std::uint32_t>(CODE_SIZE));
      // The 20 bytes are the blob's 12-byte header and its single 8-byte index entry.
      put32(commands, 20 + directory_size);
      ++count;
    }
    std::string file;
    put32(file, 0xfeedfacf);
    put32(file, cpu);
    put32(file, 0);
    put32(file, 2);  // an executable
    put32(file, count);
    put32(file, static_cast<std::uint32_t>(commands.size()));
    put32(file, 0x200085);
    put32(file, 0);
    file += commands;
    // Filling up to CODE_SIZE puts the signature at the offset its load command gives. The load
    // commands are already in place, so the hashes below cover them too.
    file.resize(CODE_SIZE, '\x90');
    if (!signed_) return file;

    std::string directory;
    put32(directory, 0xfade0c02, true);
    put32(directory, directory_size, true);
    put32(directory, 0x20001, true);
    put32(directory, flags, true);
    put32(directory, static_cast<std::uint32_t>(44 + identifier.size()), true);  // hashes
    put32(directory, 44, true);                                                  // identifier
    put32(directory, 0, true);
    put32(directory, pages, true);
    put32(directory, limit, true);
    directory += '\x20';  // 32-byte hashes
    directory += '\x02';  // SHA-256
    directory += '\x00';
    directory += '\x0c';  // 4096-byte pages
    put32(directory, 0, true);
    directory += identifier;
    for (std::uint32_t page = 0; page < pages; ++page) {
      const std::size_t start = std::size_t{page} * 4096;
      const auto digest =
          sha256(std::string_view(file).substr(start, std::min<std::size_t>(4096, limit - start)));
      directory.append(reinterpret_cast<const char*>(digest.data()), digest.size());
    }
    std::string blob;
    put32(blob, 0xfade0cc0, true);
    put32(blob, static_cast<std::uint32_t>(20 + directory.size()), true);
    put32(blob, 1, true);
    // Type 0 marks the CodeDirectory's entry, and its offset of 20 is where the directory follows
    // the index.
    put32(blob, 0, true);
    put32(blob, 20, true);
    blob += directory;
    file += blob;
    if (after_signing) after_signing(file);
    return file;
  }
};

// A failed read becomes a problem of its own, so a test that expected another one shows the reason
// in its output.
std::vector<std::string> problems_of(const Made& made, std::string_view cpu = "arm64") {
  std::string why;
  const std::optional<MachO> file = read_macho(made.bytes(), why);
  if (!file) return {"unreadable: " + why};
  return release_problems(*file, cpu, "11.0");
}

TEST(MachOTest, ReadsWhatAnExecutableSaysOfItself) {
  std::string why;
  const std::optional<MachO> file = read_macho(Made().bytes(), why);
  ASSERT_TRUE(file) << why;
  EXPECT_EQ(file->cpu, "arm64");
  EXPECT_EQ(file->minimum_version, "11.0");
  EXPECT_EQ(file->libraries, std::vector<std::string>{"/usr/lib/libSystem.B.dylib"});
  ASSERT_TRUE(file->signature);
  EXPECT_EQ(file->signature->identifier, "made");
  EXPECT_EQ(file->signature->pages, 3u);
  EXPECT_EQ(file->signature->pages_matching, 3u);
  EXPECT_EQ(release_problems(*file, "arm64", "11.0"), std::vector<std::string>{});
}

// Each way a release build could go wrong, caught by its own words.
TEST(MachOTest, FindsWhatAReleaseMustNotBe) {
  Made x86;
  x86.cpu = 0x01000007;
  // This image is used twice: it must pass as x86_64 here, and it fails as arm64 in the table
  // below.
  x86.signed_ = false;
  EXPECT_EQ(problems_of(x86, "x86_64"), std::vector<std::string>{}) << "x86_64 needs no signature";
  Made older;
  // 0x0a is 10 and 0x0f is 15, so this reads as "10.15", with the zero patch left out.
  older.minimum = 0x000a0f00;
  Made more;
  more.libraries.push_back("/usr/lib/libc++.1.dylib");
  Made unsigned_;
  unsigned_.signed_ = false;
  Made short_;
  // The limit drops to 8192 while the signature stays at 8292. Both remaining pages still match,
  // so only the coverage is reported.
  short_.covered_short = 100;
  Made changed;
  // Byte 5000 lies in the second page (4096 to 8191) and was 0x90 filler, so exactly one of the
  // three hashes fails.
  changed.after_signing = [](std::string& file) { file[5000] = 'x'; };
  Made identified;
  identified.flags = 0x0;
  const struct {
    const char* name;
    // A reference to one of the objects above, which outlive the table.
    const Made& made;
    std::string cpu;
    const char* says;
  } cases[] = {
      {"another CPU", x86, "arm64", "CPU x86_64, not arm64"},
      {"an older minimum", older, "arm64", "minimum macOS 10.15, not 11.0"},
      {"another library", more, "arm64", "links /usr/lib/libc++.1.dylib"},
      {"no signature", unsigned_, "arm64", "no code signature"},
      {"a signature short of the file", short_, "arm64", "covers 8192 bytes, not the 8292"},
      {"a byte changed after signing (a strip)", changed, "arm64",
       "1 of 3 pages do not match their hashes"},
      {"a signature that is not ad hoc", identified, "arm64", "not ad hoc"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<std::string> problems = problems_of(c.made, c.cpu);
    ASSERT_FALSE(problems.empty());
    // Only the first problem is compared. The x86_64 image also lacks a signature, so this case
    // relies on release_problems reporting the CPU first.
    EXPECT_NE(problems.front().find(c.says), std::string::npos) << problems.front();
  }
}

TEST(MachOTest, RefusesWhatIsNoMachOExecutable) {
  std::string why;
  // The literal is split because a hex escape takes every hex digit that follows, and the E would
  // be read as part of it.
  EXPECT_FALSE(
      read_macho("\x7f"
                 "ELF",
                 why));
  std::string cut = Made().bytes();
  // Forty bytes keep the header and the first eight bytes of the build version command. Its stated
  // 24 bytes would end at 56, so the check on the command's size is the one that fails.
  cut.resize(40);
  EXPECT_FALSE(read_macho(cut, why));
  EXPECT_EQ(why, "a load command runs past the end of the file");
}

}  // namespace
}  // namespace kit
