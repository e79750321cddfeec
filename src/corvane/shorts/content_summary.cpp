#include "corvane/shorts/content_summary.h"

#include <algorithm>
#include <list>
#include <map>
#include <mutex>
#include <tuple>
#include <string>
#include <vector>

#include "corvane/platform/unicode.h"
#include "corvane/store/json.h"
#include "corvane/shorts/chat_phrases.h"
#include "corvane/shorts/review_score.h"
#include "corvane/shorts/transcript_alignment.h"
#include "corvane/store/values.h"

namespace corvane::shorts {
namespace {

using nlohmann::json;

using store::json_member;

std::string text_of(const json& value) { return value.is_string() ? value.get<std::string>() : std::string(); }

json summary(std::string text, const char* basis, const char* confidence) {
  return json{{"content_summary", std::move(text)}, {"summary_basis", basis}, {"summary_confidence", confidence}};
}

}  // namespace

json candidate_content_summary(const json& candidate) {
  const std::string source_kind = text_of(json_member(candidate, "source_kind"));
  const std::string title = text_of(json_member(candidate, "title"));
  const std::string preview = text_of(json_member(candidate, "transcript_preview"));
  const json& evidence = json_member(candidate, "evidence");

  std::vector<std::string> context = summary_context_messages(preview, 3);
  if (source_kind == "chat_peak") {
    const std::string message = chat_peak_title_message(title);
    if (!message.empty() && !summary_context_messages(message, 1).empty()) {
      std::vector<std::string> ordered{message};
      for (const auto& m : context) {
        if (ordered.size() >= 3) break;
        if (std::find(ordered.begin(), ordered.end(), m) == ordered.end()) ordered.push_back(m);
      }
      context = std::move(ordered);
    }
  }
  std::string quoted;
  for (const auto& m : context) {
    if (!quoted.empty()) quoted += "、";
    quoted += "「" + m + "」";
  }

  const json& transcript = json_member(evidence, "speech_transcript");
  if (transcript.is_object() && json_member(transcript, "status") == "observed") {
    const std::string text = platform::collapse_whitespace(text_of(json_member(transcript, "text")));
    if (!text.empty()) {
      std::string excerpt(platform::rstrip(platform::truncate_code_points(text, 240)));
      if (platform::code_point_length(text) > 240) excerpt += "…";
      const json& acceptable = json_member(json_member(transcript, "quality"), "acceptable");
      const bool passed = acceptable.is_boolean() && acceptable.get<bool>();
      const bool failed = acceptable.is_boolean() && !acceptable.get<bool>();
      if (!quoted.empty()) {
        json alignment;
        if (transcript_alignment_is_current(json_member(transcript, "context_alignment")) &&
            transcript_alignment_is_current(json_member(transcript, "title_alignment"))) {
          alignment = json_member(transcript, "context_alignment");
        } else {
          alignment = transcript_chat_alignment(text, preview);
        }
        const std::string status = text_of(json_member(alignment, "status"));
        std::string out = "音声文字起こしでは「" + excerpt + "」と話しています。同時刻のチャットでは" + quoted +
                          "といった反応がありました。";
        if (status == "unverified") out += "両者の語句が一致しないため、文字起こしは要確認です。";
        const char* confidence = (passed && status == "supported") ? "high" : (failed ? "low" : "medium");
        return summary(std::move(out), "speech_transcript_and_linked_chat", confidence);
      }
      return summary("実際の音声文字起こしでは「" + excerpt + "」と話している場面です。", "speech_transcript",
                     passed ? "medium" : "low");
    }
  }
  if (source_kind == "viewer_clip") {
    std::string shown = clean_candidate_title(title);
    if (shown.empty()) shown = "名称未設定のクリップ";
    if (!quoted.empty()) {
      return summary("視聴者が「" + shown + "」として切り抜いた場面です。同時刻のチャットでは" + quoted +
                         "といった反応がありました。",
                     "viewer_clip_and_nearby_chat", "medium");
    }
    return summary("視聴者が「" + shown + "」として切り抜いた場面です。周辺チャットがないため、詳しい発話内容は選択後の文字起こしで確定します。",
                   "viewer_clip", "low");
  }
  if (source_kind == "chat_peak") {
    const json& count = json_member(evidence, "message_count");
    std::string count_text = "チャット反応が増えた";
    if (count.is_number_integer()) {
      count_text = "10秒間にチャットが";
      count_text += std::to_string(count.get<long long>());
      count_text += "件まで増えた";
    }
    if (!quoted.empty()) {
      return summary(count_text + "場面で、" + quoted + "といった反応が集まりました。", "linked_chat", "low");
    }
    return summary(count_text + "場面です。具体的な発話内容は選択後の文字起こしで確定します。", "linked_chat", "low");
  }
  return summary("取得済みの候補情報だけでは内容を要約できません。", "candidate_metadata", "low");
}

json cached_candidate_content_summary(std::string_view source_kind, std::string_view title,
                                      std::string_view transcript_preview, std::string_view evidence_json) {
  using Key = std::tuple<std::string, std::string, std::string, std::string>;
  static std::mutex mutex;
  static std::list<std::pair<Key, json>> recent;  // most recent first
  static std::map<Key, std::list<std::pair<Key, json>>::iterator> index;
  constexpr std::size_t kLimit = 256;
  Key key{std::string(source_kind), std::string(title), std::string(transcript_preview), std::string(evidence_json)};
  {
    std::lock_guard lock(mutex);
    if (auto it = index.find(key); it != index.end()) {
      recent.splice(recent.begin(), recent, it->second);
      return it->second->second;
    }
  }
  json evidence = store::json_loads(evidence_json, json::object());
  if (!evidence.is_object()) evidence = json::object();
  json candidate = {{"source_kind", std::get<0>(key)}, {"title", std::get<1>(key)},
                    {"transcript_preview", std::get<2>(key)}, {"evidence", std::move(evidence)}};
  json result = candidate_content_summary(candidate);
  std::lock_guard lock(mutex);
  if (index.find(key) == index.end()) {
    recent.emplace_front(key, result);
    index.emplace(std::move(key), recent.begin());
    if (recent.size() > kLimit) {
      index.erase(recent.back().first);
      recent.pop_back();
    }
  }
  return result;
}

}  // namespace corvane::shorts
