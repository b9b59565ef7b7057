// The tests' entry point. Like the application, the tests ignore SIGPIPE: a
// peer that vanishes is an error to handle, never a reason for the process to die.

#include <gtest/gtest.h>

#include <csignal>

int main(int argc, char** argv) {
  std::signal(SIGPIPE, SIG_IGN);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
