// tessel-get against servers that lie, flood or wander off: every case ends with one clear error
// and its exit status, or with the right bytes under a safe name, in bounded memory and time,
// and nothing outside the destination folder (nor of the user's inside it) is touched.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "Files.h"
#include "TempDir.h"
#include "TesselGetRun.h"
#include "TestServer.h"

namespace fs = std::filesystem;
using namespace tessel::test;

namespace {

constexpr std::size_t kSize = 1 << 20;
const std::string kHuge = "4611686018427387904";  // 2^62

const std::string &body() {
  static const std::string bytes = random_bytes(kSize, 161);
  return bytes;
}

// A file whose first answer shows it takes long on one connection (paced_big), so that ranges
// that end before the end of the file are asked for: the faults of their answers need them.
const std::string &big_body() {
  static const std::string bytes = random_bytes(9 * kSize, 162);
  return bytes;
}

Reply paced_big() {
  Reply r;
  r.pace = 8 << 20;
  return r;
}

std::string size_text() {
  return std::to_string(kSize);
}

// A raw reply that answers a HEAD with `head` and a GET with `get` (both whole header blocks
// without their blank line), then sends what `rest` writes after the headers of the GET.
Reply raw(std::string head, std::string get = {},
          std::function<void(RawConnection &)> rest = nullptr) {
  Reply r;
  r.misbehave_on_head = true;
  r.raw = [head = std::move(head), get = std::move(get), rest](RawConnection &c) {
    const bool is_head = c.request().method == "HEAD";
    const std::string &block = is_head || get.empty() ? head : get;
    if (!c.send(block + "\r\n") || is_head)
      return;
    if (rest)
      rest(c);
  };
  return r;
}

// Headers of a good reply to a HEAD.
std::string good_head() {
  return "HTTP/1.1 200 OK\r\nContent-Length: " + size_text() + "\r\nAccept-Ranges: bytes\r\n";
}

// Sends chunks of "x" until the client goes.
void endless_chunks(RawConnection &c) {
  const std::string chunk = "4000\r\n" + std::string(0x4000, 'x') + "\r\n";
  while (c.send(chunk)) {
  }
}

Reply disposition(const std::string &value) {
  Reply r;
  r.headers = {{"Content-Disposition", value}};
  return r;
}

Reply digest(const std::string &value) {
  Reply r;
  r.headers = {{"Repr-Digest", value}};
  return r;
}

struct Hostile {
  const char *name;
  // Serves /f.bin (and whatever else the case needs) on the server.
  std::function<void(TestServer &)> serve;
  int status;                   // tessel-get's exit status
  std::string text;             // a part of its error text (status != 0)
  std::string saved = "f.bin";  // status 0: the name the file is saved under, byte-exact
  std::string path = "/f.bin";  // the URL's path
};

void PrintTo(const Hostile &c, std::ostream *os) {
  *os << c.name;
}

// Every file under root, with its bytes.
std::map<std::string, std::string> tree(const fs::path &root) {
  std::map<std::string, std::string> out;
  for (const auto &entry : fs::recursive_directory_iterator(root)) {
    const std::string name = fs::relative(entry.path(), root).string();
    out[name] = entry.is_regular_file() ? read_file(entry.path()) : std::string("<folder>");
  }
  return out;
}

// The peak RSS a well-behaved download of the same file takes in this build: sanitizers add
// their own shadow memory, which says nothing about the program's.
long baseline_rss_kib() {
  static const long kib = [] {
    TestServer server;
    server.serve("/f.bin", body());
    TempDir cwd;
    RunSetup setup;
    setup.measure_memory = true;
    const ProgramRun r = run_tessel_get(cwd.path(), {"-q", "-n", "4", server.url("/f.bin")}, setup);
    return r.status == 0 ? r.peak_rss_kib : 0L;
  }();
  return kib;
}

class HostileServer : public testing::TestWithParam<Hostile> {};

TEST_P(HostileServer, EndsCleanlyInBoundedMemoryAndTime) {
  const Hostile &c = GetParam();
  TestServer server;
  c.serve(server);

  // The download goes into root/a/b/dl; a name that climbs out would land in b, a or root.
  TempDir root;
  const fs::path cwd = root.path() / "a" / "b";
  fs::create_directories(cwd / "dl");
  write_file(cwd / "dl" / "mine.txt", "the user's");
  write_file(cwd / "beside.txt", "also the user's");
  const auto before = tree(root.path());

  RunSetup setup;
  setup.measure_memory = true;
  const auto started = std::chrono::steady_clock::now();
  const ProgramRun r = run_tessel_get(
      cwd, {"-n", "4", "--tries", "3", "--retry-wait", "0.1", "-d", "dl", server.url(c.path)},
      setup);
  const auto took = std::chrono::steady_clock::now() - started;

  EXPECT_EQ(r.status, c.status) << r.err;
  auto after = tree(root.path());
  if (c.status == 0) {
    const fs::path saved = fs::path("a") / "b" / "dl" / c.saved;
    ASSERT_TRUE(after.count(saved.string())) << r.err << testing::PrintToString(after);
    EXPECT_TRUE(after[saved.string()] == body()) << "the saved bytes differ";
    after.erase(saved.string());
  } else {
    EXPECT_TRUE(contains(r.err, c.text)) << r.err;
    // What arrived may stay for the same command to continue, and then the text says so.
    const std::string work = (fs::path("a") / "b" / "dl" / "f.bin.tessel").string();
    if (after.erase(work) + after.erase(work + "-state") > 0) {
      EXPECT_TRUE(contains(r.err, "the same command continues the download")) << r.err;
    }
  }
  EXPECT_EQ(after, before) << "files were made, changed or removed besides the download:\n"
                           << r.err;

  // Memory and time stay within bounds that an unbounded reply would blow through at once.
#if defined(__SANITIZE_ADDRESS__)
  const long limit_kib = baseline_rss_kib() + 32 * 1024;
#else
  const long limit_kib = 32 * 1024;
#endif
  // In the XML report (--gtest_output=xml), for the figures of a release build.
  RecordProperty("peak_rss_kib", std::to_string(r.peak_rss_kib));
  RecordProperty(
      "wall_ms",
      std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));
  EXPECT_GT(r.peak_rss_kib, 0) << "no figure from peak_rss";
  EXPECT_LT(r.peak_rss_kib, limit_kib)
      << "peak RSS " << r.peak_rss_kib << " KiB, a good download's " << baseline_rss_kib();
  EXPECT_LT(took, std::chrono::seconds(30));
}

const std::string utf8_300 = [] {
  std::string name;
  for (int i = 0; i < 148; ++i)
    name += "\xC3\xA9";  // é, two bytes
  return name + ".txt";
}();
const std::string utf8_cut = [] {
  std::string name;
  for (int i = 0; i < 125; ++i)
    name += "\xC3\xA9";
  return name + ".txt";
}();

INSTANTIATE_TEST_SUITE_P(
    TesselGet, HostileServer,
    testing::Values(
        // Sizes and ranges that cannot be.
        Hostile{"LengthOf2To62",
                [](TestServer &s) {
                  s.serve("/f.bin", body(),
                          raw("HTTP/1.1 200 OK\r\nContent-Length: " + kHuge +
                              "\r\nAccept-Ranges: bytes\r\n"));
                },
                3, "could not be made 4611686018427387904 bytes long"},
        Hostile{"NegativeLength",
                [](TestServer &s) {
                  s.serve("/f.bin", body(), raw("HTTP/1.1 200 OK\r\nContent-Length: -5\r\n"));
                },
                8, "Content-Length"},
        Hostile{"NonNumericLength",
                [](TestServer &s) {
                  s.serve("/f.bin", body(), raw("HTTP/1.1 200 OK\r\nContent-Length: lots\r\n"));
                },
                8, "Content-Length"},
        Hostile{"RangeTotalOf2To62",
                [](TestServer &s) {
                  s.serve("/f.bin", body(),
                          raw("HTTP/1.1 200 OK\r\n",
                              "HTTP/1.1 206 Partial Content\r\nContent-Range: bytes 0-0/" + kHuge +
                                  "\r\nContent-Length: 1\r\n",
                              [](RawConnection &c) { c.send("x"); }));
                },
                3, "could not be made 4611686018427387904 bytes long"},
        Hostile{"NegativeRangeTotal",
                [](TestServer &s) {
                  s.serve("/f.bin", body(),
                          raw("HTTP/1.1 200 OK\r\n",
                              "HTTP/1.1 206 Partial Content\r\nContent-Range: bytes 0-0/-5\r\n"
                              "Content-Length: 1\r\n",
                              [](RawConnection &c) { c.send("x"); }));
                },
                8, "Content-Range"},
        Hostile{"NonNumericRangeTotal",
                [](TestServer &s) {
                  s.serve("/f.bin", body(),
                          raw("HTTP/1.1 200 OK\r\n",
                              "HTTP/1.1 206 Partial Content\r\nContent-Range: bytes 0-0/lots\r\n"
                              "Content-Length: 1\r\n",
                              [](RawConnection &c) { c.send("x"); }));
                },
                8, "Content-Range"},
        Hostile{"RangeOutsideTheSize",
                [](TestServer &s) {
                  s.serve("/f.bin", body(),
                          raw("HTTP/1.1 200 OK\r\n",
                              "HTTP/1.1 206 Partial Content\r\nContent-Range: bytes 0-9/5\r\n"
                              "Content-Length: 10\r\n",
                              [](RawConnection &c) { c.send("0123456789"); }));
                },
                8, "Content-Range"},
        Hostile{"MoreBodyThanTheRange",
                [](TestServer &s) {
                  Reply r = paced_big();
                  r.overlong = 5000;
                  r.min_from = 1;
                  s.serve("/f.bin", big_body(), r);
                },
                8, "sent more than"},
        // Refused at its headers: their Content-Length is not the range's.
        Hostile{"MoreBodyThanTheFirstRange",
                [](TestServer &s) {
                  Reply r;
                  r.content_range = "bytes 0-4999/" + std::to_string(big_body().size());
                  s.serve("/f.bin", big_body(), r);
                },
                8, "Content-Range"},
        Hostile{"PartialContentForAnotherRange",
                [](TestServer &s) {
                  Reply r = paced_big();
                  r.content_range = "bytes 0-1023/" + std::to_string(big_body().size());
                  r.min_from = 1;
                  s.serve("/f.bin", big_body(), r);
                },
                8, "Content-Range"},
        Hostile{"PartialContentWithoutARange",
                [](TestServer &s) {
                  s.serve("/f.bin", body(),
                          raw("HTTP/1.1 200 OK\r\nContent-Length: " + size_text() +
                                  "\r\nAccept-Ranges: none\r\n",
                              "HTTP/1.1 206 Partial Content\r\nContent-Range: bytes 0-1023/" +
                                  size_text() + "\r\nContent-Length: 1024\r\n",
                              [](RawConnection &c) { c.send(body().substr(0, 1024)); }));
                },
                8, "206"},
        // Headers without measure.
        Hostile{"HeaderLineOf1MiB",
                [](TestServer &s) {
                  s.serve("/f.bin", body(),
                          raw(good_head() + "X-Big: " + std::string(1 << 20, 'a') + "\r\n"));
                },
                8, "header"},
        Hostile{"HundredThousandHeaderLines",
                [](TestServer &s) {
                  std::string lines = good_head();
                  for (int i = 0; i < 100000; ++i)
                    lines += "X-Line-" + std::to_string(i) + ": v\r\n";
                  s.serve("/f.bin", body(), raw(lines));
                },
                8, "header"},
        Hostile{"EndlessHeader",
                [](TestServer &s) {
                  Reply r;
                  r.misbehave_on_head = true;
                  r.raw = [](RawConnection &c) {
                    if (!c.send(good_head()))
                      return;
                    const std::string line = "X-More: " + std::string(1000, 'm') + "\r\n";
                    while (c.send(line)) {
                    }
                  };
                  s.serve("/f.bin", body(), r);
                },
                8, "header"},
        Hostile{"EndlessChunkedRange",
                [](TestServer &s) {
                  Reply r;
                  r.raw = [](RawConnection &c) {
                    // The range as asked, within the file.
                    const std::string range = c.request().range.substr(6);
                    const auto dash = range.find('-');
                    const std::string to = range.substr(dash + 1);
                    const std::uint64_t last =
                        to.empty() ? kSize - 1 : std::min<std::uint64_t>(std::stoull(to), kSize - 1);
                    c.send("HTTP/1.1 206 Partial Content\r\nContent-Range: bytes " +
                           range.substr(0, dash) + "-" + std::to_string(last) + "/" + size_text() +
                           "\r\nTransfer-Encoding: chunked\r\n\r\n");
                    endless_chunks(c);
                  };
                  s.serve("/f.bin", body(), r);
                },
                8, "sent more than"},
        Hostile{"EndlessChunkedWholeBody",
                [](TestServer &s) {
                  s.serve("/f.bin", body(),
                          raw(good_head(), "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n",
                              endless_chunks));
                },
                8, "sent more than"},
        // Redirects that go on, go round, or leave HTTP.
        Hostile{"FiftyRedirects",
                [](TestServer &s) {
                  for (int i = 0; i < 50; ++i) {
                    Reply r;
                    r.status = 302;
                    r.location = "/r" + std::to_string(i + 1);
                    r.misbehave_on_head = true;
                    s.serve("/r" + std::to_string(i), "", r);
                  }
                  s.serve("/r50", body());
                },
                4, "redirect", "", "/r0"},
        Hostile{"RedirectLoop",
                [](TestServer &s) {
                  Reply r;
                  r.status = 302;
                  r.location = "/f.bin";
                  r.misbehave_on_head = true;
                  s.serve("/f.bin", "", r);
                },
                4, "redirect"},
        Hostile{"RedirectToFile",
                [](TestServer &s) {
                  Reply r;
                  r.status = 302;
                  r.location = "file:///etc/passwd";
                  r.misbehave_on_head = true;
                  s.serve("/f.bin", "", r);
                },
                8, "file:///etc/passwd"},
        Hostile{"RedirectToFtp",
                [](TestServer &s) {
                  Reply r;
                  r.status = 301;
                  r.location = "ftp://127.0.0.1:" + std::to_string(s.port()) + "/f.bin";
                  r.misbehave_on_head = true;
                  s.serve("/f.bin", "", r);
                },
                8, "ftp://"},
        Hostile{"RedirectToAnotherScheme",
                [](TestServer &s) {
                  Reply r;
                  r.status = 307;
                  r.location = "gopher://127.0.0.1:" + std::to_string(s.port()) + "/f.bin";
                  r.misbehave_on_head = true;
                  s.serve("/f.bin", "", r);
                },
                8, "gopher://"},
        // Names that would climb out, hide, vanish or break: the file comes under a safe one.
        Hostile{"NameClimbingUp",
                [](TestServer &s) {
                  s.serve("/f.bin", body(), disposition("attachment; filename=\"../../x\""));
                },
                0, "", "x"},
        Hostile{"AbsoluteName",
                [](TestServer &s) {
                  s.serve("/f.bin", body(), disposition("attachment; filename=\"/etc/passwd\""));
                },
                0, "", "passwd"},
        Hostile{"NameDotDot",
                [](TestServer &s) {
                  s.serve("/f.bin", body(), disposition("attachment; filename=\"..\""));
                },
                0, ""},
        Hostile{
            "NameDot",
            [](TestServer &s) { s.serve("/f.bin", body(), disposition("attachment; filename=.")); },
            0, ""},
        Hostile{"EmptyName",
                [](TestServer &s) {
                  s.serve("/f.bin", body(), disposition("attachment; filename=\"\""));
                },
                0, ""},
        Hostile{"NameWithANul",
                [](TestServer &s) {
                  s.serve("/f.bin", body(),
                          disposition("attachment; filename*=UTF-8''evil%00.sh.txt"));
                },
                0, "", "evil.sh.txt"},
        Hostile{"NameOf300BytesOfUtf8",
                [](TestServer &s) {
                  s.serve("/f.bin", body(),
                          disposition("attachment; filename=\"" + utf8_300 + "\""));
                },
                0, "", utf8_cut},
        Hostile{"NameOfInvalidUtf8",
                [](TestServer &s) {
                  s.serve("/f.bin", body(),
                          disposition("attachment; filename=\"\xFF\xFE"
                                      "abc.bin\""));
                },
                0, "", "__abc.bin"},
        Hostile{"EncodedNameOfInvalidUtf8",
                [](TestServer &s) {
                  s.serve("/f.bin", body(),
                          disposition("attachment; filename*=UTF-8''%C3%28%ED%A0%80.bin"));
                },
                0, "", "f.bin"},  // a filename* that is not what it declares is passed over
        Hostile{"EncodedNameInAnUnknownCharset",
                [](TestServer &s) {
                  s.serve("/f.bin", body(),
                          disposition("attachment; filename*=x-evil''..%2F..%2Fbad.txt; "
                                      "filename=\"good.txt\""));
                },
                0, "", "good.txt"},
        Hostile{"BothFormsDisagree",
                [](TestServer &s) {
                  s.serve("/f.bin", body(),
                          disposition("attachment; filename=\"plain.txt\"; "
                                      "filename*=UTF-8''encoded.txt"));
                },
                0, "", "encoded.txt"},
        // Digests that cannot be read, or contradict each other.
        Hostile{"DigestOfAnUnknownAlgorithm",
                [](TestServer &s) { s.serve("/f.bin", body(), digest("sha-999=:AAAA:")); }, 0, ""},
        Hostile{"DigestThatIsNotBase64",
                [](TestServer &s) { s.serve("/f.bin", body(), digest("sha-256=:not*base64!:")); },
                0, ""},
        Hostile{"OneOfTwoDigestsWrong",
                [](TestServer &s) {
                  // The wrong one is the weaker, which a check of the strongest alone would pass.
                  s.serve("/f.bin", body(),
                          digest(repr_digest_of("another file") +
                                 ", sha-512=:" + sha512_base64(body()) + ":"));
                },
                9, "checksum mismatch"}),
    [](const testing::TestParamInfo<Hostile> &info) { return std::string(info.param.name); });

}  // namespace
