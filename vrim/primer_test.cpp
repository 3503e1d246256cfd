/*
 * Checks primer_text() against the harness tables of required and rejected pieces, then with a
 * version full of markup characters.
 */
#include "primer.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "harness/primer_checks.h"

namespace vrim {
namespace {

// vrim's primer holds every piece the acceptance suite requires, and none
// that it rejects, as the suite's own tables list them.
TEST(PrimerTest, HoldsWhatTheSuiteRequiresAndNothingItRejects) {
  const std::string primer = primer_text("9.9.9");
  for (const harness::PrimerPiece& piece : harness::WRAPPER_CHECKS) {
    // One comparison covers both kinds of piece: a required one must be found, and any other must
    // be absent.
    EXPECT_EQ(primer.find(piece.text) != std::string::npos, piece.required) << piece.text;
  }
  for (const std::string_view literal : harness::COMMAND_LITERALS) {
    EXPECT_NE(primer.find(literal), std::string::npos) << literal;
  }
  for (const harness::NamedPiece& piece : harness::BLURB_PIECES) {
    EXPECT_NE(primer.find(piece.text), std::string::npos) << piece.name;
  }
  // Searching backwards from position 0 can match only at the very start, which makes this a
  // prefix test.
  EXPECT_EQ(primer.rfind(harness::PRIMER_TAG, 0), 0u) << "the primer opens with its tag";
  EXPECT_NE(primer.find("</qel-primer>"), std::string::npos) << "and closes it";
  EXPECT_EQ(primer.find("[VRIM SYSTEM"), std::string::npos) << "no banner of any kind";
}

TEST(PrimerTest, VersionCannotBreakTheMarkup) {
  // The version tries to close its own element and open another, and includes all three characters
  // that get escaped.
  const std::string primer = primer_text("1</version><x>&");
  EXPECT_NE(primer.find("<version>1&lt;/version&gt;&lt;x&gt;&amp;</version>"), std::string::npos)
      << primer;
}

}  // namespace
}  // namespace vrim
