#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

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

}  // namespace corvane::shorts
