// The session around a download, with a download call that writes given bytes where the
// session says: what the session decides about names, checks and leftovers, on real files.
#include <gtest/gtest.h>

#include <openssl/evp.h>

#include <filesystem>
#include <optional>
#include <set>
#include <string>

#include "Checksum.h"
#include "DownloadSession.h"
#include "Files.h"
#include "PartFileFetcher.h"
#include "TempDir.h"
#include "TestServer.h"

namespace fs = std::filesystem;
using namespace tessel::test;

namespace {

// Writes `body` into the work file (and a state file when it "keeps" what arrived), then ends
// as `outcome` says.
class WritingFetcher : public Fetcher {
 public:
  std::string body = "the file's bytes";
  RemoteFacts remote;
  FetchOutcome outcome = FetchOutcome::Completed;
  bool resumable_ = true;
  std::optional<FetchPlan> plan;

  bool resumable() const override { return resumable_; }
  FetchResult fetch(const FetchPlan &p, FetchEvents &) override {
    plan = p;
    FetchResult r;
    r.outcome = outcome;
    r.remote = remote;
    if (outcome == FetchOutcome::NotStarted)
      return r;
    write_file(p.work_path, body);
    if (outcome != FetchOutcome::Completed) {
      if (!p.state_path.empty()) {
        write_file(p.state_path, "state");
        r.kept = true;
      } else {
        fs::remove(p.work_path);
      }
      if (outcome == FetchOutcome::Failed)
        r.errors.push_back({"connection reset", ErrorKind::Network});
    }
    return r;
  }
};

std::string repr_digest_of(const std::string &bytes) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  EVP_Digest(bytes.data(), bytes.size(), md, &size, EVP_sha256(), nullptr);
  unsigned char b64[128];
  const int n = EVP_EncodeBlock(b64, md, size);
  return "sha-256=:" + std::string(reinterpret_cast<char *>(b64), n) + ":";
}

struct SessionCase {
  TempDir dir;
  WritingFetcher fetcher;
  FetchEvents events;
  SessionOptions options;

  SessionCase() {
    options.url = "http://127.0.0.1:1/files/plain.bin?x=1";
    options.directory = dir.path().string();
  }
  SessionResult go() { return run_session(options, fetcher, events); }
  std::set<std::string> files() const { return file_names(dir.path()); }
};

}  // namespace

TEST(DownloadSession, NamesTheFileAfterTheServerWhenNothingElseDoes) {
  const struct {
    std::string disposition, final_url, output, saved;
  } cases[] = {
      {"", "", "", "plain.bin"},
      {"attachment; filename=\"report.pdf\"", "", "", "report.pdf"},
      {"attachment; filename=x.bin; filename*=UTF-8''r%C3%A9sum%C3%A9.pdf", "", "",
       "r\xC3\xA9sum\xC3\xA9.pdf"},
      {"attachment; filename=\"../../.bashrc\"", "", "", "bashrc"},
      {"bare-name.txt", "", "", "bare-name.txt"},  // already taken out of the header
      {"x=1.csv", "", "", "x=1.csv"},
      {"a;b.txt", "", "", "a;b.txt"},
      {"", "http://127.0.0.1:1/mirror/final%20name.iso?token=1", "", "final name.iso"},
      {"attachment; filename=\"report.pdf\"", "", "mine.pdf", "mine.pdf"},  // -o wins
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.disposition + c.final_url);
    SessionCase run;
    run.fetcher.remote.disposition_name = c.disposition;
    run.fetcher.remote.final_url = c.final_url;
    run.options.output = c.output;
    const SessionResult r = run.go();
    EXPECT_TRUE(r.saved);
    EXPECT_EQ(run.files(), std::set<std::string>{c.saved});
    EXPECT_EQ(r.saved_as, (run.dir.path() / c.saved).string());
    EXPECT_EQ(read_file(run.dir.path() / c.saved), run.fetcher.body);
  }
}

// The work and state files carry the name the URL gives, so that the next run finds them
// whatever name the server offers at the end.
TEST(DownloadSession, ResumableWorkFilesHaveStableNamesBesideTheDestination) {
  SessionCase run;
  run.fetcher.remote.disposition_name = "attachment; filename=other.bin";
  run.go();
  ASSERT_TRUE(run.fetcher.plan);
  EXPECT_EQ(run.fetcher.plan->work_path, (run.dir.path() / "plain.bin.tessel").string());
  EXPECT_EQ(run.fetcher.plan->state_path, (run.dir.path() / "plain.bin.tessel-state").string());
  EXPECT_TRUE(run.fetcher.plan->resume);

  // A name at the folder's limit leaves room for the suffixes.
  SessionCase long_name;
  long_name.options.output = std::string(255, 'n');
  long_name.go();
  ASSERT_TRUE(long_name.fetcher.plan);
  EXPECT_LE(fs::path(long_name.fetcher.plan->state_path).filename().string().size() + 16, 255u);
  EXPECT_EQ(long_name.files(), std::set<std::string>{std::string(255, 'n')});
}

TEST(DownloadSession, KeepsWhatArrivedOnlyWithTheStateThatVouchesForIt) {
  for (const FetchOutcome outcome : {FetchOutcome::Failed, FetchOutcome::Stopped}) {
    SessionCase run;
    run.fetcher.outcome = outcome;
    write_file(run.dir.path() / "plain.bin", "mine");
    SessionResult r = run.go();
    EXPECT_FALSE(r.saved);
    EXPECT_TRUE(r.kept);
    EXPECT_EQ(r.stopped, outcome == FetchOutcome::Stopped);
    EXPECT_EQ(run.files(),
              (std::set<std::string>{"plain.bin", "plain.bin.tessel", "plain.bin.tessel-state"}));
    EXPECT_EQ(read_file(run.dir.path() / "plain.bin"), "mine");
  }
  SessionCase failed;
  failed.fetcher.outcome = FetchOutcome::Failed;
  failed.fetcher.resumable_ = false;
  const SessionResult r = failed.go();
  EXPECT_FALSE(r.kept);
  EXPECT_EQ(r.kind, ErrorKind::Network);
  EXPECT_EQ(r.errors, std::vector<std::string>{"connection reset"});
  EXPECT_TRUE(failed.files().empty());
}

TEST(DownloadSession, VerifiesTheServersReprDigestAndKeepsAnExistingFileOnMismatch) {
  SessionCase good;
  good.fetcher.remote.repr_digest = repr_digest_of(good.fetcher.body) + ", md5=:AAAA:";
  SessionResult r = good.go();
  EXPECT_TRUE(r.saved);
  EXPECT_EQ(r.checked, "sha-256");

  SessionCase bad;
  write_file(bad.dir.path() / "plain.bin", "mine");
  bad.fetcher.remote.repr_digest = repr_digest_of("other bytes");
  r = bad.go();
  EXPECT_FALSE(r.saved);
  EXPECT_EQ(r.kind, ErrorKind::Checksum);
  ASSERT_EQ(r.errors.size(), 1u);
  EXPECT_NE(r.errors[0].find("the server's Repr-Digest says"), std::string::npos) << r.errors[0];
  EXPECT_EQ(bad.files(), std::set<std::string>{"plain.bin"});
  EXPECT_EQ(read_file(bad.dir.path() / "plain.bin"), "mine");

  // The user's checksum decides over the server's; a digest we cannot read checks nothing.
  SessionCase mine;
  mine.fetcher.remote.repr_digest = repr_digest_of("other bytes");
  std::string why;
  mine.options.checksum = parse_checksum(
      "sha-256=" + to_hex(*base64_decode(repr_digest_of(mine.fetcher.body).substr(9, 44))), why);
  EXPECT_TRUE(mine.go().saved);
  SessionCase unknown;
  unknown.fetcher.remote.repr_digest = "crc32=:AAAAAA==:";
  r = unknown.go();
  EXPECT_TRUE(r.saved);
  EXPECT_EQ(r.checked, "");
}

TEST(DownloadSession, RefusesADestinationBeforeTheDownloadStarts) {
  SessionCase run;
  write_file(run.dir.path() / "file", "in the way");
  run.options.output = "file/inside.bin";
  const SessionResult r = run.go();
  EXPECT_FALSE(run.fetcher.plan);
  EXPECT_EQ(r.kind, ErrorKind::File);
  EXPECT_EQ(run.files(), std::set<std::string>{"file"});
}

// The window's download call: the library's part files, joined into the work file, which then
// takes its name; a failure leaves nothing of its own behind but what the library's state
// vouches for.
TEST(DownloadSession, OverTheCExportJoinsThePartsAndCleansUpAfterAFailure) {
  const std::string body = random_bytes(300'007, 3);
  TestServer server;
  server.serve("/files/data.bin", body);
  Reply wrong;
  wrong.content_range = "bytes 0-9/10";
  server.serve("/files/wrong.bin", body, wrong);

  TempDir dir;
  write_file(dir.path() / "data.bin", "mine");
  FetchEvents events;
  PartFileFetcher fetcher(4);
  SessionOptions o;
  o.url = server.url("/files/data.bin");
  o.directory = dir.path().string();
  SessionResult r = run_session(o, fetcher, events);
  EXPECT_TRUE(r.saved) << (r.errors.empty() ? "" : r.errors[0]);
  EXPECT_EQ(file_names(dir.path()), (std::set<std::string>{"data.bin", "data.bin.1"}));
  EXPECT_EQ(read_file(dir.path() / "data.bin"), "mine");
  EXPECT_TRUE(read_file(dir.path() / "data.bin.1") == body);

  o.url = server.url("/files/wrong.bin");
  PartFileFetcher again(4);
  r = run_session(o, again, events);
  EXPECT_FALSE(r.saved);
  EXPECT_EQ(r.kind, ErrorKind::Server);
  const std::string state = "wrong.bin.tessel.tessel-state";
  EXPECT_EQ(r.kept, fs::exists(dir.path() / state));
  std::set<std::string> expected = {"data.bin", "data.bin.1"};
  if (r.kept) {
    expected.insert(state);
    for (int i = 0; i < 4; ++i)
      expected.insert("wrong.bin.tessel" + std::to_string(i));
  }
  EXPECT_EQ(file_names(dir.path()), expected);
}

// Files of the part files' names that no state of the library vouches for belong to someone
// else: the download is refused and they stay as they were.
TEST(PartFileFetcher, LeavesFilesOfThePartsNamesThatNoStateVouchesFor) {
  TestServer server;
  server.serve("/files/data.bin", random_bytes(100'000, 4));
  TempDir dir;
  write_file(dir.path() / "data.bin.tessel1", "someone's");
  FetchEvents events;
  PartFileFetcher fetcher(3);
  SessionOptions o;
  o.url = server.url("/files/data.bin");
  o.directory = dir.path().string();
  const SessionResult r = run_session(o, fetcher, events);
  EXPECT_FALSE(r.saved);
  EXPECT_FALSE(r.kept);
  EXPECT_EQ(r.kind, ErrorKind::File);
  EXPECT_EQ(file_names(dir.path()), std::set<std::string>{"data.bin.tessel1"});
  EXPECT_EQ(read_file(dir.path() / "data.bin.tessel1"), "someone's");
}

// The C export does not pass the server's digest on: the fetcher asks for it itself, and only
// when told to.
TEST(PartFileFetcher, AsksForTheServersDigestOfTheWholeFile) {
  const std::string body = random_bytes(50'000, 6);
  TestServer server;
  Reply digest;
  digest.headers = {{"Repr-Digest", repr_digest_of(body)}};
  server.serve("/files/data.bin", body, digest);
  for (const bool want : {true, false}) {
    SCOPED_TRACE(want ? "asked" : "not asked");
    server.clear_requests();
    TempDir dir;
    FetchEvents events;
    PartFileFetcher fetcher(2, want);
    FetchPlan plan;
    plan.url = server.url("/files/data.bin");
    plan.work_path = (dir.path() / "data.bin.tessel").string();
    plan.state_path = fetcher.state_path_for(plan.work_path);
    const FetchResult r = fetcher.fetch(plan, events);
    ASSERT_EQ(r.outcome, FetchOutcome::Completed);
    EXPECT_EQ(read_file(plan.work_path), body);
    EXPECT_EQ(r.remote.repr_digest, want ? repr_digest_of(body) : "");
    int asked = 0;
    for (const ReceivedRequest &req : server.requests())
      asked += req.header("Want-Repr-Digest") == "sha-256=1";
    EXPECT_EQ(asked, want ? 1 : 0);
  }
}

// Stopped before the transfers, a fetch makes nothing and asks the server nothing more.
TEST(PartFileFetcher, AStopBeforeTheTransfersMakesNothing) {
  TestServer server;
  server.serve("/files/data.bin", random_bytes(10'000, 2));
  TempDir dir;
  FetchEvents events;
  PartFileFetcher fetcher(2);
  fetcher.stop();
  SessionOptions o;
  o.url = server.url("/files/data.bin");
  o.directory = dir.path().string();
  const SessionResult r = run_session(o, fetcher, events);
  EXPECT_TRUE(r.stopped);
  EXPECT_FALSE(r.saved);
  EXPECT_TRUE(r.errors.empty());
  EXPECT_TRUE(file_names(dir.path()).empty());
  for (const ReceivedRequest &req : server.requests())
    EXPECT_NE(req.method, "GET");
}

namespace {

// Stops its fetcher once the first bytes have arrived.
class StopOnFirstBytes : public FetchEvents {
 public:
  explicit StopOnFirstBytes(Fetcher &fetcher) : fetcher_(fetcher) {}
  void on_progress(std::int64_t, std::int64_t received, int, std::int64_t, std::int64_t) override {
    if (received > 0)
      fetcher_.stop();
  }

 private:
  Fetcher &fetcher_;
};

// The bytes of the file the server sent, over every GET.
std::uint64_t BodyBytesSent(const TestServer &server) {
  std::uint64_t sent = 0;
  for (const ReceivedRequest &req : server.requests())
    if (req.method == "GET")
      sent += req.body_bytes;
  return sent;
}

}  // namespace

// What a stop keeps, the next run continues; asked to start over, it drops what the state
// vouches for and fetches the whole file again.
TEST(PartFileFetcher, ContinuesAfterAStopOrStartsOverWhenAsked) {
  const std::string body = random_bytes(400'000, 9);
  TestServer server;
  Reply slow;
  slow.bytes_per_second = 400'000;
  server.serve("/files/data.bin", body, slow);
  TempDir dir;
  SessionOptions o;
  o.url = server.url("/files/data.bin");
  o.directory = dir.path().string();
  PartFileFetcher first(2);
  StopOnFirstBytes stopper(first);
  SessionResult r = run_session(o, first, stopper);
  ASSERT_TRUE(r.stopped);
  ASSERT_TRUE(r.kept) << "the stop kept nothing to continue from";
  EXPECT_EQ(file_names(dir.path()),
            (std::set<std::string>{"data.bin.tessel.tessel-state", "data.bin.tessel0",
                                   "data.bin.tessel1"}));

  server.serve("/files/data.bin", body);
  o.resume = false;
  server.clear_requests();
  FetchEvents events;
  PartFileFetcher again(2);
  r = run_session(o, again, events);
  ASSERT_TRUE(r.saved) << (r.errors.empty() ? "" : r.errors[0]);
  EXPECT_EQ(file_names(dir.path()), std::set<std::string>{"data.bin"});
  EXPECT_TRUE(read_file(dir.path() / "data.bin") == body);
  EXPECT_EQ(BodyBytesSent(server), body.size()) << "starting over fetches everything again";
}

// A crash after the join gave the work file its name, and before the state went, leaves the
// whole file beside the state, with the parts the join had not removed yet (their bytes, or
// none where the cut took what was not flushed): the next run names it without fetching a byte.
TEST(PartFileFetcher, AJoinCutOffBeforeItsStateWentIsCompleteWithoutFetching) {
  const std::string body = random_bytes(200'003, 11);
  const struct {
    const char *name;
    int first_left;  // the part files from here on are still there; 4: none is
    bool emptied;    // and hold nothing
  } cases[] = {
      {"no part left", 4, false},
      {"every part left", 0, false},
      {"the last two left", 2, false},
      {"every part left empty", 0, true},
  };
  TestServer server;
  server.serve("/files/data.bin", body);
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    SessionOptions o;
    o.url = server.url("/files/data.bin");
    o.directory = dir.path().string();
    FetchEvents events;
    {
      // The fetch alone: the join ran, and the state the session would remove next is kept.
      PartFileFetcher cut(4);
      const FetchResult joined = cut.fetch(prepare_session(o, cut).plan, events);
      ASSERT_EQ(joined.outcome, FetchOutcome::Completed);
    }
    const fs::path work = dir.path() / "data.bin.tessel";
    ASSERT_TRUE(fs::exists(dir.path() / "data.bin.tessel.tessel-state"));
    const std::size_t quarter = body.size() / 4;
    for (int i = c.first_left; i < 4; ++i)
      write_file(work.string() + std::to_string(i),
                 c.emptied ? std::string()
                           : body.substr(quarter * i, i == 3 ? std::string::npos : quarter));

    server.clear_requests();
    PartFileFetcher again(4);
    const SessionResult r = run_session(o, again, events);
    ASSERT_TRUE(r.saved) << (r.errors.empty() ? "" : r.errors[0]);
    EXPECT_EQ(file_names(dir.path()), std::set<std::string>{"data.bin"});
    EXPECT_TRUE(read_file(dir.path() / "data.bin") == body);
    EXPECT_EQ(BodyBytesSent(server), 0u);
  }
}
