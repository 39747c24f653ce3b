#include "Urls.h"

#include <gtest/gtest.h>

#include <sstream>
#include <utility>

TEST(ShownUrl, HidesThePasswordLibcurlWouldSend) {
  const std::pair<const char *, const char *> cases[] = {
      {"http://user:secret@host/f", "http://user:***@host/f"},
      {"https://u:p%40ss@127.0.0.1:8080/a?b=c@d", "https://u:***@127.0.0.1:8080/a?b=c@d"},
      {"http://user@host/f", "http://user@host/f"},
      {"http://host/path:with@signs", "http://host/path:with@signs"},
      // libcurl takes a URL without a scheme as http://, and "http:/" with one slash as well.
      {"alice:pw@127.0.0.1/f", "alice:***@127.0.0.1/f"},
      {"http:/u:p@h/f", "http:/u:***@h/f"},
      {"http:u:p@h", "http:***@h"},
      // "://" further on does not make what comes before it a scheme.
      {"u:p@h/x?next=http://other/", "u:***@h/x?next=http://other/"},
      {"host:8080/f", "host:8080/f"},
  };
  for (const auto &[url, shown] : cases)
    EXPECT_EQ(shown_url(url), shown) << url;
}

TEST(Urls, ListLinesKeepTheirNumbers) {
  std::istringstream in("# list\n\n  http://a/1  \r\n\t\nhttp://a/2\n#x\nhttp://a/3");
  const std::vector<ListedUrl> urls = read_url_list(in);
  ASSERT_EQ(urls.size(), 3u);
  EXPECT_EQ(urls[0].text, "http://a/1");
  EXPECT_EQ(urls[0].line, 3);
  EXPECT_EQ(urls[1].line, 5);
  EXPECT_EQ(urls[2].text, "http://a/3");
  EXPECT_EQ(urls[2].line, 7);
}

// A line copied from a terminal or a file ends in a line break, one from a page may have spaces
// around it: none of it is the URL's.
TEST(Urls, WhiteSpaceAroundAUrlIsDropped) {
  const std::pair<const char *, const char *> cases[] = {
      {"http://h/f64M.bin\n", "http://h/f64M.bin"},
      {"  http://h/m44.bin  ", "http://h/m44.bin"},
      {"http://h/f.bin\r\n", "http://h/f.bin"},
      {"\t\vhttp://h/a%20b\f", "http://h/a%20b"},
      {"http://h/in side", "http://h/in side"},
      {" \r\n", ""},
  };
  for (const auto &[given, url] : cases) {
    EXPECT_EQ(trimmed_url(given), url) << given;
    if (*url != '\0') {
      EXPECT_EQ(check_url(given).url, check_url(url).url) << given;
    }
  }
  std::istringstream in("http://a/1\r\n \vhttp://a/2\f\n");
  const std::vector<ListedUrl> urls = read_url_list(in);
  ASSERT_EQ(urls.size(), 2u);
  EXPECT_EQ(urls[0].text, "http://a/1");
  EXPECT_EQ(urls[1].text, "http://a/2");
}
