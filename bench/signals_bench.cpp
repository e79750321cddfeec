// Signals benchmarks: the keyword pass of a daily refresh (about 27 feeds of 50
// items each), one large feed parsed, and one feed's items stored.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "corvane/signals/feed_parser.h"
#include "corvane/signals/keywords.h"
#include "corvane/signals/rss_feeds.h"
#include "support/fresh_store.h"

namespace {

using nlohmann::json;

const char* const kTitles[] = {
    "「スプラトゥーン3」の大型アップデートが配信開始 - GameWatch",
    "ホロライブ所属VTuberがMinecraftで大型企画を開催、参加者は100人規模に",
    "Elden Ring Nightreign gets a surprise co-op update - Example Games",
    "新作ゲーム『星のカービィ』最新作の発売日が決定。予約受付もスタート",
    "Steamで“誰でも簡単に遊べるパズルを実現できる”新作が話題に - 4Gamer.net",
};
const char* const kBodies[] = {
    "<p>任天堂は本日、Nintendo Switch向け&amp;新作の<b>詳細</b>を公開した。&nbsp;配信は来月から。</p>",
    "&lt;div&gt;Twitch and YouTube streamers joined the event&lt;/div&gt; with 12,500 viewers at peak.",
    "人気ストリーマーが実況配信で新記録を達成。視聴者数は過去最高を更新した。",
};

std::vector<std::string> refresh_texts(std::size_t items) {
  std::vector<std::string> texts;
  for (std::size_t i = 0; i < items; ++i) {
    texts.push_back(fmt::format("{} #{}", kTitles[i % std::size(kTitles)], i % 97));
    texts.push_back(kBodies[i % std::size(kBodies)]);
  }
  return texts;
}

std::string feed_xml(std::size_t items) {
  std::string xml = R"(<?xml version="1.0" encoding="UTF-8"?><rss version="2.0"><channel><title>Feed</title>)";
  for (std::size_t i = 0; i < items; ++i) {
    xml += fmt::format(
        "<item><title>{}</title><link>https://news.example/{}</link><pubDate>Tue, 02 Jan 2024 03:04:05 "
        "+0900</pubDate><description><![CDATA[{}]]></description></item>",
        kTitles[i % std::size(kTitles)], i, kBodies[i % std::size(kBodies)]);
  }
  return xml + "</channel></rss>";
}

void BM_ExtractKeywordsOfADailyRefresh(benchmark::State& state) {
  const std::vector<std::string> texts = refresh_texts(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(corvane::signals::extract_keywords(texts));
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_ExtractKeywordsOfADailyRefresh)->Arg(1350)->Unit(benchmark::kMillisecond);

void BM_KeywordsPerItem(benchmark::State& state) {
  // As stored items take them: one call per item.
  const std::vector<std::string> texts = refresh_texts(1350);
  for (auto _ : state) {
    for (std::size_t i = 0; i + 1 < texts.size(); i += 2) {
      benchmark::DoNotOptimize(corvane::signals::extract_keywords({texts[i], texts[i + 1]}, 8));
    }
  }
  state.SetItemsProcessed(state.iterations() * 1350);
}
BENCHMARK(BM_KeywordsPerItem)->Unit(benchmark::kMillisecond);

void BM_ParseFeed(benchmark::State& state) {
  const std::string xml = feed_xml(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(corvane::signals::parse_rss_items(xml));
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(xml.size()));
}
BENCHMARK(BM_ParseFeed)->Arg(50)->Arg(2000)->Unit(benchmark::kMillisecond);

void BM_StoreFeedItems(benchmark::State& state) {
  corvane::test::FreshStore store;
  const std::vector<json> items = corvane::signals::parse_rss_items(feed_xml(50));
  for (auto _ : state) benchmark::DoNotOptimize(corvane::signals::store_rss_items(store.db(), "rss:ign_jp", items));
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(items.size()));
}
BENCHMARK(BM_StoreFeedItems)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
