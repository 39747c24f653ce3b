// Link, Digest and Repr-Digest header fields as mirror redirectors send them.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "digest.h"
#include "metalink/links.h"

namespace {

using qn::HashAlgorithm;

const std::string kSha256Abc = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
const std::string kSha256AbcBase64 = "ungWv48Bz+pBQUDeXa4iI7ADYaOWF3qctBD/YfIAFa0=";
const std::string kMd5AbcBase64 = "kAFQmDzST7DWlj99KOF/cg==";

TEST(LinkHeader, ReadsTargetsRelationsAndParameters) {
  const auto links = qn::parse_link_header(
      "<http://a.example/f;x=1,2>; rel=duplicate; pri=1; geo=DE, "
      "<http://b.example/f.meta4>;REL=\"describedby\" ; type=\"application/metalink4+xml\","
      "<http://c.example/f>; rel=\"duplicate other\"; pref; title=\"a \\\"b\\\", c; d\"; "
      "rel=ignored");
  ASSERT_EQ(links.size(), 3u);
  EXPECT_EQ(links[0].target, "http://a.example/f;x=1,2");
  EXPECT_EQ(links[0].rels, std::vector<std::string>{"duplicate"});
  ASSERT_NE(links[0].param("pri"), nullptr);
  EXPECT_EQ(*links[0].param("pri"), "1");
  EXPECT_EQ(*links[0].param("geo"), "DE");
  EXPECT_EQ(links[0].param("pref"), nullptr);

  EXPECT_TRUE(links[1].has_rel("describedby"));
  EXPECT_EQ(*links[1].param("type"), "application/metalink4+xml");

  EXPECT_EQ(links[2].rels, (std::vector<std::string>{"duplicate", "other"}));
  ASSERT_NE(links[2].param("pref"), nullptr);
  EXPECT_EQ(*links[2].param("pref"), "");
  EXPECT_EQ(*links[2].param("title"), "a \"b\", c; d");
}

TEST(LinkHeader, StopsAtTextThatIsNoLinkAndKeepsWhatCameBefore) {
  const std::vector<std::pair<std::string, std::size_t>> cases = {
      {"", 0},
      {"   ,  , ", 0},
      {"http://a.example/f; rel=duplicate", 0},   // no brackets
      {"<http://a.example/f; rel=duplicate", 0},  // never closed
      {"<http://a/1>; rel=duplicate, garbage", 1},
      {"<http://a/1>; rel=duplicate, <http://a/2> rel=duplicate", 1},  // no ";"
      {"<http://a/1>; title=\"open, <http://a/2>; rel=duplicate", 0},  // quote never closed
      {"<http://a/1>;; rel=duplicate;", 1},
  };
  for (const auto &[value, count] : cases)
    EXPECT_EQ(qn::parse_link_header(value).size(), count) << value;
  EXPECT_EQ(qn::parse_link_header("<a>, <b>, <c>, <d>", 2).size(), 2u);
}

TEST(MetalinkHttp, MirrorsInOrderResolvedAndDeduplicated) {
  const auto http = qn::parse_metalink_http(
      {"<http://m3.example/pub/f.iso>; rel=duplicate; pri=3; geo=fr",
       "<http://m1.example/pub/f.iso>; rel=duplicate; pri=1, "
       "<//m2.example/pub/f.iso>; rel=duplicate; pri=2; geo=toolong",
       "<../mirror/f.iso>; rel=duplicate; pri=2; pref, "
       "<http://nopri.example/f.iso>; rel=duplicate, "
       "<http://bad.example/f.iso>; rel=duplicate; pri=x1, "
       "<http://m1.example/pub/f.iso>; rel=duplicate; pri=9, "   // named twice
       "<http://redirector.example/pub/f.iso>; rel=duplicate, "  // the answer's own URL
       "<magnet:?xt=urn:btih:00>; rel=duplicate, "
       "<file:///etc/passwd>; rel=duplicate, "
       "<http://n.example/f.iso>; rel=alternate",
       "<f.iso.meta4>; rel=describedby; type=\"application/metalink4+xml\", "
       "<f.iso.asc>; rel=describedby; type=\"application/pgp-signature\", "
       "<http://x.example/f.meta4>; rel=describedby"},
      {}, {}, "http://redirector.example/pub/f.iso");
  std::vector<std::string> urls;
  for (const qn::LinkMirror &m : http.mirrors)
    urls.push_back(m.url);
  EXPECT_EQ(urls,
            (std::vector<std::string>{"http://redirector.example/mirror/f.iso",  // pref first
                                      "http://m1.example/pub/f.iso", "http://m2.example/pub/f.iso",
                                      "http://m3.example/pub/f.iso", "http://nopri.example/f.iso",
                                      "http://bad.example/f.iso"}));
  EXPECT_TRUE(http.mirrors[0].preferred);
  EXPECT_EQ(http.mirrors[1].priority, 1);
  EXPECT_EQ(http.mirrors[2].geo, "");
  EXPECT_EQ(http.mirrors[3].geo, "fr");
  EXPECT_EQ(http.mirrors[4].priority, 999999);
  EXPECT_EQ(http.mirrors[5].priority, 999999);
  EXPECT_EQ(http.metalinks, std::vector<std::string>{"http://redirector.example/pub/f.iso.meta4"});
  EXPECT_TRUE(http.digests.empty());
}

TEST(MetalinkHttp, DigestsFromBothFieldsOnePerAlgorithm) {
  const auto http = qn::parse_metalink_http(
      {}, {"SHA-256=" + kSha256AbcBase64 + ", MD5=" + kMd5AbcBase64, "SHA-256=AAAA"},
      {"sha-256=:" + kSha256AbcBase64 + ":"}, "http://a.example/f");
  ASSERT_EQ(http.digests.size(), 2u);
  EXPECT_EQ(http.digests[0].algorithm, HashAlgorithm::Sha256);
  EXPECT_EQ(qn::hex_text(http.digests[0].bytes), kSha256Abc);
  EXPECT_EQ(http.digests[1].algorithm, HashAlgorithm::Md5);
  EXPECT_EQ(qn::strongest(http.digests), &http.digests[0]);
}

TEST(DigestHeader, ReadsKnownAlgorithmsOfTheRightLength) {
  struct Case {
    std::string value;
    std::vector<HashAlgorithm> algorithms;
  };
  const std::vector<Case> cases = {
      {"SHA-256=" + kSha256AbcBase64, {HashAlgorithm::Sha256}},
      {"sha-256=" + kSha256AbcBase64.substr(0, 43), {HashAlgorithm::Sha256}},  // unpadded
      {" MD5 = " + kMd5AbcBase64 + " ,UNIXsum=123, SHA=qZk+NkcGgWq6PiVxeFDCbJzQ2J0=",
       {HashAlgorithm::Md5, HashAlgorithm::Sha1}},
      {"SHA-256=" + kSha256AbcBase64.substr(4), {}},  // too short
      {"SHA-256=:" + kSha256AbcBase64 + ":", {}},     // Repr-Digest's form
      {"SHA-256=" + kSha256AbcBase64 + "==", {}},     // padding past the end
      {"SHA-256", {}},
      {"", {}},
  };
  for (const Case &c : cases) {
    std::vector<HashAlgorithm> got;
    for (const qn::Digest &d : qn::parse_digest_header(c.value))
      got.push_back(d.algorithm);
    EXPECT_EQ(got, c.algorithms) << c.value;
  }
}

TEST(ReprDigestHeader, ReadsByteSequencesOfKnownAlgorithms) {
  struct Case {
    std::string value;
    std::vector<HashAlgorithm> algorithms;
  };
  const std::vector<Case> cases = {
      {"sha-256=:" + kSha256AbcBase64 + ":", {HashAlgorithm::Sha256}},
      {"sha-256=:" + kSha256AbcBase64 + ":;p=1, md5=:" + kMd5AbcBase64 + ":",
       {HashAlgorithm::Sha256, HashAlgorithm::Md5}},
      {"sha-512=:3a81oZNherrMQXNJriBBMRLm+k6JqX6iCp7u5ktV05ohkpkqJ0/BqDa6PCOj/uu9RU1EI2Q86A4qmslPp"
       "Uyknw==:",
       {HashAlgorithm::Sha512}},
      {"sha-256=" + kSha256AbcBase64, {}},  // a token, not a byte sequence
      {"sha-256=:" + kSha256AbcBase64.substr(8) + ":", {}},
      {"sha-256=:not*base64:", {}},
      {"crc32c=:AAAAAA==:", {}},
  };
  for (const Case &c : cases) {
    std::vector<HashAlgorithm> got;
    for (const qn::Digest &d : qn::parse_repr_digest_header(c.value))
      got.push_back(d.algorithm);
    EXPECT_EQ(got, c.algorithms) << c.value;
  }
}

TEST(Digests, ConflictOnlyWhereAnAlgorithmIsShared) {
  const qn::Digest sha256{HashAlgorithm::Sha256, std::vector<unsigned char>(32, 1)};
  const qn::Digest other256{HashAlgorithm::Sha256, std::vector<unsigned char>(32, 2)};
  const qn::Digest md5{HashAlgorithm::Md5, std::vector<unsigned char>(16, 3)};
  EXPECT_FALSE(qn::digests_conflict({sha256}, {sha256, md5}));
  EXPECT_FALSE(qn::digests_conflict({sha256}, {md5}));
  EXPECT_FALSE(qn::digests_conflict({}, {md5}));
  EXPECT_TRUE(qn::digests_conflict({md5, sha256}, {other256}));
}

TEST(Base64, RefusesWhatIsNotBase64) {
  for (const char *bad : {"A", "AAAAA", "AA=A", "AA===", "AAA==", "A*AA", "AA AA"})
    EXPECT_FALSE(qn::decode_base64(bad).has_value()) << bad;
  EXPECT_EQ(qn::decode_base64("YWJj")->size(), 3u);
  EXPECT_EQ(qn::decode_base64("YWI=")->size(), 2u);
  EXPECT_EQ(qn::decode_base64("YWI")->size(), 2u);
  EXPECT_EQ(qn::decode_base64("")->size(), 0u);
}

}  // namespace
