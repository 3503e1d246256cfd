/*
 * Converts text between UTF-8 and UTF-16 and reports Win32 error codes as UTF-8 messages or as
 * std::system_error.
 */
#include "windows_text.h"

#include <windows.h>

namespace support {

std::wstring to_wide(std::string_view text) {
  // The API fails on a length of zero, so empty text never reaches it.
  if (text.empty()) return {};
  // Without a buffer the call only measures; given an explicit length, it counts no terminating
  // null.
  const int size =
      ::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  std::wstring wide(static_cast<std::size_t>(size), L'\0');
  ::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), wide.data(), size);
  return wide;
}

std::string from_wide(std::wstring_view text) {
  if (text.empty()) return {};
  const int size = ::WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()),
                                         nullptr, 0, nullptr, nullptr);
  std::string narrow(static_cast<std::size_t>(size), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), narrow.data(), size,
                        nullptr, nullptr);
  return narrow;
}

// A high surrogate needs a low one right after it: D83D DE00 passes, D83D alone or at the end
// fails.
bool is_valid_utf16(std::wstring_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    const wchar_t c = text[i];
    if (c >= 0xD800 && c <= 0xDBFF) {
      if (i + 1 == text.size() || text[i + 1] < 0xDC00 || text[i + 1] > 0xDFFF) return false;
      // Steps over the low half, which the next pass would otherwise reject as unpaired.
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
  std::string message = length > 0 ? from_wide(std::wstring_view(buffer, length))
                                   : "Win32 error " + std::to_string(error);
  // The system allocated this buffer; `message` already holds its own copy.
  if (buffer != nullptr) ::LocalFree(buffer);
  // System messages usually end in "\r\n".
  while (!message.empty() &&
         (message.back() == '\n' || message.back() == '\r' || message.back() == ' ')) {
    message.pop_back();
  }
  return message;
}

void throw_win32(unsigned long error, const std::string& what) {
  throw std::system_error(static_cast<int>(error), std::system_category(), what);
}

// Call it right after the failure, before another API call replaces the thread's last error.
void throw_win32(const std::string& what) { throw_win32(::GetLastError(), what); }

}  // namespace support
