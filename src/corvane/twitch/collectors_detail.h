#pragma once
// What the collector files share: the fetch-run frame every collector runs in, the
// Helix reply readers and the external-item writer.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>

#include "corvane/platform/http_client.h"
#include "corvane/store/db.h"
#include "corvane/twitch/helix_client.h"

namespace corvane::twitch::detail {

// The collector's missing-data item, raised with the failure's text.
struct CollectorItem {
  std::string_view data_name;
  std::string_view why_needed;
  std::string_view workaround;
  std::string_view priority = "high";
};

enum class OwnIds { none, broadcaster, broadcaster_and_moderator };

struct CollectorCall {
  const TwitchClient& client;
  std::string broadcaster_id;  // empty when not needed
  std::string moderator_id;    // empty when not needed
  std::string run_id;
};

// Starts the fetch run, gets credentials and the own ids it needs, runs `body` and
// ends the run "ok" with its count after resolving the item; any failure of `body`
// raises the item, ends the run "error" and gives -1, as do missing credentials or
// ids with their own statuses.
std::int64_t run_collector(store::Db& db, platform::HttpTransport& http, std::string_view fetch_source,
                           const CollectorItem& item, OwnIds own_ids,
                           const std::optional<std::string>& broadcaster_id,
                           const std::optional<std::string>& moderator_id,
                           const std::function<std::int64_t(const CollectorCall&)>& body);

// The `data` list of a Helix reply; anything else fails with TwitchError
// "Twitch <what> returned an invalid payload.".
const nlohmann::json& reply_data(const nlohmann::json& reply, std::string_view what);
// The same list cut to the page size asked for: a reply may hold more rows than
// were asked, and no more than that are stored.
nlohmann::json reply_page(const nlohmann::json& reply, std::string_view what, std::int64_t first);

// The first 13 characters of a now_iso time: its UTC date and hour.
inline std::string hour_of(const std::string& now_iso) { return now_iso.substr(0, 13); }

// A value stored as received: scalars as they are, containers as canonical JSON.
store::Value received(const nlohmann::json& record, std::string_view key);
// The record's key as text; nothing when absent, null or empty.
std::optional<std::string> non_empty_text(const nlohmann::json& record, std::string_view key);
// The record's key, or null when the record is not a map or lacks it.
nlohmann::json member_of(const nlohmann::json& record, std::string_view key);

// Rows by id in the order first seen; a repeated id replaces its row in place.
class RowsById {
 public:
  // True when the id was new.
  bool put(const std::string& id, const nlohmann::json& row) {
    auto [it, added] = index_.try_emplace(id, rows_.size());
    if (added) {
      rows_.push_back(row);
    } else {
      rows_[it->second] = row;
    }
    return added;
  }
  std::size_t size() const { return rows_.size(); }
  nlohmann::json to_json() const { return nlohmann::json(rows_); }

 private:
  std::vector<nlohmann::json> rows_;
  std::unordered_map<std::string, std::size_t> index_;
};

struct ExternalItem {
  std::string source_name;
  std::string external_id;
  std::optional<std::string> category;
  std::string title;
  std::optional<std::string> url;
  std::optional<std::string> author;
  store::Value published_at;
  store::Value language;
  std::string summary;
  nlohmann::json tags = nlohmann::json::array();
  store::Value score;
  nlohmann::json raw;
  std::string fetched_at;
};
// Inserts or refreshes the item (source type "auto", no body text); does not commit.
void upsert_external_item(store::Db& db, const ExternalItem& item);

}  // namespace corvane::twitch::detail
