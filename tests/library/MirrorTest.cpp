// One download from several sources, each a test server of its own on a loopback address (which
// the engine takes for another host): a slow source does not decide the end, one that dies or
// fails is taken over by the others, and one that serves another file is dropped before any of
// its bytes is kept.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <openssl/evp.h>

#include "Files.h"
#include "Metalinks.h"
#include "TempDir.h"
#include "TestServer.h"
#include "download/pieces.h"
#include "qnengine.h"
#include "qnlibcurl.h"
#include "storage/resume_state.h"

using namespace tessel::test;
using namespace std::chrono_literals;

namespace {

class Log : public qn::Events {
 public:
  std::vector<std::string> messages;
  std::vector<std::int32_t> codes;
  std::atomic<std::int64_t> received{0};
  std::function<void(std::int64_t)> on_bytes;

  void on_message(const std::string &text) override { messages.push_back(text); }
  void on_error(const std::string &text, std::int32_t code, std::int32_t) override {
    messages.push_back("error: " + text);
    codes.push_back(code);
  }
  void on_progress(std::int64_t, std::int64_t all, const qn::SegmentProgress &) override {
    received = all;
    if (on_bytes)
      on_bytes(all);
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
      out += "  " + m + "\n";
    return out;
  }
};

std::uint64_t body_bytes(const TestServer &server, const std::string &path) {
  std::uint64_t sum = 0;
  for (const auto &r : server.requests())
    if (r.path == path && r.method == "GET")
      sum += r.body_bytes;
  return sum;
}

int gets(const TestServer &server, const std::string &path) {
  int n = 0;
  for (const auto &r : server.requests())
    if (r.path == path && r.method == "GET")
      ++n;
  return n;
}

std::string digest_of(std::string_view bytes, const EVP_MD *md) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  EVP_Digest(bytes.data(), bytes.size(), out, &size, md, nullptr);
  return std::string(reinterpret_cast<char *>(out), size);
}

std::string sha256(std::string_view bytes) {
  return digest_of(bytes, EVP_sha256());
}

// Hashes of body's pieces of `length` bytes (sha-256, or sha-1).
qn::PieceHashList piece_hashes(const std::string &body, std::int64_t length, bool sha1 = false) {
  qn::PieceHashList list;
  list.algorithm = sha1 ? "sha-1" : "sha-256";
  list.length = length;
  for (std::size_t at = 0; at < body.size(); at += static_cast<std::size_t>(length))
    list.hashes.push_back(
        digest_of(std::string_view(body).substr(at, static_cast<std::size_t>(length)),
                  sha1 ? EVP_sha1() : EVP_sha256()));
  return list;
}

// body with a few bytes of piece `piece` changed.
std::string corrupt(std::string body, std::int64_t length, std::int64_t piece) {
  const auto at = static_cast<std::size_t>(piece * length + length / 3);
  for (std::size_t k = 0; k < 16; ++k)
    body[at + k] = static_cast<char>(body[at + k] ^ 0x5a);
  return body;
}

std::string base64(const std::string &bytes) {
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char *>(out.data()),
                                reinterpret_cast<const unsigned char *>(bytes.data()),
                                static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

int requests_from(const TestServer &server, const std::string &path, std::int64_t first) {
  int n = 0;
  for (const auto &r : server.requests())
    if (r.path == path && r.method == "GET" &&
        r.range.rfind("bytes=" + std::to_string(first) + "-", 0) == 0)
      ++n;
  return n;
}

class Mirrors : public testing::Test {
 protected:
  qn::Options options(const TestServer &main, std::vector<std::string> mirrors,
                      int connections = 4) {
    qn::Options o;
    o.url = main.url("/file");
    o.connections = connections;
    o.storage = qn::StorageKind::SingleFile;
    o.path = (dir_.path() / "file").string();
    o.probe = qn::ProbeKind::Head;
    o.min_piece = 0;
    o.min_split = 64 << 10;
    o.retry.first_wait = 5ms;
    o.retry.max_wait = 20ms;
    for (auto &m : mirrors)
      o.mirrors.push_back(qn::Mirror{std::move(m), 999999, {}});
    return o;
  }

  TempDir dir_;
  TestServer main_{"127.0.0.1"};
  TestServer second_{"127.0.0.2"};
  TestServer third_{"127.0.0.3"};
};

// Two connections start on each source; the slow one's pieces are taken over by the fast one's
// free connections, so it serves a small part of the file, not the half it started with.
TEST_F(Mirrors, ASlowSourceDoesNotDecideTheEnd) {
  const std::string body = random_bytes(4 << 20, 1);
  Reply fast, slow;
  fast.pace = 2 << 20;
  slow.pace = 64 << 10;
  main_.serve("/file", body, fast);
  second_.serve("/file", body, slow);

  Log log;
  qn::Download d(options(main_, {second_.url("/file")}), log);
  ASSERT_EQ(d.run(), qn::Outcome::Completed) << log.dump();
  EXPECT_TRUE(read_file(dir_.path() / "file") == body);
  const std::uint64_t slow_bytes = body_bytes(second_, "/file");
  EXPECT_GT(slow_bytes, 0u) << "the mirror was never asked";
  EXPECT_LT(slow_bytes, body.size() / 8) << log.dump();
  EXPECT_GE(body_bytes(main_, "/file"), body.size() - slow_bytes);
}

// A short download: the fast main URL is done with its own part at once and cuts the slow
// mirror's down to what is too small to cut again. That rest moves over whole as soon as the
// mirror's speed shows (a tenth of a second of its bytes), not after half a speed window.
TEST_F(Mirrors, ASlowMirrorsLastPieceMovesOverOnceItsSpeedShows) {
  const std::string body = random_bytes(2 << 20, 17);
  Reply slow;
  slow.pace = 64 << 10;
  main_.serve("/file", body);
  second_.serve("/file", body, slow);
  qn::Options o = options(main_, {second_.url("/file")}, 2);
  o.min_split = 256 << 10;
  Log log;
  qn::Download d(o, log);
  ASSERT_EQ(d.run(), qn::Outcome::Completed) << log.dump();
  EXPECT_TRUE(read_file(dir_.path() / "file") == body);
  EXPECT_GT(body_bytes(second_, "/file"), 0u) << "the mirror was never asked";
  // A tenth of a second of it is 6.4 KiB; waiting for half a speed window let it send about
  // 20 KiB (a third of a second) before.
  EXPECT_LT(body_bytes(second_, "/file"), 14u << 10) << log.dump();
}

// The same file from the main URL and a mirror: whichever source a piece came from, each byte is
// where it belongs; a mirror's redirect is followed once and its target asked from then on, and
// the faster source serves the most.
TEST_F(Mirrors, AMirrorThatRedirectsIsAskedAtItsTarget) {
  const std::string body = random_bytes(3 << 20, 2);
  // The mirror is the faster: its free connection takes over from the main URL's.
  Reply slow, fast;
  slow.pace = 128 << 10;
  fast.pace = 2 << 20;
  main_.serve("/file", body, slow);
  third_.serve("/real", body, fast);
  Reply moved;
  moved.status = 302;
  moved.location = third_.url("/real");
  second_.serve("/file", "", moved);

  Log log;
  qn::Download d(options(main_, {second_.url("/file")}), log);
  ASSERT_EQ(d.run(), qn::Outcome::Completed) << log.dump();
  EXPECT_TRUE(read_file(dir_.path() / "file") == body);
  EXPECT_EQ(gets(second_, "/file"), 1) << "the redirector was asked again";
  EXPECT_GE(gets(third_, "/real"), 2) << log.dump();
  EXPECT_GT(body_bytes(third_, "/real"), body.size() / 2) << log.dump();
}

// A mirror that goes away midway: its pieces are taken over, the file comes whole from the main
// URL, and the mirror is dropped after its connections were refused.
TEST_F(Mirrors, AMirrorThatDiesMidwayIsTakenOver) {
  const std::string body = random_bytes(4 << 20, 3);
  Reply paced;
  paced.pace = 512 << 10;
  main_.serve("/file", body, paced);
  auto dying = std::make_unique<TestServer>("127.0.0.4");
  dying->serve("/file", body, paced);
  const std::string dying_url = dying->url("/file");

  Log log;
  qn::Download d(options(main_, {dying_url}), log);
  std::atomic<bool> done{false};
  std::thread killer([&] {
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (!done && log.received < (1 << 20) && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(5ms);
    dying.reset();
  });
  const qn::Outcome outcome = d.run();
  done = true;
  killer.join();
  ASSERT_EQ(outcome, qn::Outcome::Completed) << log.dump();
  EXPECT_TRUE(read_file(dir_.path() / "file") == body);
  EXPECT_TRUE(log.said("dropped")) << log.dump();
  EXPECT_TRUE(log.codes.empty()) << log.dump();
}

// Mirrors that cannot serve the file are dropped, none of their bytes kept (each serves other
// bytes, so that one kept would show in the file), and the download completes from the others.
TEST_F(Mirrors, AMirrorThatFailsItsFirstAnswerIsDropped) {
  const std::string body = random_bytes(2 << 20, 4);
  Reply main_reply;
  main_reply.pace = 2 << 20;
  main_reply.headers = {{"Repr-Digest", "sha-256=:" + std::string(43, 'A') + "=:"}};
  struct Case {
    const char *what;
    std::string body;
    Reply reply;
    const char *said;
    const char *path;
  } cases[] = {
      {"another size",
       random_bytes(body.size() + 1000, 5),
       {},
       "it serves another file (size 2098152, not 2097152)",
       "/size"},
      {"another digest", random_bytes(body.size(), 6), {}, "digest is another file's", "/digest"},
      {"no ranges", random_bytes(body.size(), 7), {}, "does not support byte ranges", "/ranges"},
      {"missing", "", {}, "status 404", "/missing"},
  };
  cases[1].reply.headers = {{"Repr-Digest", "sha-256=:" + std::string(42, 'B') + "A=:"}};
  cases[2].reply.honour_range = false;
  main_.serve("/file", body, main_reply);
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    std::filesystem::remove(dir_.path() / "file");
    second_.clear_requests();
    if (std::string(c.what) != "missing")
      second_.serve(c.path, c.body, c.reply);
    Log log;
    qn::Download d(options(main_, {second_.url(c.path)}), log);
    ASSERT_EQ(d.run(), qn::Outcome::Completed) << log.dump();
    EXPECT_TRUE(read_file(dir_.path() / "file") == body);
    EXPECT_TRUE(log.said("Mirror " + second_.url(c.path) + " dropped: ")) << log.dump();
    EXPECT_TRUE(log.said(c.said)) << log.dump();
    EXPECT_EQ(gets(second_, c.path), 1) << "a dropped mirror was asked again";
    EXPECT_TRUE(log.codes.empty()) << log.dump();
  }
}

// Every source failing fails the download, with the error of the last.
TEST_F(Mirrors, TheDownloadFailsOnlyWhenEverySourceHas) {
  const std::string body = random_bytes(1 << 20, 8);
  Reply gone;
  gone.status = 404;
  gone.min_from = 1;  // HEAD and the first piece work; every other range is refused
  gone.misbehave_on_head = false;
  main_.serve("/file", body, gone);
  second_.serve("/file", body, gone);
  Log log;
  qn::Download d(options(main_, {second_.url("/file")}), log);
  EXPECT_EQ(d.run(), qn::Outcome::Failed) << log.dump();
  EXPECT_TRUE(log.said("dropped")) << log.dump();
  EXPECT_FALSE(log.codes.empty());
}

// A mirror whose copy is broken: every piece of it that fails its hash is fetched again from
// the main URL, the file ends byte-exact, and a mirror with two bad pieces is dropped.
TEST_F(Mirrors, APieceThatFailsItsHashIsFetchedAgainElsewhere) {
  constexpr std::int64_t piece = 256 << 10;
  const std::string body = random_bytes(2 << 20, 9);
  Reply paced;
  paced.pace = 1 << 20;
  main_.serve("/file", body, paced);
  struct Case {
    const char *what;
    std::string mirror_body;
    bool dropped;
  } cases[] = {
      // One bad piece in each half: whichever half the mirror starts with holds one.
      {"one bad piece in each half", corrupt(corrupt(body, piece, 1), piece, 5), false},
      {"every piece bad", random_bytes(body.size(), 10), true},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    std::filesystem::remove(dir_.path() / "file");
    main_.clear_requests();
    second_.serve("/file", c.mirror_body, paced);
    qn::Options o = options(main_, {second_.url("/file")}, 2);
    o.pieces = piece_hashes(body, piece);
    Log log;
    qn::Download d(o, log);
    ASSERT_EQ(d.run(), qn::Outcome::Completed) << log.dump();
    EXPECT_TRUE(read_file(dir_.path() / "file") == body);
    EXPECT_TRUE(log.said("failed its hash (from " + second_.url("/file") + ")")) << log.dump();
    EXPECT_FALSE(log.said("failed its hash (from " + main_.url("/file"))) << log.dump();
    if (c.dropped) {
      EXPECT_TRUE(log.said("dropped: 2 of its pieces failed their hash")) << log.dump();
    }
    // The refetch of a bad piece starts at its edge, on the main URL.
    bool refetched = false;
    for (std::int64_t i = 1; i < 8; ++i)
      refetched = refetched || requests_from(main_, "/file", i * piece) > 0;
    EXPECT_TRUE(refetched) << log.dump();
  }
}

// The fast mirror sends one piece bad and then takes over everything else from the slow main
// URL, whose share of the connections falls to none. The bad piece may only come from the main
// URL: it is fetched there all the same, above that share, rather than waited for for ever.
TEST_F(Mirrors, APieceOnlyTheSlowSourceMayFetchAgainIsFetchedThereAboveItsShare) {
  constexpr std::int64_t piece = 256 << 10;
  const std::string body = random_bytes(2 << 20, 18);
  Reply slow, fast;
  slow.pace = 256 << 10;
  fast.pace = 4 << 20;
  main_.serve("/file", body, slow);
  second_.serve("/file", corrupt(body, piece, 4), fast);
  qn::Options o = options(main_, {second_.url("/file")}, 2);
  o.pieces = piece_hashes(body, piece);
  Log log;
  qn::Download d(o, log);
  ASSERT_EQ(d.run(), qn::Outcome::Completed) << log.dump();
  EXPECT_TRUE(read_file(dir_.path() / "file") == body);
  EXPECT_TRUE(log.said("Piece 4 failed its hash (from " + second_.url("/file") + ")"))
      << log.dump();
  EXPECT_EQ(requests_from(main_, "/file", 4 * piece), 1) << log.dump();
  EXPECT_GT(body_bytes(second_, "/file"), body.size() / 2) << log.dump();
}

// A run stopped midway keeps the pieces it checked in its state; the next one, from another
// set of mirrors, takes those as they are and checks every other one: a piece on disk that the
// state does not vouch for and that went bad meanwhile is fetched again.
TEST_F(Mirrors, AResumeTrustsOnlyTheCheckedPiecesWhateverTheMirrors) {
  constexpr std::int64_t piece = 256 << 10;
  const std::string body = random_bytes(2 << 20, 11);
  Reply paced;
  paced.pace = 512 << 10;
  main_.serve("/file", body, paced);
  second_.serve("/file", body, paced);
  third_.serve("/file", body, paced);
  qn::Options o = options(main_, {second_.url("/file")}, 4);
  o.pieces = piece_hashes(body, piece);
  o.digests = {qn::FileDigest{"sha-256", sha256(body)}};
  o.state_path = o.path + ".state";
  {
    Log log;
    qn::Download d(o, log);
    log.on_bytes = [&](std::int64_t n) {
      if (n >= (3 << 19))
        d.stop();
    };
    ASSERT_EQ(d.run(), qn::Outcome::Stopped) << log.dump();
  }
  qn::ResumeState state;
  std::string why;
  ASSERT_EQ(qn::load_resume_state(o.state_path, state, why), qn::LoadStatus::Loaded) << why;
  ASSERT_FALSE(state.verified.empty()) << "no piece was checked before the stop";

  // The first piece the state vouches for is left out of it and damaged on disk.
  std::string error;
  std::vector<std::vector<unsigned char>> raw;
  for (const auto &h : o.pieces.hashes)
    raw.emplace_back(h.begin(), h.end());
  auto checked = qn::PieceHashes::make(qn::HashAlgorithm::Sha256, piece, raw,
                                       static_cast<std::int64_t>(body.size()), error);
  ASSERT_TRUE(checked && checked->restore_verified(state.verified)) << state.verified;
  std::int32_t damaged = 0;
  while (!checked->verified(damaged))
    ++damaged;
  checked->unverify(damaged);
  state.verified = checked->verified_text();
  ASSERT_TRUE(qn::save_resume_state(o.state_path, state, error)) << error;
  {
    std::fstream file(o.path, std::ios::in | std::ios::out | std::ios::binary);
    file.seekp(damaged * piece + 100);
    file.write("damaged", 7);
  }

  main_.clear_requests();
  qn::Options again = o;
  again.mirrors = {qn::Mirror{third_.url("/file"), 1, {}}};
  Log log;
  qn::Download d(again, log);
  ASSERT_EQ(d.run(), qn::Outcome::Completed) << log.dump();
  EXPECT_TRUE(log.said("Continuing: ")) << log.dump();
  EXPECT_TRUE(log.said("Piece " + std::to_string(damaged) +
                       " failed its hash (bytes from before it could be checked)"))
      << log.dump();
  EXPECT_TRUE(read_file(dir_.path() / "file") == body);
  EXPECT_GT(gets(third_, "/file"), 0) << "the new mirror was not used";
  EXPECT_FALSE(std::filesystem::exists(o.state_path));
  // Pieces taken from the state were checked on what the disk held then: the file is read
  // back for its digest. With none taken, this run checked every piece on the disk.
  EXPECT_EQ(log.said("not read back"), state.verified.empty()) << log.dump();
}

// A redirector as mirror networks run them: its 302 names the file's mirrors in Link headers
// and its digest. The mirrors are used (not the one the redirect target names: a mirror's own
// Link headers are ignored), and the digest is checked on the finished file.
TEST_F(Mirrors, ARedirectorsLinkHeadersAddMirrorsAndItsDigestIsChecked) {
  const std::string body = random_bytes(3 << 20, 12);
  TestServer elsewhere("127.0.0.5");
  Reply slow, fast;
  slow.pace = 256 << 10;
  fast.pace = 2 << 20;
  slow.headers = {{"Link", "<" + elsewhere.url("/file") + ">; rel=duplicate"}};
  second_.serve("/file", body, slow);
  third_.serve("/copy", body, fast);
  elsewhere.serve("/file", body);
  struct Case {
    const char *what;
    qn::ProbeKind probe;
    std::string digest;
    bool matches;
  } cases[] = {
      {"probe", qn::ProbeKind::Head, sha256(body), true},
      {"first request", qn::ProbeKind::FirstRequest, sha256(body), true},
      {"a wrong digest", qn::ProbeKind::Head, sha256("another file"), false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    std::filesystem::remove(dir_.path() / "file");
    for (TestServer *s : {&main_, &second_, &third_, &elsewhere})
      s->clear_requests();
    Reply redirect;
    redirect.status = 302;
    redirect.misbehave_on_head = true;
    redirect.location = second_.url("/file");
    redirect.headers = {
        {"Link", "<" + third_.url("/copy") + ">; rel=duplicate; pri=1"},
        {"Repr-Digest", "sha-256=:" + base64(c.digest) + ":"},
    };
    main_.serve("/file", "", redirect);
    qn::Options o = options(main_, {}, 4);
    o.metalink_http = true;
    o.probe = c.probe;
    o.min_piece = 0;
    Log log;
    qn::Download d(o, log);
    const qn::Outcome outcome = d.run();
    EXPECT_TRUE(log.said("The server names 1 mirror of the file")) << log.dump();
    EXPECT_GT(body_bytes(third_, "/copy"), 0u) << log.dump();
    EXPECT_EQ(gets(elsewhere, "/file"), 0) << "a mirror's Link header was followed";
    if (c.matches) {
      ASSERT_EQ(outcome, qn::Outcome::Completed) << log.dump();
      EXPECT_TRUE(read_file(dir_.path() / "file") == body);
    } else {
      EXPECT_EQ(outcome, qn::Outcome::Failed) << log.dump();
      EXPECT_EQ(log.codes, std::vector<std::int32_t>{QN_ERR_CHECKSUM}) << log.dump();
    }
  }
}

// The redirector's Link names a Metalink with piece hashes as well: it is fetched beside the
// transfers, and the piece a mirror serves bad is caught by its hash and fetched again.
TEST_F(Mirrors, AMetalinkNamedByTheRedirectorChecksThePieces) {
  constexpr std::int64_t piece = 256 << 10;
  const std::string body = random_bytes(2 << 20, 13);
  Reply paced;
  paced.pace = 512 << 10;
  second_.serve("/file", body, paced);
  // Every piece of the listed mirror's copy is bad: whichever it serves is caught.
  third_.serve("/copy", random_bytes(body.size(), 14), paced);
  main_.serve("/file.meta4", metalink_document({{"file", body, {}, piece}}));
  Reply redirect;
  redirect.status = 302;
  redirect.misbehave_on_head = true;
  redirect.location = second_.url("/file");
  redirect.headers = {
      {"Link", "<" + third_.url("/copy") + ">; rel=duplicate; pri=1"},
      {"Link", "</file.meta4>; rel=describedby; type=\"application/metalink4+xml\""},
  };
  main_.serve("/file", "", redirect);
  qn::Options o = options(main_, {}, 4);
  o.metalink_http = true;
  Log log;
  qn::Download d(o, log);
  ASSERT_EQ(d.run(), qn::Outcome::Completed) << log.dump();
  EXPECT_TRUE(read_file(dir_.path() / "file") == body);
  EXPECT_EQ(gets(main_, "/file.meta4"), 1);
  EXPECT_TRUE(log.said("gives hashes of 8 pieces")) << log.dump();
  EXPECT_TRUE(log.said("failed its hash")) << log.dump();
}

// What a Metalink says of the file (its size, its digest) is held against what comes: another
// size is refused before any file is made, another digest fails the finished download.
TEST_F(Mirrors, TheSizeAndDigestGivenAreHeldAgainstTheFile) {
  const std::string body = random_bytes(1 << 20, 15);
  main_.serve("/file", body);
  struct Case {
    const char *what;
    std::int64_t size;
    std::string digest;
    qn::Outcome outcome;
  } cases[] = {
      {"as given", static_cast<std::int64_t>(body.size()), sha256(body), qn::Outcome::Completed},
      {"another size", static_cast<std::int64_t>(body.size()) - 1, {}, qn::Outcome::NotStarted},
      {"another digest", -1, sha256("other"), qn::Outcome::Failed},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    std::filesystem::remove(dir_.path() / "file");
    qn::Options o = options(main_, {}, 2);
    o.expected_size = c.size;
    if (!c.digest.empty())
      o.digests = {qn::FileDigest{"sha-256", c.digest}};
    Log log;
    qn::Download d(o, log);
    EXPECT_EQ(d.run(), c.outcome) << log.dump();
    if (c.outcome == qn::Outcome::Completed) {
      EXPECT_TRUE(read_file(dir_.path() / "file") == body);
      EXPECT_TRUE(log.codes.empty()) << log.dump();
    } else {
      EXPECT_EQ(log.codes, std::vector<std::int32_t>{QN_ERR_CHECKSUM}) << log.dump();
    }
    if (c.outcome == qn::Outcome::NotStarted) {
      EXPECT_FALSE(std::filesystem::exists(dir_.path() / "file"));
    }
  }
}

// The finished file is read back for its whole-file digest unless every byte of it passed a
// piece hash of this run, of an algorithm at least as strong (and no weaker than sha-256),
// given with that digest: only then would the read-back repeat the check.
TEST_F(Mirrors, TheFileIsReadBackForItsDigestUnlessPieceHashesCheckedItAll) {
  constexpr std::int64_t piece = 256 << 10;
  const std::string body = random_bytes(1 << 20, 16);
  main_.serve("/file", body);
  const std::string wrong = sha256("another file");
  struct Case {
    const char *what;
    bool sha1_pieces;
    qn::FileDigest digest;
    qn::Outcome outcome;
  } cases[] = {
      {"sha-256 pieces, its sha-256", false, {"sha-256", sha256(body)}, qn::Outcome::Completed},
      {"sha-1 pieces", true, {"sha-256", wrong}, qn::Outcome::Failed},
      {"a stronger digest",
       false,
       {"sha-512", digest_of("another file", EVP_sha512())},
       qn::Outcome::Failed},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    std::filesystem::remove(dir_.path() / "file");
    qn::Options o = options(main_, {}, 2);
    o.pieces = piece_hashes(body, piece, c.sha1_pieces);
    o.digests = {c.digest};
    Log log;
    qn::Download d(o, log);
    EXPECT_EQ(d.run(), c.outcome) << log.dump();
    if (c.outcome == qn::Outcome::Completed) {
      EXPECT_TRUE(read_file(dir_.path() / "file") == body);
      EXPECT_TRUE(
          log.said("The file's sha-256 digest is not read back: each of its 4 pieces "
                   "passed its sha-256 hash"))
          << log.dump();
    } else {
      EXPECT_EQ(log.codes, std::vector<std::int32_t>{QN_ERR_CHECKSUM}) << log.dump();
    }
  }
}

}  // namespace
