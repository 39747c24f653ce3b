// The header lines a caller of curl_qnGetHttpFileEx hands over (a browser's cookies, referrer
// and User-Agent): sent with the probe and every segment, the cookie only to the URL's own
// origin when the URL redirects to another; and a record of the first version's size still
// taken.
#include <gtest/gtest.h>

#include <cstddef>
#include <string>

#include "Recorder.h"
#include "TempDir.h"
#include "TestServer.h"

using namespace tessel::test;

TEST(ExportHeaders, GoWithEveryRequestAndTheCookieOnlyToItsOrigin) {
  const std::string body = random_bytes(3 << 20, 7);
  TestServer page("127.0.0.1");
  TestServer files("127.0.0.2");
  files.serve("/data", body);
  Reply redirect;
  redirect.status = 302;
  redirect.location = files.url("/data");
  redirect.misbehave_on_head = true;
  page.serve("/get", "", redirect);
  TempDir dir;
  const auto dest = dir.path() / "data";

  Recorder recorder;
  HttpFileRequest r = recorder.request(page.url("/get"), dest, 3);
  const char *lines[] = {"Cookie: session=s3cret", "Referer: http://127.0.0.1/page",
                         "User-Agent: Browser/1.0", nullptr};
  HttpFileRequestEx ex{};
  ex.structSize = sizeof ex;
  ex.request = &r;
  ex.headers = lines;
  ASSERT_EQ(curl_qnGetHttpFileEx(&ex), 1);
  ASSERT_TRUE(recorder.errors.empty()) << recorder.errors.front().text;
  EXPECT_TRUE(join_parts(dest, 3) == body);

  ASSERT_FALSE(page.requests().empty());
  for (const auto &q : page.requests())
    EXPECT_EQ(q.header("Cookie"), "session=s3cret") << q.head;
  ASSERT_GE(files.requests().size(), 3u);
  for (const auto &q : files.requests()) {
    EXPECT_EQ(q.header("Cookie"), "") << q.head;
    EXPECT_EQ(q.header("Referer"), "http://127.0.0.1/page") << q.head;
    EXPECT_EQ(q.header("User-Agent"), "Browser/1.0") << q.head;
  }
}

// Records of the earlier versions: what lies past the caller's record is not the caller's, and
// is never read (as header lines, a proxy or a login).
TEST(ExportHeaders, ARecordWithoutThemIsStillTaken) {
  const std::string body = random_bytes(1 << 16, 8);
  TestServer server;
  server.serve("/f", body);
  const char *const junk = reinterpret_cast<const char *>(1);
  for (const std::size_t size :
       {offsetof(HttpFileRequestEx, headers), offsetof(HttpFileRequestEx, proxy)}) {
    SCOPED_TRACE(size);
    TempDir dir;
    const auto dest = dir.path() / "f";
    Recorder recorder;
    HttpFileRequest r = recorder.request(server.url("/f"), dest, 2);
    HttpFileRequestEx ex{};
    ex.structSize = static_cast<std::int32_t>(size);
    ex.request = &r;
    if (size <= offsetof(HttpFileRequestEx, headers))
      ex.headers = reinterpret_cast<const char *const *>(junk);
    ex.proxy = ex.proxyUser = ex.proxyPassword = ex.user = ex.password = junk;
    ASSERT_EQ(curl_qnGetHttpFileEx(&ex), 1);
    EXPECT_TRUE(recorder.errors.empty());
    EXPECT_TRUE(join_parts(dest, 2) == body);
  }
}
