// The command line as parse_options reads it: values land where the download looks for them.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "Options.h"

TEST(Options, SizesAndSecondsAcceptPlainNumbersOnly) {
  const struct {
    std::string text;
    std::optional<std::int64_t> bytes;
  } sizes[] = {
      {"512", 512},        {"1K", 1024},  {"1.5M", 1572864}, {"2g", 2147483648LL},
      {"0", 0},            {"", {}},      {"K", {}},         {"-1", {}},
      {"1e9", {}},         {"inf", {}},   {"0x10", {}},      {"1.", {}},
      {"1MB", {}},         {" 1", {}},
  };
  for (const auto &c : sizes)
    EXPECT_EQ(parse_byte_count(c.text), c.bytes) << c.text;

  EXPECT_EQ(parse_seconds("2"), 2.0);
  EXPECT_EQ(parse_seconds("0.25"), 0.25);
  for (const char *bad : {"", "-1", "1s", "nan", "1e3", ".5"})
    EXPECT_FALSE(parse_seconds(bad)) << bad;
}

TEST(Options, EveryOptionReachesItsField) {
  const ParseResult p = parse_options(
      {"tessel-get", "-n", "8", "-d", "dl", "-o", "x.iso", "--overwrite", "--no-continue",
       "--checksum=md5=d41d8cd98f00b204e9800998ecf8427e", "--min-split", "2M", "-H", "X-A: 1",
       "--header", "X-B: two words", "-U", "agent/1", "--referer", "http://r/", "-u",
       "ann:pa:ss", "--netrc", "--proxy", "http://127.0.0.1:3128", "-k", "--connect-timeout",
       "2.5", "--limit-rate", "500K", "--tries", "0", "--retry-wait", "1.5", "-q", "--mirror",
       "http://m1/", "--mirror", "m2", "-M", "--no-mirrors", "URL1", "URL2"});
  ASSERT_EQ(p.error, "");
  const Options &o = p.options;
  EXPECT_EQ(o.connections, 8);
  EXPECT_EQ(o.directory, "dl");
  EXPECT_EQ(o.output, "x.iso");
  EXPECT_TRUE(o.overwrite);
  EXPECT_FALSE(o.resume);
  ASSERT_TRUE(o.checksum);
  EXPECT_EQ(o.checksum->algorithm, DigestAlgorithm::Md5);
  EXPECT_EQ(o.min_split, 2 << 20);
  EXPECT_EQ(o.headers, (std::vector<std::string>{"X-A: 1", "X-B: two words"}));
  EXPECT_EQ(o.user_agent, "agent/1");
  EXPECT_EQ(o.referer, "http://r/");
  EXPECT_EQ(o.user, "ann");
  EXPECT_EQ(o.password, "pa:ss");  // only the first colon separates
  EXPECT_TRUE(o.netrc);
  EXPECT_EQ(o.proxy, "http://127.0.0.1:3128");
  EXPECT_TRUE(o.insecure);
  EXPECT_EQ(o.connect_timeout, 2.5);
  EXPECT_EQ(o.limit_rate, 500 * 1024);
  EXPECT_EQ(o.tries, 0);
  EXPECT_EQ(o.retry_wait, 1.5);
  EXPECT_TRUE(o.quiet);
  EXPECT_EQ(o.mirrors, (std::vector<std::string>{"http://m1/", "m2"}));
  EXPECT_TRUE(o.metalink);
  EXPECT_TRUE(o.no_mirrors);
  EXPECT_EQ(o.urls, (std::vector<std::string>{"URL1", "URL2"}));

  // URLs pasted with the line break or the spaces a copied line brings: the URL alone.
  const ParseResult pasted = parse_options(
      {"tessel-get", "--mirror", " http://m1/f\r\n", "http://h/f64M.bin\n", "  http://h/m44  "});
  EXPECT_EQ(pasted.error, "");
  EXPECT_EQ(pasted.options.mirrors, (std::vector<std::string>{"http://m1/f"}));
  EXPECT_EQ(pasted.options.urls, (std::vector<std::string>{"http://h/f64M.bin", "http://h/m44"}));

  // The last of -c and --no-continue counts; a list alone is enough to start.
  const ParseResult again = parse_options({"tessel-get", "--no-continue", "-c", "-i", "list"});
  EXPECT_EQ(again.error, "");
  EXPECT_TRUE(again.options.resume);
  EXPECT_EQ(again.options.input_file, "list");
}

TEST(Options, RefusesHeadersThatWouldSplitTheRequest) {
  for (const char *bad : {"X-A 1", ": v", "X A: 1", "X-A: 1\r\nHost: evil", "X(A): 1"}) {
    const ParseResult p = parse_options({"tessel-get", "-H", bad, "URL"});
    EXPECT_NE(p.error, "") << bad;
  }
  EXPECT_NE(parse_options({"tessel-get", "-U", "a\nb", "URL"}).error, "");
  EXPECT_NE(parse_options({"tessel-get", "--retry-wait", "31", "URL"}).error, "");
  EXPECT_NE(parse_options({"tessel-get", "--connect-timeout", "0", "URL"}).error, "");
  EXPECT_NE(parse_options({"tessel-get", "-u", ":pw", "URL"}).error, "");
}
