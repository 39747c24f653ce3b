// The split of a download that starts with its first request, as the server sees it: the first
// answer's first bytes decide how many connections the rest gets.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "Files.h"
#include "TempDir.h"
#include "TestServer.h"
#include "download/plan.h"
#include "qnengine.h"

using namespace tessel::test;

namespace {

struct Errors : qn::Events {
  std::vector<std::string> texts;
  std::function<void(std::int64_t)> on_bytes;  // every byte count of the download
  void on_error(const std::string &text, std::int32_t, std::int32_t) override {
    texts.push_back(text);
  }
  void on_progress(std::int64_t, std::int64_t received, const qn::SegmentProgress &) override {
    if (on_bytes)
      on_bytes(received);
  }
};

std::string describe(const std::vector<ReceivedRequest> &requests) {
  std::string out;
  for (const ReceivedRequest &r : requests)
    out += "  " + r.path + " " + r.range + " -> " + std::to_string(r.body_bytes) + " bytes\n";
  return out;
}

// The judgement on its own, on what connections behind a long path and on loopback show.
struct JudgeCase {
  const char *name;
  qn::FirstWatch watch;
  std::int64_t count;  // 1: the one goes on alone
  std::int64_t most = 8;
};

void PrintTo(const JudgeCase &c, std::ostream *os) {
  *os << c.name;
}

class Judge : public testing::TestWithParam<JudgeCase> {};

TEST_P(Judge, SplitsWhereMoreConnectionsEndTheFileSooner) {
  EXPECT_EQ(qn::split_count(GetParam().watch, GetParam().most), GetParam().count);
}

constexpr std::int64_t KiB = 1024;
constexpr std::int64_t MiB = 1024 * KiB;
// A new connection behind a 50 ms round trip at its first byte: handshake and request.
qn::FirstWatch far(std::int64_t size, double watched = 0, std::int64_t got = 13 * KiB) {
  return {0.05, 0.1, watched, got, size - got, size, true};
}
qn::FirstWatch loopback(std::int64_t size, double watched, std::int64_t got) {
  return {0.0001, 0.0003, watched, got, size - got, size, true};
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Judge,
    testing::Values(
        // At the first byte: eight windows opening at once bring the rest a few round trips
        // sooner than one, even where nothing limits the connection.
        JudgeCase{"far 1 MiB at its first byte", far(MiB), 8},
        JudgeCase{"far 64 MiB at its first byte", far(64 * MiB), 8},
        // Four shares of 64 KiB take as many round trips as the one connection does.
        JudgeCase{"far 256 KiB at its first byte", far(256 * KiB), 1},
        JudgeCase{"a file of one share", far(64 * KiB), 1},
        JudgeCase{"one connection asked for", far(64 * MiB), 1, 1},
        // A connection that was open already may have a wide window: nothing is known yet.
        JudgeCase{"far 64 MiB on an open connection",
                  {0.05, 0.15, 0, 13 * KiB, 64 * MiB, 64 * MiB + 13 * KiB, false}, 1},
        JudgeCase{"loopback 64 MiB at its first byte", loopback(64 * MiB, 0, 13 * KiB), 1},
        // Two round trips on: its window doubled each, and the rest comes in a round trip or two.
        JudgeCase{"far 256 KiB, window opening", far(256 * KiB, 0.1, 100 * KiB), 1},
        // Three round trips on, a server's first send of 64 KiB and nothing since: paced at
        // some 400 KiB/s, each range of 64 KiB is one send on a connection of its own.
        JudgeCase{"far 256 KiB paced", far(256 * KiB, 0.15, 64 * KiB), 4},
        // Three connections open windows only log2 3 round trips sooner: not worth two more.
        JudgeCase{"far 64 MiB at its first byte, three connections", far(64 * MiB), 1, 3},
        // Loopback: rates, not windows. 8 MiB/s leaves a rest worth new connections; a fast
        // connection ends first.
        JudgeCase{"loopback 1 MiB at 12 MiB/s", loopback(MiB, 0.01, 128 * KiB), 8},
        JudgeCase{"loopback 64 MiB at 2 GiB/s", loopback(64 * MiB, 0.01, 20 * MiB), 1},
        JudgeCase{"loopback 256 KiB at 12 MiB/s", loopback(256 * KiB, 0.01, 128 * KiB), 1},
        // Nothing arrived since the first byte: the rest cannot come on this connection.
        JudgeCase{"far 8 MiB silent", far(8 * MiB, 0.3, 0), 8},
        JudgeCase{"far 8 MiB silent, three connections", far(8 * MiB, 0.3, 0), 3, 3}));

class Split : public testing::Test {
 protected:
  struct Run {
    qn::Outcome outcome;
    double seconds;
    std::vector<ReceivedRequest> gets;  // of every path
    std::string saved;
    std::string errors;
  };

  qn::Options options(const std::string &path, int connections) {
    qn::Options o;
    o.url = server_.url(path);
    o.connections = connections;
    o.storage = qn::StorageKind::SingleFile;
    o.probe = qn::ProbeKind::FirstRequest;
    o.path = (dir_.path() / ("out" + std::to_string(++runs_))).string();
    return o;
  }

  Run run(const std::string &path, int connections, std::vector<std::string> mirrors = {}) {
    qn::Options o = options(path, connections);
    for (const std::string &m : mirrors)
      o.mirrors.push_back({server_.url(m), 1, {}});
    return run(o);
  }

  // stop_at: bytes after which the download is stopped; 0: never.
  Run run(const qn::Options &o, std::int64_t stop_at = 0) {
    server_.clear_requests();
    Errors errors;
    qn::Download download(o, errors);
    if (stop_at > 0)
      errors.on_bytes = [&](std::int64_t n) {
        if (n >= stop_at)
          download.stop();
      };
    const auto start = std::chrono::steady_clock::now();
    Run r{download.run(), 0, {}, {}, {}};
    r.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    for (const ReceivedRequest &req : server_.requests())
      if (req.method == "GET")
        r.gets.push_back(req);
    r.saved = read_file(o.path);
    for (const std::string &e : errors.texts)
      r.errors += e + "\n";
    return r;
  }

  TempDir dir_;
  TestServer server_;
  int runs_ = 0;
};

// A server that gives each connection 1 MiB/s: the first answer shows that the rest takes long
// on it, and every connection asked for joins. One connection takes about 2 s.
TEST_F(Split, AFileThatTakesLongOnOneConnectionGetsEveryConnectionAskedFor) {
  const std::string body = random_bytes(2 << 20, 221);
  Reply paced;
  paced.pace = 1 << 20;
  server_.serve("/f", body, paced);

  // Also where the server answers the range of the whole file with 200.
  Reply whole_as_200 = paced;
  whole_as_200.whole_range_as_200 = true;
  server_.serve("/200", body, whole_as_200);

  const Run one = run("/f", 1);
  ASSERT_EQ(one.outcome, qn::Outcome::Completed) << one.errors;
  EXPECT_EQ(one.gets.size(), 1u);
  for (const char *path : {"/f", "/200"}) {
    SCOPED_TRACE(path);
    const Run four = run(path, 4);
    ASSERT_EQ(four.outcome, qn::Outcome::Completed) << four.errors;
    EXPECT_TRUE(four.saved == body) << "the saved bytes differ";
    EXPECT_EQ(four.gets.size(), 4u) << describe(four.gets);
    EXPECT_EQ(four.gets.front().range, "bytes=0-");
    // About a quarter; half leaves room for a loaded machine.
    EXPECT_LT(four.seconds, one.seconds / 2) << one.seconds << " s with one connection";
  }
}

// Whole before its first answer could say anything: one request, with no probe round trip.
TEST_F(Split, AFastSmallFileStaysOneRequest) {
  for (const std::size_t size : {std::size_t{1}, std::size_t{64} << 10, std::size_t{1} << 20}) {
    SCOPED_TRACE(size);
    const std::string body = random_bytes(size, 222);
    server_.serve("/small", body);
    const Run r = run("/small", 8);
    ASSERT_EQ(r.outcome, qn::Outcome::Completed) << r.errors;
    EXPECT_TRUE(r.saved == body);
    ASSERT_EQ(r.gets.size(), 1u) << describe(r.gets);
    EXPECT_EQ(r.gets.front().range, "bytes=0-");
  }
}

// A split the first answer decided is what a stopped download's state holds: the same command
// goes on from every byte it kept.
TEST_F(Split, AStoppedSplitDownloadContinuesFromWhatItKept) {
  const std::string body = random_bytes(2 << 20, 224);
  Reply paced;
  paced.pace = 1 << 20;
  paced.etag = "\"s1\"";
  server_.serve("/f", body, paced);
  qn::Options o = options("/f", 4);
  o.state_path = o.path + ".state";
  const Run stopped = run(o, 1 << 20);
  ASSERT_EQ(stopped.outcome, qn::Outcome::Stopped) << stopped.errors;
  ASSERT_EQ(stopped.gets.size(), 4u) << describe(stopped.gets);
  std::uint64_t kept = 0;
  for (const ReceivedRequest &r : stopped.gets)
    kept += r.body_bytes;
  const Run continued = run(o);
  ASSERT_EQ(continued.outcome, qn::Outcome::Completed) << continued.errors;
  EXPECT_TRUE(continued.saved == body);
  std::uint64_t again = 0;
  for (const ReceivedRequest &r : continued.gets)
    again += r.body_bytes;
  // What the server sent in both runs: the file, and no more than what was on its way at the
  // stop.
  EXPECT_LT(again, body.size() - (1u << 20) + (256u << 10)) << describe(continued.gets);
  EXPECT_GE(kept + again, body.size());
}

// A mirror serves a small file too once the first answer shows the file needs more connections.
TEST_F(Split, ASmallFileThatTakesLongUsesItsMirrors) {
  const std::string body = random_bytes(1 << 20, 223);
  Reply paced;
  paced.pace = 512 << 10;
  server_.serve("/main", body, paced);
  server_.serve("/mirror", body, paced);
  const Run r = run("/main", 4, {"/mirror"});
  ASSERT_EQ(r.outcome, qn::Outcome::Completed) << r.errors;
  EXPECT_TRUE(r.saved == body);
  std::size_t from_mirror = 0;
  for (const ReceivedRequest &req : r.gets)
    from_mirror += req.path == "/mirror" ? 1 : 0;
  EXPECT_GE(from_mirror, 1u) << describe(r.gets);
}

}  // namespace
