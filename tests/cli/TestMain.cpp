// The tests of the built program: CTest runs each in a process of its own, several at once, and
// each process gets state, config, data and runtime folders of its own, which the programs it
// starts inherit: one test's record of completed files never meets another's (or that of a user
// or an earlier run), and nothing reaches the home of whoever runs the suite.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>

#include "TempDir.h"

namespace fs = std::filesystem;

int main(int argc, char *argv[]) {
  const tessel::test::TempDir home;
  for (const char *name : {"XDG_STATE_HOME", "XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_RUNTIME_DIR"}) {
    const fs::path folder = home.path() / name;
    fs::create_directory(folder);
    fs::permissions(folder, fs::perms::owner_all);
    ::setenv(name, folder.c_str(), 1);
  }
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
