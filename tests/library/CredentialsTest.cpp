// Which requests may carry the user's credentials, the netrc entry of a host, and a URL without
// its user name and password. What hosts receive end to end is in tests/cli.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <string>

#include "http/credentials.h"
#include "http/netrc.h"

namespace {

TEST(Credentials, GoWithTheOriginTheUserNamedOrWhereTheUserTrustsRedirects) {
  using qn::Credentials;
  const struct {
    const char *own;
    int port;
    bool trusted;
    const char *target;
    Credentials expected;
  } cases[] = {
      {"http://h.example/f", 0, false, "http://H.EXAMPLE:80/other", Credentials::Own},
      {"https://h.example/f", 0, false, "https://h.example:443/f?x", Credentials::Own},
      {"http://h.example/f", 0, false, "https://h.example/f", Credentials::Withheld},
      {"http://h.example/f", 0, false, "http://h.example:8080/f", Credentials::Withheld},
      {"http://h.example/f", 0, false, "http://g.example/f", Credentials::Withheld},
      {"http://h.example/f", 0, true, "http://g.example/f", Credentials::Trusted},
      {"http://h.example/f", 0, true, "https://g.example/f", Credentials::Trusted},
      // Given for HTTPS, never over plain HTTP, even to the same host.
      {"https://h.example/f", 0, true, "http://g.example/f", Credentials::Withheld},
      {"https://h.example/f", 0, true, "http://h.example/f", Credentials::Withheld},
      // The port option replaces the port of every request.
      {"http://h.example:1/f", 8080, false, "http://h.example:2/g", Credentials::Own},
      {"http://[::1]:81/f", 0, false, "http://[::1]:81/g", Credentials::Own},
      {"http://h.example/f", 0, true, "not a url", Credentials::Withheld},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(std::string(c.own) + " -> " + c.target + (c.trusted ? ", trusted" : ""));
    qn::Options options;
    options.url = c.own;
    options.port = c.port;
    options.request.location_trusted = c.trusted;
    EXPECT_EQ(qn::credentials_for(options, c.target), c.expected);
  }
}

TEST(Credentials, AuthorizationAndCookieLinesAreTheOnesHeldBack) {
  for (const char *line :
       {"Authorization: Bearer x", "authorization:x", "COOKIE: a=1", "Cookie : a=1"})
    EXPECT_TRUE(qn::is_credential_header(line)) << line;
  for (const char *line : {"Cookie2: a=1", "X-Authorization: y", "Proxy-Authorization: z",
                           "Accept: */*", "Authorization"})
    EXPECT_FALSE(qn::is_credential_header(line)) << line;
}

TEST(Credentials, UrlsKeptOnDiskHaveNoUserNameOrPassword) {
  const struct {
    const char *url, *kept;
  } cases[] = {
      {"http://alice:s3cret@h.example/a@b", "http://h.example/a@b"},
      {"https://t0ken@h.example", "https://h.example"},
      {"http://a:b@h.example:8080?q=@", "http://h.example:8080?q=@"},
      {"http://h.example/a@b", "http://h.example/a@b"},
      // Without a scheme libcurl takes it as http://, credentials and all.
      {"u:p@h.example/f", "h.example/f"},
  };
  for (const auto &c : cases)
    EXPECT_EQ(qn::url_without_credentials(c.url), c.kept) << c.url;
}

// The hash that names a URL: the published values, and OpenSSL's for every length around the
// block edges (55, 56, 63, 64 bytes and their doubles, where the padding takes a second block).
TEST(Sha256, MatchesThePublishedValuesAndOpenSsl) {
  EXPECT_EQ(qn::sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(qn::sha256_hex("abc"),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(qn::sha256_hex(std::string(1000000, 'a')),
            "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0");
  std::string bytes;
  for (int i = 0; i < 300; ++i)
    bytes += static_cast<char>((i * 131 + 17) & 0xff);
  for (std::size_t n = 0; n <= bytes.size(); ++n) {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    ASSERT_EQ(EVP_Digest(bytes.data(), n, md, &size, EVP_sha256(), nullptr), 1);
    std::string want;
    for (unsigned int i = 0; i < size; ++i) {
      static const char digits[] = "0123456789abcdef";
      want += digits[md[i] >> 4];
      want += digits[md[i] & 15];
    }
    ASSERT_EQ(qn::sha256_hex(std::string_view(bytes).substr(0, n)), want) << n << " bytes";
  }
}

TEST(Netrc, TheFirstEntryOfTheHostOrTheDefaultGivesLoginAndPassword) {
  const struct {
    const char *name;
    const char *text;
    const char *host;
    bool found;
    const char *login, *password;
  } cases[] = {
      {"one line", "machine h.example login u password p", "h.example", true, "u", "p"},
      {"host in any case", "machine H.Example login u password p", "h.EXAMPLE", true, "u", "p"},
      {"over lines and tabs", "machine\th.example\n  login u\n\tpassword p\n", "h.example", true,
       "u", "p"},
      {"second machine", "machine a login x password y\nmachine h login u password p\n", "h", true,
       "u", "p"},
      {"default when none matches", "machine a login x password y\ndefault login d password e", "h",
       true, "d", "e"},
      {"the machine before the default", "machine h login u password p\ndefault login d", "h", true,
       "u", "p"},
      {"no entry", "machine a login x password y\n", "h", false, "", ""},
      {"entry without login", "machine h password p\n", "h", false, "", ""},
      {"an empty login names nobody", "machine h login \"\" password p\n", "h", false, "", ""},
      {"another entry's password stays there", "machine h login u\nmachine a password q\n", "h",
       true, "u", ""},
      {"commented out", "# machine h login x password y\n", "h", false, "", ""},
      {"quoted", "machine h login \"u s\" password \"p \\\"w\\\\\\t\"", "h", true, "u s",
       "p \"w\\\t"},
      {"a macro is no entry", "macdef init\nmachine h login x password y\n\nmachine h login u", "h",
       true, "u", ""},
      {"cut short", "machine h login", "h", false, "", ""},
      {"account is passed over", "machine h account a login u password p", "h", true, "u", "p"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    std::string login = "unchanged", password = "unchanged";
    EXPECT_EQ(qn::netrc_entry(c.text, c.host, login, password), c.found);
    if (c.found) {
      EXPECT_EQ(login, c.login);
      EXPECT_EQ(password, c.password);
    } else {
      EXPECT_EQ(login, "unchanged");
    }
  }
}

}  // namespace
