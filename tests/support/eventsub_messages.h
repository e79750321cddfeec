#pragma once
// EventSub messages in Twitch's WebSocket form, for tests of the EventSub store and
// the listener.
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace corvane::test {

// A "notification" message of `type` carrying `event`; the metadata's message id and
// timestamp are left out when not given.
nlohmann::json eventsub_notification(const std::string& type, const nlohmann::json& event,
                                     const std::optional<std::string>& message_id,
                                     const std::optional<std::string>& timestamp);

// Events as Twitch sends them for the broadcaster `broadcaster`.
nlohmann::json online_event(const std::string& broadcaster, const std::optional<std::string>& stream_id,
                            const std::optional<std::string>& started_at);
nlohmann::json offline_event(const std::string& broadcaster);
nlohmann::json channel_update_event(const std::string& broadcaster, const std::string& title,
                                    const std::string& category);
nlohmann::json chat_event(const std::string& broadcaster, const std::optional<std::string>& chat_message_id,
                          const std::string& text);

}  // namespace corvane::test
