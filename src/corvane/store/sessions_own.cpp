// Which streams are the channel's own, and the ownership mark of imported and
// manual streams.
#include <algorithm>

#include "corvane/store/session_reads.h"
#include "corvane/store/sessions.h"
#include "corvane/store/settings.h"
#include "corvane/store/timeutil.h"

namespace corvane::store {
namespace {

constexpr const char* kBroadcasterIdSetting = "TWITCH_BROADCASTER_ID";
constexpr const char* kUserIdSetting = "TWITCH_USER_ID";

// Builds the condition text for id_count own ids, one placeholder per id. With two ids the list is
// "(?, ?)" and appears three times, so the caller must bind six values.
std::string own_condition_sql(std::string_view alias, std::size_t id_count) {
  const std::string a(alias);
  // The CASE lets json_extract run only on valid JSON, since it raises an error on malformed text.
  // Other rows give NULL, which the outer IS TRUE turns into false. A JSON true is extracted as 1,
  // hence the comparison.
  const std::string mark = "(CASE WHEN json_valid(" + a + ".raw_json) THEN json_extract(" + a +
                           ".raw_json, '$.ownership_verified') END = 1)";
  // IS TRUE keeps the condition two-valued, so callers may also negate it.
  if (id_count == 0) return "(" + mark + " IS TRUE)";
  std::string list = "(";
  for (std::size_t i = 0; i < id_count; ++i) list += i == 0 ? "?" : ", ?";
  list += ")";
  // The broadcaster test comes before the mark so other channels' streams never
  // have their raw_json parsed; the archive-video test is one uncorrelated set.
  return "((" + a + ".broadcaster_id IN " + list + " OR ((" + a + ".broadcaster_id IS NULL OR " + a +
         ".broadcaster_id IN " + list + ") AND " + mark + ") OR " + a +
         ".id IN (SELECT v.local_stream_id FROM twitch_videos v WHERE v.local_stream_id IS NOT NULL"
         " AND v.video_type = 'archive' AND v.created_at IS NOT NULL AND v.duration_seconds IS NOT NULL"
         " AND v.broadcaster_id IN " +
         list + ")) IS TRUE)";
}

}  // namespace

using namespace detail;

std::vector<std::string> own_channel_ids(Db& db) {
  std::vector<std::string> ids;
  for (const char* key : {kBroadcasterIdSetting, kUserIdSetting}) {
    if (auto value = get_setting(db, key)) ids.push_back(*value);
  }
  return clean_ids(ids);
}

SqlCondition own_stream_session_filter(Db& db, std::string_view alias) {
  // The alias is spliced into the condition, so it must be a plain identifier.
  if (!is_sql_identifier(alias)) throw corvane::ValueError("Invalid table alias: " + std::string(alias));
  const auto ids = own_channel_ids(db);
  SqlCondition out;
  out.sql = own_condition_sql(alias, ids.size());
  // The ids repeat as a whole list per clause, because the placeholders are positional: ids A and
  // B are bound as A, B, A, B, A, B. Without ids the condition has no placeholder and nothing is
  // bound.
  for (int clause = 0; clause < 3 && !ids.empty(); ++clause) {
    for (const auto& id : ids) out.params.emplace_back(id);
  }
  return out;
}

// Only collects the new texts and leaves the writing to the overload that takes marks, so no row
// changes while the query is still being stepped.
std::vector<std::pair<std::string, std::string>> verified_ownership_marks(Db& db) {
  const auto own = own_channel_ids(db);
  std::vector<std::pair<std::string, std::string>> marks;
  db.each(
      "SELECT id, broadcaster_id, source_name, raw_json FROM streams"
      " WHERE source_type IN ('import', 'manual_override')"
      " AND source_name IN ('creator_dashboard_csv', 'creator_dashboard_text', 'manual_override')",
      {}, [&](const Row& r) {
        const auto broadcaster_id = opt_text(r["broadcaster_id"]);
        const std::string broadcaster(broadcaster_id ? platform::strip(*broadcaster_id) : std::string_view());
        // A row is passed over only if it names a broadcaster, own ids are configured and the name
        // is not among them. A null or blank broadcaster goes on to be marked.
        if (!broadcaster.empty() && !own.empty() && std::find(own.begin(), own.end(), broadcaster) == own.end()) {
          return;
        }
        nlohmann::json raw = json_loads(opt_text(r["raw_json"]));
        if (raw.is_object()) {
          auto it = raw.find("ownership_verified");
          // Only a boolean true counts as marked already; a number or string there is overwritten.
          // Skipping marked rows makes a repeated run find nothing to write.
          if (it != raw.end() && it->is_boolean() && it->get<bool>()) return;
        } else {
          // Anything but an object, such as an array, gives way to a new object holding just the
          // two ownership keys.
          raw = nlohmann::json::object();
        }
        raw["ownership_verified"] = true;
        raw["ownership_verification_source"] = json_text(opt_text(r["source_name"]));
        marks.emplace_back(opt_text(r["id"]).value_or(""), json_dumps(raw));
      });
  return marks;
}

// Writes each prepared text over the whole raw_json column, so a change made to a row after its
// mark was read would be lost. The rows share one timestamp, and the result counts the marks, not
// the rows matched.
std::int64_t backfill_verified_local_ownership(Db& db, const std::vector<std::pair<std::string, std::string>>& marks) {
  const std::string now = now_iso();
  for (const auto& [id, raw] : marks) {
    db.execute("UPDATE streams SET raw_json = ?, updated_at = ? WHERE id = ?", {Value(raw), Value(now), Value(id)});
  }
  return static_cast<std::int64_t>(marks.size());
}

std::int64_t backfill_verified_local_ownership(Db& db) {
  return backfill_verified_local_ownership(db, verified_ownership_marks(db));
}

}  // namespace corvane::store
