#include "corvane/shorts/chat_text.h"

#include <algorithm>
#include <set>

#include "corvane/platform/regex.h"
#include "corvane/platform/unicode.h"
#include "corvane/store/json.h"
#include "corvane/store/timeutil.h"

namespace corvane::shorts {
namespace {

using nlohmann::json;

bool is_ascii_word(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
}

// Each occurrence standing apart from ASCII word characters becomes one blank.
std::string blank_out(const std::string& text, const std::string& word) {
  std::string out;
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t hit = text.find(word, pos);
    if (hit == std::string::npos) break;
    const bool apart_before = hit == 0 || !is_ascii_word(text[hit - 1]);
    const std::size_t after = hit + word.size();
    const bool apart_after = after >= text.size() || !is_ascii_word(text[after]);
    if (apart_before && apart_after) {
      out.append(text, pos, hit - pos);
      out += ' ';
      pos = after;
    } else {
      out.append(text, pos, hit + 1 - pos);
      pos = hit + 1;
    }
  }
  out.append(text, std::min(pos, text.size()), std::string::npos);
  return out;
}

const json* fragments_of(const json& raw) {
  const json* node = &raw;
  for (const char* key : {"payload", "event", "message", "fragments"}) {
    if (!node->is_object()) return nullptr;
    auto it = node->find(key);
    if (it == node->end()) return nullptr;
    node = &*it;
  }
  return node->is_array() ? node : nullptr;
}

std::string type_of(const json& fragment) {
  if (!fragment.is_object()) return {};
  auto it = fragment.find("type");
  return it != fragment.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

std::string chat_candidate_text(std::string_view body, std::string_view emotes_json, std::string_view raw_json) {
  std::string text(platform::strip(body));
  const json raw = store::json_loads(raw_json);
  if (const json* fragments = fragments_of(raw); fragments && !fragments->empty()) {
    const bool has_emote = std::any_of(fragments->begin(), fragments->end(),
                                       [](const json& f) { return type_of(f) == "emote"; });
    if (has_emote) {
      std::string joined;
      for (const auto& fragment : *fragments) {
        const std::string type = type_of(fragment);
        if (type == "emote" || type == "cheermote" || !fragment.is_object()) continue;
        auto it = fragment.find("text");
        if (it != fragment.end() && it->is_string()) joined += it->get<std::string>();
      }
      return platform::collapse_whitespace(joined);
    }
  }
  const json emotes = store::json_loads(emotes_json);
  std::set<std::string> names;
  if (emotes.is_array()) {
    for (const auto& emote : emotes) {
      if (!emote.is_object()) continue;
      auto it = emote.find("text");
      if (it == emote.end() || !it->is_string()) continue;
      std::string name(platform::strip(it->get_ref<const std::string&>()));
      if (!name.empty()) names.insert(name);
    }
  }
  std::vector<std::string> ordered(names.begin(), names.end());
  std::stable_sort(ordered.begin(), ordered.end(), [](const std::string& a, const std::string& b) {
    return platform::code_point_length(a) > platform::code_point_length(b);
  });
  for (const auto& name : ordered) {
    text = blank_out(text, name);
  }
  static const platform::Regex own_emote(R"((?<![A-Za-z0-9_])ombrel[A-Za-z0-9_]+(?![A-Za-z0-9_]))");
  text = own_emote.replace_all(text, " ");
  return platform::collapse_whitespace(text);
}

std::vector<std::string> unique_texts(const std::vector<std::string>& values) {
  std::vector<std::string> out;
  std::set<std::string> seen;
  for (const auto& value : values) {
    std::string text = platform::collapse_whitespace(value);
    if (text.empty() || !seen.insert(text).second) continue;
    out.push_back(std::move(text));
  }
  return out;
}

json chat_context_preview(const ChatContext& context, double start, double end, int limit) {
  std::vector<std::string> near;
  for (const auto& [offset, text] : context) {
    if (offset >= start - 8 && offset <= end + 8) near.push_back(text);
  }
  std::vector<std::string> texts = unique_texts(near);
  const std::size_t keep = static_cast<std::size_t>(std::max(1, limit));
  if (texts.size() > keep) texts.resize(keep);
  if (texts.empty()) return nullptr;
  std::string joined;
  for (const auto& t : texts) {
    if (!joined.empty()) joined += " / ";
    joined += t;
  }
  return std::string(platform::truncate_code_points(joined, 800));
}

namespace {
std::optional<std::string> map_text(const json& map, const char* key) {
  if (!map.is_object()) return std::nullopt;
  auto it = map.find(key);
  if (it == map.end() || !it->is_string() || it->get_ref<const std::string&>().empty()) return std::nullopt;
  return it->get<std::string>();
}
}  // namespace

ChatContext video_chat_context(store::Db& db, const json& video) {
  ChatContext context;
  const auto stream_id = map_text(video, "local_stream_id");
  if (!stream_id) return context;
  std::optional<store::Instant> start;
  if (auto row = db.query_one("SELECT started_at FROM streams WHERE id = ?", {*stream_id})) {
    if (auto started = (*row)["started_at"].text_or_null()) start = store::parse_datetime(*started);
  }
  if (!start) {
    if (auto created = map_text(video, "created_at")) start = store::parse_datetime(*created);
  }
  if (!start) return context;
  for (const auto& row : db.query(
           "SELECT body, emotes_json, raw_json, sent_at FROM chat_messages WHERE stream_id = ? ORDER BY sent_at, id",
           {*stream_id})) {
    auto sent_text = row["sent_at"].text_or_null();
    if (!sent_text) continue;
    auto sent = store::parse_datetime(*sent_text);
    if (!sent || sent->micros < start->micros) continue;
    std::string text = chat_candidate_text(row["body"].text_or_null().value_or(""),
                                           row["emotes_json"].text_or_null().value_or(""),
                                           row["raw_json"].text_or_null().value_or(""));
    if (text.empty()) continue;
    context.emplace_back(static_cast<double>(sent->micros - start->micros) / 1e6, std::move(text));
  }
  // Stored times may carry different offsets, so their text order is not time order.
  std::stable_sort(context.begin(), context.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  return context;
}

long long scalar_count(store::Db& db, std::string_view sql, store::Params params) {
  auto rows = db.query(sql, std::move(params));
  if (rows.empty() || rows.front()[0].is_null()) return 0;
  return rows.front()[0].as_int();
}

}  // namespace corvane::shorts
