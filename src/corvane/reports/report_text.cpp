#include "corvane/reports/report_text.h"

#include "corvane/store/json.h"

namespace corvane::reports {

std::string markdown_text(const std::vector<std::string>& lines) {
  std::string text;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) text += '\n';
    text += lines[i];
  }
  const auto end = text.find_last_not_of(" \t\r\n\f\v");
  text.erase(end == std::string::npos ? 0 : end + 1);
  text += '\n';
  return text;
}

std::string json_report_text(const nlohmann::json& record) { return store::json_dumps_indented(record); }

void append_list_section(std::vector<std::string>& lines, const std::string& heading,
                         const std::vector<std::string>& items) {
  lines.push_back(heading);
  lines.emplace_back();
  if (items.empty()) lines.emplace_back("- none");
  for (const std::string& item : items) {
    std::string line = "- ";
    line += item;
    lines.push_back(std::move(line));
  }
  lines.emplace_back();
}

std::string report_value(const nlohmann::json& value, const std::string& absent) {
  if (value.is_null()) return absent;
  if (value.is_string()) return value.get<std::string>();
  return store::json_dumps(value);
}

}  // namespace corvane::reports
