/*
 * Feeds small XML documents to parse_rss_items and compares the flat JSON items it returns for RSS
 * 2.0, RSS 1.0 and Atom. The three formats end in the same five fields, with fallbacks where an
 * element is absent or blank, and untitled entries are left out. Broken XML must throw
 * FeedParseError instead of giving a partial list, and very deep nesting must still parse.
 */
#include <gtest/gtest.h>

#include "corvane/signals/feed_parser.h"

namespace corvane::signals {
namespace {

using nlohmann::json;

TEST(FeedParserTest, Rss2ItemsWithFallbacksAndCleaning) {
  const std::string xml = R"(<?xml version="1.0" encoding="UTF-8"?>
<rss version="2.0" xmlns:content="http://purl.org/rss/1.0/modules/content/"
     xmlns:dc="http://purl.org/dc/elements/1.1/">
<channel><title>Feed</title>
  <item>
    <title>  新作&amp;発表  </title>
    <link>https://example.jp/a</link>
    <pubDate>Tue, 02 Jan 2024 03:04:05 +0900</pubDate>
    <description><![CDATA[<p>Hello&nbsp;<b>world</b></p>
      &lt;i&gt;again&lt;/i&gt;]]></description>
    <author>  </author>
    <source url="https://x">Example News</source>
  </item>
  <item><link>https://example.jp/untitled</link><description>no title</description></item>
  <item>
    <title>Second</title>
    <dc:date>2024-01-02T00:00:00Z</dc:date>
    <content:encoded>Encoded body</content:encoded>
    <author>Writer</author>
  </item>
</channel></rss>)";
  const auto items = parse_rss_items(xml);
  // Three items go in and two come out, because the one without a title is skipped even though it
  // has a link and a description.
  ASSERT_EQ(items.size(), 2u);
  // Inside CDATA the XML parser leaves "&lt;i&gt;" alone, so cleaning has to decode it first and
  // then strip it as a tag. The blank author counts as missing, and the source's text takes its
  // place.
  EXPECT_EQ(items[0], (json{{"title", "新作&発表"},
                            {"url", "https://example.jp/a"},
                            {"published_at", "Tue, 02 Jan 2024 03:04:05 +0900"},
                            {"body_text", "Hello world again"},
                            {"author", "Example News"}}));
  // Here the fallbacks supply the values: dc:date for the missing pubDate and content:encoded for
  // the missing description. A missing link becomes null.
  EXPECT_EQ(items[1], (json{{"title", "Second"},
                            {"url", nullptr},
                            {"published_at", "2024-01-02T00:00:00Z"},
                            {"body_text", "Encoded body"},
                            {"author", "Writer"}}));
}

TEST(FeedParserTest, Rss1ItemsInTheirNamespace) {
  const std::string xml = R"(<?xml version="1.0" encoding="UTF-8"?>
<rdf:RDF xmlns:rdf="http://www.w3.org/1999/02/22-rdf-syntax-ns#" xmlns="http://purl.org/rss/1.0/"
         xmlns:dc="http://purl.org/dc/elements/1.1/">
  <channel rdf:about="https://example.jp/"><title>Feed</title></channel>
  <item rdf:about="https://example.jp/1">
    <title>RSS one</title><link>https://example.jp/1</link>
    <dc:date>2024-03-01T10:00:00+09:00</dc:date><dc:creator>Ignored</dc:creator>
  </item>
</rdf:RDF>)";
  const auto items = parse_rss_items(xml);
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0]["title"], "RSS one");
  EXPECT_EQ(items[0]["url"], "https://example.jp/1");
  EXPECT_EQ(items[0]["published_at"], "2024-03-01T10:00:00+09:00");
  // A missing description gives an empty text, while a missing author gives null. The dc:creator
  // element is not used as an author.
  EXPECT_EQ(items[0]["body_text"], "");
  EXPECT_EQ(items[0]["author"], nullptr);
}

TEST(FeedParserTest, AtomEntriesOfTheRootOnly) {
  const std::string xml = R"(<?xml version="1.0" encoding="utf-8"?>
<feed xmlns="http://www.w3.org/2005/Atom" xmlns:other="urn:other">
  <title>Feed</title>
  <entry>
    <title type="html">Atom &lt;em&gt;one&lt;/em&gt;</title>
    <link rel="alternate" href="https://example.jp/e1"/><link rel="self" href="https://example.jp/self"/>
    <published></published><updated>2024-05-01T00:00:00Z</updated>
    <summary>Sum</summary><content>Not used</content>
    <author><name>Alice</name></author>
  </entry>
  <entry><title>Two</title><published>2024-05-02T00:00:00Z</published><updated>x</updated></entry>
  <other:wrapper><entry><title>Nested, not read</title></entry></other:wrapper>
  <entry><summary>no title</summary></entry>
</feed>)";
  const auto items = parse_rss_items(xml);
  // Of four entries, the one inside the wrapper is not a direct child of the root and the last has
  // no title, so two remain.
  ASSERT_EQ(items.size(), 2u);
  // The empty published element falls through to updated, the summary wins over the content, and
  // the self link does not replace the alternate one.
  EXPECT_EQ(items[0], (json{{"title", "Atom one"},
                            {"url", "https://example.jp/e1"},
                            {"published_at", "2024-05-01T00:00:00Z"},
                            {"body_text", "Sum"},
                            {"author", "Alice"}}));
  // With both dates filled in, published wins over updated.
  EXPECT_EQ(items[1]["published_at"], "2024-05-02T00:00:00Z");
  EXPECT_EQ(items[1]["url"], nullptr);
}

TEST(FeedParserTest, RssItemsComeBeforeAtomEntries) {
  const std::string xml = R"(<feed xmlns="http://www.w3.org/2005/Atom">
  <entry><title>Atom</title></entry>
  <x xmlns=""><item><title>Plain item</title></item></x>
</feed>)";
  // The empty xmlns takes the item out of the Atom namespace, so it is read as a plain RSS item.
  // It comes first in the result although the Atom entry stands earlier in the document.
  const auto items = parse_rss_items(xml);
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(items[0]["title"], "Plain item");
  EXPECT_EQ(items[1]["title"], "Atom");
}

TEST(FeedParserTest, MalformedDocumentsAreErrors) {
  for (const std::string xml : {"", "<rss><channel>", "<rss><item><title>a</item></rss>", "not xml at all",
                                "<rss>&undefined;</rss>"}) {
    // Even the empty text is an error, so callers can tell a broken answer from a feed that has no
    // items.
    EXPECT_THROW(parse_rss_items(xml), FeedParseError) << xml;
  }
  try {
    parse_rss_items("<rss>\n<a></b></rss>");
    FAIL();
  } catch (const FeedParseError& e) {
    // The second line is "<a></b>". Counted from zero, column 5 is the b of the closing tag, the
    // name that fails to match.
    EXPECT_STREQ(e.what(), "mismatched tag: line 2, column 5");
  }
}

TEST(FeedParserTest, DeepNestingDoesNotExhaustTheStack) {
  std::string xml;
  // At 200,000 levels, a walk that used one stack frame per element could overflow the stack. The
  // title must still be found at the bottom, and the closing tags must balance or the text would
  // be malformed.
  for (int i = 0; i < 200000; ++i) xml += "<a>";
  xml += "<item><title>deep</title></item>";
  for (int i = 0; i < 200000; ++i) xml += "</a>";
  const auto items = parse_rss_items(xml);
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0]["title"], "deep");
}

}  // namespace
}  // namespace corvane::signals
