// A UNC share that a test can make where Wine runs it (Windows only).
// Header-only: nothing of it reaches the tool.
#pragma once

#ifdef _WIN32

#include <windows.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>

namespace runner {

// Whether this process runs under Wine rather than Windows.
inline bool under_wine() {
  const HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
  return ntdll != nullptr && ::GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

// The share "\\<server>\share", backed by an empty directory, for the life
// of the object. Wine maps a UNC path "\\server\share\..." to the directory
// dosdevices/unc/server/share of its prefix ($WINEPREFIX), which this
// process reaches through the drive Z: that Wine maps to the Unix root;
// making that directory makes the share. Windows itself has no share that a
// test could make without rights it may lack, and a Wine prefix may lack
// the drive: there the share is not ready and why_not() says why.
class WineShare {
 public:
  explicit WineShare(const std::wstring& server) : server_(server) {
    if (!under_wine()) {
      why_not_ = "not under Wine: Windows has no share a test can make on its own";
      return;
    }
    const char* prefix = std::getenv("WINEPREFIX");
    if (prefix == nullptr || prefix[0] != '/') {
      why_not_ = "WINEPREFIX is not set to the Wine prefix's absolute path";
      return;
    }
    std::wstring unix_path;
    for (const char* c = prefix; *c != '\0'; ++c) unix_path += *c == '/' ? L'\\' : wchar_t(*c);
    const std::filesystem::path dosdevices = L"Z:" + unix_path + L"\\dosdevices";
    if (!std::filesystem::is_directory(dosdevices)) {
      why_not_ = "the Wine prefix is not reached through Z: here";
      return;
    }
    server_directory_ = dosdevices / L"unc" / server_;
    directory_ = server_directory_ / L"share";
    std::error_code error;
    std::filesystem::create_directories(directory_, error);
    if (error) why_not_ = "cannot make the share's directory: " + error.message();
  }
  ~WineShare() {
    std::error_code error;
    if (!server_directory_.empty()) std::filesystem::remove_all(server_directory_, error);
  }
  WineShare(const WineShare&) = delete;
  WineShare& operator=(const WineShare&) = delete;

  bool ready() const { return why_not_.empty(); }
  const std::string& why_not() const { return why_not_; }
  // "\\server\share", without a separator at the end.
  std::wstring unc() const { return L"\\\\" + server_ + L"\\share"; }
  // The directory that holds the share's files.
  const std::filesystem::path& directory() const { return directory_; }

 private:
  std::wstring server_;
  std::filesystem::path server_directory_;
  std::filesystem::path directory_;
  std::string why_not_;
};

}  // namespace runner

#endif
