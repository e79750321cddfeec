// Chat log files: reading, recognising, finding and importing them.
#include "corvane/signals/chat_import.h"

#include <algorithm>
#include <cstdlib>
#include <map>
#include <set>

#include <sys/stat.h>

#include <fmt/format.h>

#include "corvane/platform/error.h"
#include "corvane/platform/unicode.h"
#include "corvane/signals/import_files.h"
#include "corvane/signals/ombrel.h"
#include "corvane/store/json.h"
#include "corvane/platform/folders.h"

namespace corvane::signals {

namespace {

namespace fs = std::filesystem;

constexpr std::string_view kBodyKeys[] = {"body", "text", "comment", "content", "message", "コメント"};
constexpr std::string_view kTimeKeys[] = {"time", "sent_at", "timestamp", "created_at", "日時", "時刻"};
constexpr std::string_view kUserKeys[] = {"name",        "user",         "username", "user_login",
                                          "displayname", "display_name", "ユーザー"};
// The message keys a CSV header may spell in another letter case or with other
// punctuation ("Comment", "Display Name"); see csv_message. Id columns are not
// among them: a numbered "ID" column would make rows of different files collide.
constexpr std::string_view kMessageKeys[] = {"text",       "message",  "body",       "content",  "comment",
                                             "コメント",   "username", "user_login", "ユーザー", "display_name",
                                             "name",       "名前",     "timestamp",  "sent_at",  "time",
                                             "created_at", "日時",     "時刻",       "user_id",  "platform"};

std::string lower_extension(const fs::path& path) { return platform::lower(path.extension().string()); }

bool contains_key(const std::set<std::string>& keys, std::span<const std::string_view> wanted) {
  return std::any_of(wanted.begin(), wanted.end(), [&](std::string_view key) { return keys.count(std::string(key)); });
}

nlohmann::json parse_json_text(const std::string& text, const fs::path& path) {
  if (auto value = store::try_json_loads(text)) return std::move(*value);
  try {
    [[maybe_unused]] const auto parsed = nlohmann::json::parse(text);
  } catch (const nlohmann::json::parse_error& error) {
    throw ValueError(fmt::format("Invalid JSON in {}: {}", path.string(), error.what()));
  }
  throw ValueError(fmt::format("Invalid JSON in {}", path.string()));
}

// The message key a CSV header names in another spelling ("Comment", "Display
// Name"), or nothing. Worked out once per header of a file, not once per row.
class MessageKeyOfHeader {
 public:
  const std::optional<std::string>& operator()(const std::string& header) {
    auto found = known_.find(header);
    if (found == known_.end()) {
      std::string key = normalize_chat_key(header);
      std::optional<std::string> named;
      if (key != header &&
          std::find(std::begin(kMessageKeys), std::end(kMessageKeys), key) != std::end(kMessageKeys)) {
        named = std::move(key);
      }
      found = known_.emplace(header, std::move(named)).first;
    }
    return found->second;
  }

 private:
  std::map<std::string, std::optional<std::string>> known_;
};

// One CSV row as a message: its headers as written, and for a header that names a
// message key only in another spelling, that key too (unless the row has it).
nlohmann::json csv_message(const CsvRow& row, MessageKeyOfHeader& key_of) {
  nlohmann::json message = row.to_json();
  for (const auto& [header, value] : row.fields()) {
    const std::optional<std::string>& key = key_of(header);
    if (!key || message.contains(*key)) continue;
    message[*key] = value ? nlohmann::json(*value) : nlohmann::json(nullptr);
  }
  return message;
}

// The text of each message of a chat JSON document in a shape the comment viewer
// answers with (a list of messages, a map holding one under "messages", "recent",
// "items" or "data", or a single message), found without building the document;
// nothing when the text is not JSON.
std::optional<std::vector<std::string_view>> json_message_texts(std::string_view text) {
  auto outline = store::outline_json(text);
  if (!outline) return std::nullopt;
  std::vector<std::string_view> out;
  const auto objects = [&out](const std::vector<std::string_view>& items) {
    for (std::string_view item : items) {
      if (item.starts_with('{')) out.push_back(item);
    }
  };
  if (outline->kind == store::JsonOutline::Kind::list) {
    objects(outline->items);
  } else if (outline->kind == store::JsonOutline::Kind::map) {
    const auto member = [&](std::string_view key) -> std::optional<std::string_view> {
      const auto found = std::find(outline->keys.begin(), outline->keys.end(), key);
      if (found == outline->keys.end()) return std::nullopt;
      return outline->items[static_cast<std::size_t>(found - outline->keys.begin())];
    };
    // Of the list keys, the first present decides, as parse_recent_payload reads it.
    for (const char* key : {"messages", "recent", "items", "data"}) {
      const auto value = member(key);
      if (!value) continue;
      if (value->starts_with('[')) objects(store::outline_json(*value).value_or(store::JsonOutline{}).items);
      return out;
    }
    const auto type = member("type");
    if (type && store::json_loads(*type) == nlohmann::json("message")) out.push_back(text);
  }
  return out;
}

}  // namespace

std::string read_text_with_fallback(const fs::path& path) {
  const std::string bytes = read_file_bytes(path);
  try {
    return decode_import_bytes(bytes);
  } catch (const DecodeError& error) {
    throw ValueError(fmt::format("Could not read text file {}: {}", path.string(), error.what()));
  }
}

std::string normalize_chat_key(std::string_view text) {
  std::string out;
  for (char32_t cp : platform::CodePoints(text)) {
    if (platform::is_alnum(cp)) {
      std::string one;
      platform::append_utf8(one, cp);
      out += platform::lower(one);
    } else {
      out.push_back('_');
    }
  }
  return std::string(platform::strip_chars(out, "_"));
}

// Both read a large file a message at a time: the file is decoded and checked whole
// first (so a malformed one stores nothing), then each message's text is read by
// itself on the helper threads, never the whole file as values at once.
std::int64_t import_chat_json(store::Db& db, const fs::path& path, const std::optional<std::string>& stream_id,
                              std::string_view source_name) {
  const std::string text = read_text_with_fallback(path);
  const auto messages = json_message_texts(text);
  if (!messages) {
    parse_json_text(text, path);  // throws with the reader's own message
    throw ValueError(fmt::format("Invalid JSON in {}", path.string()));
  }
  return store_messages(
      db, messages->size(),
      [&messages](std::size_t i, nlohmann::json& scratch) -> const nlohmann::json& {
        scratch = store::json_loads((*messages)[i]);
        return scratch;
      },
      stream_id, source_name, "import", static_cast<std::int64_t>(text.size()));
}

std::int64_t import_chat_csv(store::Db& db, const fs::path& path, const std::optional<std::string>& stream_id,
                             std::string_view source_name) {
  const CsvText csv = read_csv_text(path);
  if (csv.records.size() < 2) return store_messages(db, nlohmann::json::array(), stream_id, source_name, "import");
  const CsvRecord header = parse_csv(csv.record(0)).at(0);
  return store_messages(
      db, csv.records.size() - 1,
      [&csv, &header](std::size_t i, nlohmann::json& scratch) -> const nlohmann::json& {
        // Each helper thread keeps its own header memo.
        thread_local MessageKeyOfHeader key_of;
        scratch = csv_message(csv_row(header, parse_csv(csv.record(i + 1)).at(0)), key_of);
        return scratch;
      },
      stream_id, source_name, "import", static_cast<std::int64_t>(csv.text.size()));
}

std::int64_t import_chat_file(store::Db& db, const fs::path& path, const std::optional<std::string>& stream_id,
                              const std::optional<std::string>& source_name) {
  const std::string extension = lower_extension(path);
  if (extension == ".json")
    return import_chat_json(db, path, stream_id, source_name.value_or(std::string(CHAT_JSON_SOURCE)));
  if (extension == ".csv")
    return import_chat_csv(db, path, stream_id, source_name.value_or(std::string(CHAT_CSV_SOURCE)));
  throw ValueError(fmt::format("Unsupported chat file type: {}", path.string()));
}

bool is_chat_file(const fs::path& path) {
  try {
    const std::string extension = lower_extension(path);
    if (extension == ".json") {
      const auto messages = json_message_texts(read_text_with_fallback(path));
      return messages && !messages->empty();
    }
    if (extension == ".csv") {
      std::set<std::string> keys;
      for (const auto& name : read_csv_fieldnames(path)) keys.insert(normalize_chat_key(name));
      return contains_key(keys, kBodyKeys) && (contains_key(keys, kTimeKeys) || contains_key(keys, kUserKeys));
    }
  } catch (...) {
    // unreadable, undecodable or unparsable: not a chat file
  }
  return false;
}

std::vector<fs::path> default_chat_search_dirs() {
  std::vector<fs::path> dirs = {fs::current_path() / "data" / "imports" / "chat"};
  if (auto downloads = platform::downloads_folder()) dirs.push_back(*downloads);
  return dirs;
}

std::vector<fs::path> candidate_chat_paths(const fs::path& root) {
  std::error_code code;
  const auto status = fs::status(root, code);
  if (code || !fs::exists(status)) return {};
  if (!fs::is_directory(status)) {
    const std::string extension = lower_extension(root);
    if (extension == ".csv" || extension == ".json") return {root};
    return {};
  }
  std::vector<fs::path> csv;
  std::vector<fs::path> json;
  for (fs::directory_iterator it(root, code), end; !code && it != end; it.increment(code)) {
    std::error_code file_code;
    if (!it->is_regular_file(file_code)) continue;
    const std::string extension = lower_extension(it->path());
    if (extension == ".csv") csv.push_back(it->path());
    if (extension == ".json") json.push_back(it->path());
  }
  std::sort(csv.begin(), csv.end());
  std::sort(json.begin(), json.end());
  csv.insert(csv.end(), json.begin(), json.end());
  return csv;
}

std::vector<fs::path> discover_chat_files(const std::optional<std::vector<fs::path>>& roots,
                                          std::optional<double> max_age_days, std::optional<std::size_t> limit) {
  const auto search = roots ? *roots : default_chat_search_dirs();
  const double now = store::epoch_seconds(store::now_utc());
  struct Found {
    fs::path path;
    double modified;
  };
  std::vector<Found> found;
  for (const auto& root : search) {
    for (const auto& path : candidate_chat_paths(root)) {
      struct stat info {};
      if (::stat(path.c_str(), &info) != 0) continue;
      const double modified = static_cast<double>(info.st_mtim.tv_sec) + info.st_mtim.tv_nsec / 1e9;
      if (max_age_days && modified < now - *max_age_days * 86400.0) continue;
      if (!is_chat_file(path)) continue;
      found.push_back({path, modified});
    }
  }
  std::stable_sort(found.begin(), found.end(), [](const Found& a, const Found& b) { return a.modified > b.modified; });
  if (limit && found.size() > *limit) found.resize(*limit);
  std::vector<fs::path> out;
  for (auto& item : found) out.push_back(std::move(item.path));
  return out;
}

}  // namespace corvane::signals
