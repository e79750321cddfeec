/*
 * Pins the exact strings the URL helpers produce and read back, and how endpoint() chooses between
 * a table default and an environment override.
 */
#include <gtest/gtest.h>

#include <set>

#include "corvane/platform/endpoints.h"
#include "corvane/platform/error.h"
#include "corvane/platform/url.h"
#include "support/scoped_env.h"

namespace corvane::platform {
namespace {

TEST(UrlTest, PercentEncodingKeepsOnlyUnreservedAndSafeBytes) {
  struct Case {
    std::string text, safe, expected;
  };
  // Escaping goes byte by byte: each of the two characters in 日本 is three UTF-8 bytes, hence six
  // escapes. A slash survives only when the safe argument lists it.
  const std::vector<Case> cases = {
      {"a b&c=d", "", "a%20b%26c%3Dd"},
      {"/directory/category/just chatting", "/", "/directory/category/just%20chatting"},
      {"~-._AZaz09", "", "~-._AZaz09"},
      {"日本", "", "%E6%97%A5%E6%9C%AC"},
      {"100%+", "", "100%25%2B"},
  };
  for (const auto& c : cases) EXPECT_EQ(percent_encode(c.text, c.safe), c.expected) << c.text;
}

TEST(UrlTest, FormEncodingKeepsOrderAndRepeatsAndUsesPlusForBlanks) {
  const QueryItems items = {{"q", "a b&c"}, {"hl", "ja"}, {"q", "x+y=z"}, {"empty", ""}};
  // Blanks become + here, so a literal plus must leave as %2B or decoding would turn it into a
  // blank.
  EXPECT_EQ(form_encode(items), "q=a+b%26c&hl=ja&q=x%2By%3Dz&empty=");
  EXPECT_EQ(build_url("https://h/rss/search", {{"q", "ゲーム"}, {"gl", "JP"}}),
            "https://h/rss/search?q=%E3%82%B2%E3%83%BC%E3%83%A0&gl=JP");
  // A URL that already has a query is extended with &, and an empty item list adds no question
  // mark.
  EXPECT_EQ(build_url("https://h/p?a=1", {{"b", "2"}}), "https://h/p?a=1&b=2");
  EXPECT_EQ(build_url("https://h/p", {}), "https://h/p");
}

TEST(UrlTest, ParseQueryDecodesAndDropsBlankValuesUnlessAsked) {
  // Covers an empty value, a name without =, broken escapes that stay as written, and a doubled &
  // that yields no item even when blanks are kept.
  const std::string text = "a=1&b=&c&d=x+y%21&bad=%zz%4&&e=%E6%97%A5";
  const QueryItems dropped = {{"a", "1"}, {"d", "x y!"}, {"bad", "%zz%4"}, {"e", "日"}};
  EXPECT_EQ(parse_query(text), dropped);
  const QueryItems kept = {{"a", "1"}, {"b", ""}, {"c", ""}, {"d", "x y!"}, {"bad", "%zz%4"}, {"e", "日"}};
  EXPECT_EQ(parse_query(text, true), kept);
  // Round trip through the encoder.
  const QueryItems fields = {{"k y", "v&=+%"}, {"日本", "語"}};
  EXPECT_EQ(parse_query(form_encode(fields)), fields);
}

TEST(EndpointsTest, DefaultsAreRealAddressesAndOverridesComeFromTheEnvironment) {
  std::set<std::string> names;
  for (const auto& entry : endpoint_table()) {
    EXPECT_TRUE(names.insert(entry.name).second) << entry.name;
    const std::string url = entry.default_url;
    EXPECT_TRUE(url.starts_with("https://") || url.starts_with("wss://") ||
                url == "http://127.0.0.1:17321")
        << url;
    // Overrides lose their trailing slash too, as the helix case below shows.
    EXPECT_FALSE(url.ends_with("/")) << url;
  }
  EXPECT_EQ(endpoint(endpoints::TWITCH_HELIX), "https://api.twitch.tv/helix");
  EXPECT_EQ(endpoint(endpoints::OMBREL), "http://127.0.0.1:17321");
  {
    test::ScopedEnv env("CORVANE_ENDPOINT_TWITCH_HELIX", "http://127.0.0.1:5000/helix/");
    EXPECT_EQ(endpoint(endpoints::TWITCH_HELIX), "http://127.0.0.1:5000/helix");
  }
  {
    // A variable that is set but empty counts as no override.
    test::ScopedEnv env("CORVANE_ENDPOINT_X_API", "");
    EXPECT_EQ(endpoint(endpoints::X_API), "https://api.x.com/2");
  }
  EXPECT_THROW(endpoint("NO_SUCH_SERVICE"), Error);
}

}  // namespace
}  // namespace corvane::platform
