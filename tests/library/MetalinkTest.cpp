// Metalink 4 documents as a mirror network or a hostile one sends them.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "metalink/metalink.h"
#include "qnmetalink.h"

namespace {

using qn::HashAlgorithm;

const std::string kSha256Abc = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
const std::string kSha1Abc = "a9993e364706816aba3e25717850c26c9cd0d89d";
const std::string kSha1Ab = "da23614e02469a0d7c7bd1bdab5c9c474b1904dc";

std::string metalink(const std::string &files) {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
         "<metalink xmlns=\"urn:ietf:params:xml:ns:metalink\">\n"
         "  <generator>test</generator>\n" +
         files + "</metalink>\n";
}

std::string file(const std::string &name, const std::string &body) {
  return "  <file name=\"" + name + "\">\n" + body + "  </file>\n";
}

TEST(Metalink, ReadsEveryPartOfAFile) {
  const std::string doc = metalink(
      file("image.iso",
           "    <size>8</size>\n"
           "    <hash type=\"sha-256\">" +
               kSha256Abc +
               "</hash>\n"
               "    <hash type=\"SHA-1\">" +
               kSha1Abc.substr(0, 20) + kSha1Abc.substr(20) +
               "</hash>\n"
               "    <hash type=\"tiger\">ffff</hash>\n"
               "    <pieces length=\"3\" type=\"sha-1\">\n"
               "      <hash>" +
               kSha1Abc + "</hash><hash>" + kSha1Abc +
               "</hash>\n"
               "      <hash>" +
               kSha1Ab +
               "</hash>\n"
               "    </pieces>\n"
               "    <url location=\"DE\" priority=\"2\">http://de.example/image.iso</url>\n"
               "    <url>  https://any.example/image.iso\n  </url>\n"
               "    <url location=\"fr\" priority=\"1\">ftp://fr.example/image.iso</url>\n"
               "    <url priority=\"1\">magnet:?xt=urn:btih:00</url>\n"
               "    <url priority=\"1\">file:///etc/passwd</url>\n"
               "    <metaurl mediatype=\"torrent\">http://t.example/image.torrent</metaurl>\n"
               "    <description>ignored</description>\n"
               "    <x:other xmlns:x=\"urn:x\">extensions are passed over</x:other>\n") +
      file("docs/readme.txt", "    <url>http://a.example/readme.txt</url>\n"));
  const auto result = qn::parse_metalink(doc);
  ASSERT_TRUE(result.ok) << result.error;
  ASSERT_EQ(result.metalink.files.size(), 2u);

  const qn::MetalinkFile &iso = result.metalink.files[0];
  EXPECT_EQ(iso.name, "image.iso");
  EXPECT_EQ(iso.size, 8);
  ASSERT_EQ(iso.hashes.size(), 2u);
  EXPECT_EQ(iso.hashes[0].algorithm, HashAlgorithm::Sha256);
  EXPECT_EQ(qn::hex_text(iso.hashes[0].bytes), kSha256Abc);
  EXPECT_EQ(iso.hashes[1].algorithm, HashAlgorithm::Sha1);
  ASSERT_EQ(iso.pieces.size(), 1u);
  EXPECT_EQ(iso.pieces[0].length, 3);
  ASSERT_EQ(iso.pieces[0].hashes.size(), 3u);
  EXPECT_EQ(qn::hex_text(iso.pieces[0].hashes[2]), kSha1Ab);
  EXPECT_EQ(qn::best_pieces(iso), &iso.pieces[0]);
  // Priority order, stable, the URL without one last; schemes we do not fetch left out.
  ASSERT_EQ(iso.urls.size(), 3u);
  EXPECT_EQ(iso.urls[0].url, "ftp://fr.example/image.iso");
  EXPECT_EQ(iso.urls[0].location, "fr");
  EXPECT_EQ(iso.urls[1].url, "http://de.example/image.iso");
  EXPECT_EQ(iso.urls[1].location, "de");
  EXPECT_EQ(iso.urls[2].url, "https://any.example/image.iso");
  EXPECT_EQ(iso.urls[2].priority, 999999);
  EXPECT_EQ(iso.metaurls, 1);

  const qn::MetalinkFile &readme = result.metalink.files[1];
  EXPECT_EQ(readme.name, "docs/readme.txt");
  EXPECT_EQ(readme.size, -1);
  EXPECT_TRUE(readme.hashes.empty());
  EXPECT_EQ(qn::best_pieces(readme), nullptr);
}

TEST(Metalink, TheStrongestPieceHashesComeFirst) {
  const std::string sha256_piece(64, 'a');
  const auto result = qn::parse_metalink(metalink(file(
      "f",
      "<size>3</size><pieces length=\"4\" type=\"sha-1\"><hash>" + kSha1Abc +
          "</hash></pieces><pieces length=\"4\" type=\"sha-256\"><hash>" + kSha256Abc +
          "</hash></pieces><pieces length=\"4\" type=\"whirlpool\"><hash>00</hash></pieces>")));
  ASSERT_TRUE(result.ok) << result.error;
  const auto &file = result.metalink.files[0];
  ASSERT_EQ(file.pieces.size(), 2u);
  EXPECT_EQ(qn::best_pieces(file)->algorithm, HashAlgorithm::Sha256);
}

TEST(Metalink, EmptyFileAndPiecesWithoutSize) {
  const auto result = qn::parse_metalink(
      metalink(file("empty", "<size>0</size><pieces length=\"1024\" type=\"sha-1\"></pieces>") +
               file("unsized",
                    "<pieces length=\"3\" type=\"sha-1\"><hash>" + kSha1Abc + "</hash></pieces>")));
  ASSERT_TRUE(result.ok) << result.error;
  EXPECT_EQ(result.metalink.files[0].size, 0);
  EXPECT_TRUE(result.metalink.files[0].pieces[0].hashes.empty());
  EXPECT_EQ(result.metalink.files[1].pieces[0].hashes.size(), 1u);
}

struct Refused {
  const char *what;
  std::string document;
  std::string error_part;  // the error names the fault
};

TEST(Metalink, RefusesEveryMalformedKindWithItsReason) {
  const std::string ok_url = "<url>http://a.example/f</url>";
  const std::vector<Refused> cases = {
      {"empty", "", "is empty"},
      {"not XML", "this is not xml", "not well-formed XML"},
      {"cut short", metalink(file("f", ok_url)).substr(0, 90), "not well-formed XML"},
      {"unclosed tag", "<metalink xmlns=\"urn:ietf:params:xml:ns:metalink\"><file name=\"a\">",
       "(line 1)"},
      {"HTML", "<html><body>Not Found</body></html>", "root element is <html>"},
      {"no namespace", "<metalink><file name=\"f\">" + ok_url + "</file></metalink>",
       "not <metalink> of Metalink 4"},
      {"Metalink 3",
       "<metalink version=\"3.0\" xmlns=\"http://www.metalinker.org/\"><files/></metalink>",
       "version 3"},
      {"no file", metalink(""), "describes no file"},
      {"file without name", metalink("<file>" + ok_url + "</file>"), "a file has no name"},
      {"empty name", metalink(file("", ok_url)), "a file has no name"},
      {"parent folder", metalink(file("../x", ok_url)), "'../x' leaves its folder"},
      {"parent inside", metalink(file("a/../../x", ok_url)), "leaves its folder"},
      {"parent at end", metalink(file("a/..", ok_url)), "leaves its folder"},
      {"dot folder", metalink(file("./x", ok_url)), "leaves its folder"},
      {"absolute", metalink(file("/etc/passwd", ok_url)), "absolute path"},
      {"backslash", metalink(file("..\\x", ok_url)), "backslash"},
      {"empty component", metalink(file("a//b", ok_url)), "empty folder name"},
      {"trailing slash", metalink(file("a/", ok_url)), "empty folder name"},
      {"control character", metalink(file("a&#10;b", ok_url)), "control character"},
      {"same name twice", metalink(file("f", ok_url) + file("f", ok_url)), "'f' twice"},
      {"negative size", metalink(file("f", "<size>-1</size>")), "the size '-1'"},
      {"size not a number", metalink(file("f", "<size>12kB</size>")), "the size '12kB'"},
      {"size past 2^63", metalink(file("f", "<size>9223372036854775808</size>")),
       "is not a number of bytes"},
      {"two sizes", metalink(file("f", "<size>1</size><size>1</size>")), "two sizes"},
      {"short hash", metalink(file("f", "<hash type=\"sha-256\">abcd</hash>")),
       "wants 64 hex digits"},
      {"hash not hex",
       metalink(file("f", "<hash type=\"sha-1\">" + std::string(40, 'g') + "</hash>")),
       "wants 40 hex digits"},
      {"two different hashes",
       metalink(file("f", "<hash type=\"sha-1\">" + kSha1Abc + "</hash><hash type=\"sha-1\">" +
                              kSha1Ab + "</hash>")),
       "two different sha-1 hashes"},
      {"zero piece length",
       metalink(file("f", "<size>1</size><pieces length=\"0\" type=\"sha-1\"></pieces>")),
       "piece length '0'"},
      {"piece length missing",
       metalink(file("f", "<size>1</size><pieces type=\"sha-1\"></pieces>")), "piece length"},
      {"too few pieces",
       metalink(file("f", "<size>7</size><pieces length=\"3\" type=\"sha-1\"><hash>" + kSha1Abc +
                              "</hash><hash>" + kSha1Abc + "</hash></pieces>")),
       "2 sha-1 pieces of 3 bytes do not cover its 7 bytes (that takes 3)"},
      {"too many pieces",
       metalink(file("f", "<size>3</size><pieces length=\"3\" type=\"sha-1\"><hash>" + kSha1Abc +
                              "</hash><hash>" + kSha1Abc + "</hash></pieces>")),
       "do not cover"},
      {"bad piece hash",
       metalink(file("f",
                     "<size>3</size><pieces length=\"3\" type=\"sha-1\"><hash>zz</hash>"
                     "</pieces>")),
       "piece 0: a sha-1 hash wants 40 hex digits"},
      {"two sets of one algorithm",
       metalink(file("f",
                     "<pieces length=\"3\" type=\"sha-1\"></pieces>"
                     "<pieces length=\"6\" type=\"sha-1\"></pieces>")),
       "two sets of sha-1 pieces"},
      {"priority zero", metalink(file("f", "<url priority=\"0\">http://a/f</url>")),
       "priority '0'"},
      {"priority too large", metalink(file("f", "<url priority=\"1000000\">http://a/f</url>")),
       "from 1 to 999999"},
      {"priority not a number", metalink(file("f", "<url priority=\"high\">http://a/f</url>")),
       "priority 'high'"},
  };
  for (const Refused &c : cases) {
    const auto result = qn::parse_metalink(c.document);
    EXPECT_FALSE(result.ok) << c.what;
    EXPECT_NE(result.error.find(c.error_part), std::string::npos) << c.what << ": " << result.error;
    EXPECT_EQ(result.error.rfind("The Metalink ", 0), 0u) << c.what << ": " << result.error;
  }
}

TEST(Metalink, ErrorsNameTheLineOfTheFault) {
  const auto result = qn::parse_metalink(metalink(file("f", "    <size>x</size>\n")));
  ASSERT_FALSE(result.ok);
  EXPECT_NE(result.error.find("(line 5)"), std::string::npos) << result.error;
}

TEST(Metalink, SubFoldersAndUnusualButSafeNamesAreKept) {
  for (const std::string name : {"a/b/c.txt", "...", "..x", "x..", "name with spaces.iso",
                                 "\xc3\xa9t\xc3\xa9.txt", ".hidden"}) {
    std::string reason;
    EXPECT_TRUE(qn::metalink_name_is_safe(name, reason)) << name << ": " << reason;
  }
}

// Entities could read local files (XXE), reach the network or blow up in memory: a document
// type is refused before any of them is looked at.
TEST(Metalink, RefusesDocumentTypesAndEntities) {
  const std::string body =
      "<metalink xmlns=\"urn:ietf:params:xml:ns:metalink\">"
      "<file name=\"f\"><url>&e;</url></file></metalink>";
  const std::vector<std::string> hostile = {
      "<!DOCTYPE metalink [<!ENTITY e SYSTEM \"file:///etc/passwd\">]>" + body,
      "<!DOCTYPE metalink [<!ENTITY e SYSTEM \"http://127.0.0.1:9/x\">]>" + body,
      "<!DOCTYPE metalink SYSTEM \"http://127.0.0.1:9/metalink.dtd\">" + body,
      "<!DOCTYPE metalink [<!ENTITY a \"aaaaaaaaaa\"><!ENTITY b \"&a;&a;&a;&a;&a;&a;&a;&a;\">"
      "<!ENTITY c \"&b;&b;&b;&b;&b;&b;&b;&b;\"><!ENTITY d \"&c;&c;&c;&c;&c;&c;&c;&c;\">"
      "<!ENTITY e \"&d;&d;&d;&d;&d;&d;&d;&d;\">]>" +
          body,
  };
  for (const std::string &doc : hostile) {
    const auto result = qn::parse_metalink(doc);
    EXPECT_FALSE(result.ok) << doc;
    EXPECT_NE(result.error.find("document type declaration"), std::string::npos) << result.error;
  }
  // An entity that is not declared is no entity: the document is not well-formed.
  const auto undeclared = qn::parse_metalink(body);
  EXPECT_FALSE(undeclared.ok);
  EXPECT_NE(undeclared.error.find("not well-formed"), std::string::npos) << undeclared.error;
}

TEST(Metalink, RefusesWhatExceedsItsBounds) {
  qn::MetalinkLimits limits;
  limits.max_bytes = 4096;
  limits.max_files = 2;
  limits.max_urls_per_file = 2;
  limits.max_pieces_per_file = 2;
  const std::string url = "<url>http://a.example/f</url>";
  const std::string piece = "<hash>" + kSha1Abc + "</hash>";
  const std::vector<Refused> cases = {
      {"bytes", metalink(file("f", std::string(5000, ' '))), "larger than 4.0 KiB"},
      {"files", metalink(file("a", "") + file("b", "") + file("c", "")), "more than 2 files"},
      {"urls", metalink(file("f", url + url + url)), "more than 2 URLs"},
      {"pieces",
       metalink(
           file("f", "<pieces length=\"3\" type=\"sha-1\">" + piece + piece + piece + "</pieces>")),
       "more than 2 piece hashes"},
  };
  for (const Refused &c : cases) {
    const auto result = qn::parse_metalink(c.document, limits);
    EXPECT_FALSE(result.ok) << c.what;
    EXPECT_NE(result.error.find(c.error_part), std::string::npos) << c.what << ": " << result.error;
  }
  // Right at the bounds is still fine.
  const auto at = qn::parse_metalink(metalink(file("a", url + url) + file("b", "")), limits);
  EXPECT_TRUE(at.ok) << at.error;
  // The default bound: a document beyond 8 MiB is not even parsed.
  const auto huge = qn::parse_metalink(std::string((8u << 20) + 1, ' '));
  EXPECT_NE(huge.error.find("larger than 8.0 MiB"), std::string::npos) << huge.error;
}

TEST(Metalink, TellsItsMediaTypeAndFileName) {
  for (const char *type :
       {"application/metalink4+xml", "Application/Metalink4+XML",
        "application/metalink4+xml; charset=utf-8", " application/metalink4+xml "})
    EXPECT_TRUE(qn::is_metalink_media_type(type)) << type;
  for (const char *type : {"", "application/metalink+xml", "application/xml", "text/html",
                           "application/metalink4+xml2"})
    EXPECT_FALSE(qn::is_metalink_media_type(type)) << type;
  for (const char *name : {"f.meta4", "dir/F.META4", "a.iso.meta4"})
    EXPECT_TRUE(qn::is_metalink_file_name(name)) << name;
  for (const char *name : {".meta4", "f.metalink", "f.meta4.iso", "meta4", ""})
    EXPECT_FALSE(qn::is_metalink_file_name(name)) << name;
}

}  // namespace

// The public reader hands a front end what a download's options take: URLs by priority, the
// whole-file digests strongest first, the strongest piece hashes; a file that names no URL we
// could fetch refuses the document, as nothing of it could be downloaded.
TEST(Metalink, PublicReaderGivesTheOptionsOfEachDownload) {
  const std::string sha512_abc(128, 'b');
  const auto read = qn::read_metalink(metalink(file(
      "f",
      "<size>3</size><hash type=\"md5\">900150983cd24fb0d6963f7d28e17f72</hash>"
      "<hash type=\"sha-512\">" +
          sha512_abc + "</hash><hash type=\"sha-256\">" + kSha256Abc +
          "</hash><pieces length=\"4\" type=\"sha-1\"><hash>" + kSha1Abc +
          "</hash></pieces><pieces length=\"4\" type=\"sha-256\"><hash>" + kSha256Abc +
          "</hash></pieces><url priority=\"9\">http://b.example/f</url>"
          "<url priority=\"3\" location=\"se\">https://a.example/f</url>")));
  ASSERT_TRUE(read.ok) << read.error;
  ASSERT_EQ(read.files.size(), 1u);
  const qn::MetalinkEntry &f = read.files[0];
  EXPECT_EQ(f.size, 3);
  ASSERT_EQ(f.urls.size(), 2u);
  EXPECT_EQ(f.urls[0].url, "https://a.example/f");
  EXPECT_EQ(f.urls[0].priority, 3);
  EXPECT_EQ(f.urls[0].location, "se");
  EXPECT_EQ(f.urls[1].url, "http://b.example/f");
  std::vector<std::string> algorithms;
  for (const qn::FileDigest &d : f.digests)
    algorithms.push_back(d.algorithm);
  EXPECT_EQ(algorithms, (std::vector<std::string>{"sha-512", "sha-256", "md5"}));
  EXPECT_EQ(qn::hex_text(std::vector<unsigned char>(f.digests[1].bytes.begin(),
                                                    f.digests[1].bytes.end())),
            kSha256Abc);
  EXPECT_EQ(f.pieces.algorithm, "sha-256");
  EXPECT_EQ(f.pieces.length, 4);
  ASSERT_EQ(f.pieces.hashes.size(), 1u);
  EXPECT_EQ(qn::hex_text(std::vector<unsigned char>(f.pieces.hashes[0].begin(),
                                                    f.pieces.hashes[0].end())),
            kSha256Abc);

  const auto none = qn::read_metalink(
      metalink(file("t", "<metaurl mediatype=\"torrent\">http://t.example/t.torrent</metaurl>")));
  EXPECT_FALSE(none.ok);
  EXPECT_EQ(none.error, "The Metalink gives no http, https or ftp URL for the file 't'");
  EXPECT_TRUE(none.files.empty());

  EXPECT_FALSE(qn::read_metalink("<not/>").ok);
  EXPECT_TRUE(qn::is_metalink_type("Application/Metalink4+XML; charset=utf-8"));
  EXPECT_TRUE(qn::is_metalink_name("x.META4"));
}
