// What a host that a redirect leads to learns of the user's credentials. 127.0.0.1 and
// 127.0.0.2 are two hosts to the client; another port of 127.0.0.1 is another origin too.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Files.h"
#include "NginxServer.h"
#include "TempDir.h"
#include "TesselGetRun.h"
#include "TestServer.h"

using namespace tessel::test;

namespace {

const std::string kBody = random_bytes(300'007, 21);
const std::string kAlice = "Basic YWxpY2U6czNjcmV0";  // alice:s3cret

Reply redirect_to(const std::string &location, bool head_too = true) {
  Reply r;
  r.status = 302;
  r.location = location;
  r.misbehave_on_head = head_too;
  return r;
}

// One way of giving credentials: its arguments, the header it makes and its value.
struct Way {
  const char *name;
  std::vector<std::string> args;
  bool in_url = false;  // alice:s3cret@ in the URL
  std::string header = "authorization";
  std::string value = kAlice;
};

const Way kWays[] = {
    {"-u", {"-u", "alice:s3cret"}},
    {"the URL", {}, true},
    {"--netrc", {"--netrc"}},
    {"-H Authorization",
     {"-H", "Authorization: Bearer t0ken"},
     false,
     "authorization",
     "Bearer t0ken"},
    {"-H Cookie", {"-H", "Cookie: sid=42"}, false, "cookie", "sid=42"},
};

std::string with_credentials(const std::string &url) {
  return "http://alice:s3cret@" + url.substr(std::string("http://").size());
}

class Credentials : public testing::Test {
 protected:
  void SetUp() override {
    for (TestServer *s : {&other_host_, &other_port_})
      s->serve("/f.bin", kBody);
    own_.serve("/f.bin", kBody);
    own_.serve("/to-other-host", "", redirect_to(other_host_.url("/f.bin")));
    own_.serve("/to-other-port", "", redirect_to(other_port_.url("/f.bin")));
    own_.serve("/to-same-origin", "", redirect_to("/f.bin"));
    // The probe's HEAD is answered here; every GET is sent on, so that libcurl follows the
    // segments' redirects itself.
    Reply segments = redirect_to(other_host_.url("/f.bin"), false);
    segments.error_body = "moved";
    own_.serve("/segments-moved", kBody, segments);
    // 127.0.0.2 has an entry too, which no request to it may use: the user named 127.0.0.1.
    write_file(home_.path() / ".netrc",
               "machine 127.0.0.1 login alice password s3cret\n"
               "machine 127.0.0.2 login bob password other\n");
    ::chmod((home_.path() / ".netrc").c_str(), 0600);
  }

  ProgramRun fetch(const Way &way, const std::string &path, bool trusted) {
    for (TestServer *s : {&own_, &other_host_, &other_port_})
      s->clear_requests();
    TempDir cwd;
    std::vector<std::string> args = way.args;
    args.insert(args.end(), {"-H", "X-Other: yes", "-n", "3", "-o", "f.bin"});
    if (trusted)
      args.push_back("--location-trusted");
    args.push_back(way.in_url ? with_credentials(own_.url(path)) : own_.url(path));
    RunSetup setup;
    setup.env = {"HOME=" + home_.path().string()};
    ProgramRun r = run_tessel_get(cwd.path(), args, setup);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(read_file(cwd.path() / "f.bin") == kBody);
    EXPECT_FALSE(contains(r.err, "s3cret")) << r.err;
    return r;
  }

  TestServer own_{"127.0.0.1"};
  TestServer other_host_{"127.0.0.2"};
  TestServer other_port_{"127.0.0.1"};
  TempDir home_;
};

// Every request a server received carries `value` as the header, or (empty) no such header;
// other headers go everywhere.
void expect_every_request(const TestServer &server, const std::string &header,
                          const std::string &value, bool gets_expected = true) {
  const auto requests = server.requests();
  ASSERT_FALSE(requests.empty());
  int gets = 0;
  for (const auto &r : requests) {
    SCOPED_TRACE(r.method + " " + r.path + " " + r.range);
    gets += r.method == "GET";
    EXPECT_EQ(r.header(header), value);
    EXPECT_EQ(r.header("X-Other"), "yes");
  }
  if (gets_expected) {
    EXPECT_GT(gets, 0);
  }
}

}  // namespace

TEST_F(Credentials, GoOnlyToTheOriginTheUserNamedUnlessRedirectsAreTrusted) {
  const struct {
    const char *path;
    TestServer *target;  // where the file is in the end
    bool trusted;
  } cases[] = {
      {"/to-same-origin", &own_, false},        // kept on the way
      {"/to-other-host", &other_host_, false},  // 127.0.0.2
      {"/to-other-host", &other_host_, true},
      {"/to-other-port", &other_port_, false},  // 127.0.0.1, another port
      {"/to-other-port", &other_port_, true},
  };
  for (const Way &way : kWays) {
    for (const auto &c : cases) {
      SCOPED_TRACE(std::string(way.name) + ", " + c.path + (c.trusted ? ", trusted" : ""));
      fetch(way, c.path, c.trusted);
      const bool same = c.target == &own_;
      // The redirect itself was asked with them.
      expect_every_request(own_, way.header, way.value, same);
      if (same)
        continue;
      // With --netrc, the entry of the host named goes along, never the other host's own.
      expect_every_request(*c.target, way.header, c.trusted ? way.value : std::string());
    }
  }
}

// A segment's own request that the server redirects elsewhere is followed by libcurl, which
// must not take the credentials (or the Authorization and Cookie lines) along either.
TEST_F(Credentials, StayBehindWhenASegmentsRequestIsRedirected) {
  for (const Way &way : kWays) {
    for (const bool trusted : {false, true}) {
      SCOPED_TRACE(std::string(way.name) + (trusted ? ", trusted" : ""));
      fetch(way, "/segments-moved", trusted);
      expect_every_request(own_, way.header, way.value);
      expect_every_request(other_host_, way.header, "");
    }
  }
}

// Given for HTTPS, they never travel over plain HTTP, trusted or not.
TEST_F(Credentials, NeverGoFromHttpsToPlainHttp) {
  TempDir www;
  NginxServer tls(www.path(), "location = /f.bin { return 302 " + other_host_.url("/f.bin") + "; }",
                  true);
  for (const bool trusted : {false, true}) {
    SCOPED_TRACE(trusted ? "trusted" : "not trusted");
    other_host_.clear_requests();
    TempDir cwd;
    std::vector<std::string> args = {"-u", "alice:s3cret",   "-H", "Cookie: sid=42",
                                     "-H", "X-Other: yes",   "-k", "-n",
                                     "3",  tls.url("/f.bin")};
    if (trusted)
      args.insert(args.begin(), "--location-trusted");
    const ProgramRun r = run_tessel_get(cwd.path(), args);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(read_file(cwd.path() / "f.bin") == kBody);
    expect_every_request(other_host_, "Authorization", "");
    expect_every_request(other_host_, "Cookie", "");
  }
}
