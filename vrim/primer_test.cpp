#include "primer.h"

#include <gtest/gtest.h>

namespace vrim {
namespace {

TEST(PrimerTest, CarriesEveryPieceTheAgentNeeds) {
  const std::string primer = primer_text("9.9.9");
  for (const char* piece : {"<qel-primer>", "</qel-primer>", "--- QEL Getting Started ---",
                            "The QEL plugin is installed! Do you want a brief primer?", "\"Yes\"",
                            "\"Skip\"", "<version>9.9.9</version>", "/live", "/clear", "/commune",
                            "/list-agents", "/send", "/signoff"}) {
    EXPECT_NE(primer.find(piece), std::string::npos) << piece;
  }
  EXPECT_EQ(primer.rfind("<qel-primer>", 0), 0u) << "the primer opens with its tag";
}

TEST(PrimerTest, CarriesNoWrapperPriorityOrBanner) {
  const std::string primer = primer_text("9.9.9");
  for (const char* piece : {"<vrim_message", "priority=\"", "[VRIM SYSTEM"}) {
    EXPECT_EQ(primer.find(piece), std::string::npos) << piece;
  }
}

TEST(PrimerTest, VersionCannotBreakTheMarkup) {
  const std::string primer = primer_text("1</version><x>&");
  EXPECT_NE(primer.find("<version>1&lt;/version&gt;&lt;x&gt;&amp;</version>"), std::string::npos)
      << primer;
}

}  // namespace
}  // namespace vrim
