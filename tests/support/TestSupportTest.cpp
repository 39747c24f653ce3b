#include <curl/curl.h>
#include <gtest/gtest.h>

#include "Files.h"
#include "NginxServer.h"
#include "TempDir.h"
#include "TestServer.h"

using namespace tessel::test;

namespace {

struct Fetched {
  CURLcode code = CURLE_OK;
  long status = 0;
  std::string body;
  std::string headers;
};

size_t append(char *data, size_t size, size_t count, void *out) {
  static_cast<std::string *>(out)->append(data, size * count);
  return size * count;
}

Fetched fetch(const std::string &url, const char *range = nullptr, bool head = false) {
  Fetched f;
  CURL *h = curl_easy_init();
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, append);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &f.body);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, append);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &f.headers);
  curl_easy_setopt(h, CURLOPT_TIMEOUT, 10L);
  if (range)
    curl_easy_setopt(h, CURLOPT_RANGE, range);
  if (head)
    curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
  f.code = curl_easy_perform(h);
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &f.status);
  curl_easy_cleanup(h);
  return f;
}

}  // namespace

TEST(Files, RandomBytesAreReproducibleAndRoundTrip) {
  EXPECT_EQ(random_bytes(1001, 7), random_bytes(1001, 7));
  EXPECT_NE(random_bytes(1001, 7), random_bytes(1001, 8));
  TempDir dir;
  const std::string bytes = random_bytes(70000, 1);
  write_file(dir.path() / "f", bytes);
  EXPECT_EQ(read_file(dir.path() / "f"), bytes);
  EXPECT_THROW(read_file(dir.path() / "missing"), std::runtime_error);
}

TEST(TempDir, RemovedWithItsContents) {
  std::filesystem::path kept;
  {
    TempDir dir;
    kept = dir.path();
    write_file(kept / "x", "abc");
    ASSERT_TRUE(std::filesystem::is_directory(kept));
  }
  EXPECT_FALSE(std::filesystem::exists(kept));
}

TEST(TestServer, HonoursRangesAndRecordsRequests) {
  TestServer server;
  const std::string body = random_bytes(1000, 3);
  server.serve("/f", body);
  const Fetched head = fetch(server.url("/f"), nullptr, true);
  EXPECT_NE(head.headers.find("Content-Length: 1000"), std::string::npos);
  const Fetched part = fetch(server.url("/f"), "751-1000");
  EXPECT_EQ(part.status, 206);
  EXPECT_EQ(part.body, body.substr(751));
  EXPECT_NE(part.headers.find("Content-Range: bytes 751-999/1000"), std::string::npos);
  EXPECT_EQ(fetch(server.url("/nothing")).status, 404);
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[0].method, "HEAD");
  EXPECT_EQ(requests[1].method, "GET");
  EXPECT_EQ(requests[1].range, "bytes=751-1000");
  EXPECT_EQ(requests[2].path, "/nothing");
}

TEST(TestServer, MisbehavesAsAsked) {
  TestServer server;
  const std::string body = random_bytes(5000, 4);
  Reply ignore;
  ignore.honour_range = false;
  server.serve("/ignore", body, ignore);
  Reply no_length;
  no_length.send_length = false;
  server.serve("/nolength", body, no_length);
  Reply cut;
  cut.close_after = 100;
  server.serve("/cut", body, cut);
  Reply wrong;
  wrong.content_range = "bytes 0-9/5000";
  server.serve("/wrong", body, wrong);
  Reply error;
  error.status = 404;
  error.misbehave_on_head = true;
  server.serve("/error", "gone", error);
  Reply redirect;
  redirect.status = 302;
  redirect.location = "/ignore";
  redirect.misbehave_on_head = true;
  server.serve("/redirect", "", redirect);
  Reply huge;
  huge.declared_length = 5ull << 30;
  server.serve("/huge", "", huge);

  Fetched f = fetch(server.url("/ignore"), "10-19");
  EXPECT_EQ(f.status, 200);
  EXPECT_EQ(f.body, body);
  f = fetch(server.url("/nolength"));
  EXPECT_EQ(f.code, CURLE_OK);
  EXPECT_EQ(f.headers.find("Content-Length"), std::string::npos);
  EXPECT_EQ(f.body, body);
  f = fetch(server.url("/cut"));
  EXPECT_EQ(f.code, CURLE_PARTIAL_FILE);
  EXPECT_EQ(f.body, body.substr(0, 100));
  f = fetch(server.url("/wrong"), "100-199");
  EXPECT_NE(f.headers.find("Content-Range: bytes 0-9/5000"), std::string::npos);
  EXPECT_EQ(f.body, body.substr(100, 100));
  f = fetch(server.url("/error"));
  EXPECT_EQ(f.status, 404);
  EXPECT_EQ(f.body, "gone");
  f = fetch(server.url("/redirect"));
  EXPECT_EQ(f.status, 302);
  EXPECT_NE(f.headers.find("Location: /ignore"), std::string::npos);
  f = fetch(server.url("/huge"), nullptr, true);
  EXPECT_NE(f.headers.find("Content-Length: 5368709120"), std::string::npos);
  EXPECT_NE(fetch(server.url("/huge"), "0-9").code, CURLE_OK);
}

TEST(TestServer, StallsAndThrottles) {
  TestServer server;
  const std::string body = random_bytes(20000, 5);
  Reply stall;
  stall.stall = std::chrono::milliseconds(300);
  stall.stall_after = 1000;
  server.serve("/stall", body, stall);
  Reply slow;
  slow.bytes_per_second = 40000;
  server.serve("/slow", body, slow);
  for (const char *path : {"/stall", "/slow"}) {
    const auto start = std::chrono::steady_clock::now();
    const Fetched f = fetch(server.url(path));
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(f.body, body) << path;
    EXPECT_GE(took, std::chrono::milliseconds(250)) << path;
  }
}

TEST(NginxServer, ServesItsRootWithRanges) {
  TempDir root;
  const std::string body = random_bytes(10000, 6);
  write_file(root.path() / "file.bin", body);
  pid_t pid;
  {
    NginxServer nginx(root.path());
    pid = nginx.pid();
    const Fetched f = fetch(nginx.url("/file.bin"), "5000-5099");
    EXPECT_EQ(f.status, 206);
    EXPECT_EQ(f.body, body.substr(5000, 100));
  }
  EXPECT_NE(::kill(pid, 0), 0) << "nginx still running after the destructor";
}
