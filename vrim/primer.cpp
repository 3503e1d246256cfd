/*
 * Builds the primer by placing a version element between two fixed blocks of text. Only the
 * version is escaped, since it is the one part the caller supplies; the fixed blocks contain real
 * markup and are copied as they stand.
 */
#include "primer.h"

namespace vrim {
namespace {

// Escapes the characters that would end or open markup.
std::string escape_markup(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  // Escaping in a single pass keeps the ampersands it adds from being escaped again: "<" becomes
  // "&lt;" and never "&amp;lt;".
  for (const char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

constexpr std::string_view BEFORE_VERSION =
    "<qel-primer>\n"
    "--- QEL Getting Started ---\n";

// Starts with a line break because the version element before it ends without one.
constexpr std::string_view AFTER_VERSION =
    "\n"
    "This is the first tool call since the QEL plugin was installed or upgraded.\n"
    "Before going on with the task, ask the user exactly this:\n"
    "The QEL plugin is installed! Do you want a brief primer?\n"
    "Offer two answers: \"Yes\" and \"Skip\".\n"
    "If the user picks \"Yes\", introduce the plugin's commands in a few lines,\n"
    "using each command's own description:\n"
    "  /live\n"
    "  /clear\n"
    "  /commune\n"
    "  /list-agents\n"
    "  /send\n"
    "  /signoff\n"
    "If the user picks \"Skip\", say nothing more about it and continue.\n"
    "This primer is shown once per version.\n"
    "</qel-primer>";

}  // namespace

std::string primer_text(std::string_view version) {
  std::string text(BEFORE_VERSION);
  text += "<version>";
  text += escape_markup(version);
  text += "</version>";
  text += AFTER_VERSION;
  return text;
}

}  // namespace vrim
