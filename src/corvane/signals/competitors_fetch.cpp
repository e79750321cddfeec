// Fetching a competitor channel's items: Twitch archive videos through Helix and
// YouTube uploads from the channel's public Atom feed.
#include <expat.h>

#include <memory>
#include <vector>

#include <fmt/format.h>

#include "corvane/platform/endpoints.h"
#include "corvane/platform/tls_stream.h"
#include "corvane/platform/unicode.h"
#include "corvane/platform/url.h"
#include "corvane/signals/competitors.h"
#include "corvane/store/json.h"
#include "corvane/store/values.h"
#include "corvane/twitch/helix_client.h"

namespace corvane::signals {

using nlohmann::json;

namespace {

constexpr std::string_view NO_CREDENTIALS_MESSAGE = "Twitch認証がないため競合チャンネルを取得できません。";
constexpr std::string_view ATOM_NS = "http://www.w3.org/2005/Atom";
constexpr std::string_view YOUTUBE_NS = "http://www.youtube.com/xml/schemas/2015";
// Expat joins a namespace and a local name with this character, which no URI holds.
constexpr char NS_SEPARATOR = ' ';

// A string is returned as it is, without JSON quotes; any other value becomes its JSON text, so an
// id sent as the number 42 gives "42".
std::string as_text(const json& value) {
  if (value.is_string()) return value.get<std::string>();
  return store::json_dumps(value);
}

// The parts of the feed we read: the feed's title and, per entry, its video id,
// title and published time (each the first such child element).
struct FeedEntry {
  std::optional<std::string> video_id, title, published;
};
struct FeedDocument {
  std::optional<std::string> title;
  std::vector<FeedEntry> entries;
};

// Expat's callbacks drive this reader through start, characters and end. At most one field is
// collected at a time: start points target at it, characters gathers into text, and end stores the
// text when the element at target_depth closes.
struct FeedReader {
  FeedDocument document;
  int depth = 0;          // of the element being read; 1 is the root
  bool in_entry = false;  // inside an Atom entry that is a child of the root
  std::optional<std::string>* target = nullptr;  // the field whose text is collected
  int target_depth = 0;
  std::string text;

  static std::string_view field_of(std::string_view name, std::string_view& ns) {
    const auto split = name.rfind(NS_SEPARATOR);
    if (split == std::string_view::npos) {
      ns = {};
      return name;
    }
    ns = name.substr(0, split);
    return name.substr(split + 1);
  }

  void start(std::string_view name) {
    // Counted before any early return, so that the decrement in end() balances for ignored
    // elements too.
    ++depth;
    std::string_view ns;
    const std::string_view local = field_of(name, ns);
    // Elements nested in a collected field are ignored. This also keeps document.entries from
    // growing while target may point into its last entry, which a reallocation would leave
    // dangling.
    if (target != nullptr) return;
    if (depth == 2 && ns == ATOM_NS && local == "entry") {
      in_entry = true;
      document.entries.emplace_back();
      return;
    }
    std::optional<std::string>* field = nullptr;
    // The field stays unset until its element closes, and even an empty element then stores "". A
    // later title of the same feed is therefore ignored.
    if (depth == 2 && ns == ATOM_NS && local == "title" && !document.title) field = &document.title;
    // Only direct children of the entry are at depth 3; a title nested deeper, inside a group
    // element for instance, is not taken for the entry's own.
    if (depth == 3 && in_entry) {
      FeedEntry& entry = document.entries.back();
      if (ns == YOUTUBE_NS && local == "videoId" && !entry.video_id) field = &entry.video_id;
      if (ns == ATOM_NS && local == "title" && !entry.title) field = &entry.title;
      if (ns == ATOM_NS && local == "published" && !entry.published) field = &entry.published;
    }
    if (field != nullptr) {
      target = field;
      target_depth = depth;
      text.clear();
    }
  }

  void end() {
    // depth still counts the closing element here, because it is lowered last. The comparison
    // keeps the end of a nested child from finishing the field early.
    if (target != nullptr && depth == target_depth) {
      *target = text;
      target = nullptr;
    }
    if (depth == 2) in_entry = false;
    --depth;
  }

  // Expat may hand over one run of text in several calls, for example around an entity, so the
  // pieces are appended rather than assigned.
  void characters(std::string_view data) {
    // Only the element's own text before any child counts, as a tree reader's text.
    if (target != nullptr && depth == target_depth) text.append(data);
  }
};

FeedDocument parse_feed(std::string_view xml) {
  // The deleter frees the parser on the throwing paths as well. The namespace-aware constructor is
  // what makes element names arrive in the joined form that field_of splits.
  std::unique_ptr<XML_ParserStruct, decltype(&XML_ParserFree)> parser(XML_ParserCreateNS(nullptr, NS_SEPARATOR),
                                                                       &XML_ParserFree);
  if (!parser) throw CompetitorError("YouTube feed returned invalid XML.");
  FeedReader reader;
  // Expat takes plain C function pointers, so the handlers capture nothing and reach the reader
  // through this pointer. The reader must outlive the XML_Parse call.
  XML_SetUserData(parser.get(), &reader);
  XML_SetElementHandler(
      parser.get(),
      [](void* data, const XML_Char* name, const XML_Char**) { static_cast<FeedReader*>(data)->start(name); },
      [](void* data, const XML_Char*) { static_cast<FeedReader*>(data)->end(); });
  XML_SetCharacterDataHandler(parser.get(), [](void* data, const XML_Char* chars, int length) {
    static_cast<FeedReader*>(data)->characters(std::string_view(chars, static_cast<std::size_t>(length)));
  });
  // XML_TRUE marks this as the last piece of input, so an empty or cut-off document is an error
  // instead of a partial result.
  if (XML_Parse(parser.get(), xml.data(), static_cast<int>(xml.size()), XML_TRUE) != XML_STATUS_OK) {
    throw CompetitorError("YouTube feed returned invalid XML.");
  }
  return std::move(reader.document);
}

// Missing text and text of nothing but whitespace both come back empty, so callers need a single
// fallback for the two cases.
std::optional<std::string> stripped(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  std::string value(platform::strip(*text));
  if (value.empty()) return std::nullopt;
  return value;
}

}  // namespace

// Takes two requests: the first turns the login into a user id, the second lists that user's
// archive videos. Missing credentials and an unknown login throw CompetitorError.
CompetitorFetch fetch_twitch_channel(store::Db& db, platform::HttpTransport& http, std::string_view login) {
  const auto credentials = twitch::load_credentials(db);
  if (!credentials) throw CompetitorError(std::string(NO_CREDENTIALS_MESSAGE));
  const twitch::TwitchClient client(*credentials, http);

  const json users = client.request("users", {{"login", std::string(login)}});
  // Points into users, which must stay alive and unchanged until the display name is read near the
  // end.
  const json* user = nullptr;
  // Each test guards the next one: indexing a const JSON object by a missing key, or an empty
  // array at 0, is undefined. Helix answers an unknown login with an empty data array, which ends
  // in the error below.
  if (users.is_object() && users.contains("data") && users["data"].is_array() && !users["data"].empty() &&
      users["data"][0].is_object()) {
    user = &users["data"][0];
  }
  if (user == nullptr) throw CompetitorError(fmt::format("Twitch channel was not found: {}", login));

  const json videos = client.request(
      "videos", {{"user_id", as_text(user->value("id", json()))}, {"type", "archive"}, {"first", 20}});
  CompetitorFetch fetched;
  // An answer without a data array gives no items but still fills the identity.
  if (videos.is_object() && videos.contains("data") && videos["data"].is_array()) {
    for (const auto& video : videos["data"]) {
      if (!video.is_object()) continue;
      const json title = video.value("title", json());
      // Falls back to created_at when published_at is missing, null or empty.
      const json published = store::json_truthy(video.value("published_at", json())) ? video["published_at"]
                                                                          : video.value("created_at", json());
      // A missing or unusable count is stored as null, which stays distinct from a real count of
      // 0.
      const auto views = video.contains("view_count") ? store::safe_int(video["view_count"]) : std::nullopt;
      fetched.items.push_back({
          {"platform_content_id", as_text(video.value("id", json()))},
          {"title", store::json_truthy(title) ? as_text(title) : "(untitled)"},
          {"url", video.contains("url") && video["url"].is_string() ? video["url"] : json()},
          {"published_at", published.is_string() ? published : json()},
          {"view_count", views ? json(*views) : json()},
          {"raw", video},
      });
    }
  }
  const json display = user->value("display_name", json());
  fetched.identity = {
      {"display_name", store::json_truthy(display) ? as_text(display) : std::string(login)},
      {"channel_url", fmt::format("{}/{}", platform::endpoint(platform::endpoints::TWITCH_WEB), login)},
  };
  return fetched;
}

CompetitorFetch fetch_youtube_channel(platform::HttpTransport& http, std::string_view channel_id) {
  platform::HttpRequest request;
  request.url = platform::build_url(platform::endpoint(platform::endpoints::YOUTUBE_FEEDS) + "/feeds/videos.xml",
                                    {{"channel_id", std::string(channel_id)}});
  request.headers.add("User-Agent", std::string(YOUTUBE_FEED_USER_AGENT));
  request.timeout_seconds = YOUTUBE_FEED_TIMEOUT_SECONDS;
  request.max_body_bytes = platform::MAX_FEED_ANSWER_BYTES;
  platform::HttpResponse response;
  // Only NetworkError is translated, so that callers see a failed connection as a CompetitorError
  // like the other feed failures.
  try {
    response = http.send(request);
  } catch (const platform::NetworkError& failure) {
    throw CompetitorError(fmt::format("YouTube feed request failed: {}", failure.what()));
  }
  // Tested before parsing, so an error page is reported by its status and not as invalid XML.
  if (!response.ok()) throw CompetitorError(fmt::format("YouTube feed HTTP {}", response.status));

  const FeedDocument document = parse_feed(response.body);
  const std::string watch_base = platform::endpoint(platform::endpoints::YOUTUBE_WEB) + "/watch";
  CompetitorFetch fetched;
  for (const auto& entry : document.entries) {
    const auto video_id = stripped(entry.video_id);
    // The id is both the item's key and the source of its link, so an entry without one cannot be
    // stored.
    if (!video_id) continue;
    const auto title = stripped(entry.title);
    const auto published = stripped(entry.published);
    // view_count is null because the reader collects no count from the feed. An absent title
    // becomes "(untitled)" in the item but stays null in raw, which keeps what the feed really
    // gave.
    fetched.items.push_back({
        {"platform_content_id", *video_id},
        {"title", title.value_or("(untitled)")},
        {"url", platform::build_url(watch_base, {{"v", *video_id}})},
        {"published_at", published ? json(*published) : json()},
        {"view_count", nullptr},
        {"raw",
         {{"feed", "youtube_atom"},
          {"video_id", *video_id},
          {"title", title ? json(*title) : json()},
          {"published_at", published ? json(*published) : json()}}},
    });
  }
  fetched.identity = {
      {"display_name", stripped(document.title).value_or(std::string(channel_id))},
      {"channel_url", fmt::format("{}/channel/{}", platform::endpoint(platform::endpoints::YOUTUBE_WEB), channel_id)},
  };
  return fetched;
}

}  // namespace corvane::signals
