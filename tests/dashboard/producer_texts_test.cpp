// Every fixed English text that a producer can send to a dashboard page has its
// Japanese form. The producers' sources are walked for their string literals in the
// roles that reach a page: readiness actions, missing-data workarounds, failure
// reasons (missing-data and source-health columns) and the publishing errors that
// the setup and review pages show. A text built at run time is not fixed and is
// shown as it comes.
#include <fstream>
#include <regex>
#include <set>
#include <sstream>

#include <gtest/gtest.h>

#include "corvane/dashboard/rendering.h"

namespace corvane::dashboard {
namespace {

namespace fs = std::filesystem;

struct Literal {
  std::size_t start = 0;  // of the first quote
  std::size_t end = 0;    // after the last quote
  std::string text;       // adjacent literals joined, escapes left as written
};

// The string literals of a C++ source, adjacent ones joined; comments, character
// literals and raw strings skipped.
std::vector<Literal> literals_of(const std::string& s) {
  std::vector<Literal> out;
  std::size_t i = 0;
  const std::size_t n = s.size();
  while (i < n) {
    if (s.compare(i, 2, "//") == 0) {
      i = s.find('\n', i);
      if (i == std::string::npos) break;
      continue;
    }
    if (s.compare(i, 2, "/*") == 0) {
      i = s.find("*/", i);
      if (i == std::string::npos) break;
      i += 2;
      continue;
    }
    if (s[i] == '\'') {
      for (++i; i < n && s[i] != '\''; ++i) {
        if (s[i] == '\\') ++i;
      }
      ++i;
      continue;
    }
    if (s.compare(i, 2, "R\"") == 0 && (i == 0 || !std::isalnum(static_cast<unsigned char>(s[i - 1])))) {
      const std::size_t open = s.find('(', i);
      const std::string close = ")" + s.substr(i + 2, open - i - 2) + "\"";
      i = s.find(close, open) + close.size();
      continue;
    }
    if (s[i] != '"') {
      ++i;
      continue;
    }
    Literal literal;
    literal.start = i;
    for (;;) {
      for (++i; i < n && s[i] != '"'; ++i) {
        if (s[i] == '\\') literal.text += s[i++];
        literal.text += s[i];
      }
      ++i;
      std::size_t next = i;
      while (next < n && std::isspace(static_cast<unsigned char>(s[next]))) ++next;
      if (next < n && s[next] == '"') {
        i = next;
        continue;
      }
      break;
    }
    literal.end = i;
    out.push_back(std::move(literal));
  }
  return out;
}

// The identifier a literal is the value of ("possible_workaround = ...",
// "kTokenReason = ...", ".workaround = ..."), type words skipped.
std::string owner_of(const std::string& s, std::size_t start) {
  static const std::set<std::string> kTypeWords = {"std", "string", "string_view", "constexpr", "const",
                                                   "static", "char", "auto", "inline"};
  std::size_t j = start;
  for (;;) {
    while (j > 0 && std::string_view(" \t\n=({,:*").find(s[j - 1]) != std::string_view::npos) --j;
    std::size_t k = j;
    while (k > 0 && (std::isalnum(static_cast<unsigned char>(s[k - 1])) || s[k - 1] == '_')) --k;
    const std::string word = s.substr(k, j - k);
    if (!kTypeWords.count(word)) return word;
    j = k;
  }
}

std::string before(const std::string& s, std::size_t start, std::size_t length = 80) {
  return s.substr(start > length ? start - length : 0, std::min(start, length));
}

bool ends_an_argument(const std::string& s, const Literal& literal) {
  std::size_t k = literal.end;
  while (k < s.size() && std::isspace(static_cast<unsigned char>(s[k]))) ++k;
  return k < s.size() && std::string_view(";,)}").find(s[k]) != std::string_view::npos;
}

// The index of the argument a literal opens in a call of `function` (0-based), or,
// with `aggregate`, its place in a brace initializer of that type; else -1.
int argument_index(const std::string& s, const Literal& literal, const std::string& function, bool aggregate = false) {
  int depth = 0, commas = 0;
  for (std::size_t j = literal.start; j-- > 0;) {
    const char c = s[j];
    if (c == '"') {  // skip a literal backwards
      while (j > 0 && !(s[j - 1] == '"' && (j < 2 || s[j - 2] != '\\'))) --j;
      if (j > 0) --j;
      continue;
    }
    if (c == ')' || c == ']' || c == '}') ++depth;
    else if (c == '(' || c == '[' || c == '{') {
      if (depth == 0) {
        if (c != (aggregate ? '{' : '(')) return -1;
        const std::string head = before(s, j, aggregate ? 60 : function.size());
        const std::regex name(aggregate ? "\\b" + function + "\\s+\\w+\\s*$" : "\\b" + function + "$");
        return std::regex_search(head, name) ? commas : -1;
      }
      --depth;
    } else if (c == ',' && depth == 0) {
      ++commas;
    } else if (c == ';' && depth == 0) {
      return -1;
    }
  }
  return -1;
}

std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Escapes as written in the source, read back the way the compiler does for the
// few the producers use.
std::string unescape(const std::string& text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\\' && i + 1 < text.size()) {
      const char c = text[++i];
      out += c == 'n' ? '\n' : c == 't' ? '\t' : c;
    } else {
      out += text[i];
    }
  }
  return out;
}

struct ProducerText {
  std::string role, file, text;
};

std::vector<ProducerText> producer_texts() {
  static const std::regex kSentence(R"(^[A-Z`][^{}]* [^{}]*[.:]?$)");
  const fs::path root = fs::path(CORVANE_SOURCE_DIR) / "src" / "corvane";
  std::vector<ProducerText> out;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    const std::string area = entry.path().parent_path().filename().string();
    // The shorts headers hold messages that are stored as a project's or job's error.
    if (entry.path().extension() != ".cpp" && !(area == "shorts" && entry.path().extension() == ".h")) continue;
    if (area == "dashboard" || area == "app") continue;  // the page side and the command line
    const std::string file = fs::relative(entry.path(), root).string();
    const std::string s = read_text(entry.path());
    // Functions that return workaround texts: their bodies.
    std::vector<std::pair<std::size_t, std::size_t>> workaround_bodies;
    static const std::regex kWorkaroundFunction(R"(\w+_workaround\s*\([^;{)]*\)\s*\{)");
    for (auto it = std::sregex_iterator(s.begin(), s.end(), kWorkaroundFunction); it != std::sregex_iterator(); ++it) {
      const std::size_t open = static_cast<std::size_t>(it->position() + it->length()) - 1;
      int depth = 0;
      std::size_t close = open;
      for (; close < s.size(); ++close) {
        if (s[close] == '{') ++depth;
        if (s[close] == '}' && --depth == 0) break;
      }
      workaround_bodies.emplace_back(open, close);
    }
    for (const Literal& literal : literals_of(s)) {
      if (!ends_an_argument(s, literal)) continue;  // part of a text built at run time
      const std::string text = unescape(literal.text);
      if (!std::regex_match(text, kSentence)) continue;
      const std::string owner = owner_of(s, literal.start);
      std::string lowered_owner = owner;
      for (char& c : lowered_owner) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      const std::string head = before(s, literal.start);
      std::string role;
      if (lowered_owner.find("workaround") != std::string::npos) role = "workaround";
      for (const auto& [open, close] : workaround_bodies) {
        if (literal.start > open && literal.start < close && head.ends_with("return ")) role = "workaround";
      }
      if ((file.starts_with("reports/readiness") && std::regex_search(head, std::regex(R"((actions\.emplace_back|add)\(\s*$)"))) ||
          owner == "kAutomaticAcquisition") {
        role = "action";
      }
      if (lowered_owner.ends_with("reason") && owner != "reason" && owner != "failure_reason") role = "reason";
      if (argument_index(s, literal, "CollectorItem", true) == 2 || argument_index(s, literal, "Tool", true) == 5 ||
          argument_index(s, literal, "raise_missing") == 5 || argument_index(s, literal, "register_publish_missing") == 3 ||
          argument_index(s, literal, "MissingDataSeed", true) == 4) {
        role = "workaround";
      }
      const int tool_field = argument_index(s, literal, "Tool", true);  // the AI tools' not-found and probe texts
      if (tool_field == 4 || tool_field == 6 || argument_index(s, literal, "upsert_missing") == 4 ||
          argument_index(s, literal, "finish_fetch_run") == 4 ||
          argument_index(s, literal, "register_publish_missing") == 2 || argument_index(s, literal, "raise_missing") == 4 ||
          argument_index(s, literal, "MissingDataSeed", true) == 3) {
        role = "reason";
      }
      if (std::regex_search(head, std::regex(R"((PublishError|PublishBlocked|OAuthError|ShortsError|ShortsBlocked|CompetitorError)\(\s*$)"))) {
        role = "page";
      }
      // Shorts messages kept in a constant or written straight into an error column
      // reach the project and job cards as they are.
      if (area == "shorts" && (owner.starts_with("MSG_") || owner.ends_with("_MESSAGE") || owner.starts_with("kOnly") ||
                               owner == "error" || argument_index(s, literal, "update_job") == 3)) {
        role = "page";
      }
      if (!role.empty()) out.push_back({role, file, text});
    }
  }
  return out;
}

TEST(ProducerTexts, EveryFixedTextAPageCanShowHasItsJapaneseForm) {
  const std::vector<ProducerText> texts = producer_texts();
  std::set<std::string> roles;
  for (const auto& t : texts) roles.insert(t.role);
  // The walk finds each role, so a change to the producers' shape cannot empty it.
  EXPECT_EQ(roles, (std::set<std::string>{"action", "page", "reason", "workaround"}));
  for (const auto& t : texts) {
    const std::string shown = t.role == "reason" ? humanize_failure_reason(t.text)
                              : t.role == "page" ? humanize_page_error(t.text)
                                                 : humanize_action(t.text);
    EXPECT_NE(shown, t.text) << t.role << " text of " << t.file << " has no Japanese form (add it to "
                             << "src/corvane/dashboard/translations_producers.cpp):\n  " << t.text;
  }
}

TEST(ProducerTexts, TheWalkSeesTheTextsOfTheIssue) {
  std::set<std::string> found;
  for (const auto& t : producer_texts()) found.insert(t.role + ": " + t.text);
  for (const char* expected :
       {"action: Capture at least one real stream metric through live monitor or Creator Dashboard import.",
        "action: Resolve high-priority missing_data items or downgrade them with a clear reason.",
        "reason: Missing Twitch credentials", "reason: Claude CLI was not found.",
        "page: TikTok broker connection is not configured.",
        "workaround: Run auth/config setup or set environment variables.",
        "page: Previous media processing stopped unexpectedly; operator retry is required.",
        "page: At least one destination is published; another destination requires attention."}) {
    EXPECT_TRUE(found.count(expected)) << expected;
  }
}

TEST(ProducerTexts, AFailedFeedsWorkaroundKeepsItsSourceInJapanese) {
  // The feed producer names the failed source inside its workaround
  // (signals/rss_feeds.cpp), so this text has no fixed whole to look up.
  EXPECT_EQ(humanize_action("Retry later, run sources disable rss:nhk_top, or replace it with another RSS source."),
            "時間をおいて再試行するか、corvane sources disable rss:nhk_top で無効にするか、別のRSSソースに置き換える。");
  for (const char* other : {"Retry later, run sources disable , or replace it with another RSS source.",
                            "Retry later, run sources disable rss:x, or replace it with another X source."}) {
    EXPECT_EQ(humanize_action(other), other);
  }
}

}  // namespace
}  // namespace corvane::dashboard
