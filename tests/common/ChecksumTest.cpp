#include "Checksum.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include "FileStream.h"
#include "Files.h"
#include "TempDir.h"

using namespace tessel::test;

namespace {

const char kSha256Abc[] = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
const char kSha512Abc[] =
    "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a"
    "2192992a274fc1a836ba3c23a3feebbd454d4423643ce80e2a9ac94fa54ca49f";
const char kSha256AbcBase64[] = "ungWv48Bz+pBQUDeXa4iI7ADYaOWF3qctBD/YfIAFa0=";
const char kSha512AbcBase64[] =
    "3a81oZNherrMQXNJriBBMRLm+k6JqX6iCp7u5ktV05ohkpkqJ0/BqDa6PCOj/uu9RU1EI2Q86A4qmslPpUyknw==";

}  // namespace

TEST(Checksum, ParsesTheOptionWithTheRightLengthPerAlgorithm) {
  std::string error;
  auto d = parse_checksum(std::string("SHA-256=") + kSha256Abc, error);
  ASSERT_TRUE(d) << error;
  EXPECT_EQ(d->algorithm, DigestAlgorithm::Sha256);
  EXPECT_EQ(to_hex(d->bytes), kSha256Abc);
  d = parse_checksum("md5=900150983CD24FB0D6963F7D28E17F72", error);
  ASSERT_TRUE(d) << error;
  EXPECT_EQ(to_hex(d->bytes), "900150983cd24fb0d6963f7d28e17f72");

  const struct {
    std::string text, error;
  } wrong[] = {
      {kSha256Abc, std::string("wants ALGO=HEX (sha-256, sha-512, sha-1 or md5), not '") +
                       kSha256Abc + "'"},
      {"crc32=abcd", "knows sha-256, sha-512, sha-1 and md5, not 'crc32'"},
      {"sha-1=" + std::string(kSha256Abc),
       "wants 40 hex digits for sha-1, not '" + std::string(kSha256Abc) + "'"},
      {"sha-512=" + std::string(kSha256Abc),
       "wants 128 hex digits for sha-512, not '" + std::string(kSha256Abc) + "'"},
      {"md5=900150983cd24fb0d6963f7d28e17fzz",
       "wants 32 hex digits for md5, not '900150983cd24fb0d6963f7d28e17fzz'"},
      {"sha-256=", "wants 64 hex digits for sha-256, not ''"},
  };
  for (const auto &c : wrong) {
    error.clear();
    EXPECT_FALSE(parse_checksum(c.text, error)) << c.text;
    EXPECT_EQ(error, c.error);
  }
}

TEST(Checksum, ReprDigestGivesTheStrongestUsableMember) {
  const std::string sha256 = std::string("sha-256=:") + kSha256AbcBase64 + ":";
  const std::string sha512 = std::string("sha-512=:") + kSha512AbcBase64 + ":";
  const struct {
    std::string value;
    std::optional<DigestAlgorithm> algorithm;
  } cases[] = {
      {sha256, DigestAlgorithm::Sha256},
      {sha256 + ", " + sha512, DigestAlgorithm::Sha512},
      {sha512 + ",md5=:kAFQmDzST7DWlj99KOF/cg==:", DigestAlgorithm::Sha512},
      {"md5=:kAFQmDzST7DWlj99KOF/cg==:", std::nullopt},
      // A sha-512 member of the wrong length is passed over, not trusted.
      {sha256 + ", sha-512=:" + kSha256AbcBase64 + ":", DigestAlgorithm::Sha256},
      {"sha-256=" + std::string(kSha256AbcBase64), std::nullopt},  // not a byte sequence
      {"sha-256=:!!notbase64!!:", std::nullopt},
      {"unixsum=:AAAA:;x=\"a,b\", " + sha256 + ";p=1", DigestAlgorithm::Sha256},
      {"", std::nullopt},
  };
  for (const auto &c : cases) {
    const auto d = parse_repr_digest(c.value);
    ASSERT_EQ(d.has_value(), c.algorithm.has_value()) << c.value;
    if (!d)
      continue;
    EXPECT_EQ(d->algorithm, *c.algorithm) << c.value;
    EXPECT_EQ(to_hex(d->bytes), d->algorithm == DigestAlgorithm::Sha256 ? kSha256Abc : kSha512Abc);
  }
}

// Every member that can be checked is kept, so that one wrong digest beside a right one fails.
TEST(Checksum, ReprDigestKeepsEveryUsableMember) {
  const std::string sha256 = std::string("sha-256=:") + kSha256AbcBase64 + ":";
  const std::string sha512 = std::string("sha-512=:") + kSha512AbcBase64 + ":";
  const auto all = parse_repr_digests(sha256 + ", md5=:kAFQmDzST7DWlj99KOF/cg==:, " + sha512);
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0].algorithm, DigestAlgorithm::Sha512);
  EXPECT_EQ(to_hex(all[0].bytes), kSha512Abc);
  EXPECT_EQ(all[1].algorithm, DigestAlgorithm::Sha256);
  EXPECT_EQ(to_hex(all[1].bytes), kSha256Abc);
  // A repeated key counts as its last member, as in any structured dictionary.
  const std::string zeros = "sha-256=:" + std::string(43, 'A') + "=:";
  const auto repeated = parse_repr_digests(zeros + ", " + sha256);
  ASSERT_EQ(repeated.size(), 1u);
  EXPECT_EQ(to_hex(repeated[0].bytes), kSha256Abc);
  EXPECT_EQ(to_hex(parse_repr_digests(sha256 + ", " + zeros).at(0).bytes), std::string(64, '0'));
}

TEST(Checksum, Base64WithAndWithoutPadding) {
  EXPECT_EQ(to_hex(*base64_decode("YWJj")), "616263");
  EXPECT_EQ(to_hex(*base64_decode("YWI=")), "6162");
  EXPECT_EQ(to_hex(*base64_decode("YWI")), "6162");
  EXPECT_EQ(to_hex(*base64_decode("")), "");
  EXPECT_FALSE(base64_decode("Y"));
  EXPECT_FALSE(base64_decode("YW-j"));
}

TEST(Checksum, FileDigestReadsTheWholeFile) {
  TempDir dir;
  write_file(dir.path() / "abc", "abc");
  EXPECT_EQ(to_hex(file_digest(dir.path() / "abc", DigestAlgorithm::Sha256)), kSha256Abc);
  EXPECT_EQ(to_hex(file_digest(dir.path() / "abc", DigestAlgorithm::Sha512)), kSha512Abc);
  EXPECT_EQ(to_hex(file_digest(dir.path() / "abc", DigestAlgorithm::Sha1)),
            "a9993e364706816aba3e25717850c26c9cd0d89d");
  EXPECT_EQ(to_hex(file_digest(dir.path() / "abc", DigestAlgorithm::Md5)),
            "900150983cd24fb0d6963f7d28e17f72");

  // Several reads' worth: the same digest as the bytes taken at once.
  const std::string big = random_bytes((3 << 20) + 7, 5);
  write_file(dir.path() / "big", big);
  std::vector<unsigned char> whole(EVP_MAX_MD_SIZE);
  unsigned int size = 0;
  EVP_Digest(big.data(), big.size(), whole.data(), &size, EVP_sha256(), nullptr);
  whole.resize(size);
  EXPECT_EQ(file_digest(dir.path() / "big", DigestAlgorithm::Sha256), whole);

  try {
    file_digest(dir.path() / "absent", DigestAlgorithm::Md5);
    ADD_FAILURE() << "no exception";
  } catch (const EReadError &e) {
    EXPECT_EQ(std::string(e.what()),
              "Stream read error: " + (dir.path() / "absent").string() + ": No such file or directory");
  }
}
