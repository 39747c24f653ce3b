// What the host reads from the browser: the JSON reader's limits, the messages it takes and
// those it answers with an error, and the hand-over it writes for the window, read back.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "BrowserDownload.h"
#include "NativeMessage.h"
#include "Text.h"

namespace {

std::string nested(int depth) {
  return std::string(static_cast<std::size_t>(depth), '[') +
         std::string(static_cast<std::size_t>(depth), ']');
}

}  // namespace

TEST(Json, TakesStrictJsonOnly) {
  struct Case {
    std::string text;
    bool taken;
  };
  const std::vector<Case> cases = {
      {R"({"a": [1, -2.5e3, true, false, null, "x"]})", true},
      {R"("\u00e9\ud83d\ude00\n\"\\\/")", true},
      {" 0 ", true},
      {nested(kMostMessageDepth), true},
      {nested(kMostMessageDepth + 1), false},
      {R"({"a": 1, "a": 2})", false},  // which one would count?
      {R"({"a": 1} x)", false},        // trailing bytes
      {R"("\ud83d")", false},          // lone high surrogate
      {R"("\ude00")", false},          // lone low surrogate
      {"\"\xC0\xAF\"", false},         // overlong UTF-8
      {"\"\xED\xA0\x80\"", false},     // a surrogate in UTF-8
      {"\"a\tb\"", false},             // raw control character
      {"01", false},
      {"1.", false},
      {"1e999", false},  // not a finite number
      {"[1,]", false},
      {"{\"a\" 1}", false},
      {"tru", false},
      {"", false},
      {std::string("\"a\0b\"", 5), false},
      {"[1] // a comment", false},
      {"[1 /* a comment */]", false},
      {"{\"a\": 1,}", false},
      {R"({"a": {"b": 1, "b": 1}})", false},  // twice in a nested object too
      {"\"\xFF\"", false},
  };
  for (const Case &c : cases) {
    boost::json::value v;
    std::string error;
    EXPECT_EQ(parse_message_json(c.text, v, error), c.taken) << c.text << ": " << error;
    if (!c.taken) {
      EXPECT_FALSE(error.empty()) << c.text;
    }
  }
  boost::json::value v;
  std::string error;
  ASSERT_TRUE(parse_message_json(R"("\u00e9\ud83d\ude00")", v, error));
  EXPECT_EQ(v.as_string(), "\xC3\xA9\xF0\x9F\x98\x80");
}

TEST(Json, AnAnswersTextReadsBackAsItself) {
  for (const std::string &text : {std::string("plain"), std::string("q\"b\\s\n\t\x01"),
                                 std::string("caf\xC3\xA9 \xF0\x9F\x98\x80")}) {
    boost::json::value v;
    std::string error;
    ASSERT_TRUE(parse_message_json(error_answer(text), v, error)) << error;
    EXPECT_EQ(v.at("error").as_string(), text);
  }
  EXPECT_EQ(tessel::text::well_formed_utf8("a\xFFz\xC3"), "a\xEF\xBF\xBDz\xEF\xBF\xBD");
  boost::json::value v;
  std::string error;
  ASSERT_TRUE(parse_message_json(error_answer("a\xFFz"), v, error)) << error;
  EXPECT_EQ(v.at("error").as_string(), "a\xEF\xBF\xBDz");
}

TEST(BrowserMessages, ADownloadWithEveryField) {
  BrowserMessage m;
  std::string why;
  ASSERT_TRUE(read_browser_message(
      R"({"type":"download","url":"http://h.example/get","finalUrl":"https://cdn.example/f?t=1",
          "referrer":"http://h.example/page","filename":"report.pdf","userAgent":"Browser/1",
          "cookies":[{"name":"session","value":"abc"},{"name":"q","value":"\"x y\""}],
          "fileSize":1234,"ask":true,"later":{"unknown":1}})",
      m, why))
      << why;
  ASSERT_EQ(m.kind, BrowserMessage::Kind::Download);
  const BrowserDownload &d = m.download;
  EXPECT_EQ(d.fetched_url(), "https://cdn.example/f?t=1");
  EXPECT_EQ(d.name, "report.pdf");
  EXPECT_EQ(d.size, 1234);
  EXPECT_TRUE(d.ask);
  EXPECT_EQ(d.header_lines(),
            (std::vector<std::string>{"Cookie: session=abc; q=\"x y\"",
                                      "Referer: http://h.example/page", "User-Agent: Browser/1"}));

  // Through the window's socket and back, unchanged.
  const std::string request = hand_over_request(d);
  const std::string head = std::string(kHandOverHead) + "\n";
  ASSERT_EQ(request.rfind(head, 0), 0u);
  BrowserDownload back;
  ASSERT_TRUE(read_hand_over(request.substr(head.size()), back, why)) << why;
  EXPECT_EQ(back.url, d.url);
  EXPECT_EQ(back.final_url, d.final_url);
  EXPECT_EQ(back.referrer, d.referrer);
  EXPECT_EQ(back.name, d.name);
  EXPECT_EQ(back.user_agent, d.user_agent);
  EXPECT_EQ(back.cookies, d.cookies);
  EXPECT_EQ(back.size, d.size);
  EXPECT_EQ(back.ask, d.ask);
}

// Each is answered with an error naming what is wrong, and nothing of it goes to the window:
// above all nothing that would add a header line or a request of its own (CR, LF).
TEST(BrowserMessages, RefusedWithAReason) {
  struct Case {
    std::string json;
    std::string why_part;
  };
  const std::vector<Case> cases = {
      {"not json", "not JSON"},
      {"[1]", "not a JSON object"},
      {R"({"url":"http://h/f"})", "no \"type\""},
      {R"({"type":7})", "\"type\" is not a string"},
      {R"({"type":"format disk"})", "unknown message type"},
      {R"({"type":"download"})", "no \"url\""},
      {R"({"type":"download","url":"file:///etc/passwd"})", "not an http or https URL"},
      {R"j({"type":"download","url":"javascript:alert(1)"})j", "not an http or https URL"},
      {R"({"type":"download","url":"http://h/f\r\nX: y"})", "not an http or https URL"},
      {R"({"type":"download","url":"http://h/f","finalUrl":"ftp://h/f"})", "final URL"},
      {R"({"type":"download","url":"http://h/f","referrer":"chrome://x"})", "referrer"},
      {R"({"type":"download","url":"http://h/f","userAgent":"A\r\nCookie: x=1"})", "User-Agent"},
      {R"({"type":"download","url":"http://h/f","filename":"a\nb"})", "file name"},
      {R"({"type":"download","url":"http://h/f","cookies":{"a":"b"}})", "not a list"},
      {R"({"type":"download","url":"http://h/f","cookies":[{"name":"a"}]})", "a cookie"},
      {R"({"type":"download","url":"http://h/f","cookies":[{"name":"a","value":"b\r\nX: y"}]})",
       "no server could have set"},
      {R"({"type":"download","url":"http://h/f","cookies":[{"name":"a;b","value":"c"}]})",
       "no server could have set"},
      {R"({"type":"download","url":"http://h/f","cookies":[{"name":"a","value":"b; c=d"}]})",
       "no server could have set"},
      {R"({"type":"download","url":"http://h/f","fileSize":"12"})", "\"fileSize\""},
      {R"({"type":"download","url":"http://h/f","ask":1})", "\"ask\""},
      {R"({"type":"download","url":"http://h/)" + std::string(70000, 'a') + "\"}",
       "not an http or https URL"},
  };
  for (const Case &c : cases) {
    BrowserMessage m;
    std::string why;
    EXPECT_FALSE(read_browser_message(c.json, m, why)) << c.json;
    EXPECT_NE(why.find(c.why_part), std::string::npos) << c.json << " -> " << why;
  }
}

TEST(BrowserMessages, AHandOverThatWasTamperedWithIsRefused) {
  for (const char *fields :
       {"url\thttp://h/f\nurl\thttp://other/f\n\n", "url\thttp://h/f\nsize\t-5\n\n",
        "url\tftp://h/f\n\n", "url\thttp://h/f\nwhat\tx\n\n", "name\tx\n\n",
        "url\thttp://h/f\ncookie\tnoequals\n\n"}) {
    BrowserDownload d;
    std::string why;
    EXPECT_FALSE(read_hand_over(fields, d, why)) << fields;
  }
}
