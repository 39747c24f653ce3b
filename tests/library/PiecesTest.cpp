// Piece hashes checked on a real file, against digests that sha1sum and sha256sum gave.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "Files.h"
#include "TempDir.h"
#include "download/pieces.h"

using namespace tessel::test;

namespace {

using qn::HashAlgorithm;
using Check = qn::PieceHashes::Check;

std::vector<unsigned char> hex(const std::string &text) {
  return *qn::decode_hex(text);
}

class Fd {
 public:
  explicit Fd(const std::filesystem::path &path) : fd_(::open(path.c_str(), O_RDONLY)) {}
  ~Fd() {
    if (fd_ >= 0)
      ::close(fd_);
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

// 5 MiB and 7 bytes of i % 251: pieces of 3 MiB are read in several calls, the last is short.
std::string pattern() {
  std::string bytes(5 * 1024 * 1024 + 7, '\0');
  for (std::size_t i = 0; i < bytes.size(); ++i)
    bytes[i] = static_cast<char>(i % 251);
  return bytes;
}

TEST(PieceHashes, ChecksPiecesOfAFileAgainstKnownDigests) {
  TempDir dir;
  write_file(dir.path() / "f", pattern());
  Fd fd(dir.path() / "f");
  struct Case {
    HashAlgorithm algorithm;
    std::vector<std::string> hashes;
  };
  const std::vector<Case> cases = {
      {HashAlgorithm::Sha256,
       {"a1feacf0d812ba4d0b0e463ed45bbd583cea1de55c54693116754b30b5794745",
        "784f098666e188b8aa0c4101a1cf5367626915f1e0ca1e7b173f0da566806725"}},
      {HashAlgorithm::Sha1,
       {"7f8a077d6e3b8fe244a93244dc770173ffdb06c7", "1a31c2839c8a051e4769ebcba41b25b229ae54c0"}},
  };
  for (const Case &c : cases) {
    std::string error;
    auto pieces =
        qn::PieceHashes::make(c.algorithm, 3 * 1024 * 1024, {hex(c.hashes[0]), hex(c.hashes[1])},
                              5 * 1024 * 1024 + 7, error);
    ASSERT_TRUE(pieces) << error;
    EXPECT_EQ(pieces->end(1), 5 * 1024 * 1024 + 7);
    EXPECT_EQ(pieces->check(fd.get(), 1, error), Check::Good) << error;
    EXPECT_FALSE(pieces->all_verified());
    EXPECT_EQ(pieces->check(fd.get(), 0, error), Check::Good) << error;
    EXPECT_TRUE(pieces->all_verified());
    EXPECT_EQ(pieces->verified_count(), 2);
  }
}

TEST(PieceHashes, ABadPieceIsCaughtAndNoLongerVouchedFor) {
  TempDir dir;
  write_file(dir.path() / "f", "abcabcab");
  const std::string abc = "a9993e364706816aba3e25717850c26c9cd0d89d";
  const std::string ab = "da23614e02469a0d7c7bd1bdab5c9c474b1904dc";
  std::string error;
  auto pieces =
      qn::PieceHashes::make(HashAlgorithm::Sha1, 3, {hex(abc), hex(abc), hex(ab)}, 8, error);
  ASSERT_TRUE(pieces) << error;
  {
    Fd fd(dir.path() / "f");
    for (std::int32_t i = 0; i < 3; ++i)
      EXPECT_EQ(pieces->check(fd.get(), i, error), Check::Good) << i << error;
  }
  // One byte of the middle piece changes, as a mirror serving other bytes would leave it.
  write_file(dir.path() / "f", "abcaXcab");
  Fd fd(dir.path() / "f");
  EXPECT_EQ(pieces->check(fd.get(), 1, error), Check::Bad);
  EXPECT_FALSE(pieces->verified(1));
  EXPECT_TRUE(pieces->verified(0));
  EXPECT_EQ(pieces->verified_count(), 2);
}

TEST(PieceHashes, AFileShorterThanThePieceOrUnreadableIsNoSourcesFault) {
  TempDir dir;
  write_file(dir.path() / "f", "abc");
  std::string error;
  auto pieces = qn::PieceHashes::make(
      HashAlgorithm::Sha1, 3,
      {hex("a9993e364706816aba3e25717850c26c9cd0d89d"), hex(std::string(40, '0'))}, 5, error);
  ASSERT_TRUE(pieces) << error;
  Fd fd(dir.path() / "f");
  EXPECT_EQ(pieces->check(fd.get(), 1, error), Check::Unreadable);
  EXPECT_NE(error.find("ends before"), std::string::npos) << error;
  EXPECT_EQ(pieces->check(-1, 0, error), Check::Unreadable);
  EXPECT_FALSE(error.empty());
}

TEST(PieceHashes, RefusesHashesThatDoNotCoverTheSize) {
  const auto h = hex(std::string(40, 'a'));
  struct Case {
    std::int64_t length;
    std::vector<std::vector<unsigned char>> hashes;
    std::int64_t size;
    bool ok;
  };
  const std::vector<Case> cases = {
      {3, {h, h, h}, 7, true},  {3, {h, h, h}, 9, true},    {3, {h, h}, 7, false},
      {3, {h, h, h}, 6, false}, {3, {}, 0, true},           {0, {h}, 1, false},
      {3, {h}, -1, false},      {3, {{1, 2, 3}}, 3, false},  // a hash of the wrong length
  };
  for (const Case &c : cases) {
    std::string error;
    const auto pieces =
        qn::PieceHashes::make(HashAlgorithm::Sha1, c.length, c.hashes, c.size, error);
    EXPECT_EQ(pieces.has_value(), c.ok) << c.length << " " << c.size << " " << error;
  }
}

TEST(PieceHashes, PiecesWithinARange) {
  std::string error;
  const auto h = hex(std::string(40, 'a'));
  const auto pieces = qn::PieceHashes::make(HashAlgorithm::Sha1, 10, {h, h, h, h}, 35, error);
  ASSERT_TRUE(pieces);
  using Span = std::pair<std::int32_t, std::int32_t>;
  const std::vector<std::tuple<std::int64_t, std::int64_t, Span>> cases = {
      {0, 35, {0, 4}},  {0, 10, {0, 1}},  {1, 10, {0, 0}},  {5, 25, {1, 2}},  {10, 30, {1, 3}},
      {30, 35, {3, 4}}, {29, 34, {0, 0}}, {30, 99, {3, 4}}, {20, 20, {0, 0}}, {-5, 10, {0, 1}},
  };
  for (const auto &[begin, end, span] : cases)
    EXPECT_EQ(pieces->pieces_within(begin, end), span) << begin << ".." << end;
  EXPECT_EQ(pieces->piece_at(0), 0);
  EXPECT_EQ(pieces->piece_at(19), 1);
  EXPECT_EQ(pieces->piece_at(34), 3);
}

// The verified pieces as a resume state keeps them, and what a damaged state may hold instead.
TEST(PieceHashes, VerifiedPiecesWrittenAndReadBack) {
  TempDir dir;
  write_file(dir.path() / "f", std::string(10, 'x'));
  const auto x = hex("11f6ad8ec52a2984abaafd7c3b516503785c2072");  // sha-1 of "x"
  std::vector<std::vector<unsigned char>> hashes(10, x);
  hashes[3] = hashes[7] = hex(std::string(40, '0'));  // two pieces that will not verify
  std::string error;
  auto pieces = qn::PieceHashes::make(HashAlgorithm::Sha1, 1, hashes, 10, error);
  ASSERT_TRUE(pieces) << error;
  EXPECT_EQ(pieces->verified_text(), "");
  Fd fd(dir.path() / "f");
  for (std::int32_t i = 0; i < 10; ++i)
    pieces->check(fd.get(), i, error);
  pieces->unverify(5);
  ASSERT_EQ(pieces->verified_text(), "0-2,4,6,8-9");

  auto again = qn::PieceHashes::make(HashAlgorithm::Sha1, 1, hashes, 10, error);
  ASSERT_TRUE(again->restore_verified(pieces->verified_text()));
  EXPECT_EQ(again->verified_count(), 7);
  EXPECT_EQ(again->verified_text(), "0-2,4,6,8-9");
  for (std::int32_t i = 0; i < 10; ++i)
    EXPECT_EQ(again->verified(i), pieces->verified(i)) << i;
  EXPECT_TRUE(again->restore_verified("0-1,2-3"));  // adjacent ranges are one range
  EXPECT_EQ(again->verified_text(), "0-3");
  EXPECT_TRUE(again->restore_verified(""));
  EXPECT_EQ(again->verified_count(), 0);

  ASSERT_TRUE(again->restore_verified("9"));
  for (const char *bad : {"10", "0-10", "3-1", "4,2", "0-4,3", "1,,2", "1,", ",1", "-1", "1-", "a",
                          "1 ,2", "99999999999", "1-2-3"}) {
    EXPECT_FALSE(again->restore_verified(bad)) << bad;
    EXPECT_EQ(again->verified_text(), "9") << bad;  // the marks held are kept
  }
}

}  // namespace
