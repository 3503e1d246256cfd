// The entry of the fixtures' own tests: the suite's clean-up on signals,
// as the suite's own entry installs it, then the tests.
#include <gtest/gtest.h>

#include "runner/interrupt_cleanup.h"

int main(int argc, char** argv) {
  runner::clean_up_on_termination_signals();
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
