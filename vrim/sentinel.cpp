#include "sentinel.h"

// What the sentinel holds and the record's ownership of its temporary file;
// reading and writing the file itself is in sentinel_<platform>.cpp.
#include <nlohmann/json.hpp>
#include <system_error>
#include <utility>

namespace vrim {
namespace {

using json = nlohmann::json;

// Removes a temporary sentinel that was never put in place; a failure only
// leaves clutter, which the next call's clean-up takes.
void remove_temporary(const std::filesystem::path& temporary) {
  std::error_code ignored;
  std::filesystem::remove(temporary, ignored);
}

}  // namespace

std::string sentinel_content(std::string_view version) {
  const json record = {{"version", std::string(version)}};
  return record.dump(-1, ' ', false, json::error_handler_t::replace);
}

bool records_version(std::string_view content, std::string_view version) {
  const json parsed = json::parse(content, nullptr, /*allow_exceptions=*/false);
  if (!parsed.is_object()) return false;
  const auto found = parsed.find("version");
  return found != parsed.end() && found->is_string() &&
         found->get_ref<const std::string&>() == version;
}

PreparedRecord::PreparedRecord(PreparedRecord&& other) noexcept
    : home_(std::move(other.home_)), temporary_(std::exchange(other.temporary_, {})) {}

PreparedRecord& PreparedRecord::operator=(PreparedRecord&& other) noexcept {
  if (this != &other) {
    if (!temporary_.empty()) remove_temporary(temporary_);
    home_ = std::move(other.home_);
    temporary_ = std::exchange(other.temporary_, {});
  }
  return *this;
}

PreparedRecord::~PreparedRecord() {
  if (!temporary_.empty()) remove_temporary(temporary_);
}

Error record_sentinel(const std::filesystem::path& home, std::string_view version) {
  PreparedRecord record;
  if (Error error = PreparedRecord::prepare(home, version, record)) return error;
  return record.commit();
}

}  // namespace vrim
