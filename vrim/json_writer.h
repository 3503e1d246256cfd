// Writing JSON text: the envelope and the sentinel are a few fixed members
// around one string each.
#pragma once

#include <string>
#include <string_view>

namespace vrim {

// Appends `text` to `out` as a JSON string, quotes included: '"' and '\'
// escaped, control characters as \b \f \n \r \t or \u00XX, everything else
// as it is. Ill-formed UTF-8 is replaced with U+FFFD (a byte at a time), so
// the result is always valid JSON.
void append_json_string(std::string& out, std::string_view text);

}  // namespace vrim
