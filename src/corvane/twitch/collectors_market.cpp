// Market signals: the top Twitch categories and other channels' live streams.
#include <algorithm>

#include "corvane/platform/endpoints.h"
#include "corvane/platform/unicode.h"
#include "corvane/platform/url.h"
#include "corvane/store/timeutil.h"
#include "corvane/twitch/collectors.h"
#include "corvane/twitch/collectors_detail.h"
#include "corvane/twitch/stream_values.h"
#include "corvane/twitch/streams.h"

namespace corvane::twitch {

namespace {

// The data name here is also the fetch source, so the run and its missing-data item go by one
// name; the stream fetch below uses two different ones.
constexpr detail::CollectorItem kTopGamesItem{
    TOP_GAMES_FETCH, "Daily trend intelligence needs current top Twitch categories.",
    "Retry later, verify OAuth scope/token, or import exported trend data."};
constexpr detail::CollectorItem kStreamTitlesItem{
    STREAM_TITLES_DATA_NAME, "External title research needs current Twitch stream titles and viewer counts.",
    "Retry later, verify token, or import title snapshots."};

// The Twitch site's page of a category: the name lower-cased, blanks as hyphens.
std::string category_page(std::string_view name) {
  // Case is folded first, then only the plain space becomes a hyphen: "Just Chatting" gives
  // "just-chatting". Other characters stay in the slug and are left to the percent encoding.
  std::string slug = platform::lower(name);
  std::replace(slug.begin(), slug.end(), ' ', '-');
  return platform::endpoint(platform::endpoints::TWITCH_WEB) + "/directory/category/" +
         platform::percent_encode(slug, "/");
}

}  // namespace

// The external id joins the game id and the hour, so a second fetch within the same hour refreshes
// the row and the next hour starts a new one. Input that is not an array stores nothing and gives
// 0.
std::int64_t store_top_games(store::Db& db, const nlohmann::json& games) {
  const std::string now = store::now_iso();
  const std::string hour = detail::hour_of(now);
  std::int64_t stored = 0;
  std::int64_t rank = 0;
  if (games.is_array()) {
    for (const auto& game : games) {
      // Counted before the id check, so a game without an id still uses up its place: if the
      // second of three is skipped, the third keeps rank 3 and two are stored.
      ++rank;
      const auto id = detail::trimmed_text(detail::member_of(game, "id"));
      if (!id) continue;
      const auto name = detail::non_empty_text(game, "name");
      const std::string title = name.value_or("Unknown Twitch category");
      detail::ExternalItem item;
      item.source_name = std::string(TOP_GAMES_FETCH);
      item.external_id = "top_game:" + *id + ":" + hour;
      item.category = "top_game";
      item.title = title;
      // The link needs the real name; a game without one keeps the placeholder title and gets no
      // url.
      if (name) item.url = category_page(*name);
      item.summary = "Twitch top category rank " + std::to_string(rank) + ": " + title;
      item.tags = nlohmann::json::array({"twitch", "top_game", "rank:" + std::to_string(rank)});
      // Rank 1 scores 100 and rank 100 scores 1; from rank 101 on the floor keeps the score at 0.
      item.score = static_cast<double>(std::max<std::int64_t>(0, 101 - rank));
      item.raw = nlohmann::json{{"rank", rank}, {"game", game}};
      item.fetched_at = now;
      detail::upsert_external_item(db, item);
      ++stored;
    }
  }
  // The upserts leave the commit to their caller, so this one covers the whole list.
  db.commit();
  return stored;
}

std::int64_t fetch_top_games(store::Db& db, platform::HttpTransport& http, std::int64_t first) {
  return detail::run_collector(
      db, http, TOP_GAMES_FETCH, kTopGamesItem, detail::OwnIds::none, std::nullopt, std::nullopt,
      [&](const detail::CollectorCall& call) {
        const nlohmann::json reply = call.client.request("games/top", {{"first", bounded_first(first)}});
        return store_top_games(db, detail::reply_page(reply, "top games", first));
      });
}

std::int64_t fetch_streams(store::Db& db, platform::HttpTransport& http, const StreamsQuery& query) {
  return detail::run_collector(
      db, http, STREAMS_FETCH, kStreamTitlesItem, detail::OwnIds::none, std::nullopt, std::nullopt,
      [&](const detail::CollectorCall& call) {
        HelixParams params{{"first", bounded_first(query.first)}};
        // An empty filter counts as no filter and is left out of the request.
        if (query.language && !query.language->empty()) params.emplace_back("language", *query.language);
        if (query.game_id && !query.game_id->empty()) params.emplace_back("game_id", *query.game_id);
        if (!query.user_login.empty()) params.emplace_back("user_login", nlohmann::json(query.user_login));
        const nlohmann::json reply = call.client.request("streams", params);
        return store_streams(db, detail::reply_page(reply, "streams", query.first));
      });
}

}  // namespace corvane::twitch
