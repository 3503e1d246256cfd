// The getting-started text shown to the agent on the first hook call.
#pragma once

#include <string>
#include <string_view>

namespace vrim {

// The primer for package `version`, enclosed in <qel-primer>...</qel-primer>.
// It is addressed to the agent: it asks the agent to offer the user a short
// tour of the plugin's commands, and states the version in a <version>
// element (escaped, so that a version can never break the markup).
std::string primer_text(std::string_view version);

}  // namespace vrim
