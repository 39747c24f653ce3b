// The record of completed files: trusted only for the same download and while the file is as
// it was.
#include "CompletedRecord.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <thread>
#include <vector>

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
  // Another download that took the same file since speaks for it now.
  r.add({"http://h/g.bin", folder + "/g.bin", wanted + ".1", "", ""});
  EXPECT_EQ(CompletedRecord(record).find("http://h/f.bin", wanted, false), "");
  EXPECT_EQ(CompletedRecord(record).find("http://h/g.bin", folder + "/g.bin", false),
            wanted + ".1");
  // The URL is stored as its hash alone.
  const std::string text = read_file(record);
  EXPECT_EQ(text.find("http://h"), std::string::npos) << text;
}

// Past its bound the record is rewritten with what still counts: the newest entry of each
// download whose file is as it was, no more than half the bound.
TEST(CompletedRecord, GrownPastItsBoundKeepsOnlyWhatStillCounts) {
  TempDir state, files;
  const std::string record = (state.path() / "completed").string();
  auto path = [&](int i) { return (files.path() / ("f" + std::to_string(i))).string(); };
  auto url = [](int i) { return "http://h/f" + std::to_string(i); };
  for (int i = 0; i < 6; ++i)
    write_file(path(i), "file " + std::to_string(i));
  CompletedRecord r(record, 6);
  for (int i = 0; i < 5; ++i)
    r.add({url(i), path(i), path(i), "", ""});
  r.add({url(0), path(0), path(0), "", ""});  // a newer entry of the first download
  std::filesystem::remove(path(4));
  auto lines = [&] {
    const std::string text = read_file(record);
    return std::count(text.begin(), text.end(), '\n') - 1;  // less the header
  };
  EXPECT_EQ(lines(), 6);  // appended, nothing rewritten yet
  r.add({url(5), path(5), path(5), "", ""});
  // Left: f5 (just added), f0 (newest) and f3, half the bound; f4's file is gone, f1 and f2 are
  // the oldest.
  EXPECT_EQ(lines(), 3);
  const CompletedRecord later(record, 6);
  for (int i : {0, 3, 5})
    EXPECT_EQ(later.find(url(i), path(i), false), path(i)) << i;
  for (int i : {1, 2, 4})
    EXPECT_EQ(later.find(url(i), path(i), false), "") << i;
}

// Lines that are not whole entries (cut short by a crash, of another version, a size that is no
// number) are forgotten, and the entries around them still count.
TEST(CompletedRecord, ForgetsBrokenLinesAndKeepsTheOthers) {
  TempDir state, files;
  const std::string record = (state.path() / "completed").string();
  const std::string a = (files.path() / "a").string(), b = (files.path() / "b").string();
  write_file(a, "aaa");
  write_file(b, "bbb");
  CompletedRecord(record).add({"http://h/a", a, a, "", ""});
  const std::string good = read_file(record);
  const std::string entry = good.substr(good.find('\n') + 1);  // the header's line, then a's
  std::string broken = entry;
  broken.replace(broken.find('\t'), 1, " ");  // six fields
  std::string wordy = entry;
  wordy.insert(wordy.find('\t') + 1, "x");  // a size that is no number
  std::string longer = entry;
  longer.insert(longer.size() - 1, "\textra");  // eight fields
  write_file(record, good + broken + wordy + longer + "\n#\n");
  CompletedRecord r(record);
  r.add({"http://h/b", b, b, "", ""});
  EXPECT_EQ(CompletedRecord(record).find("http://h/a", a, false), a);
  EXPECT_EQ(CompletedRecord(record).find("http://h/b", b, false), b);
  // An entry cut short, with no line break, is not taken even when its fields look whole.
  // The next entry is not glued to it.
  write_file(record, good.substr(0, good.size() - 1));
  EXPECT_EQ(CompletedRecord(record).find("http://h/a", a, false), "");
  CompletedRecord(record).add({"http://h/b", b, b, "", ""});
  EXPECT_EQ(CompletedRecord(record).find("http://h/b", b, false), b);
}

// Files that end together are added from several threads at once, while the record is read: every
// entry reaches the disk whole, each on a line of its own, and each call returns with its own in.
TEST(CompletedRecord, AddsFromSeveralThreadsAtOnceLoseNothing) {
  TempDir state, files;
  const std::string record = (state.path() / "completed").string();
  constexpr int threads = 8, each = 25;
  auto path = [&](int i) { return (files.path() / ("f" + std::to_string(i))).string(); };
  auto url = [](int i) { return "http://h/f" + std::to_string(i); };
  for (int i = 0; i < threads * each; ++i)
    write_file(path(i), "file " + std::to_string(i));
  CompletedRecord r(record);
  std::vector<std::thread> adders;
  std::atomic<int> missing{0};
  for (int t = 0; t < threads; ++t)
    adders.emplace_back([&, t] {
      for (int k = 0; k < each; ++k) {
        const int i = t * each + k;
        r.add({url(i), path(i), path(i), "", ""});
        if (r.find(url(i), path(i), false) != path(i))
          ++missing;
      }
    });
  for (std::thread &a : adders)
    a.join();
  EXPECT_EQ(missing.load(), 0);
  const std::string text = read_file(record);
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), threads * each + 1);  // and the header
  const CompletedRecord later(record);
  for (int i = 0; i < threads * each; ++i)
    EXPECT_EQ(later.find(url(i), path(i), false), path(i)) << i;
}
