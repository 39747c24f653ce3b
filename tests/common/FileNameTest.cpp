#include "FileName.h"

#include <gtest/gtest.h>

TEST(FileNameFromUrl, TakesTheTextAfterTheLastSlash) {
  const struct {
    const char *url, *name;
  } cases[] = {
      {"http://example.org/dir/file.zip", "file.zip"},
      {"dir/file.zip", "file.zip"},
      {"http://example.org/dir/", ""},
      {"file.zip", "file.zip"},
      {"", ""},
      {"http://example.org/get.php?id=7", "get.php?id=7"},
      {"http://example.org/a%20b.iso#part", "a%20b.iso#part"},
      {"http://example.org/x?next=/y", "y"},
  };
  for (const auto &c : cases)
    EXPECT_EQ(file_name_from_url(c.url), c.name) << c.url;
}

TEST(DefaultFileName, DropsQueryAndFragmentAndDecodes) {
  const struct {
    const char *url, *name;
  } cases[] = {
      {"http://h/dir/file.zip", "file.zip"},
      {"http://h/get.php?id=7&x=/y", "get.php"},
      {"http://h/a%20b.iso#part", "a b.iso"},
      {"http://h/r%C3%A9sum%C3%A9.pdf", "résumé.pdf"},
      {"http://h/100%25%zz.txt", "100%%zz.txt"},
      {"http://h/a%2F..%2Fetc%2Fpasswd", "passwd"},
      {"http://h/%2e%2e", "download"},
      {"http://h/.hidden", "hidden"},
      {"http://h/x%0Ay%1B%7F.txt", "xy.txt"},
      {"http://h/", "index.html"},
      {"http://h", "index.html"},
      {"http://h?q=/a.zip", "index.html"},
      {"http://h/dir/?name=a.zip", "index.html"},
      {"http://user:pw@h:8080/f.bin", "f.bin"},
      {"f.bin", "f.bin"},
  };
  for (const auto &c : cases)
    EXPECT_EQ(default_file_name(c.url), c.name) << c.url;
}

TEST(PlainFileName, CutsToTheLimitKeepingTheExtensionAndWholeCharacters) {
  const std::string e_acute = "\xC3\xA9";  // two bytes
  const struct {
    std::string raw;
    std::size_t limit;
    std::string name;
  } cases[] = {
      {std::string(400, 'a') + ".tar.gz", 255, std::string(248, 'a') + ".tar.gz"},
      {std::string(400, 'a') + ".TAR.xz", 255, std::string(248, 'a') + ".TAR.xz"},
      {std::string(400, 'a') + ".star.gz", 255, std::string(252, 'a') + ".gz"},
      {std::string(300, 'a'), 255, std::string(255, 'a')},
      {"abcdef.zip", 8, "abcd.zip"},
      // The cut would fall inside "é": the whole character goes.
      {"abc" + e_acute + e_acute + ".zip", 8, "abc.zip"},
      {"abc" + e_acute + e_acute + ".zip", 9, "abc" + e_acute + ".zip"},
      // An extension as long as the name is no extension: the end is cut.
      {"a." + std::string(20, 'x'), 10, "a." + std::string(8, 'x')},
      {"short.txt", 255, "short.txt"},
      // Continuation bytes with no lead byte (not UTF-8) become "_" before the cut, so that it
      // keeps the stem rather than leave the hidden ".txt".
      {"%" + std::string(300, '\x97') + ".txt", 255, "%" + std::string(250, '_') + ".txt"},
      {"\xF0\x9F\x98\x80\xF0\x9F\x98\x80.txt", 10, "\xF0\x9F\x98\x80.txt"},
  };
  for (const auto &c : cases) {
    const std::string name = plain_file_name(c.raw, c.limit);
    EXPECT_EQ(name, c.name) << c.raw;
    EXPECT_LE(name.size(), c.limit);
  }
  EXPECT_EQ(plain_file_name("../../etc/passwd"), "passwd");
  EXPECT_EQ(plain_file_name("C:\\Users\\x\\report.doc"), "report.doc");
  EXPECT_EQ(plain_file_name("..."), "");
  EXPECT_EQ(plain_file_name("dir/"), "");
}

// A name is text every program can show: bytes outside well-formed UTF-8 become "_", one each.
TEST(PlainFileName, MakesEveryByteOutsideUtf8AnUnderscore) {
  const struct {
    std::string raw, name;
  } cases[] = {
      {"caf\xE9.txt", "caf_.txt"},           // Latin-1
      {"\xC3\x28.bin", "_(.bin"},            // a lead byte without its follower
      {"\xC0\xAF.bin", "__.bin"},            // an overlong "/"
      {"\xED\xA0\x80.bin", "___.bin"},       // a surrogate
      {"\xF4\x90\x80\x80.bin", "____.bin"},  // beyond U+10FFFF
      {"a\xE2\x82", "a__"},                  // cut short at the end
      {"\xE2\x82\xAC \xF0\x9F\x93\xA6.txt", "\xE2\x82\xAC \xF0\x9F\x93\xA6.txt"},  // kept whole
  };
  for (const auto &c : cases)
    EXPECT_EQ(plain_file_name(c.raw), c.name) << c.raw;
  // Cut after the change, on a character's boundary.
  EXPECT_EQ(plain_file_name("\xFF\xC3\xA9\xC3\xA9.zip", 8), "_\xC3\xA9.zip");
}

TEST(DispositionFileName, PrefersTheExtendedNameAndUnquotes) {
  const struct {
    const char *value, *name;
  } cases[] = {
      {"attachment; filename=\"report.pdf\"", "report.pdf"},
      {"attachment; filename=report.pdf", "report.pdf"},
      {"attachment;filename = \"a \\\"quoted\\\" name.txt\" ; size=3", "a \"quoted\" name.txt"},
      {"attachment; filename=\"fallback.txt\"; filename*=UTF-8''r%C3%A9sum%C3%A9.txt",
       "résumé.txt"},
      {"attachment; filename*=utf-8'en'%E2%82%AC%20rates.txt; filename=x.txt", "€ rates.txt"},
      {"attachment; filename*=iso-8859-1''%E9t%E9.txt", "\xC3\xA9t\xC3\xA9.txt"},
      // A charset we cannot read: the plain name stands.
      {"attachment; filename*=KOI8-R''%F0.txt; filename=\"plain.txt\"", "plain.txt"},
      {"attachment; FILENAME=\"upper.txt\"", "upper.txt"},
      {"attachment; name=\"field\"; filename=\"x;y.txt\"", "x;y.txt"},
      {"inline", ""},
      {"attachment; filename=", ""},
      {"", ""},
  };
  for (const auto &c : cases)
    EXPECT_EQ(disposition_file_name(c.value), c.name) << c.value;
  // What a server names goes through the same reduction as a URL's name.
  EXPECT_EQ(plain_file_name(disposition_file_name("attachment; filename=\"../.profile\"")),
            "profile");
}

TEST(NumberedFileName, AppendsTheNumberWithinTheLimit) {
  EXPECT_EQ(numbered_file_name("file.zip", 1), "file.zip.1");
  EXPECT_EQ(numbered_file_name("file.zip", 12), "file.zip.12");
  const std::string at_limit = std::string(251, 'a') + ".zip";
  const std::string numbered = numbered_file_name(at_limit, 3);
  EXPECT_EQ(numbered, std::string(249, 'a') + ".zip.3");
  EXPECT_EQ(numbered.size(), 255u);
}
