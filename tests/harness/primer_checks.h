// What the suite looks for in a primer, as tables: the pieces it must hold,
// and the wrappers, attributes and banners it must not. The seven tests read
// them (tests/primer_first_run.cpp), and so does what holds the download's
// description of the contract to them.
#pragma once

#include <array>
#include <string_view>

namespace harness {

// The tag that marks a primer as shown.
inline constexpr std::string_view PRIMER_TAG = "<qel-primer>";

// A piece of text a primer must hold (or must not), and the words of the
// check that looks for it, which the failure message goes on from with
// "; got: " and the primer.
struct PrimerPiece {
  std::string_view text;
  bool required;
  std::string_view message;
  // Whether the first-install test checks it too; the perch-less test
  // checks every one.
  bool first_install;
};

// The tag, the tool's message wrappers, its priority attribute and its
// system banners, in the order they are checked.
inline constexpr std::array<PrimerPiece, 6> WRAPPER_CHECKS = {{
    {PRIMER_TAG, true, "additionalContext must contain <qel-primer>", true},
    {"<vrim_messages>", false, "primer must NOT be wrapped in <vrim_messages>", true},
    {"<vrim_message", false, "primer must NOT be wrapped in <vrim_message>", false},
    {"priority=\"", false, "primer must NOT carry priority classification", false},
    {"[VRIM SYSTEM]", false, "primer must NOT contain [VRIM SYSTEM] banner", true},
    {"[VRIM SYSTEM - HIGHEST PRIORITY]", false,
     "primer must NOT contain [VRIM SYSTEM - HIGHEST PRIORITY] banner", false},
}};

// The commands the primer names; each is checked as "literal `<command>`".
inline constexpr std::array<std::string_view, 6> COMMAND_LITERALS = {
    "/live", "/clear", "/commune", "/list-agents", "/send", "/signoff"};

// The other pieces of the primer's wording, each with what its check calls
// it: "additionalContext must contain <name>".
struct NamedPiece {
  std::string_view text;
  std::string_view name;
};
inline constexpr std::array<NamedPiece, 5> BLURB_PIECES = {{
    {"--- QEL Getting Started ---", "the verbatim header"},
    {"The QEL plugin is installed! Do you want a brief primer?", "exact question wording"},
    {"\"Yes\"", "\"Yes\" label"},
    {"\"Skip\"", "\"Skip\" label"},
    {"<version>9.9.9</version>", "<version>9.9.9</version>"},
}};

}  // namespace harness
