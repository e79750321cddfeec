#include "corvane/shorts/captions.h"

#include "corvane/platform/unicode.h"
#include "corvane/shorts/chat_phrases.h"
#include "corvane/shorts/errors.h"
#include "corvane/shorts/review_score.h"
#include "corvane/store/json.h"
#include "corvane/store/settings.h"
#include "corvane/store/timeutil.h"
#include "corvane/store/values.h"
#include "corvane/strategy/ai_reply.h"
#include "corvane/strategy/ai_tools.h"

namespace corvane::shorts {

namespace {

constexpr double kClaudeTimeoutSeconds = 60;
constexpr std::size_t kPromptTranscriptCharacters = 5000;
constexpr std::size_t kReasonSentenceMax = 300;

std::string text_member(const nlohmann::json& record, std::string_view key) {
  const auto& value = store::json_member(record, key);
  return value.is_string() ? value.get<std::string>() : "";
}

std::string cut(std::string_view text, std::size_t count) { return std::string(platform::truncate_code_points(text, count)); }

std::string first_sentence(std::string_view reason) {
  const std::string text = platform::collapse_whitespace(reason);
  const std::u32string cps = platform::to_code_points(text);
  for (std::size_t i = 0; i < cps.size(); ++i) {
    const char32_t c = cps[i];
    if (c == U'。' || c == U'！' || c == U'？' || c == U'!' || c == U'?') {
      return std::string(platform::strip(platform::to_utf8(std::u32string_view(cps).substr(0, i + 1))));
    }
  }
  return text;
}

bool is_hashtag_character(char32_t c) {
  return (c >= U'a' && c <= U'z') || (c >= U'A' && c <= U'Z') || (c >= U'0' && c <= U'9') ||
         (c >= U'ぁ' && c <= U'ん') || (c >= U'ァ' && c <= U'ヶ') || (c >= 0x4E00 && c <= 0x9FA0) || c == U'ー';
}

// A reply member that must be text when present; a value of another kind makes
// the whole reply unusable.
std::string reply_text(const nlohmann::json& reply, std::string_view key) {
  const auto& value = store::json_member(reply, key);
  if (value.is_null()) return "";
  if (!value.is_string()) throw ValueError("Caption reply member is not text: " + std::string(key));
  return value.get<std::string>();
}

nlohmann::json fallback_metadata(const nlohmann::json& detail) {
  std::string title = clean_candidate_title(text_member(detail, "candidate_title"));
  if (title.empty()) title = FALLBACK_SHORT_TITLE;
  return {{"title", cut(title, CAPTION_TITLE_MAX)},
          {"caption", default_publish_caption(detail)},
          {"hashtags", default_hashtags(text_member(detail, "stream_category"))},
          {"provider", "rules"}};
}

}  // namespace

std::string normalize_hashtag(std::string_view value) {
  std::string out;
  for (const char32_t c : platform::to_code_points(value)) {
    if (!platform::is_space(c)) platform::append_utf8(out, c);
  }
  if (out.empty()) return out;
  if (out.front() != '#') out.insert(out.begin(), '#');
  return out;
}

std::vector<std::string> default_hashtags(std::string_view category) {
  std::string kept;
  for (const char32_t c : platform::to_code_points(category)) {
    if (is_hashtag_character(c)) platform::append_utf8(kept, c);
  }
  std::vector<std::string> tags;
  if (!kept.empty()) tags.push_back("#" + kept);
  tags.emplace_back("#切り抜き");
  tags.emplace_back("#Shorts");
  return tags;
}

std::string default_publish_caption(const nlohmann::json& detail) {
  const std::string kind = text_member(detail, "source_kind");
  const std::string title = clean_candidate_title(text_member(detail, "candidate_title"));
  if (kind == "chat_peak") {
    const std::string message = chat_peak_title_message(title);
    if (!message.empty()) return "「" + message + "」でチャットが盛り上がった場面。";
  }
  if (kind == "viewer_clip" && !title.empty()) return "「" + title + "」の配信切り抜き。";
  const std::string sentence = cut(first_sentence(text_member(detail, "candidate_reason")), kReasonSentenceMax);
  if (!sentence.empty()) return sentence;
  if (!title.empty()) return "「" + title + "」の配信切り抜き。";
  return "配信の切り抜き。";
}

std::string caption_prompt(const nlohmann::json& detail, std::string_view transcript_text) {
  std::string category = platform::collapse_whitespace(text_member(detail, "stream_category"));
  std::string reason = platform::collapse_whitespace(text_member(detail, "candidate_reason"));
  if (category.empty()) category = "未取得";
  if (reason.empty()) reason = "未取得";
  std::string prompt =
      "次の配信切り抜きの実際の文字起こしだけを根拠に、投稿メタデータを作成してください。"
      "内容を創作せず、前提なしでも意味が伝わる短い日本語タイトルにしてください。JSONのみで "
      "{\"title\": string, \"caption\": string, \"hashtags\": [string]} を返してください。";
  prompt += "\nカテゴリ: " + category;
  prompt += "\n候補理由: " + reason;
  prompt += "\n文字起こし: " + cut(transcript_text, kPromptTranscriptCharacters);
  return prompt;
}

nlohmann::json caption_metadata(store::Db& db, const nlohmann::json& detail, const nlohmann::json& transcript) {
  nlohmann::json fallback;
  try {
    fallback = fallback_metadata(detail);
    const std::string transcript_text = platform::collapse_whitespace(text_member(transcript, "text"));
    const auto provider = store::get_setting(db, "SHORTS_AI_PROVIDER");
    if (provider && platform::lower(platform::strip(*provider)) == "rules") return fallback;
    if (transcript_text.empty()) return fallback;
    const auto command = strategy::find_claude_command();
    if (!command) return fallback;

    const auto run = strategy::run_text_command_with_timeout(strategy::claude_print_command(*command),
                                                             caption_prompt(detail, transcript_text),
                                                             kClaudeTimeoutSeconds, "Claude short metadata");
    if (run.returncode != 0) return fallback;
    const nlohmann::json reply = strategy::parse_json_payload(run.stdout_text);
    const std::string title = clean_candidate_title(reply_text(reply, "title"));
    const std::string caption = platform::collapse_whitespace(reply_text(reply, "caption"));
    std::vector<std::string> hashtags;
    const auto& tags = store::json_member(reply, "hashtags");
    if (!tags.is_null() && !tags.is_array()) throw ValueError("Caption reply hashtags are not a list.");
    if (tags.is_array()) {
      for (const auto& tag : tags) {
        if (!tag.is_string()) continue;
        std::string normalized = normalize_hashtag(tag.get<std::string>());
        if (!normalized.empty()) hashtags.push_back(std::move(normalized));
      }
    }
    if (hashtags.size() > CAPTION_HASHTAGS_MAX) hashtags.resize(CAPTION_HASHTAGS_MAX);
    return {{"title", cut(title.empty() ? fallback["title"].get<std::string>() : title, CAPTION_TITLE_MAX)},
            {"caption", cut(caption.empty() ? fallback["caption"].get<std::string>() : caption, CAPTION_TEXT_MAX)},
            {"hashtags", hashtags.empty() ? fallback["hashtags"] : nlohmann::json(hashtags)},
            {"provider", "claude-cli"}};
  } catch (const std::exception&) {
    if (fallback.is_null()) fallback = {{"title", FALLBACK_SHORT_TITLE}, {"caption", "配信の切り抜き。"},
                                        {"hashtags", default_hashtags("")}, {"provider", "rules"}};
    return fallback;
  }
}

void update_project_metadata(store::Db& db, std::string_view project_id, const nlohmann::json& metadata,
                             const nlohmann::json& transcript, const std::string& subtitle_path) {
  const std::string title = text_member(metadata, "title");
  const std::string caption = text_member(metadata, "caption");
  nlohmann::json hashtags = nlohmann::json::array();
  std::string joined_tags;
  for (const auto& tag : store::json_member(metadata, "hashtags")) {
    if (!tag.is_string()) continue;
    hashtags.push_back(tag);
    if (!joined_tags.empty()) joined_tags += " ";
    joined_tags += tag.get<std::string>();
  }
  const nlohmann::json raw = {{"metadata_provider", store::json_member(metadata, "provider")},
                              {"transcript_provider", store::json_member(transcript, "provider")},
                              {"transcript_language", store::json_member(transcript, "language")}};
  const std::string now = store::now_iso();
  const std::string id(project_id);
  db.execute(
      "UPDATE short_projects SET caption_title = ?, caption_text = ?, hashtags_json = ?, subtitle_path = ?,"
      " raw_json = ?, updated_at = ? WHERE id = ?",
      {title, caption, store::json_dumps(hashtags), subtitle_path, store::json_dumps(raw), now, id});
  const std::string description(platform::strip(caption + " " + joined_tags));
  db.execute(
      "UPDATE short_publish_jobs SET title = ?, description = ?, updated_at = ?"
      " WHERE project_id = ? AND status = 'waiting_render'",
      {title, description, now, id});
  db.commit();
}

}  // namespace corvane::shorts
