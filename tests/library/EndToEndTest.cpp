// Downloads from a real nginx: the joined part files must equal the served file, byte for byte.
#include <gtest/gtest.h>

#include <set>
#include <tuple>

#include "NginxServer.h"
#include "Recorder.h"
#include "TempDir.h"

using namespace tessel::test;

namespace {

// (segments, size). Sizes: empty, one byte, fewer bytes than segments, an exact multiple of
// the count, and a few sizes that leave a remainder.
std::vector<std::tuple<int, std::size_t>> cases() {
  std::set<std::tuple<int, std::size_t>> out;
  for (int n : {1, 2, 3, 5, 30}) {
    for (std::size_t size :
         {std::size_t{0}, std::size_t{1}, std::size_t(n - 1), std::size_t(n) * 4099,
          std::size_t{1000}, std::size_t{65537}, std::size_t{1} << 20 | 12345})
      out.emplace(n, size);
  }
  return {out.begin(), out.end()};
}

class EndToEnd : public testing::TestWithParam<std::tuple<int, std::size_t>> {};

TEST_P(EndToEnd, PartFilesJoinToTheServedFile) {
  const auto [n, size] = GetParam();
  TempDir root, out;
  const std::string body = random_bytes(size, static_cast<std::uint32_t>(size * 31 + n));
  write_file(root.path() / "file.bin", body);
  NginxServer nginx(root.path());
  Recorder rec;
  const auto dest = out.path() / "file.bin";

  EXPECT_EQ(rec.run(nginx.url("/file.bin"), dest, n), 1);

  EXPECT_TRUE(rec.errors.empty()) << rec.errors.front().text;
  EXPECT_EQ(rec.messages, normal_messages());
  EXPECT_EQ(count_parts(dest), n);
  EXPECT_TRUE(join_parts(dest, n) == body) << "joined part files differ from the served file";
  // Until the probe has answered, a slow start is told with reports of an unknown size and
  // nothing received; from the first known size on, every report carries it.
  bool known = false;
  for (const auto &p : rec.progress) {
    known = known || p.file_size >= 0;
    if (!known) {
      EXPECT_EQ(p.file_size, -1);
      EXPECT_EQ(p.received_all, 0);
      continue;
    }
    EXPECT_EQ(p.file_size, static_cast<double>(size));
    EXPECT_LE(p.received_all, static_cast<double>(size));
    EXPECT_GE(p.index, 0);
    EXPECT_LT(p.index, n);
  }
  if (size > 0) {
    ASSERT_FALSE(rec.progress.empty());
    EXPECT_EQ(rec.progress.back().received_all, static_cast<double>(size));
  }
}

INSTANTIATE_TEST_SUITE_P(SizesAndSegments, EndToEnd, testing::ValuesIn(cases()),
                         [](const auto &info) {
                           std::string name = "n";
                           name += std::to_string(std::get<0>(info.param));
                           name += "_size";
                           name += std::to_string(std::get<1>(info.param));
                           return name;
                         });

// nginx paces the body, so the segments interleave for a while and each one is its own connection.
TEST(EndToEndThrottled, SegmentsRunAtTheSameTime) {
  TempDir root, out;
  // nginx lets a second's worth through at once, then paces: 30 KB per segment at 20 KB/s.
  const std::string body = random_bytes(150000, 99);
  write_file(root.path() / "slow.bin", body);
  NginxServer nginx(root.path(), "limit_rate 20k;");
  Recorder rec;
  const auto dest = out.path() / "slow.bin";
  ASSERT_EQ(rec.run(nginx.url("/slow.bin"), dest, 5), 1);
  EXPECT_TRUE(rec.errors.empty());
  EXPECT_TRUE(join_parts(dest, 5) == body);
  // Before the first segment finishes, every other segment has reported some bytes.
  std::vector<bool> seen(5, false);
  for (const auto &p : rec.progress) {
    if (p.segment_received > 0)
      seen[p.index] = true;
    if (p.segment_total > 0 && p.segment_received == p.segment_total)
      break;
  }
  EXPECT_EQ(std::count(seen.begin(), seen.end(), true), 5);
}

}  // namespace
