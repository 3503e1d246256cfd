/*
 * Converts between UTF-8 and UTF-16 with its own decoder and encoder, and throws Win32 error codes
 * as exceptions that carry the system's text. to_wide walks its input by the lengths
 * next_code_point returns; from_wide is the way back, and win32_message uses it on what
 * FormatMessageW delivers. Both throw_win32 overloads end in a std::system_error holding the one
 * category object, whose message() calls win32_message.
 */
#include "windows_text.h"

#include <windows.h>

#include <utility>

namespace runner {

namespace {

// The code point of the sequence at the start of `text` (UTF-8, or a
// surrogate in three bytes) and its length; a length of 0 where none starts.
std::pair<char32_t, std::size_t> next_code_point(std::string_view text) {
  const auto at = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  // Reads the first byte unchecked, so `text` must not be empty; the loop in to_wide sees to that.
  const unsigned char lead = at(0);
  if (lead < 0x80) return {lead, 1};
  std::size_t length = 0;
  char32_t code_point = 0;
  unsigned char low = 0x80, high = 0xBF;  // the second byte's range
  // C0 and C1 are left out: they could only start overlong forms of ASCII.
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
    code_point = lead & 0x1F;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    code_point = lead & 0x0F;
    // A smaller second byte would encode a value below 0x800, which belongs in two bytes. ED gets
    // no such limit, so ED A0 80 decodes to the surrogate D800.
    if (lead == 0xE0) low = 0xA0;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    code_point = lead & 0x07;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    return {0, 0};
  }
  // The size test comes first, as it keeps at(1) and the loop below within `text`.
  if (text.size() < length || at(1) < low || at(1) > high) return {0, 0};
  for (std::size_t i = 1; i < length; ++i) {
    if ((at(i) & 0xC0) != 0x80) return {0, 0};
    code_point = (code_point << 6) | (at(i) & 0x3F);
  }
  return {code_point, length};
}

}  // namespace

std::wstring to_wide(std::string_view text) {
  std::wstring wide;
  while (!text.empty()) {
    const auto [code_point, length] = next_code_point(text);
    if (length == 0) {
      wide += L'\xFFFD';
      // Only one byte is dropped, so a valid character right after a broken sequence survives: E2
      // 82 41 gives U+FFFD twice, then "A".
      text.remove_prefix(1);
      continue;
    }
    if (code_point >= 0x10000) {
      // For U+1F600 the offset is 0xF600: its upper bits, 0x3D, give D83D and its low ten, 0x200,
      // give DE00.
      wide += static_cast<wchar_t>(0xD800 + ((code_point - 0x10000) >> 10));
      wide += static_cast<wchar_t>(0xDC00 + ((code_point - 0x10000) & 0x3FF));
    } else {
      wide += static_cast<wchar_t>(code_point);
    }
    text.remove_prefix(length);
  }
  return wide;
}

std::string from_wide(std::wstring_view text) {
  std::string narrow;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char32_t c = text[i];
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 &&
        text[i + 1] <= 0xDFFF) {
      c = 0x10000 + ((c - 0xD800) << 10) + (text[i + 1] - 0xDC00);
      ++i;
    }
    if (c < 0x80) {
      narrow += static_cast<char>(c);
    } else if (c < 0x800) {
      narrow += static_cast<char>(0xC0 | (c >> 6));
      narrow += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {  // an unpaired surrogate too
      narrow += static_cast<char>(0xE0 | (c >> 12));
      narrow += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      narrow += static_cast<char>(0x80 | (c & 0x3F));
    } else {
      narrow += static_cast<char>(0xF0 | (c >> 18));
      narrow += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
      narrow += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      narrow += static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  return narrow;
}

bool is_valid_utf16(std::wstring_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    const wchar_t c = text[i];
    if (c >= 0xD800 && c <= 0xDBFF) {
      if (i + 1 == text.size() || text[i + 1] < 0xDC00 || text[i + 1] > 0xDFFF) return false;
      ++i;
    } else if (c >= 0xDC00 && c <= 0xDFFF) {
      return false;
    }
  }
  return true;
}

std::string win32_message(unsigned long error) {
  wchar_t* buffer = nullptr;
  const DWORD length = ::FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, error, 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
  // Copied out before the buffer is freed below.
  std::string message = length > 0 ? from_wide(std::wstring_view(buffer, length))
                                   : "Win32 error " + std::to_string(error);
  // Still null when the call failed and allocated nothing.
  if (buffer != nullptr) ::LocalFree(buffer);
  while (!message.empty() &&
         (message.back() == '\n' || message.back() == '\r' || message.back() == ' ')) {
    message.pop_back();
  }
  return message;
}

namespace {

// Win32 error codes, with the system's own text: the library's system
// category asks FormatMessage without FORMAT_MESSAGE_IGNORE_INSERTS, which
// fails on every message with an insert ("%1 is not a valid Win32
// application", 193; 216) and gives "Unknown error code" instead.
class Win32Category : public std::error_category {
 public:
  const char* name() const noexcept override { return "win32"; }
  std::string message(int error) const override {
    return win32_message(static_cast<unsigned long>(error));
  }
};

// Categories compare by address and exceptions keep a reference to theirs, so there is a single
// static object.
const std::error_category& win32_category() {
  static const Win32Category category;
  return category;
}

}  // namespace

void throw_win32(unsigned long error, const std::string& what) {
  // A code above INT_MAX turns negative here; the cast back in message() restores it.
  throw std::system_error(static_cast<int>(error), win32_category(), what);
}

void throw_win32(const std::string& what) { throw_win32(::GetLastError(), what); }

}  // namespace runner
