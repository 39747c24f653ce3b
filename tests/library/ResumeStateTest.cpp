// The resume state file: round trips, damage of every kind detected, crash-safe replacement.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <functional>

#include "Files.h"
#include "InChild.h"
#include "TempDir.h"
#include "storage/resume_state.h"

using namespace tessel::test;
namespace fs = std::filesystem;

namespace {

qn::ResumeState sample() {
  qn::ResumeState s;
  s.url = "http://127.0.0.1:8080/dir/a file.bin?x=1&y=%41";
  s.url_sha256 = "5f1e7a0c2b9d4e6f8a1b3c5d7e9f0a2b4c6d8e0f1a3b5c7d9e1f2a4b6c8d0e2f";
  s.final_url = "http://127.0.0.1:8080/cdn/a%20file.bin";
  s.size = 1000;
  s.etag = "\"v1-abc\"";
  s.last_modified = "Tue, 22 Dec 2026 05:00:00 GMT";
  s.storage = "parts";
  s.data_path = "/tmp/out.bin";
  s.connections = 3;
  s.pieces = {{0, 0, 120, 400}, {1, 400, 400, 700}, {1, 700, 750, 800}, {2, 800, 1000, 1000}};
  s.verified = "0-3,7";
  return s;
}

// The checksum the format promises (FNV-1a, 64 bits), computed here on its own so that tests can
// write files by hand.
std::string fnv1a64_hex(const std::string &bytes) {
  std::uint64_t hash = 14695981039346656037ull;
  for (unsigned char c : bytes) {
    hash ^= c;
    hash *= 1099511628211ull;
  }
  char out[17];
  std::snprintf(out, sizeof out, "%016llx", static_cast<unsigned long long>(hash));
  return out;
}

std::string with_checksum(const std::string &body) {
  return body + "checksum " + fnv1a64_hex(body) + "\n";
}

pid_t dead_pid() {
  const pid_t child = ::fork();
  if (child == 0)
    ::_exit(0);
  ::waitpid(child, nullptr, 0);
  return child;
}

class ResumeStateTest : public testing::Test {
 protected:
  void SetUp() override { descriptors_ = open_descriptors(); }
  void TearDown() override { EXPECT_EQ(open_descriptors(), descriptors_) << "descriptors leaked"; }

  std::string at(const std::string &name) const { return dir_.path() / name; }

  // Loads path; on anything but Loaded the state given in must come back untouched.
  qn::LoadStatus load(const std::string &path, qn::ResumeState &state, std::string &why) {
    const qn::ResumeState before = state;
    why.clear();
    const qn::LoadStatus status = qn::load_resume_state(path, state, why);
    if (status != qn::LoadStatus::Loaded) {
      EXPECT_EQ(state, before) << "a refused file changed the state";
    }
    if (status == qn::LoadStatus::Invalid) {
      EXPECT_FALSE(why.empty()) << "Invalid without a reason";
    }
    return status;
  }

  TempDir dir_;
  std::size_t descriptors_ = 0;
};

TEST_F(ResumeStateTest, AwkwardValuesRoundTripOnTheirOwnLines) {
  const std::string values[] = {
      "http://h/with spaces and trailing space ",
      "http://h/line\nbreak\r\nand\rreturns",
      "http://h/100%25 %zz %",
      "http://h/Ünïcødé/файл/文件.bin",
      std::string("http://h/nul\0inside\ttab\x01\x1f\x7f\xff", 27),
      "http://h/" + std::string(200000, 'x'),
      "",
  };
  for (const std::string &value : values) {
    SCOPED_TRACE(value.substr(0, 60));
    qn::ResumeState s = sample();
    s.url = value.empty() ? "u" : value;
    s.final_url = value;
    s.etag = value;
    s.last_modified = value;
    s.data_path = "/tmp/" + value;
    std::string error;
    ASSERT_TRUE(qn::save_resume_state(at("state"), s, error)) << error;
    const std::string text = read_file(at("state"));
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 12 + 4) << "a value broke its line";
    qn::ResumeState got;
    std::string why;
    ASSERT_EQ(load(at("state"), got, why), qn::LoadStatus::Loaded) << why;
    EXPECT_EQ(got, s);
  }
  EXPECT_EQ(file_names(dir_.path()), (std::set<std::string>{"state"})) << "no temporary left";
}

TEST_F(ResumeStateTest, EveryTruncationAndEveryFlippedBitIsDetected) {
  std::string error;
  ASSERT_TRUE(qn::save_resume_state(at("state"), sample(), error)) << error;
  const std::string whole = read_file(at("state"));
  qn::ResumeState got;
  std::string why;
  for (std::size_t n = 0; n < whole.size(); ++n) {
    write_file(at("state"), whole.substr(0, n));
    ASSERT_EQ(load(at("state"), got, why), qn::LoadStatus::Invalid) << "cut at " << n;
  }
  for (std::size_t i = 0; i < whole.size(); ++i) {
    for (int bit = 0; bit < 8; ++bit) {
      std::string damaged = whole;
      damaged[i] = static_cast<char>(damaged[i] ^ (1 << bit));
      write_file(at("state"), damaged);
      ASSERT_EQ(load(at("state"), got, why), qn::LoadStatus::Invalid)
          << "byte " << i << " bit " << bit;
    }
  }
  write_file(at("state"), whole);
  ASSERT_EQ(load(at("state"), got, why), qn::LoadStatus::Loaded) << why;
  EXPECT_EQ(got, sample());
}

// Files with a correct checksum whose contents cannot be trusted.
TEST_F(ResumeStateTest, InconsistentContentsAreInvalidWithTheirReason) {
  const std::string head =
      "tessel-resume 1\nurl http://h/f\nfinal-url http://h/f\nsize 100\netag \"e\"\n"
      "last-modified \n";
  const std::string tail = "data-path /tmp/x\nconnections 2\n";
  const std::string two_pieces = "piece 0 0 10 50\npiece 1 50 50 100\n";
  auto parts = [&](const std::string &pieces) { return head + "storage parts\n" + tail + pieces; };
  struct Case {
    std::string body;
    const char *reason;  // empty: the file is good
  };
  const Case cases[] = {
      {parts(two_pieces), ""},
      {parts("piece 1 50 50 100\npiece 0 0 50 50\n"), ""},  // any order of lines
      {parts(two_pieces + "piece 1 100 100 100\n"), ""},    // a segment without bytes
      {head + "storage single\n" + tail + "piece 1 0 0 50\npiece 0 50 50 100\n", ""},
      {parts("piece 1 0 0 50\npiece 0 50 50 100\n"), "its part file would be joined before it"},
      {"tessel-resume 2\n" + parts(two_pieces).substr(16), "written in format 2"},
      {"tessel-resum 1\n" + parts(two_pieces).substr(16), "not a resume state file"},
      {parts("piece 0 0 10 60\npiece 1 50 50 100\n"), "overlap at byte 50"},
      {parts("piece 0 0 10 40\npiece 1 50 50 100\n"), "bytes 40 to 49 belong to no piece"},
      {parts("piece 0 0 10 50\npiece 1 50 50 90\n"), "bytes 90 to 99 belong to no piece"},
      {parts("piece 0 0 10 50\n"), "bytes 50 to 99 belong to no piece"},
      {parts("piece 0 0 10 50\npiece 1 50 50 101\n"), "[50, 101) does not lie in the file's 100"},
      {parts("piece 0 -1 10 50\npiece 1 50 50 100\n"), "[-1, 50) does not lie"},
      {parts("piece 0 0 10 50\npiece 1 50 40 100\n"), "on disk up to 40, outside [50, 100]"},
      {parts("piece 0 0 51 50\npiece 1 50 50 100\n"), "on disk up to 51, outside [0, 50]"},
      {parts("piece 0 0 10 50\npiece 2 50 50 100\n"), "segment 2, outside 0 to 1"},
      {parts("piece -1 0 10 50\npiece 1 50 50 100\n"), "segment -1, outside 0 to 1"},
      {parts("piece 0 0 10 50\npiece 1 50 50\n"), "not four numbers"},
      {parts("piece 0 0 10 50\npiece 1 50  50 100\n"), "not four numbers"},
      {parts("piece 0 0 10 50\npiece 1 50 50 +100\n"), "not four numbers"},
      {head + "storage cloud\n" + tail + two_pieces, "storage kind \"cloud\" is unknown"},
      {head + "storage parts\ndata-path /tmp/x\nconnections 0\n" + two_pieces,
       "connection count 0 is outside 1 to 30"},
      {head + "storage parts\ndata-path /tmp/x\nconnections 31\n" + two_pieces,
       "connection count 31 is outside 1 to 30"},
      {head + "storage parts\ndata-path /tmp/x\nconnections two\n" + two_pieces,
       "connection count \"two\" is not a number"},
      {parts(two_pieces + "size 100\n"), "two lines \"size\""},
      {parts(two_pieces).replace(parts(two_pieces).find("size 100"), 8, "size -1"),
       "size is unknown"},
      {parts(two_pieces).replace(parts(two_pieces).find("size 100"), 8, "size 1e2"),
       "size \"1e2\" is not a number"},
      {parts(two_pieces).replace(parts(two_pieces).find("url http://h/f\n"), 15, ""),
       "no line \"url\""},
      {parts(two_pieces).replace(parts(two_pieces).find("url http://h/f"), 14, "url "),
       "names no URL"},
      {parts(two_pieces + "colour blue\n"), "unknown line \"colour\""},
      {parts(two_pieces + "piece\n"), "line \"piece\" without a value"},
      {parts(two_pieces).replace(parts(two_pieces).find("/h/f"), 4, "/h/%zz"),
       "its url is badly escaped"},
      {parts(two_pieces).replace(parts(two_pieces).find("/h/f"), 4, "/h/%41"),
       "its url is badly escaped"},
      {parts(two_pieces).replace(parts(two_pieces).find("/h/f"), 4, "/h/\tf"),
       "its url is badly escaped"},
      {parts(two_pieces).replace(parts(two_pieces).find("/h/f"), 4, "/h/%2"),
       "its url is badly escaped"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.body);
    write_file(at("state"), with_checksum(c.body));
    qn::ResumeState got;
    std::string why;
    const qn::LoadStatus status = load(at("state"), got, why);
    if (*c.reason == '\0') {
      EXPECT_EQ(status, qn::LoadStatus::Loaded) << why;
    } else {
      EXPECT_EQ(status, qn::LoadStatus::Invalid);
      EXPECT_NE(why.find(c.reason), std::string::npos) << why;
    }
  }
}

TEST_F(ResumeStateTest, InconsistentStatesAreNeverWritten) {
  qn::ResumeState overlapping = sample();
  overlapping.pieces[1].first = 399;
  qn::ResumeState no_size = sample();
  no_size.size = -1;
  no_size.pieces.clear();
  for (const qn::ResumeState &s : {overlapping, no_size}) {
    std::string error;
    EXPECT_FALSE(qn::save_resume_state(at("state"), s, error));
    EXPECT_EQ(error.rfind("The resume state for " + at("state") + " was not written: ", 0), 0u)
        << error;
  }
  EXPECT_TRUE(file_names(dir_.path()).empty());
}

TEST_F(ResumeStateTest, MissingAndUnreadableFiles) {
  qn::ResumeState got;
  std::string why;
  EXPECT_EQ(load(at("none"), got, why), qn::LoadStatus::Missing);
  fs::create_directory(at("folder"));
  EXPECT_EQ(load(at("folder"), got, why), qn::LoadStatus::Invalid);
  write_file(at("empty"), "");
  EXPECT_EQ(load(at("empty"), got, why), qn::LoadStatus::Invalid);
  EXPECT_EQ(why, "it is truncated");
}

// A crash between writing the temporary file and the rename leaves the old state in force; the
// next save replaces it and clears what the dead process left, but not a live one's.
TEST_F(ResumeStateTest, ATemporaryFileLeftByACrashNeverShadowsTheState) {
  qn::ResumeState old_state = sample(), new_state = sample();
  new_state.pieces[0].committed = 400;
  std::string error;
  ASSERT_TRUE(qn::save_resume_state(at("other"), new_state, error)) << error;
  const std::string dead = at("state.tmp-" + std::to_string(dead_pid()));
  const std::string live = at("state.tmp-" + std::to_string(::getppid()));
  const std::string own = at("state.tmp-" + std::to_string(::getpid()));
  ASSERT_TRUE(qn::save_resume_state(at("state"), old_state, error)) << error;
  fs::rename(at("other"), dead);
  write_file(live, "a save in progress elsewhere");
  write_file(own, "left by a failed save of this process");

  qn::ResumeState got;
  std::string why;
  ASSERT_EQ(load(at("state"), got, why), qn::LoadStatus::Loaded) << why;
  EXPECT_EQ(got, old_state);

  ASSERT_TRUE(qn::save_resume_state(at("state"), new_state, error)) << error;
  ASSERT_EQ(load(at("state"), got, why), qn::LoadStatus::Loaded) << why;
  EXPECT_EQ(got, new_state);
  EXPECT_EQ(file_names(dir_.path()),
            (std::set<std::string>{"state", fs::path(live).filename().string()}));
}

TEST_F(ResumeStateTest, RemoveTakesTheStateAndItsTemporariesOnly) {
  const std::set<std::string> foreign{"state.tmp-",       "state.tmp-notes", "state.tmp-12x",
                                      "statefile.tmp-12", "other.tmp-12",    "state.old"};
  for (const std::string &name : foreign)
    write_file(at(name), "theirs");
  write_file(at("state.tmp-12"), "leftover");
  write_file(at("state.tmp-4194305"), "leftover");
  std::string error;
  ASSERT_TRUE(qn::save_resume_state(at("state"), sample(), error)) << error;
  qn::remove_resume_state(at("state"));
  EXPECT_EQ(file_names(dir_.path()), foreign);
  qn::remove_resume_state(at("state"));  // nothing there: nothing happens
  EXPECT_EQ(file_names(dir_.path()), foreign);
}

TEST_F(ResumeStateTest, SaveInAFolderThatIsNotWritableFails) {
  ::chmod(dir_.path().c_str(), 0755);
  fs::create_directory(at("ro"));
  ::chmod(at("ro").c_str(), 0555);
  const std::string got = in_child([&] {
    std::string error = drop_root();
    if (!error.empty())
      return error;
    return qn::save_resume_state(at("ro/state"), sample(), error) ? std::string("saved") : error;
  });
  EXPECT_EQ(got,
            "The resume state file " + at("ro/state") + " could not be written: Permission denied");
  EXPECT_TRUE(file_names(at("ro")).empty());
}

// A disk that fills between two saves keeps the first save in force and nothing beside it.
TEST_F(ResumeStateTest, SaveOnAFullFileSystemKeepsThePreviousState) {
  qn::ResumeState first = sample(), second = sample();
  second.pieces[0].committed = 400;
  const std::string got = in_child([&] {
    const std::string why = mount_small_tmpfs(dir_.path(), 16 << 10);
    if (!why.empty())
      return "skip: " + why;
    std::string error;
    if (!qn::save_resume_state(at("state"), first, error))
      return "first save: " + error;
    // Fill what is left.
    const std::string filler(4096, 'x');
    const int fd = ::open(at("filler").c_str(), O_WRONLY | O_CREAT, 0644);
    while (::write(fd, filler.data(), filler.size()) > 0) {
    }
    ::close(fd);
    std::string out = qn::save_resume_state(at("state"), second, error) ? "saved" : error;
    qn::ResumeState loaded;
    std::string why_not;
    const qn::LoadStatus status = qn::load_resume_state(at("state"), loaded, why_not);
    out +=
        status == qn::LoadStatus::Loaded && loaded == first ? "\nfirst in force" : "\n" + why_not;
    for (const std::string &name : file_names(dir_.path()))
      out += "\n" + name;
    return out;
  });
  if (got.starts_with("skip: "))
    GTEST_SKIP() << "no private tmpfs here (" << got.substr(6) << ")";
  EXPECT_EQ(got,
            "The resume state file " + at("state") +
                " could not be written: No space left on device\nfirst in force\nfiller\nstate");
}

}  // namespace
