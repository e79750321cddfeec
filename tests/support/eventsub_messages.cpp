/*
 * Builds EventSub payloads as JSON for tests. An event function supplies the inner object, and
 * eventsub_notification wraps it with metadata and a subscription. Optional values that are not
 * given leave their key out entirely, so a test can produce a message with a missing field and not
 * just a null one.
 */
#include "support/eventsub_messages.h"

namespace corvane::test {

using nlohmann::json;

json eventsub_notification(const std::string& type, const json& event, const std::optional<std::string>& message_id,
                           const std::optional<std::string>& timestamp) {
  json metadata = {{"message_type", "notification"}, {"subscription_type", type}, {"subscription_version", "1"}};
  if (message_id) metadata["message_id"] = *message_id;
  if (timestamp) metadata["message_timestamp"] = *timestamp;
  // The subscription id is derived from the type, so "stream.online" gives "sub-stream.online" and
  // repeated messages of one type share it.
  return json{{"metadata", metadata},
              {"payload",
               {{"subscription", {{"id", "sub-" + type}, {"type", type}, {"version", "1"}, {"status", "enabled"}}},
                {"event", event}}}};
}

// Login and name are derived from the id: "42" gives "42_login" and "42 Name", so events for one
// broadcaster agree with each other.
json online_event(const std::string& broadcaster, const std::optional<std::string>& stream_id,
                  const std::optional<std::string>& started_at) {
  json event = {{"broadcaster_user_id", broadcaster},
                {"broadcaster_user_login", broadcaster + "_login"},
                {"broadcaster_user_name", broadcaster + " Name"},
                {"type", "live"}};
  if (stream_id) event["id"] = *stream_id;
  if (started_at) event["started_at"] = *started_at;
  return event;
}

// Carries no stream id or time, so a receiver has only the broadcaster to tell which stream ended.
json offline_event(const std::string& broadcaster) {
  return json{{"broadcaster_user_id", broadcaster},
              {"broadcaster_user_login", broadcaster + "_login"},
              {"broadcaster_user_name", broadcaster + " Name"}};
}

// The category id is fixed while the name varies, so two updates with different category names
// still share one id.
json channel_update_event(const std::string& broadcaster, const std::string& title, const std::string& category) {
  return json{{"broadcaster_user_id", broadcaster},
              {"broadcaster_user_login", broadcaster + "_login"},
              {"broadcaster_user_name", broadcaster + " Name"},
              {"title", title},
              {"language", "ja"},
              {"category_id", "509658"},
              {"category_name", category},
              {"content_classification_labels", json::array()}};
}

// The chatter is fixed, so several messages count as one viewer's. The id set here belongs to the
// chat message and is separate from the one in the notification's metadata.
json chat_event(const std::string& broadcaster, const std::optional<std::string>& chat_message_id,
                const std::string& text) {
  json event = {{"broadcaster_user_id", broadcaster},
                {"broadcaster_user_login", broadcaster + "_login"},
                {"chatter_user_id", "viewer-1"},
                {"chatter_user_login", "viewer_one"},
                {"chatter_user_name", "Viewer One"},
                {"message", {{"text", text}, {"fragments", json::array({{{"type", "text"}, {"text", text}}})}}},
                {"badges", json::array({{{"set_id", "subscriber"}, {"id", "12"}, {"info", "16"}}})},
                {"message_type", "text"}};
  if (chat_message_id) event["message_id"] = *chat_message_id;
  return event;
}

}  // namespace corvane::test
