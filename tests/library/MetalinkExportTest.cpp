// The C export's Metalink calls: the files a document lists, and one of them downloaded into
// the part files from every source the document gives, each on a loopback address of its own,
// with its pieces and digest checked and each segment's source told.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "Metalinks.h"
#include "Recorder.h"
#include "TempDir.h"
#include "TestServer.h"

using namespace tessel::test;
using namespace std::chrono_literals;

namespace {

struct Listed {
  std::int32_t index;
  std::string name;
  std::int64_t size;
  std::int32_t urls;
  std::string first;  // "-" for none
};

struct Listing {
  std::int32_t result = 0;
  std::vector<Listed> files;
  std::vector<ErrorReport> errors;
};

Listing list(const std::string &path) {
  Listing out;
  out.result = curl_qnReadMetalink(
      path.c_str(),
      [](void *self, std::int32_t index, const char *name, std::int64_t size, std::int32_t urls,
         const char *first) {
        static_cast<Listing *>(self)->files.push_back(
            {index, name, size, urls, first ? first : "-"});
      },
      [](void *self, const char *text, std::int32_t code) {
        static_cast<Listing *>(self)->errors.push_back({text, code});
      },
      &out);
  return out;
}

// Byte counts of the GETs a server answered.
std::uint64_t served(const TestServer &server) {
  std::uint64_t sum = 0;
  for (const auto &r : server.requests())
    if (r.method == "GET")
      sum += r.body_bytes;
  return sum;
}

std::set<std::string> sources_told(const Recorder &rec) {
  std::set<std::string> out;
  for (const SourceReport &s : rec.sources)
    out.insert(s.source);
  return out;
}

std::string dump(const Recorder &rec) {
  std::string out;
  for (const auto &m : rec.messages)
    out += "  " + m + "\n";
  for (const auto &e : rec.errors)
    out += "  error " + std::to_string(e.code) + ": " + e.text + "\n";
  return out;
}

class MetalinkExport : public testing::Test {
 protected:
  MetalinkExport() { paced_.pace = 1 << 20; }

  std::string write_metalink(const std::vector<MetalinkFile> &files) {
    const std::string path = (dir_.path() / "list.meta4").string();
    write_file(path, metalink_document(files));
    return path;
  }

  // Downloads file 0 of the Metalink at path over 4 segments into dest, stopped once a third
  // of its `size` bytes are here.
  void run_stopped_at_a_third(Recorder &stopped, const std::string &path,
                              const std::filesystem::path &dest, std::size_t size) {
    HttpFileRequest r = stopped.request({}, dest, 4);
    HttpFileRequestEx ex{};
    ex.structSize = sizeof ex;
    ex.request = &r;
    ex.metalinkPath = path.c_str();
    stopped.on_progress = [&] {
      if (stopped.progress.back().received_all > static_cast<double>(size) / 3)
        curl_qnStopHttpFileRequest(&r);
    };
    ASSERT_EQ(curl_qnGetHttpFileEx(&ex), QN_ERR_STOPPED) << dump(stopped);
  }

  // The next call continues that download, says so, and ends with the body in the part files.
  void expect_continued_to(const std::string &body, const std::string &path,
                           const std::filesystem::path &dest) {
    Recorder again;
    ASSERT_EQ(again.run_ex({}, dest, 4, path, 0), 1) << dump(again);
    EXPECT_TRUE(again.errors.empty()) << dump(again);
    bool continued = false;
    for (const auto &m : again.messages)
      continued = continued || m.rfind("Continuing", 0) == 0;
    EXPECT_TRUE(continued) << dump(again);
    EXPECT_TRUE(join_parts(dest, 4) == body);
  }

  TempDir dir_;
  // Slow enough for both sources to take a share, and for a stop midway.
  Reply paced_;
  TestServer first_{"127.0.0.1"};
  TestServer second_{"127.0.0.2"};
};

// Each file in order with its name, its size and its fetchable URLs.
TEST_F(MetalinkExport, ListsEachFile) {
  const std::string path = write_metalink({
      {"x", "abc", {"http://a.example/x", "ftp://b.example/x"}},
      {"p", "", {"ftp://b.example/p"}},
      {"docs/readme.txt", "", {"https://c.example/r", "http://d.example/r"}},
  });
  const Listing got = list(path);
  ASSERT_EQ(got.result, 3) << (got.errors.empty() ? "" : got.errors.front().text);
  ASSERT_EQ(got.files.size(), 3u);
  EXPECT_TRUE(got.errors.empty());
  EXPECT_EQ(got.files[0].name, "x");
  EXPECT_EQ(got.files[0].index, 0);
  EXPECT_EQ(got.files[0].size, 3);
  EXPECT_EQ(got.files[0].urls, 1);
  EXPECT_EQ(got.files[0].first, "http://a.example/x");
  EXPECT_EQ(got.files[1].size, -1);
  EXPECT_EQ(got.files[1].urls, 0) << "ftp is not fetched by the export";
  EXPECT_EQ(got.files[1].first, "-");
  EXPECT_EQ(got.files[2].index, 2);
  EXPECT_EQ(got.files[2].name, "docs/readme.txt");
  EXPECT_EQ(got.files[2].urls, 2);
  EXPECT_EQ(got.files[2].first, "https://c.example/r");
}

// A document that is not one, or names a file outside the folder, is refused with the Metalink
// code and a text naming it; nothing is listed.
TEST_F(MetalinkExport, RefusesWhatIsNoMetalink) {
  struct Case {
    const char *what;
    std::string text;  // empty: no file at all
  } cases[] = {
      {"missing", ""},
      {"not XML", "this is not a metalink\n"},
      {"another document", "<?xml version=\"1.0\"?><html><body/></html>"},
      {"no file", "<?xml version=\"1.0\"?><metalink xmlns=\"urn:ietf:params:xml:ns:metalink\"/>"},
      {"too large",
       metalink_document({{"f", "", {"http://a.example/f"}}}) + std::string(9 << 20, ' ')},
      {"a name out of the folder", metalink_document({{"../x", "", {"http://a.example/x"}}})},
      {"an absolute name", metalink_document({{"/etc/x", "", {"http://a.example/x"}}})},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    const std::string path = (dir_.path() / (std::string(c.what) + ".meta4")).string();
    if (!c.text.empty())
      write_file(path, c.text);
    const Listing got = list(path);
    EXPECT_EQ(got.result, -1);
    EXPECT_TRUE(got.files.empty());
    ASSERT_EQ(got.errors.size(), 1u);
    EXPECT_EQ(got.errors[0].code, QN_ERR_METALINK);
    EXPECT_NE(got.errors[0].text.find(path), std::string::npos) << got.errors[0].text;
    if (std::string(c.what).find("name") != std::string::npos) {
      EXPECT_NE(got.errors[0].text.find("/x'"), std::string::npos) << got.errors[0].text;
    }
  }
}

// Two sources at once: both serve bytes, each segment's source is told as host and port, and
// the part files join into the file.
TEST_F(MetalinkExport, DownloadsFromBothSourcesIntoThePartFiles) {
  const std::string body = random_bytes(3 << 20, 61);
  first_.serve("/f", body, paced_);
  second_.serve("/f", body, paced_);
  const std::string path =
      write_metalink({{"other", "x", {"http://a.example/o"}},
                      {"f.bin", body, {first_.url("/f"), second_.url("/f")}, 256 << 10}});
  Recorder rec;
  const auto dest = dir_.path() / "f.bin";
  ASSERT_EQ(rec.run_ex({}, dest, 4, path, 1), 1) << dump(rec);
  EXPECT_TRUE(rec.errors.empty()) << dump(rec);
  EXPECT_TRUE(join_parts(dest, 4) == body);
  EXPECT_GT(served(first_), 0u);
  EXPECT_GT(served(second_), 0u);
  EXPECT_EQ(sources_told(rec), (std::set<std::string>{first_.host(), second_.host()}));
  for (const SourceReport &s : rec.sources) {
    EXPECT_GE(s.segment, 0);
    EXPECT_LT(s.segment, 4);
  }
}

// A source that goes away midway and one that serves a bad piece: the others take over, the
// bad piece is fetched again, and the part files still join into the exact file.
TEST_F(MetalinkExport, ASourceThatDiesOrServesABadPieceIsTakenOver) {
  constexpr std::int64_t piece = 256 << 10;
  const std::string body = random_bytes(4 << 20, 62);
  // A byte of every piece is off: whichever the mirror serves is caught.
  std::string bad = body;
  for (std::size_t at = 100; at < bad.size(); at += static_cast<std::size_t>(piece))
    bad[at] = static_cast<char>(bad[at] ^ 0x5a);
  first_.serve("/f", body, paced_);
  struct Case {
    const char *what;
    std::string mirror;
    bool dies;
    const char *said;
  } cases[] = {
      {"dies midway", body, true, "dropped"},
      {"bad pieces", bad, false, "failed its hash"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    auto mirror = std::make_unique<TestServer>("127.0.0.3");
    mirror->serve("/f", c.mirror, paced_);
    const std::string path =
        write_metalink({{"f.bin", body, {first_.url("/f"), mirror->url("/f")}, piece}});
    Recorder rec;
    const auto dest = dir_.path() / (std::string(c.what) + ".bin");
    std::atomic<bool> done{false};
    std::thread killer([&] {
      const auto deadline = std::chrono::steady_clock::now() + 20s;
      while (c.dies && !done && served(*mirror) < (512u << 10) &&
             std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(5ms);
      if (c.dies)
        mirror.reset();
    });
    const std::int32_t result = rec.run_ex({}, dest, 4, path, 0);
    done = true;
    killer.join();
    ASSERT_EQ(result, 1) << dump(rec);
    EXPECT_TRUE(rec.errors.empty()) << dump(rec);
    EXPECT_TRUE(join_parts(dest, 4) == body);
    bool said = false;
    for (const auto &m : rec.messages)
      said = said || m.find(c.said) != std::string::npos;
    EXPECT_TRUE(said) << dump(rec);
  }
}

// A Metalink download stopped midway continues on the next call from its part files, the pieces
// checked so far taken as they are, and ends byte-exact.
TEST_F(MetalinkExport, AStoppedDownloadContinuesFromItsPartFiles) {
  const std::string body = random_bytes(4 << 20, 66);
  first_.serve("/f", body, paced_);
  second_.serve("/f", body, paced_);
  const std::string path =
      write_metalink({{"f", body, {first_.url("/f"), second_.url("/f")}, 256 << 10}});
  const auto dest = dir_.path() / "f";
  Recorder stopped;
  run_stopped_at_a_third(stopped, path, dest, body.size());
  ASSERT_EQ(count_parts(dest), 4);
  expect_continued_to(body, path, dest);
}

// A first source that cannot answer (here: it has no such file) gives its place to the next before
// anything is written; a run stopped meanwhile continues from the source its state was written
// for, even once the first one answers again.
TEST_F(MetalinkExport, AFirstSourceThatDoesNotAnswerGivesItsPlaceToTheNext) {
  const std::string body = random_bytes(3 << 20, 67);
  second_.serve("/f", body, paced_);
  const std::string path =
      write_metalink({{"f", body, {first_.url("/f"), second_.url("/f")}, 256 << 10}});
  const auto dest = dir_.path() / "f";
  Recorder stopped;
  run_stopped_at_a_third(stopped, path, dest, body.size());
  EXPECT_TRUE(stopped.errors.empty()) << dump(stopped);
  bool left_out = false;
  for (const auto &m : stopped.messages)
    left_out = left_out || m.rfind("Source " + first_.url("/f") + " left out (", 0) == 0;
  EXPECT_TRUE(left_out) << dump(stopped);

  first_.serve("/f", body, paced_);
  expect_continued_to(body, path, dest);
}

// Sources that agree with each other but not with the Metalink's digest: the file is refused
// as not the one described, and nothing of it is passed off as done.
TEST_F(MetalinkExport, AFileThatIsNotTheOneDescribedIsAChecksumError) {
  const std::string body = random_bytes(1 << 20, 63);
  const std::string other = random_bytes(body.size(), 64);
  first_.serve("/f", other);
  second_.serve("/f", other);
  const std::string path = write_metalink({{"f", body, {first_.url("/f"), second_.url("/f")}}});
  Recorder rec;
  EXPECT_EQ(rec.run_ex({}, dir_.path() / "f", 2, path, 0), 1);
  ASSERT_FALSE(rec.errors.empty());
  EXPECT_EQ(rec.errors.back().code, QN_ERR_CHECKSUM) << dump(rec);
}

// Requests the export refuses before any request: a file index the document lacks, a file
// without a fetchable URL, a refused document, a record of an older size.
TEST_F(MetalinkExport, RefusesWhatItCannotDownload) {
  const std::string path =
      write_metalink({{"f", "", {first_.url("/f")}}, {"g", "", {"ftp://a.example/g"}}});
  const std::string junk = (dir_.path() / "junk.meta4").string();
  write_file(junk, "junk");
  // Eight bytes short of the first version's record, which later fields only lengthen.
  constexpr auto kShorterThanFirst = static_cast<std::int32_t>(
      sizeof(HttpFileRequestEx) - offsetof(HttpFileRequestEx, headers) + 8);
  struct Case {
    const char *what;
    std::string metalink;
    std::int32_t index;
    std::int32_t size_less;
    std::int32_t code;
  } cases[] = {
      {"no such file", path, 2, 0, QN_ERR_METALINK},
      {"negative index", path, -1, 0, QN_ERR_METALINK},
      {"no http URL", path, 1, 0, QN_ERR_METALINK},
      {"refused document", junk, 0, 0, QN_ERR_METALINK},
      {"older record", path, 0, kShorterThanFirst, QN_ERR_BAD_REQUEST},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    Recorder rec;
    const HttpFileRequest r = rec.request({}, dir_.path() / "out", 2);
    HttpFileRequestEx ex{};
    ex.structSize = static_cast<std::int32_t>(sizeof ex) - c.size_less;
    ex.request = &r;
    ex.metalinkPath = c.metalink.c_str();
    ex.metalinkFile = c.index;
    EXPECT_EQ(curl_qnGetHttpFileEx(&ex), -1);
    EXPECT_EQ(rec.codes(), std::vector<std::int32_t>{c.code}) << dump(rec);
    EXPECT_EQ(count_parts(dir_.path() / "out"), 0);
  }
  EXPECT_TRUE(first_.requests().empty());
}

// A plain URL through the same call: its host is every segment's source, or the host a
// redirect leads to.
TEST_F(MetalinkExport, APlainUrlTellsItsHostOrItsRedirectsTarget) {
  const std::string body = random_bytes(256 << 10, 65);
  second_.serve("/real", body);
  Reply moved;
  moved.status = 302;
  moved.location = second_.url("/real");
  moved.misbehave_on_head = true;
  first_.serve("/moved", "", moved);
  first_.serve("/here", body);
  for (const auto &[path, host] : {std::pair{"/here", first_.host()}, {"/moved", second_.host()}}) {
    SCOPED_TRACE(path);
    Recorder rec;
    const auto dest = dir_.path() / std::string(path).substr(1);
    ASSERT_EQ(rec.run_ex(first_.url(path), dest, 2), 1) << dump(rec);
    EXPECT_TRUE(join_parts(dest, 2) == body);
    EXPECT_EQ(sources_told(rec), std::set<std::string>{host});
    EXPECT_EQ(rec.sources.size(), 2u) << "one report per segment";
  }
}

}  // namespace
