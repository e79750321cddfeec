/*
 * Pins the exact text returned by the helpers that build the dashboard's HTML: escaping, Japanese
 * display strings, tables, lists, links and the style sheet. Several tests walk a table of inputs
 * and expected results in a loop, streaming the input into the failure message so that a broken
 * row can be found. Values go in as JSON because the helpers accept numbers, text and null alike.
 * The tests share no data; the datetime test alone depends on process-wide state, the time zone,
 * which it overrides for its own scope.
 */
#include "corvane/dashboard/rendering.h"

#include <gtest/gtest.h>

#include "support/scoped_env.h"

namespace corvane::dashboard {
namespace {

using nlohmann::json;

TEST(Escaping, ReplacesMarkupCharactersAndReadsValuesAsText) {
  EXPECT_EQ(esc("<a href=\"x\">Tom & Jerry's</a>"), "&lt;a href=&quot;x&quot;&gt;Tom &amp; Jerry&#x27;s&lt;/a&gt;");
  // Null escapes to nothing here, while the display formatters further down turn it into 未取得; the
  // two must not be swapped in a template.
  EXPECT_EQ(esc(json(nullptr)), "");
  EXPECT_EQ(esc(json(12)), "12");
  // Booleans come out capitalised, unlike the "true" that a JSON dump would give.
  EXPECT_EQ(esc(json(true)), "True");
  EXPECT_EQ(esc_attr(json("\" onmouseover=\"x")), "&quot; onmouseover=&quot;x");
  // An ampersand that already starts an entity is escaped again, so text must pass through esc
  // exactly once on its way to the page.
  EXPECT_EQ(esc("&amp;"), "&amp;amp;");
}

TEST(OptionTags, EscapesAndMarksTheSelectedValue) {
  const OptionList options = {{"", "すべて"}, {"a<b", "A&B"}, {"2", "two"}};
  // The selected value is matched in its raw form, "a<b", and escaped only for output; comparing
  // it with the escaped "a&lt;b" would select nothing.
  EXPECT_EQ(option_tags(options, json("a<b")),
            "<option value=\"\">すべて</option><option value=\"a&lt;b\" selected>A&amp;B</option>"
            "<option value=\"2\">two</option>");
  // Null selects the option whose value is empty, and on the next line the number 2 selects the
  // option "2", so the comparison is made on text.
  EXPECT_NE(option_tags(options, json(nullptr)).find("<option value=\"\" selected>"), std::string::npos);
  EXPECT_NE(option_tags(options, json(2)).find("<option value=\"2\" selected>"), std::string::npos);
}

TEST(Formatting, NumbersAndValues) {
  // Whole numbers lose their decimals (3.0 gives "3") and others get two places (12.5 gives
  // "12.50"). Numeric text is read as a number, so "2.5" becomes "2.50", while "abc" comes back
  // unchanged. Negative zero must not show its sign.
  const std::vector<std::pair<json, std::string>> numbers = {
      {json(nullptr), "未取得"}, {json(3.0), "3"},   {json(12.5), "12.50"}, {json(0.35), "0.35"},
      {json(-3), "-3"},          {json(12), "12"},   {json("2.5"), "2.50"}, {json("abc"), "abc"},
      {json(-0.0), "0"}};
  for (const auto& [value, expected] : numbers) EXPECT_EQ(format_number(value), expected) << value;

  EXPECT_EQ(display_value(json(0)), "0");
  EXPECT_EQ(display_value(json(0.25)), "0.25");
  EXPECT_EQ(display_value(json(nullptr)), "未取得");
  EXPECT_EQ(display_value(json("text")), "text");
}

TEST(Formatting, ElapsedSeconds) {
  // Rounding comes before the split into units: 59.6 becomes 60 seconds and so "1分", not "60秒".
  // Units that are zero are left out, as in 7260 = 2 × 3600 + 60, which shows no seconds. Negative
  // input is held at "0秒".
  const std::vector<std::pair<double, std::string>> cases = {
      {0, "0秒"}, {90, "1分30秒"}, {3600, "1時間"}, {3661, "1時間1分1秒"}, {59.6, "1分"}, {-5, "0秒"}, {7260, "2時間1分"}};
  for (const auto& [seconds, expected] : cases) EXPECT_EQ(format_elapsed_seconds(seconds), expected) << seconds;
}

TEST(Formatting, Percentages) {
  // The scale is chosen by magnitude: from -1 to 1 a value is a ratio and is multiplied by 100, so
  // 1 gives "100.0%"; beyond that it is already a percentage, so 1.5 gives "1.5%".
  const std::vector<std::pair<json, std::string>> percent = {
      {json(0.123), "12.3%"}, {json(1), "100.0%"},  {json(-0.5), "-50.0%"}, {json(1.5), "1.5%"},
      {json(42), "42.0%"},    {json(-1), "-100.0%"}, {json(nullptr), "未取得"}};
  for (const auto& [value, expected] : percent) EXPECT_EQ(format_percent(value), expected) << value;
  // The signed form does not switch scale: 1.5 is still a ratio and gives "+150.0%", where
  // format_percent gives "1.5%". Zero carries a plus sign.
  const std::vector<std::pair<json, std::string>> signed_percent = {
      {json(0.123), "+12.3%"}, {json(-0.05), "-5.0%"}, {json(0), "+0.0%"}, {json(1.5), "+150.0%"},
      {json(nullptr), "未取得"}};
  for (const auto& [value, expected] : signed_percent) EXPECT_EQ(format_signed_percent(value), expected) << value;
}

TEST(Formatting, DatetimesInTheLocalZone) {
  // Tokyo is nine hours ahead of UTC, so 15:30:45 becomes 00:30 on the next day and both the shift
  // and the date change show. Seconds are cut off, not rounded; rounding would give 00:31. The
  // override has to stay in scope for the calls below.
  test::ScopedTimeZone zone("Asia/Tokyo");
  EXPECT_EQ(display_datetime(json("2024-03-01T15:30:45+00:00")), "2024-03-02 00:30");
  EXPECT_EQ(display_datetime(json("2024-03-01T15:30:45")), "2024-03-02 00:30");  // naive is UTC
  EXPECT_EQ(display_datetime(json("")), "未取得");
  EXPECT_EQ(display_datetime(json(nullptr)), "未取得");
  EXPECT_EQ(display_datetime(json("soon")), "soon");
  EXPECT_EQ(datetime_local_value(json("2024-03-01T15:30:45Z")), "2024-03-02T00:30");
  // Text that is no date yields an empty string here, though display_datetime returns it as it
  // stands: this value is in the form of an HTML datetime-local field, which cannot hold free
  // text.
  EXPECT_EQ(datetime_local_value(json("soon")), "");
  EXPECT_EQ(datetime_local_value(json(nullptr)), "");
}

TEST(Labels, BadgesStatusesAndQualities) {
  // Matching is case-sensitive, so "READY" falls through to "neutral" just as an empty status
  // does.
  const std::vector<std::pair<std::string, std::string>> badges = {
      {"ok", "good"},         {"ready", "good"},        {"needs_daily_refresh", "warn"}, {"unchecked", "warn"},
      {"not_installed", "bad"}, {"error", "bad"},       {"READY", "neutral"},            {"", "neutral"}};
  for (const auto& [status, expected] : badges) EXPECT_EQ(badge_class(status), expected) << status;

  EXPECT_EQ(status_label(json("NOT_READY")), "準備不足");
  EXPECT_EQ(status_label(json("not_installed")), "CLI未検出");
  // The code "unknown" has a label of its own; a code without one, such as "other" below, is shown
  // as it came.
  EXPECT_EQ(status_label(json("unknown")), "未判定");
  EXPECT_EQ(status_label(json("other")), "other");
  EXPECT_EQ(status_label(json(nullptr)), "未取得");
  EXPECT_EQ(quality_label(json("Low")), "低（計測不足）");
  EXPECT_EQ(quality_label(json("blocked")), "判定不可");
  // A number is no quality code, so it is shown in the two-decimal number format.
  EXPECT_EQ(quality_label(json(0.5)), "0.50");
}

TEST(First, OfListsAndQueryValues) {
  EXPECT_EQ(first(json::array({"a", "b"})), json("a"));
  // An empty array and null both give JSON null, so callers need no check before asking for the
  // first element.
  EXPECT_TRUE(first(json::array()).is_null());
  EXPECT_TRUE(first(json(nullptr)).is_null());
  const std::vector<std::string> values = {"x"};
  // Query values are passed by pointer, which lets an absent parameter be nullptr and come back as
  // nullopt, distinct from a present but empty one.
  EXPECT_EQ(first(&values), "x");
  EXPECT_EQ(first(nullptr), std::nullopt);
}

TEST(Rendering, TableSectionWithRowsEmptyAndCoverageClass) {
  // The row has three cells for two headers: the third keeps its place with an empty data-label.
  // Heading and cells are escaped, but the trailing HTML goes in verbatim, so its caller must
  // escape it.
  const std::string html = render_table_section("最近 <配信>", {"名前", "値"}, {{json("a&b"), json(nullptr), json(1.5)}},
                                                std::string_view("extra"), "<p>追記</p>");
  EXPECT_EQ(html,
            "<section class=\"band extra\"><div class=\"section-head\"><h2>最近 &lt;配信&gt;</h2></div>"
            "<div class=\"table-wrap\"><table><thead><tr><th>名前</th><th>値</th></tr></thead><tbody>"
            "<tr><td data-label=\"名前\">a&amp;b</td><td data-label=\"値\">未取得</td>"
            "<td data-label=\"\">1.50</td></tr></tbody></table></div><p>追記</p></section>");

  // This heading brings its own class when none is given, and an explicit class, as in the next
  // check, replaces it. Without rows a paragraph stands in for the table, while the trailing HTML
  // is kept.
  EXPECT_EQ(render_table_section("配信ごとの取得状況", {"x"}, {}, std::nullopt, "<b>x</b>"),
            "<section class=\"band stream-coverage-section\"><div class=\"section-head\"><h2>配信ごとの取得状況</h2>"
            "</div><p class=\"empty\">データなし</p><b>x</b></section>");
  EXPECT_EQ(render_table_section("配信ごとの取得状況", {"x"}, {}, std::string_view("other")).find("stream-coverage"),
            std::string::npos);
}

// Table cells wrap only between words: the breaks a cell may take, shown as "|".
TEST(Rendering, CellsBreakBetweenWordsAndAtTheJointsOfIds) {
  // A joint breaks only with text directly on both sides: in "a_ b:c _x" the colon gets a break,
  // but the underscores beside a space do not.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"rss_feed:google_news_jp", "rss_|feed:|google_|news_|jp"},
      {"twitch_helix", "twitch_|helix"},
      {"www.4gamer.net", "www.|4gamer.|net"},
      {"12.50 / 11:00 / 127.0.0.1 / 12/26", "12.50 / 11:00 / 127.0.0.1 / 12/26"},  // figures stay whole
      {"a_ b:c _x", "a_ b:|c _x"},
      {"トークンを確認する", "トークンを|確認する"},    // a katakana run stays one word, its particle with it
      {"【雑談】まったり話そう", "【雑談】|まったり|話そう"},  // okurigana stay with their kanji
      {"未取得", "未取得"},                                                           // 未 holds on to its word
      {"フォロワー増減、クリップ確認", "フォロワー|増減、|クリップ|確認"},             // no line starts with "、"
      {"<b>&\"", "&lt;b&gt;&amp;&quot;"},
  };
  for (const auto& [text, expected] : cases) {
    const std::string html = esc_breakable(text);
    std::string shown;
    // Copies the HTML with each "<wbr>" turned into "|"; the 5 added below is the length of that
    // tag. When no tag is left, the remainder is appended and the loop ends.
    for (std::size_t from = 0;;) {
      const std::size_t at = html.find("<wbr>", from);
      shown.append(html, from, at == std::string::npos ? std::string::npos : at - from);
      if (at == std::string::npos) break;
      shown += '|';
      from = at + 5;
    }
    EXPECT_EQ(shown, expected) << text;
  }
}

TEST(Rendering, Lists) {
  // The message for an empty list is escaped just like the items.
  EXPECT_EQ(render_list({}, "なし <0>"), "<p class=\"empty\">なし &lt;0&gt;</p>");
  EXPECT_EQ(render_list({"a", "<b>"}, "なし"), "<ul class=\"plain-list\"><li>a</li><li>&lt;b&gt;</li></ul>");
}

TEST(Links, OnlyHttpAndHttpsWithAHost) {
  const std::vector<std::pair<json, bool>> cases = {
      {json("https://www.twitch.tv/videos/1?t=1h2m3s"), true},
      {json("  http://example.com  "), true},
      {json("HTTPS://Example.com/path"), true},
      {json("http://user@example.com:8080/x"), true},
      {json("http://[::1]:8080/"), true},
      {json("javascript:alert(1)"), false},
      {json(" JavaScript:alert(1)"), false},
      {json("java\tscript:alert(1)"), false},
      {json("data:text/html,<script>alert(1)</script>"), false},
      {json("vbscript:msgbox"), false},
      {json("file:///etc/passwd"), false},
      {json("ftp://example.com/"), false},
      {json("//example.com/x"), false},
      {json("http:/example.com"), false},
      {json("http://"), false},
      {json("http:///path"), false},
      {json("http://user@/x"), false},
      {json("http://:80/"), false},
      {json("http://[::1/"), false},
      {json("/relative/path"), false},
      {json(""), false},
      {json(nullptr), false},
      {json(42), false},
  };
  for (const auto& [url, expected] : cases) EXPECT_EQ(safe_external_url(url), expected) << url;
}

TEST(Links, ExternalLinkOpensApartWithoutReferrerOrFallsBackToText) {
  // Since the check tolerates outer spaces, the link has to trim them before writing the href. The
  // label is escaped both here and when the address is refused and only the label remains.
  EXPECT_EQ(external_link(json(" https://example.com/?a=1&b=\"2\" "), "見る <here>"),
            "<a href=\"https://example.com/?a=1&amp;b=&quot;2&quot;\" target=\"_blank\" "
            "rel=\"noopener noreferrer\">見る &lt;here&gt;</a>");
  EXPECT_EQ(external_link(json("javascript:alert(1)"), "見る"), "見る");
  EXPECT_EQ(external_link(json(nullptr), "<x>"), "&lt;x&gt;");
}

TEST(StyleSheet, HoldsPaletteClassesAndBreakpointsAndNothingExternal) {
  const std::string css(style_sheet());
  for (const char* needle : {"#f7f7f4", "#177245", "#e5f3ec", "#8a5a00", "#a33131", "#255f8f", "#1f7a4d", "#1c5f42",
                             ".topbar", ".status-line", ".kpi-grid", ".band", ".section-head", ".section-actions",
                             ".workflow-grid", ".badge.good", ".badge.warn", ".badge.bad", ".badge.neutral",
                             ".proposal.active", ".talk-flow", ".table-wrap", ".short-item", ".short-project",
                             ".notice", ".source-health-card", ".official-site-link", "max-width: 980px",
                             "max-width: 560px", "attr(data-label)", "scroll-padding-top: 112px"}) {
    EXPECT_NE(css.find(needle), std::string::npos) << needle;
  }
  // The first three would make the browser load something else; "</style" would end an enclosing
  // style element early and spill the rest into the page.
  for (const char* banned : {"url(", "@import", "@font-face", "</style"}) {
    EXPECT_EQ(css.find(banned), std::string::npos) << banned;
  }
}

}  // namespace
}  // namespace corvane::dashboard
