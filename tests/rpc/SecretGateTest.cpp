// The wait after a wrong secret, on times the test chooses: how it grows, whom it holds back,
// and what ends it; and which calls of a request count as a guess.
#include <gtest/gtest.h>

#include <string>

#include "Aria2Service.h"
#include "SecretGate.h"
#include "StillQueue.h"

namespace tessel::test {
namespace {

using rpc::SecretGate;
using namespace std::chrono_literals;

// Drives the gate with times counted from this zero point, so no test sleeps and the waits can be
// compared exactly. The first three tests call wrong, right and wait directly. The last one sends
// JSON-RPC texts through a service instead, and checks both the verdict on the secret and how many
// calls still got an answer.
const SecretGate::Clock::time_point t0{};

TEST(SecretGate, EachWrongSecretInARowDoublesThePeersWaitAndNoOtherPeerWaits) {
  SecretGate gate;
  EXPECT_EQ(gate.wait("10.0.0.1", t0), 0s);
  SecretGate::Clock::time_point now = t0;
  // Each round starts as the wait before it ends, at 0, 1, 3, 7, 15 and 31 s. A wait that has run
  // out therefore doesn't reset the count, and the repeated 16 s is the ceiling.
  for (const std::chrono::milliseconds expected : {1s, 2s, 4s, 8s, 16s, 16s}) {
    gate.wrong("10.0.0.1", now);
    EXPECT_EQ(gate.wait("10.0.0.1", now), expected);
    // A quarter of the way in, three quarters remain: 3 s of 4 s. The list is in milliseconds
    // because 1s / 4 in whole seconds would be 0.
    EXPECT_EQ(gate.wait("10.0.0.1", now + expected / 4), expected * 3 / 4);
    EXPECT_EQ(gate.wait("10.0.0.2", now), 0s);
    now += expected;
    EXPECT_EQ(gate.wait("10.0.0.1", now), 0s) << "still waits once its time is over";
  }
}

TEST(SecretGate, TheRightSecretOrALongQuietStartsThePeerOver) {
  SecretGate gate;
  for (int i = 0; i < 3; ++i)
    gate.wrong("a", t0);
  gate.right("a");
  EXPECT_EQ(gate.wait("a", t0), 0s);
  // With the three earlier mistakes still counted this would be the fourth and cost 8 s; 1 s shows
  // that the count began again.
  gate.wrong("a", t0);
  EXPECT_EQ(gate.wait("a", t0), 1s);

  for (int i = 0; i < 3; ++i)
    gate.wrong("b", t0);
  // Exactly at the limit, not a moment past it, so the boundary itself must already count as
  // forgotten.
  const auto later = t0 + SecretGate::forgotten_after;
  gate.wrong("b", later);
  EXPECT_EQ(gate.wait("b", later), 1s);
}

TEST(SecretGate, PeersPastTheBoundForgetTheOneWhoseWaitEndedFirst) {
  SecretGate gate;
  // Fills the gate to its bound, with start times 1 ms apart so that the order in which the waits
  // end is known: p0 at 1000 ms, p1 at 1001 ms.
  for (std::size_t i = 0; i < SecretGate::most_peers; ++i)
    gate.wrong("p" + std::to_string(i), t0 + std::chrono::milliseconds(i));
  gate.wrong("new", t0 + 5s);
  EXPECT_EQ(gate.wait("new", t0 + 5s), 1s);
  // Asked at 1 ms, while both waits would still be running: a remembered p0 would have 999 ms
  // left, so 0 can only mean it was dropped. At 5 s both would give 0 and show nothing.
  const auto at = t0 + std::chrono::milliseconds(1);
  EXPECT_EQ(gate.wait("p0", at), 0s) << "still remembered";
  EXPECT_GT(gate.wait("p1", at), 0s);
}

// A batch or a multicall carries many calls: after a wrong secret the rest are refused
// unread, so that one request is one guess whatever it holds.
TEST(SecretGate, OneWrongSecretSpendsTheRestOfItsRequest) {
  StillQueue queue;
  rpc::Aria2Service service(queue, "right", "1", [](const std::string &) {});
  // A null token leaves params empty, which differs from sending a wrong one.
  const auto version = [](const char *token) {
    return std::string(R"({"jsonrpc":"2.0","id":1,"method":"aria2.getVersion","params":[)") +
           (token ? std::string("\"token:") + token + "\"" : "") + "]}";
  };
  const auto multicall = [](const char *first, const char *second) {
    return std::string(R"({"id":1,"method":"system.multicall","params":[[)") +
           R"({"methodName":"aria2.getVersion","params":["token:)" + first + R"("]},)" +
           R"({"methodName":"aria2.getVersion","params":["token:)" + second + R"("]}]]})";
  };
  // One wrong secret decides the verdict of the whole request, even after a right one. The batch
  // with right first reports wrong, yet its first call was already answered, so it expects 1
  // version.
  const struct {
    const char *what;
    std::string body;
    rpc::SecretSeen seen;
    int versions;  // calls answered with a version
  } cases[] = {
      {"the right secret", version("right"), rpc::SecretSeen::right, 1},
      {"a wrong secret", version("wrong"), rpc::SecretSeen::wrong, 0},
      {"no secret, which is no guess", version(nullptr), rpc::SecretSeen::none, 0},
      {"a call that needs none", R"({"id":1,"method":"system.listMethods"})",
       rpc::SecretSeen::none, 0},
      {"a batch, wrong then right", "[" + version("wrong") + "," + version("right") + "]",
       rpc::SecretSeen::wrong, 0},
      {"a batch, right then wrong", "[" + version("right") + "," + version("wrong") + "]",
       rpc::SecretSeen::wrong, 1},
      {"a multicall, wrong then right", multicall("wrong", "right"), rpc::SecretSeen::wrong, 0},
      {"a multicall, both right", multicall("right", "right"), rpc::SecretSeen::right, 2},
  };
  for (const auto &c : cases) {
    const rpc::Reply reply = service.handle_text(c.body);
    EXPECT_EQ(reply.secret, c.seen) << c.what;
    int versions = 0;
    for (std::size_t at = 0; (at = reply.body.find("\"enabledFeatures\"", at)) != std::string::npos;
         ++at)
      ++versions;
    EXPECT_EQ(versions, c.versions) << c.what << ": " << reply.body;
  }
}

}  // namespace
}  // namespace tessel::test
