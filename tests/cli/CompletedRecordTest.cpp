// The record of completed files: trusted only for the same download and while the file is as
// it was.
#include "CompletedRecord.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>

#include "Files.h"
#include "TempDir.h"

using namespace tessel::test;

TEST(CompletedRecord, KnowsAFileOnlyWhileItIsAsItWasSaved) {
  TempDir state, files;
  const std::string record = (state.path() / "tessel/completed").string();
  const std::string wanted = (files.path() / "f.bin").string();
  const std::string saved = (files.path() / "f.bin.1").string();
  const std::string url = "http://127.0.0.1:1/f.bin";
  write_file(saved, "complete");
  CompletedRecord(record).add({url, wanted, saved, "\"v1\"", ""});

  // Another run reads what this one added.
  const CompletedRecord later(record);
  EXPECT_EQ(later.find(url, wanted, false), saved);
  EXPECT_EQ(later.find(url + "?other", wanted, false), "");
  EXPECT_EQ(later.find(url, (files.path() / "g.bin").string(), false), "");
  // With --overwrite the download is to sit at its name, and this one does not.
  EXPECT_EQ(later.find(url, wanted, true), "");
  struct stat st;
  ASSERT_EQ(::stat(record.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // Changed since (other bytes of the same size, a new time), or gone: not ours any more.
  const auto saved_at = std::filesystem::last_write_time(saved);
  write_file(saved, "COMPLETE");
  // File times may be coarser than two writes apart.
  std::filesystem::last_write_time(saved, saved_at + std::chrono::seconds(1));
  EXPECT_EQ(CompletedRecord(record).find(url, wanted, false), "");
  std::filesystem::remove(saved);
  EXPECT_EQ(CompletedRecord(record).find(url, wanted, false), "");
}

TEST(CompletedRecord, KeepsPathsWithTabsAndTheNewestEntryOfADownload) {
  TempDir state, files;
  const std::string record = (state.path() / "completed").string();
  const std::string folder = (files.path() / "a\tb%09").string();
  std::filesystem::create_directory(folder);
  const std::string wanted = folder + "/f.bin";
  write_file(wanted, "one");
  write_file(wanted + ".1", "two");
  CompletedRecord r(record);
  r.add({"http://h/f.bin", wanted, wanted, "", ""});
  r.add({"http://h/f.bin", wanted, wanted + ".1", "", ""});
  EXPECT_EQ(CompletedRecord(record).find("http://h/f.bin", wanted, false), wanted + ".1");
  // No path is stored twice, and the URL is stored as its hash alone.
  const std::string text = read_file(record);
  EXPECT_EQ(text.find("http://h"), std::string::npos) << text;
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 2) << text;
}
