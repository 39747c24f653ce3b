// The destination check that runs before a download, on real folders and files.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "Destination.h"
#include "Files.h"
#include "TempDir.h"

namespace fs = std::filesystem;
using namespace tessel::test;

namespace {

const std::string kUrl = "http://127.0.0.1:8642/pkg/file.bin";

std::string RefusalOf(const std::string &text, const std::string &url = kUrl, int parts = 5) {
  try {
    CheckDestination(text, url, parts);
  } catch (const EDestinationError &e) {
    return e.what();
  }
  return "not refused";
}

TEST(CheckDestination, AFileOrAFolderToSaveInto) {
  TempDir dir;
  const std::string folder = dir.path().string();
  fs::create_directory(dir.path() / "sub");
  write_file(dir.path() / "old.bin", "old");
  struct Case {
    std::string text, path;
    bool exists;
  };
  const Case cases[] = {
      {folder + "/new.bin", folder + "/new.bin", false},
      {folder + "/old.bin", folder + "/old.bin", true},
      {folder, folder + "/file.bin", false},
      {folder + "/sub/", folder + "/sub/file.bin", false},
  };
  for (const Case &c : cases) {
    const CheckedDestination d = CheckDestination(c.text, kUrl, 5);
    EXPECT_EQ(d.path, c.path) << c.text;
    EXPECT_EQ(d.exists, c.exists) << c.text;
  }
  // The check leaves nothing behind.
  EXPECT_EQ(file_names(dir.path()), (std::set<std::string>{"old.bin", "sub"}));
  EXPECT_TRUE(file_names(dir.path() / "sub").empty());
}

TEST(CheckDestination, ARelativeNameIsTakenFromTheCurrentFolder) {
  TempDir dir;
  const fs::path before = fs::current_path();
  fs::current_path(dir.path());
  const CheckedDestination d = CheckDestination("file.bin", kUrl, 3);
  const std::string refusal = RefusalOf("missing/file.bin");
  fs::current_path(before);
  EXPECT_EQ(d.path, "file.bin");
  EXPECT_EQ(refusal, "Cannot save the download as \"" + (dir.path() / "missing/file.bin").string() +
                         "\": the folder \"" + (dir.path() / "missing").string() +
                         "\" does not exist");
}

TEST(CheckDestination, RefusesWhatCannotBeWritten) {
  TempDir dir;
  const std::string folder = dir.path().string();
  fs::create_directories(dir.path() / "taken" / "file.bin");
  const std::string fifo = folder + "/pipe";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  struct Case {
    std::string text, url, refusal;
  };
  const Case cases[] = {
      {"", kUrl, "No destination file: enter the name to save the download as"},
      {folder, "http://127.0.0.1/dir/",
       "Cannot save the download into the folder \"" + folder +
           "\": the URL names no file; add a file name to the destination"},
      {folder + "/nowhere/", kUrl,
       "Cannot save the download as \"" + folder + "/nowhere/file.bin\": the folder \"" + folder +
           "/nowhere\" does not exist"},
      {folder + "/taken", kUrl,
       "Cannot save the download as \"" + folder + "/taken/file.bin\": that is a folder"},
      {fifo, kUrl, "Cannot save the download as \"" + fifo + "\": that is not a plain file"},
      // Nobody, root included, can make files in /sys.
      {"/sys/file.bin", kUrl,
       "Cannot save the download as \"/sys/file.bin\": the folder \"/sys\" cannot be written: "
       "Permission denied"},
  };
  for (const Case &c : cases)
    EXPECT_EQ(RefusalOf(c.text, c.url), c.refusal) << c.text;
}

TEST(CheckDestination, ThePartFilesNamesMustFitTheFolder) {
  TempDir dir;
  const std::string folder = dir.path().string() + "/";
  // 255 characters is the limit of the common file systems; 30 parts add two digits.
  EXPECT_NO_THROW(CheckDestination(folder + std::string(253, 'a'), kUrl, 30));
  EXPECT_NO_THROW(CheckDestination(folder + std::string(254, 'a'), kUrl, 10));
  EXPECT_EQ(RefusalOf(folder + std::string(254, 'a'), kUrl, 30),
            "Cannot save the download as \"" + folder + std::string(254, 'a') +
                "\": the name is too long for its folder (at most 253 characters, leaving room "
                "for the part files' numbers)");
  // A URL with a long query, saved into a folder.
  EXPECT_NE(RefusalOf(folder, "http://h/get?" + std::string(300, 'q')), "not refused");
}

}  // namespace
