#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "corvane/store/db.h"

namespace corvane::shorts {

// (seconds from the stream's start, cleaned chat text), in send order.
using ChatContext = std::vector<std::pair<double, std::string>>;

// The chat body without emotes: EventSub text fragments when the stored message
// has emote fragments, else the body with the listed emote names and the
// channel's own "ombrel…" emotes blanked out.
std::string chat_candidate_text(std::string_view body, std::string_view emotes_json,
                                std::string_view raw_json);

// White space collapsed, empty texts and repeats dropped, first kept, in order.
std::vector<std::string> unique_texts(const std::vector<std::string>& values);

// Distinct texts within 8 seconds of [start, end], the first `limit`, joined by
// " / " and cut to 800 characters; null when none.
nlohmann::json chat_context_preview(const ChatContext& context, double start, double end,
                                    int limit = 16);

// Chat linked to the video's local stream, offsets from the stream's start (else
// the video's creation time); empty without a stream or a readable start.
ChatContext video_chat_context(store::Db& db, const nlohmann::json& video);

// The first column of the first row as a whole number; 0 for no row or null.
long long scalar_count(store::Db& db, std::string_view sql, store::Params params = {});

}  // namespace corvane::shorts
