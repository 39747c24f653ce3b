// A download continued by a later run: after a failure, a stop, SIGINT and SIGKILL of the
// process, each byte-exact with only the missing bytes asked for (the server's record shows
// the ranges); a file changed between the runs starts over; a state that cannot be trusted is
// ignored and nothing of the user's is touched.
//
// The first run is held at a known point: the server sends the first `kHeld` bytes of each
// range and then nothing, so every segment has exactly that much on disk when it is stopped.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <signal.h>
#include <sys/inotify.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "Files.h"
#include "Recorder.h"
#include "SteppedClock.h"
#include "TempDir.h"
#include "TestServer.h"
#include "download/plan.h"
#include "http/credentials.h"
#include "internal.h"
#include "qnengine.h"
#include "qnlibcurl.h"
#include "storage/journal.h"
#include "storage/resume_state.h"

using namespace tessel::test;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

const std::string kEtag = "\"v1\"";
constexpr std::size_t kSize = 1 << 20;
constexpr int kConnections = 4;
constexpr std::size_t kHeld = 100000;

class Log : public qn::Events {
 public:
  std::vector<std::string> messages;
  std::vector<std::pair<std::string, std::int32_t>> errors;
  std::map<int, std::int64_t> received;
  std::function<void(Log &)> on_report;  // after every progress report

  void on_message(const std::string &text) override { messages.push_back(text); }
  void on_error(const std::string &text, std::int32_t code, std::int32_t) override {
    errors.emplace_back(text, code);
  }
  void on_progress(std::int64_t, std::int64_t, const qn::SegmentProgress &s) override {
    received[s.index] = s.received;
    if (on_report)
      on_report(*this);
  }
  // Every segment has its held bytes.
  bool all_held() const {
    if (received.size() != kConnections)
      return false;
    for (const auto &[index, bytes] : received)
      if (bytes < static_cast<std::int64_t>(kHeld))
        return false;
    return true;
  }
  bool said(const std::string &part) const {
    for (const auto &m : messages)
      if (m.find(part) != std::string::npos)
        return true;
    return false;
  }
  std::string dump() const {
    std::string out;
    for (const auto &m : messages)
      out += "  message: " + m + "\n";
    for (const auto &[text, code] : errors)
      out += "  error " + std::to_string(code) + ": " + text + "\n";
    return out;
  }
};

Reply validated(std::string etag, std::string last_modified = {}) {
  Reply reply;
  reply.etag = std::move(etag);
  reply.last_modified = std::move(last_modified);
  return reply;
}

// The first kConnections GETs send kHeld bytes and then stall far longer than any test runs;
// every later request is answered well.
Reply held_first_run(Reply reply = {}) {
  reply.stall_after = kHeld;
  reply.stall = 60s;
  reply.fail_first = kConnections;
  return reply;
}

std::vector<ReceivedRequest> gets(const TestServer &server) {
  std::vector<ReceivedRequest> out;
  for (const auto &r : server.requests())
    if (r.method == "GET")
      out.push_back(r);
  return out;
}

std::set<std::string> ranges_of(const std::vector<ReceivedRequest> &requests) {
  std::set<std::string> out;
  for (const auto &r : requests)
    out.insert(r.range);
  return out;
}

// The ranges a fresh plan asks for, each from `from` bytes into its segment.
std::set<std::string> plan_ranges(std::size_t from) {
  qn::ByteRange ranges[kConnections];
  qn::compute_ranges(kSize, kConnections, ranges);
  std::set<std::string> out;
  for (const auto &r : ranges)
    out.insert("bytes=" + std::to_string(r.first + static_cast<std::int64_t>(from)) + "-" +
               std::to_string(r.last));
  return out;
}

std::uint64_t body_bytes(const std::vector<ReceivedRequest> &requests) {
  std::uint64_t sum = 0;
  for (const auto &r : requests)
    sum += r.body_bytes;
  return sum;
}

// Computed here on its own: callers may find a state by it.
std::string sha256_text(const std::string &text) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  EVP_Digest(text.data(), text.size(), digest, &size, EVP_sha256(), nullptr);
  std::string hex;
  char pair[3];
  for (unsigned int i = 0; i < size; ++i) {
    std::snprintf(pair, sizeof pair, "%02x", digest[i]);
    hex += pair;
  }
  return hex;
}

std::int64_t committed(const qn::ResumeState &state) {
  std::int64_t sum = 0;
  for (const auto &p : state.pieces)
    sum += p.committed - p.first;
  return sum;
}

// What a later run must see after a first run that kept kHeld bytes of every segment: only the
// rest of each range asked, under If-Range, and the whole file byte for byte.
void expect_continued(const TestServer &server, const std::string &if_range) {
  const auto second = gets(server);
  EXPECT_EQ(ranges_of(second), plan_ranges(kHeld));
  for (const auto &r : second)
    EXPECT_EQ(r.if_range, if_range) << r.range;
  EXPECT_EQ(body_bytes(second), kSize - kConnections * kHeld);
}

// ---------------------------------------------------------------------------------------------
// Through the C export: what the window relies on when Download is pressed again.

TEST(ResumeThroughTheCall, AStoppedCallIsContinuedByTheNextAndTheStateGoesWhenComplete) {
  TestServer server;
  const std::string body = random_bytes(kSize, 11);
  server.serve("/f", body, held_first_run(validated(kEtag)));
  TempDir dir;
  const fs::path dest = dir.path() / "f.bin";
  const fs::path state = dest.string() + ".tessel-state";

  Recorder first;
  std::map<int, double> got;
  first.on_progress = [&] {
    got[first.progress.back().index] = first.progress.back().segment_received;
    if (got.size() == kConnections &&
        std::all_of(got.begin(), got.end(), [](const auto &g) { return g.second >= kHeld; }))
      curl_qnStopHttpFile();
  };
  ASSERT_EQ(first.run(server.url("/f"), dest, kConnections), QN_ERR_STOPPED);
  EXPECT_TRUE(first.errors.empty()) << first.errors.front().text;
  EXPECT_TRUE(fs::exists(state));
  for (int i = 0; i < kConnections; ++i)
    EXPECT_EQ(fs::file_size(part_path(dest, i)), kHeld) << "part " << i;

  server.clear_requests();
  Recorder second;
  ASSERT_EQ(second.run(server.url("/f"), dest, kConnections), 1);
  EXPECT_TRUE(second.errors.empty()) << second.errors.front().text;
  EXPECT_EQ(std::count(second.messages.begin(), second.messages.end(),
                       "Continuing: 390.6 KiB of 1.0 MiB already here"),
            1);
  EXPECT_EQ(second.messages.back(), "END. Download succesfully finished !");
  expect_continued(server, kEtag);
  EXPECT_TRUE(join_parts(dest, kConnections) == body);
  EXPECT_FALSE(fs::exists(state));
  // The progress of the second call counts the bytes already there from its first report on.
  ASSERT_FALSE(second.progress.empty());
  EXPECT_GE(second.progress.front().segment_received, static_cast<double>(kHeld));
}

// A failure that outlived its retries keeps what arrived: every try of a segment brought the
// same number of bytes before the server cut it, and the state counts them all.
TEST(ResumeThroughTheCall, AFailedCallIsContinuedFromEveryByteThatArrived) {
  TestServer server;
  const std::string body = random_bytes(kSize, 12);
  constexpr std::size_t cut = 20000;
  Reply cutting = validated(kEtag);
  cutting.close_after = cut;
  server.serve("/f", body, cutting);
  TempDir dir;
  const fs::path dest = dir.path() / "f.bin";

  Recorder first;
  ASSERT_EQ(first.run(server.url("/f"), dest, kConnections), 1);
  ASSERT_FALSE(first.errors.empty());
  EXPECT_EQ(first.errors.front().code, QN_ERR_TRANSFER) << first.errors.front().text;
  qn::ResumeState kept;
  std::string why;
  ASSERT_EQ(qn::load_resume_state(dest.string() + ".tessel-state", kept, why),
            qn::LoadStatus::Loaded)
      << why;
  EXPECT_EQ(static_cast<std::uint64_t>(committed(kept)), body_bytes(gets(server)));
  std::set<std::string> rest;
  for (const auto &p : kept.pieces) {
    EXPECT_GT(p.committed, p.first);
    EXPECT_EQ((p.committed - p.first) % cut, 0) << "segment " << p.segment;
    const std::string part = read_file(part_path(dest, p.segment));
    EXPECT_TRUE(part == body.substr(p.first, p.committed - p.first)) << "segment " << p.segment;
    rest.insert("bytes=" + std::to_string(p.committed) + "-" +
                std::to_string(p.end == static_cast<std::int64_t>(kSize) ? p.end : p.end - 1));
  }

  server.serve("/f", body, validated(kEtag));
  server.clear_requests();
  Recorder second;
  ASSERT_EQ(second.run(server.url("/f"), dest, kConnections), 1);
  EXPECT_TRUE(second.errors.empty()) << second.errors.front().text;
  EXPECT_EQ(ranges_of(gets(server)), rest);
  EXPECT_EQ(body_bytes(gets(server)), kSize - static_cast<std::uint64_t>(committed(kept)));
  EXPECT_TRUE(join_parts(dest, kConnections) == body);
  EXPECT_FALSE(fs::exists(dest.string() + ".tessel-state"));
}

// ---------------------------------------------------------------------------------------------
// Through the engine into one file, as tessel-get downloads.

class Resume : public testing::Test {
 protected:
  void SetUp() override { qn::set_clock(&clock_); }
  void TearDown() override {
    qn::set_clock(nullptr);
    qn::set_boot_id_for_testing(nullptr);
  }

  qn::Options options(const std::string &path = "/f") {
    qn::Options o;
    o.url = server_.url(path);
    o.connections = kConnections;
    o.storage = qn::StorageKind::SingleFile;
    o.path = data().string();
    o.state_path = state().string();
    o.retry.first_wait = 1ms;
    o.retry.max_wait = 5ms;
    return o;
  }
  fs::path data() const { return dir_.path() / "f"; }
  fs::path state() const { return dir_.path() / "f.tessel-state"; }

  // A first run stopped once every segment has its held bytes.
  void run_held(qn::Options o) {
    Log log;
    qn::Download download(std::move(o), log);
    log.on_report = [&](Log &l) {
      if (l.all_held())
        download.stop();
    };
    ASSERT_EQ(download.run(), qn::Outcome::Stopped) << log.dump();
    // The state saved on the way out holds what the journal recorded; the journal went with the
    // lock, before run() returned, so that no later run finds it taken away.
    EXPECT_EQ(file_names(dir_.path()), (std::set<std::string>{"f", "f.tessel-state"}));
    server_.clear_requests();
  }

  SteppedClock clock_;
  TempDir dir_;
  TestServer server_;
};

// The first run happens in a child process that ends by a signal: SIGINT reaches a handler
// that stops the download (the state is saved on the way out), SIGKILL ends it on the spot (what
// was saved or recorded while it ran is what is left).
struct Ending {
  const char *name;
  int signal;
  // The clock moved past a save of the state once the bytes were in; else only the journal,
  // which is never flushed, counts them.
  bool saved;
  // The machine restarted before the next run: the bytes that were never flushed are lost (here
  // made zeros, as unwritten blocks read), and the kernel's boot id is another.
  bool restarted = false;
};

void PrintTo(const Ending &e, std::ostream *os) {
  *os << e.name;
}

class ResumeAfterSignal : public Resume, public testing::WithParamInterface<Ending> {};

qn::Download *child_download = nullptr;
void stop_child_download(int) {
  if (child_download)
    child_download->stop();
}

// The held bytes of every segment, as a run after a kill would find them.
bool kill_leaves_held(const fs::path &state) {
  qn::ResumeState saved, extended;
  std::string why;
  if (qn::load_resume_state(state.string(), saved, why) != qn::LoadStatus::Loaded)
    return false;
  if (qn::recorded_progress(state.string(), saved, extended))
    saved = extended;
  return committed(saved) == static_cast<std::int64_t>(kConnections * kHeld);
}

TEST_P(ResumeAfterSignal, ContinuesWithOnlyTheMissingBytes) {
  const Ending &ending = GetParam();
  const std::string body = random_bytes(kSize, 13);
  server_.serve("/f", body, held_first_run(validated(kEtag)));
  const fs::path marker = dir_.path() / "held";
  qn::set_clock(nullptr);

  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    SteppedClock clock;
    qn::set_clock(&clock);
    Log log;
    qn::Download download(options(), log);
    child_download = &download;
    struct sigaction action {};
    action.sa_handler = stop_child_download;
    ::sigaction(SIGINT, &action, nullptr);
    bool jumped = false;
    log.on_report = [&](Log &l) {
      if (!l.all_held() || jumped)
        return;
      jumped = true;
      if (ending.saved)
        clock.advance(3s);  // the next turn of the loop is due to save the state
      if (ending.signal == SIGINT)
        write_file(marker, "");
    };
    ::_exit(download.run() == qn::Outcome::Stopped ? 0 : 3);
  }
  // Ready for the signal: SIGINT once the bytes are held; SIGKILL once what is left on disk
  // shows them.
  bool ready = false;
  for (auto deadline = std::chrono::steady_clock::now() + 20s;
       !ready && std::chrono::steady_clock::now() < deadline;) {
    ready = ending.signal == SIGKILL ? kill_leaves_held(state()) : fs::exists(marker);
    if (!ready)
      std::this_thread::sleep_for(5ms);
  }
  ::kill(child, ending.signal);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(ready);
  if (ending.signal == SIGKILL)
    EXPECT_TRUE(WIFSIGNALED(status));
  else
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  fs::remove(marker);
  qn::ResumeState flushed;
  std::string why;
  ASSERT_EQ(qn::load_resume_state(state().string(), flushed, why), qn::LoadStatus::Loaded) << why;
  // Without a save the flushed state is the one written at the start (a first run would need
  // 2 s to reach its next save, where it takes milliseconds to its held bytes).
  if (!ending.saved && ending.signal == SIGKILL) {
    ASSERT_EQ(committed(flushed), 0);
  }
  if (ending.restarted) {
    std::string bytes = read_file(data());
    for (const auto &p : flushed.pieces)
      bytes.replace(static_cast<std::size_t>(p.committed), kHeld - (p.committed - p.first),
                    kHeld - (p.committed - p.first), '\0');
    write_file(data(), bytes);
    qn::set_boot_id_for_testing("5f4e3d2c-1b0a-4987-8654-3210fedcba98");
  }
  server_.clear_requests();

  qn::set_clock(&clock_);
  Log log;
  qn::Download download(options(), log);
  ASSERT_EQ(download.run(), qn::Outcome::Completed) << log.dump();
  if (ending.restarted) {
    // Only what was flushed counts: the rest comes again.
    EXPECT_EQ(body_bytes(gets(server_)), kSize - static_cast<std::uint64_t>(committed(flushed)));
  } else {
    EXPECT_TRUE(log.said("Continuing: 390.6 KiB of 1.0 MiB already here")) << log.dump();
    expect_continued(server_, kEtag);
  }
  EXPECT_TRUE(read_file(data()) == body);
  // Nothing is left beside the file: no state, no journal, no temporary of a save the kill cut
  // short.
  EXPECT_EQ(file_names(dir_.path()), std::set<std::string>{"f"});
}

INSTANTIATE_TEST_SUITE_P(Signals, ResumeAfterSignal,
                         testing::Values(Ending{"SIGINT", SIGINT, false},
                                         Ending{"SIGKILLAfterASave", SIGKILL, true},
                                         Ending{"SIGKILLBeforeAnySave", SIGKILL, false},
                                         Ending{"SIGKILLAndARestart", SIGKILL, false, true}),
                         [](const testing::TestParamInfo<Ending> &info) {
                           return std::string(info.param.name);
                         });

// A clock that moves only when the test moves it: what the engine does on time (the state's
// saves, the journal's records) waits for the test.
class FrozenClock : public qn::Clock {
 public:
  qn::Clock_time now() override { return start_ + std::chrono::nanoseconds(offset_ns_.load()); }
  void advance(std::chrono::nanoseconds by) { offset_ns_ += by.count(); }

 private:
  const qn::Clock_time start_ = std::chrono::steady_clock::now();
  std::atomic<std::int64_t> offset_ns_{0};
};

// Every name made in a folder (created, linked or renamed into it) while this lives.
class FolderWatch {
 public:
  explicit FolderWatch(const fs::path &folder) {
    fd_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (fd_ >= 0)
      ::inotify_add_watch(fd_, folder.c_str(), IN_CREATE | IN_MOVED_TO);
  }
  ~FolderWatch() {
    if (fd_ >= 0)
      ::close(fd_);
  }
  bool ok() const { return fd_ >= 0; }
  // The names made since the last call, in order.
  std::vector<std::string> names() {
    std::vector<std::string> out;
    alignas(inotify_event) char buffer[8192];
    for (;;) {
      const ssize_t n = ::read(fd_, buffer, sizeof buffer);
      if (n <= 0)
        return out;
      for (char *p = buffer; p < buffer + n;) {
        const auto *event = reinterpret_cast<const inotify_event *>(p);
        if (event->len > 0)
          out.emplace_back(event->name);
        p += sizeof(inotify_event) + event->len;
      }
    }
  }

 private:
  int fd_ = -1;
};

// A fresh download's file is made without a name, and without a state before it: a file whole
// before the state is due is all the download ever puts in the folder (beside its lock), with
// no flush of a state at all. One that lasts gets, once the state is due, first a state that
// claims nothing and then its name, so that no name is ever without a state that vouches for it.
TEST_F(Resume, AFreshFileHasNoNameNorStateUntilOneIsDue) {
  constexpr std::size_t size = 256 << 10, half = size / 2;
  const std::string body = random_bytes(size, 29);
  FrozenClock frozen;
  qn::set_clock(&frozen);
  qn::Options o = options();
  o.connections = 1;
  {
    server_.serve("/f", body);
    FolderWatch watch(dir_.path());
    ASSERT_TRUE(watch.ok());
    Log log;
    qn::Download download(o, log);
    ASSERT_EQ(download.run(), qn::Outcome::Completed) << log.dump();
    EXPECT_TRUE(read_file(data()) == body);
    EXPECT_EQ(watch.names(), (std::vector<std::string>{"f.tessel-state.lock", "f"}));
    EXPECT_EQ(file_names(dir_.path()), std::set<std::string>{"f"});
  }
  fs::remove(data());
  Reply stalled;
  stalled.stall_after = half;
  stalled.stall = 1s;
  server_.serve("/f", body, stalled);
  FolderWatch watch(dir_.path());
  Log log;
  qn::Download download(o, log);
  std::set<std::string> at_half, after_stall;
  std::int64_t claimed = -1;
  log.on_report = [&](Log &l) {
    const std::int64_t got = l.received[0];
    if (got >= static_cast<std::int64_t>(half) && at_half.empty()) {
      at_half = file_names(dir_.path());
      frozen.advance(150ms);  // the state is due: written at the next turn, in the stall
    } else if (got > static_cast<std::int64_t>(half) && after_stall.empty()) {
      after_stall = file_names(dir_.path());
      qn::ResumeState kept;
      std::string why;
      if (qn::load_resume_state(state().string(), kept, why) == qn::LoadStatus::Loaded)
        claimed = committed(kept);
    }
  };
  ASSERT_EQ(download.run(), qn::Outcome::Completed) << log.dump();
  EXPECT_EQ(at_half, std::set<std::string>{"f.tessel-state.lock"});
  EXPECT_TRUE(after_stall.count("f") && after_stall.count("f.tessel-state")) << log.dump();
  EXPECT_EQ(claimed, 0);
  const std::vector<std::string> made = watch.names();
  const auto state_at = std::find(made.begin(), made.end(), "f.tessel-state");
  const auto name_at = std::find(made.begin(), made.end(), "f");
  EXPECT_TRUE(state_at < name_at && name_at != made.end()) << testing::PrintToString(made);
  EXPECT_TRUE(read_file(data()) == body);
  EXPECT_EQ(file_names(dir_.path()), std::set<std::string>{"f"});
}

// Killed while its file has no name, a download leaves nothing the next run must refuse: that
// one starts over and ends with the file.
TEST_F(Resume, AKillBeforeTheFileHasANameLeavesNothingInTheWay) {
  constexpr std::size_t size = 256 << 10, half = size / 2;
  const std::string body = random_bytes(size, 31);
  Reply stalled;
  stalled.stall_after = half;
  stalled.stall = 60s;
  stalled.fail_first = 1;
  server_.serve("/f", body, stalled);
  const fs::path marker = dir_.path() / "half";
  qn::Options o = options();
  o.connections = 1;
  qn::set_clock(nullptr);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    FrozenClock frozen;
    qn::set_clock(&frozen);
    Log log;
    qn::Download download(o, log);
    log.on_report = [&](Log &l) {
      if (l.received[0] >= static_cast<std::int64_t>(half) && !fs::exists(marker))
        write_file(marker, "");
    };
    download.run();
    ::_exit(3);
  }
  for (auto deadline = std::chrono::steady_clock::now() + 20s;
       !fs::exists(marker) && std::chrono::steady_clock::now() < deadline;)
    std::this_thread::sleep_for(5ms);
  ::kill(child, SIGKILL);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(fs::exists(marker));
  fs::remove(marker);
  // Only the lock, which a dead process holds no more.
  EXPECT_EQ(file_names(dir_.path()), std::set<std::string>{"f.tessel-state.lock"});

  qn::set_clock(&clock_);
  Log log;
  qn::Download download(o, log);
  ASSERT_EQ(download.run(), qn::Outcome::Completed) << log.dump();
  EXPECT_TRUE(log.errors.empty()) << log.dump();
  EXPECT_TRUE(read_file(data()) == body);
  EXPECT_EQ(file_names(dir_.path()), std::set<std::string>{"f"});
}

// A URL's user name and password never reach the state file, which knows its download by the
// SHA-256 of the whole URL: the same URL with another password is another download, and a state
// an older version wrote (the whole URL, no hash) still continues.
TEST_F(Resume, TheStateKeepsNoCredentialsAndKnowsItsUrlByItsHash) {
  const std::string body = random_bytes(kSize, 17);
  server_.serve("/f", body, held_first_run(validated(kEtag)));
  qn::Options o = options();
  const std::string plain = o.url;
  const std::string host_and_path = plain.substr(std::string("http://").size());
  o.url = "http://alice:s3cret@" + host_and_path;
  run_held(o);
  const std::string text = read_file(state());
  EXPECT_EQ(text.find("alice"), std::string::npos) << text;
  EXPECT_EQ(text.find("s3cret"), std::string::npos) << text;
  EXPECT_NE(text.find("\nurl " + plain + "\n"), std::string::npos) << text;
  EXPECT_NE(text.find("\nurl-sha256 " + sha256_text(o.url) + "\n"), std::string::npos) << text;
  {
    qn::Options other = o;
    other.url = "http://alice:0ther@" + host_and_path;
    Log log;
    qn::Download download(other, log);
    EXPECT_EQ(download.run(), qn::Outcome::NotStarted) << log.dump();
    EXPECT_TRUE(log.said("is not used: it is for another URL (" + plain + ")")) << log.dump();
    EXPECT_TRUE(gets(server_).empty());
  }
  qn::ResumeState older;
  std::string why;
  ASSERT_EQ(qn::load_resume_state(state().string(), older, why), qn::LoadStatus::Loaded) << why;
  older.url = o.url;
  older.url_sha256.clear();
  ASSERT_TRUE(qn::save_resume_state(state().string(), older, why)) << why;
  Log log;
  qn::Download download(o, log);
  ASSERT_EQ(download.run(), qn::Outcome::Completed) << log.dump();
  EXPECT_TRUE(log.said("Continuing: 390.6 KiB of 1.0 MiB already here")) << log.dump();
  expect_continued(server_, kEtag);
  for (const auto &r : gets(server_))
    EXPECT_EQ(r.header("Authorization"), "Basic YWxpY2U6czNjcmV0") << r.range;
  EXPECT_TRUE(read_file(data()) == body);
}

// Killed at a moment its seed picks, then run again until complete. The first run is paced so
// that the kill lands mid-transfer: three segments at 512 KiB/s and the first at 128 KiB/s, so
// that from about 2 s on free connections take over its remainder. Every continued file is
// byte-exact, and what the server sent twice stays within half a second of the first run's
// speed: the journal's tenth of a second, and what was on its way. (A state saved only every
// 2 s would lose everything since the last save, up to the whole first run.)
class KilledAtAnyMoment : public Resume, public testing::WithParamInterface<int> {};

TEST_P(KilledAtAnyMoment, ContinuesByteExactFetchingLittleAgain) {
  const int seed = GetParam();
  const bool parts = seed % 2 == 1;
  std::mt19937 rng(static_cast<std::uint32_t>(seed));
  const auto moment = std::chrono::milliseconds(std::uniform_int_distribution<int>(400, 2200)(rng));
  constexpr std::size_t size = 4 << 20, pace = 512 << 10, slow = 128 << 10;
  const std::string body = random_bytes(size, 30 + static_cast<std::uint32_t>(seed));
  Reply paced = validated(kEtag);
  paced.pace = pace;
  paced.pace_from = {{0, slow}};
  server_.serve("/f", body, paced);
  qn::Options o = options();
  if (parts)
    o.storage = qn::StorageKind::PartFiles;

  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    qn::set_clock(nullptr);
    Log log;
    qn::Download download(o, log);
    download.run();
    ::_exit(3);
  }
  std::this_thread::sleep_for(moment);
  ::kill(child, SIGKILL);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFSIGNALED(status))
      << "the first run ended before the kill at " << moment.count() << " ms";
  ASSERT_TRUE(server_.wait_until_idle());
  const std::uint64_t first = body_bytes(gets(server_));
  server_.serve("/f", body, validated(kEtag));
  server_.clear_requests();

  Log log;
  qn::Download download(o, log);
  ASSERT_EQ(download.run(), qn::Outcome::Completed) << log.dump();
  const std::uint64_t second = body_bytes(gets(server_));
  if (parts)
    EXPECT_TRUE(join_parts(data(), kConnections) == body);
  else
    EXPECT_TRUE(read_file(data()) == body);
  const double speed = 3.0 * pace + slow;
  EXPECT_LE(first + second - size, static_cast<std::uint64_t>(0.5 * speed))
      << "killed at " << moment.count() << " ms; the first run was sent " << first
      << " bytes, the second " << second;
}

INSTANTIATE_TEST_SUITE_P(Seeds, KilledAtAnyMoment, testing::Range(0, 5));

// Between the runs something changed; the second run starts over with the new file, and no
// range of it continues where the first run stopped.
struct Change {
  const char *name;
  Reply first;  // the path's knobs in the first run
  // Run between the runs; returns the body the second run must end with.
  std::function<std::string(TestServer &, const fs::path &data, const std::string &old)> change;
  const char *says;  // part of the message that tells why
  bool resume = true;
  // The change shows only in the answer to a continued range: those are asked, then the whole
  // file over one connection.
  bool asks_continued = false;
};

void PrintTo(const Change &c, std::ostream *os) {
  *os << c.name;
}

class StartsOver : public Resume, public testing::WithParamInterface<Change> {};

TEST_P(StartsOver, WithTheNewFileWholeAndSaysWhy) {
  const Change &c = GetParam();
  const std::string old = random_bytes(kSize, 14);
  server_.serve("/f", old, held_first_run(c.first));
  run_held(options());
  const std::string expected = c.change(server_, data(), old);

  Log log;
  qn::Options o = options();
  o.resume = c.resume;
  qn::Download download(std::move(o), log);
  ASSERT_EQ(download.run(), qn::Outcome::Completed) << log.dump();
  EXPECT_TRUE(log.said("Starting over")) << log.dump();
  EXPECT_TRUE(log.said(c.says)) << log.dump();
  EXPECT_TRUE(read_file(data()) == expected);
  if (c.asks_continued) {
    // The continued ranges went out first; the file then came whole, once. Which request the
    // server logged last is up to its threads.
    int whole = 0;
    for (const auto &r : gets(server_))
      if (r.range.empty()) {
        ++whole;
        EXPECT_EQ(r.body_bytes, expected.size());
      }
    EXPECT_EQ(whole, 1) << log.dump();
  } else {
    EXPECT_FALSE(log.said("Continuing")) << log.dump();
    for (const auto &r : gets(server_))
      EXPECT_EQ(plan_ranges(kHeld).count(r.range), 0u) << r.range;
    EXPECT_EQ(body_bytes(gets(server_)), expected.size());
  }
  EXPECT_EQ(file_names(dir_.path()), std::set<std::string>{"f"});
}

std::string other_body(std::size_t size) {
  return random_bytes(size, 15);
}

INSTANTIATE_TEST_SUITE_P(
    Changes, StartsOver,
    testing::Values(Change{"OtherSize", Reply{},
                           [](TestServer &s, const fs::path &, const std::string &) {
                             s.replace("/f", other_body(kSize + 1000), "");
                             return other_body(kSize + 1000);
                           },
                           "has 1049576 bytes where it had 1048576"},
                    Change{"OtherEtag", validated(kEtag),
                           [](TestServer &s, const fs::path &, const std::string &) {
                             s.replace("/f", other_body(kSize), "\"v2\"");
                             return other_body(kSize);
                           },
                           "its ETag is \"v2\" where it was \"v1\""},
                    Change{"OtherLastModified", validated("", "Mon, 21 Dec 2026 10:00:00 GMT"),
                           [](TestServer &s, const fs::path &, const std::string &) {
                             s.replace("/f", other_body(kSize), "",
                                       "Tue, 22 Dec 2026 10:00:00 GMT");
                             return other_body(kSize);
                           },
                           "its Last-Modified is Tue, 22 Dec 2026 10:00:00 GMT"},
                    Change{"NoRangesAnyMore", validated(kEtag),
                           [](TestServer &s, const fs::path &, const std::string &old) {
                             Reply none;
                             none.honour_range = false;
                             none.etag = kEtag;
                             none.headers = {{"Accept-Ranges", "none"}};
                             s.serve("/f", old, none);
                             return old;
                           },
                           "no longer sends byte ranges"},
                    Change{"ContinuedRangeAnsweredWithTheWholeFile", validated(kEtag),
                           [](TestServer &s, const fs::path &, const std::string &old) {
                             // Its HEAD still claims ranges; only the ranges that continue get it
                             // all.
                             Reply whole;
                             whole.honour_range = false;
                             whole.min_from = 1;
                             whole.etag = kEtag;
                             s.serve("/f", old, whole);
                             return old;
                           },
                           "answered a continued range with the whole file", true, true},
                    Change{"DataFileGone", validated(kEtag),
                           [](TestServer &, const fs::path &data, const std::string &old) {
                             fs::remove(data);
                             return old;
                           },
                           "is gone"},
                    Change{"DataFileCut", validated(kEtag),
                           [](TestServer &, const fs::path &data, const std::string &old) {
                             fs::resize_file(data, kHeld);
                             return old;
                           },
                           "is not as the last run left it"},
                    Change{
                        "NotContinuedAsAsked", validated(kEtag),
                        [](TestServer &, const fs::path &, const std::string &old) { return old; },
                        "as asked", false}),
    [](const testing::TestParamInfo<Change> &info) { return std::string(info.param.name); });

// A state that cannot be trusted is ignored with a message that says why. The file beside it
// is then no download's: it is refused, named, and left byte for byte; without one the
// download simply runs from the start.
struct Untrusted {
  const char *name;
  // Spoils the state file of a first run; `data` is the user's file it describes.
  std::function<void(const fs::path &state, TestServer &)> spoil;
  const char *says;
};

void PrintTo(const Untrusted &c, std::ostream *os) {
  *os << c.name;
}

class Ignored : public Resume, public testing::WithParamInterface<Untrusted> {};

TEST_P(Ignored, WithAMessageAndNothingOfTheUsersTouched) {
  const Untrusted &c = GetParam();
  const std::string body = random_bytes(kSize, 16);
  server_.serve("/f", body, held_first_run(validated(kEtag)));
  server_.serve("/other", body, validated(kEtag));

  // The state beside a file that holds what the user has there.
  run_held(options());
  const std::string users = read_file(data());
  c.spoil(state(), server_);
  const std::string spoiled = read_file(state());
  {
    Log log;
    qn::Download download(options(), log);
    EXPECT_EQ(download.run(), qn::Outcome::NotStarted) << log.dump();
    EXPECT_TRUE(log.said("The resume state file " + state().string() + " is not used: " + c.says))
        << log.dump();
    ASSERT_EQ(log.errors.size(), 1u) << log.dump();
    EXPECT_EQ(log.errors[0].second, QN_ERR_PART_EXISTS);
    EXPECT_NE(log.errors[0].first.find(data().string()), std::string::npos) << log.errors[0].first;
    EXPECT_TRUE(read_file(data()) == users);
    EXPECT_TRUE(read_file(state()) == spoiled);
    EXPECT_TRUE(gets(server_).empty());
  }
  // Without the file, the download runs from the start and takes its state's place.
  fs::remove(data());
  Log log;
  qn::Download download(options(), log);
  ASSERT_EQ(download.run(), qn::Outcome::Completed) << log.dump();
  EXPECT_TRUE(log.said(c.says)) << log.dump();
  EXPECT_EQ(ranges_of(gets(server_)), plan_ranges(0));
  EXPECT_TRUE(read_file(data()) == body);
  EXPECT_EQ(file_names(dir_.path()), std::set<std::string>{"f"});
}

INSTANTIATE_TEST_SUITE_P(
    States, Ignored,
    testing::Values(Untrusted{"Corrupt",
                              [](const fs::path &state, TestServer &) {
                                std::string text = read_file(state);
                                const auto at = text.find("piece 1 ");
                                text[at + 8] = text[at + 8] == '9' ? '8' : '9';
                                write_file(state, text);
                              },
                              "its checksum does not match"},
                    Untrusted{"Truncated",
                              [](const fs::path &state, TestServer &) {
                                const std::string text = read_file(state);
                                write_file(state, text.substr(0, text.size() / 2));
                              },
                              "it is truncated"},
                    Untrusted{"Empty",
                              [](const fs::path &state, TestServer &) { write_file(state, ""); },
                              "it is truncated"},
                    Untrusted{"OtherUrl",
                              [](const fs::path &state, TestServer &server) {
                                qn::ResumeState s;
                                std::string why;
                                qn::load_resume_state(state.string(), s, why);
                                s.url = server.url("/other");
                                s.url_sha256 = qn::sha256_hex(s.url);
                                qn::save_resume_state(state.string(), s, why);
                              },
                              "it is for another URL"},
                    // Written before states named their URL by its hash: the URL itself tells.
                    Untrusted{"OlderStateOfOtherUrl",
                              [](const fs::path &state, TestServer &server) {
                                qn::ResumeState s;
                                std::string why;
                                qn::load_resume_state(state.string(), s, why);
                                s.url = server.url("/other");
                                s.url_sha256.clear();
                                qn::save_resume_state(state.string(), s, why);
                              },
                              "it is for another URL"},
                    Untrusted{"OtherDestination",
                              [](const fs::path &state, TestServer &) {
                                qn::ResumeState s;
                                std::string why;
                                qn::load_resume_state(state.string(), s, why);
                                s.data_path += ".elsewhere";
                                qn::save_resume_state(state.string(), s, why);
                              },
                              "it is for another destination"}),
    [](const testing::TestParamInfo<Untrusted> &info) { return std::string(info.param.name); });

// One run at a time for one file: a second download of it while the first runs (here in the
// same process, as two of a session would be) is refused before it asks anything, and leaves
// every file as it was; the first ends well and takes its lock file with it.
TEST_F(Resume, ASecondRunOfTheSameDownloadIsRefusedWhileTheFirstRuns) {
  const std::string body = random_bytes(kSize, 17);
  server_.serve("/f", body);
  Log first, second;
  std::optional<qn::Outcome> refused;
  std::set<std::string> before, after;
  first.on_report = [&](Log &) {
    if (refused)
      return;
    before = file_names(dir_.path());
    qn::Download again(options(), second);
    refused = again.run();
    after = file_names(dir_.path());
  };
  qn::Download download(options(), first);
  ASSERT_EQ(download.run(), qn::Outcome::Completed) << first.dump();
  ASSERT_EQ(refused, qn::Outcome::NotStarted);
  ASSERT_EQ(second.errors.size(), 1u) << second.dump();
  EXPECT_EQ(second.errors[0].second, QN_ERR_LOCKED);
  EXPECT_EQ(second.errors[0].first, "Another download of this program is already downloading to " +
                                        data().string() + "; it is left alone");
  EXPECT_EQ(after, before);
  // The first run's file may have no name yet (nor a state): its lock is there from the start.
  EXPECT_EQ(before.count("f.tessel-state.lock"), 1u);
  int heads = 0;
  for (const auto &r : server_.requests())
    heads += r.method == "HEAD";
  EXPECT_EQ(heads, 1) << "the refused run probed the server";
  EXPECT_TRUE(read_file(data()) == body);
  EXPECT_EQ(file_names(dir_.path()), std::set<std::string>{"f"});
}

// A lock file that a process left as it died (its pid, no lock held) is taken over; a file of
// the lock's name that holds something else, or one of the state's name that is no state, is
// the user's: refused before any request and left byte for byte.
TEST_F(Resume, LockAndStateNamesHoldingOtherFiles) {
  const std::string body = random_bytes(kSize, 18);
  server_.serve("/f", body);
  const fs::path lock = state().string() + ".lock";
  const struct {
    const char *name;
    fs::path file;
    std::string content;
    bool ours;
  } cases[] = {
      {"left by a dead process", lock, "2147483646\n", true},
      {"another file at the lock's name", lock, "lock the door\n", false},
      {"another file at the state's name", state(), "my notes\n", false},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name + (": " + c.content));
    server_.clear_requests();
    fs::remove(data());
    write_file(c.file, c.content);
    Log log;
    // While it runs, the lock taken over says this process's pid and nothing of the dead one's.
    std::string held;
    if (c.ours)
      log.on_report = [&](Log &) {
        if (held.empty())
          held = read_file(lock);
      };
    qn::Download download(options(), log);
    if (c.ours) {
      EXPECT_EQ(download.run(), qn::Outcome::Completed) << log.dump();
      EXPECT_EQ(held, std::to_string(::getpid()) + "\n");
      EXPECT_TRUE(read_file(data()) == body);
      EXPECT_EQ(file_names(dir_.path()), std::set<std::string>{"f"});
      continue;
    }
    EXPECT_EQ(download.run(), qn::Outcome::NotStarted);
    ASSERT_EQ(log.errors.size(), 1u) << log.dump();
    EXPECT_EQ(log.errors[0].second, QN_ERR_PART_EXISTS);
    EXPECT_EQ(log.errors[0].first, "The file " + c.file.string() +
                                       " already exists and is not part of this download; move "
                                       "it away or choose another destination");
    EXPECT_EQ(read_file(c.file), c.content);
    EXPECT_EQ(file_names(dir_.path()), std::set<std::string>{c.file.filename().string()});
    EXPECT_TRUE(server_.requests().empty());
    fs::remove(c.file);
  }
}

}  // namespace
