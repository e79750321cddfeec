// The frame every Helix collector runs in: its fetch run, credentials, own ids and
// the missing-data item that records why nothing was stored.
#include <exception>

#include "corvane/store/fetch_runs.h"
#include "corvane/store/ids.h"
#include "corvane/store/json.h"
#include "corvane/store/missing_data.h"
#include "corvane/store/schema.h"
#include "corvane/twitch/collectors.h"
#include "corvane/twitch/collectors_detail.h"
#include "corvane/twitch/stream_values.h"

namespace corvane::twitch::detail {

namespace {
constexpr std::string_view kExternalItemPrefix = "ext";
}

// Gives the stored count, where 0 is a successful run with nothing to store, and -1 for a run that
// stopped early or failed. The checks run in a fixed order, so missing credentials are reported
// ahead of missing ids.
std::int64_t run_collector(store::Db& db, platform::HttpTransport& http, std::string_view fetch_source,
                           const CollectorItem& item, OwnIds own_ids,
                           const std::optional<std::string>& broadcaster_id,
                           const std::optional<std::string>& moderator_id,
                           const std::function<std::int64_t(const CollectorCall&)>& body) {
  // The run is opened before anything can go wrong, so each early return below has a run id to
  // finish with its own status.
  const std::string run_id = store::start_fetch_run(db, fetch_source);
  const auto credentials = ensure_credentials_or_missing(db, http);
  std::optional<std::string> own_id;
  std::optional<std::string> own_moderator;
  if (own_ids != OwnIds::none) own_id = own_broadcaster_id(db, broadcaster_id);
  if (own_ids == OwnIds::broadcaster_and_moderator) own_moderator = own_moderator_id(db, moderator_id);

  // No item is raised here, because ensure_credentials_or_missing has already raised one, either
  // for absent credentials or for a refresh that failed. Both cases end the run with the same
  // status.
  if (!credentials) {
    store::finish_fetch_run(db, run_id, MISSING_CREDENTIALS_STATUS, 0, "Missing Twitch credentials");
    return -1;
  }
  if (own_ids == OwnIds::broadcaster && !own_id) {
    // Raised under the collector's own data name and the Helix source, the same pair that
    // resolve_missing uses after a good run, so the next success clears it.
    missing_broadcaster_id(db, item.data_name);
    store::finish_fetch_run(db, run_id, MISSING_BROADCASTER_STATUS, 0, "Missing broadcaster id");
    return -1;
  }
  // One absent id is enough to stop: a body that asked for both may rely on neither being empty.
  if (own_ids == OwnIds::broadcaster_and_moderator && (!own_id || !own_moderator)) {
    missing_broadcaster_id(db, item.data_name);
    store::finish_fetch_run(db, run_id, MISSING_BROADCASTER_OR_MODERATOR_STATUS, 0,
                            "Missing broadcaster/moderator id");
    return -1;
  }

  const TwitchClient client = authorized_twitch_client(db, http, *credentials);
  try {
    // The call holds the client by reference, so a body must not keep it beyond its own run. Ids
    // that were not asked for arrive as empty strings.
    const std::int64_t count =
        body(CollectorCall{client, own_id.value_or(""), own_moderator.value_or(""), run_id});
    // Still inside the try, so a failure while resolving the item or closing the run is also
    // recorded as an error.
    store::resolve_missing(db, item.data_name, HELIX_SOURCE);
    store::finish_fetch_run(db, run_id, "ok", count);
    return count;
  } catch (const std::exception& e) {
    // The same text goes into the item and into the run, so the two records can be matched.
    const std::string failure = e.what();
    store::MissingOptions options;
    options.priority = std::string(item.priority);
    options.possible_workaround = std::string(item.workaround);
    store::upsert_missing(db, item.data_name, item.why_needed, HELIX_SOURCE, failure, options);
    store::finish_fetch_run(db, run_id, "error", 0, failure);
    return -1;
  }
}

// The result points into the reply, so the reply must outlive it; passing a temporary would leave
// a dangling reference.
const nlohmann::json& reply_data(const nlohmann::json& reply, std::string_view what) {
  if (reply.is_object()) {
    auto it = reply.find("data");
    if (it != reply.end() && it->is_array()) return *it;
  }
  throw TwitchError("Twitch " + std::string(what) + " returned an invalid payload.");
}

nlohmann::json reply_page(const nlohmann::json& reply, std::string_view what, std::int64_t first) {
  const nlohmann::json& rows = reply_data(reply, what);
  // The same bound that was applied to the request is applied to the rows, so asking and cutting
  // agree. With a bound of 20, a reply of 25 rows keeps the first 20 and one of 12 is returned
  // whole.
  const auto wanted = static_cast<std::size_t>(bounded_first(first));
  if (rows.size() <= wanted) return rows;
  return nlohmann::json(rows.begin(), rows.begin() + static_cast<std::ptrdiff_t>(wanted));
}

// An absent key and an explicit null end up alike, since member_of gives JSON null for both.
store::Value received(const nlohmann::json& record, std::string_view key) {
  const nlohmann::json value = member_of(record, key);
  if (value.is_structured()) return store::Value(store::json_dumps(value));
  return store::Value(value);
}

std::optional<std::string> non_empty_text(const nlohmann::json& record, std::string_view key) {
  auto text = field_text(record, key);
  if (text && text->empty()) return std::nullopt;
  return text;
}

// Returns a copy, which stays valid after the record is gone. Because a null record is accepted,
// lookups can be chained without checking each level.
nlohmann::json member_of(const nlohmann::json& record, std::string_view key) {
  if (!record.is_object()) return nullptr;
  auto it = record.find(key);
  return it == record.end() ? nlohmann::json() : *it;
}

void upsert_external_item(store::Db& db, const ExternalItem& item) {
  auto optional_text = [](const std::optional<std::string>& text) {
    return text ? store::Value(*text) : store::Value();
  };
  // The bound values must follow the column order, skipping source_type and body_text, which are
  // literals in the statement. Absent optional texts are bound as null, not as empty strings.
  db.execute(std::string("INSERT INTO external_items (id, source_type, source_name, external_id, category, title,"
                         " url, author, published_at, fetched_at, language, body_text, summary, tags_json, score,"
                         " raw_json) VALUES (?, 'auto', ?, ?, ?, ?, ?, ?, ?, ?, ?, NULL, ?, ?, ?, ?)") +
                 store::EXTERNAL_ITEM_UPSERT,
             {store::new_id(kExternalItemPrefix), item.source_name, item.external_id, optional_text(item.category),
              item.title, optional_text(item.url), optional_text(item.author), item.published_at, item.fetched_at,
              item.language, item.summary, store::json_dumps(item.tags), item.score, store::json_dumps(item.raw)});
}

}  // namespace corvane::twitch::detail
