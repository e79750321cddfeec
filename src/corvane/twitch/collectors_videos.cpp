// The own archive videos, paged until the asked number is collected. A page that
// cannot be trusted (bad shape, repeated cursor, no progress) refuses the whole
// listing, so a partial one is never stored as if it were complete.
#include <algorithm>
#include <set>

#include "corvane/twitch/collectors.h"
#include "corvane/twitch/collectors_detail.h"
#include "corvane/twitch/stream_values.h"
#include "corvane/twitch/streams.h"

namespace corvane::twitch {

namespace {

constexpr detail::CollectorItem kVideosItem{
    VIDEOS_FETCH,
    "Past VOD metadata provides the automatic skeleton for own stream_sessions when dashboard CSV is absent.",
    "Retry later, verify token, or import Creator Dashboard stream analytics CSV."};

// Gives at most the asked number of distinct videos, newest row winning for a repeated id. Nothing
// is written here, so a throw on a later page also discards the pages before it.
nlohmann::json collect_videos(const TwitchClient& client, const std::string& user_id, const VideosQuery& query) {
  // A request for zero or fewer videos is treated as one, which also makes the loop run at least
  // once.
  const std::int64_t target = std::max<std::int64_t>(1, query.first);
  const std::int64_t page_size = std::min<std::int64_t>(target, 100);
  detail::RowsById videos;
  std::set<std::string> cursors;
  std::optional<std::string> after;
  while (static_cast<std::int64_t>(videos.size()) < target) {
    // Each page asks only for what is still lacking: a target of 250 asks for 100, 100 and then 50
    // when no ids repeat.
    HelixParams params{{"user_id", user_id},
                       {"period", query.period},
                       {"sort", "time"},
                       {"first", std::min(page_size, target - static_cast<std::int64_t>(videos.size()))}};
    if (query.video_type != "all") params.emplace_back("type", query.video_type);
    if (after) params.emplace_back("after", *after);
    const nlohmann::json reply = client.request("videos", params);

    // The presence check has to come before the lookup, since indexing a const JSON object by an
    // absent key is undefined.
    if (!reply.is_object() || !reply.contains("data") || !reply["data"].is_array()) {
      throw TwitchError("Twitch videos returned an invalid paginated payload.");
    }
    bool progressed = false;
    for (const auto& row : reply["data"]) {
      if (!row.is_object()) throw TwitchError("Twitch videos returned an invalid video row.");
      const auto id = detail::trimmed_text(detail::member_of(row, "id"));
      if (!id) throw TwitchError("Twitch videos returned a row without a video id.");
      // The put stands on the left so that it runs for each row; with the operands swapped, the
      // first new id would stop later rows from being stored.
      progressed = videos.put(*id, row) || progressed;
      if (static_cast<std::int64_t>(videos.size()) >= target) break;
    }
    // Once the target is met the pagination is not looked at, so a bad cursor there does no harm.
    if (static_cast<std::int64_t>(videos.size()) >= target) break;

    const nlohmann::json pagination = detail::member_of(reply, "pagination");
    if (!pagination.is_null() && !pagination.is_object()) {
      throw TwitchError("Twitch videos returned an invalid pagination object.");
    }
    const auto cursor = detail::trimmed_text(detail::member_of(pagination, "cursor"));
    // No cursor marks the end of the listing, so fewer videos than asked is a complete result
    // here.
    if (!cursor) break;
    if (!cursors.insert(*cursor).second) {
      throw TwitchError("Twitch videos returned a repeated pagination cursor; refusing partial results.");
    }
    // A page of known ids or no rows, yet with a fresh cursor, would pass the cursor check and
    // could keep the loop going endlessly.
    if (!progressed) throw TwitchError("Twitch videos pagination made no progress; refusing partial results.");
    after = cursor;
  }
  return videos.to_json();
}

}  // namespace

std::int64_t fetch_videos(store::Db& db, platform::HttpTransport& http, const VideosQuery& query) {
  return detail::run_collector(db, http, VIDEOS_FETCH, kVideosItem, detail::OwnIds::broadcaster,
                               query.broadcaster_id, std::nullopt, [&](const detail::CollectorCall& call) {
                                 // The whole listing is collected before storing starts; a refused
                                 // one reaches run_collector as an exception and ends the run as
                                 // an error.
                                 const nlohmann::json videos = collect_videos(call.client, call.broadcaster_id, query);
                                 return store_videos(db, videos, call.broadcaster_id);
                               });
}

}  // namespace corvane::twitch
