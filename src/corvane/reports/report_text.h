#pragma once
// The text forms every report shares.
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace corvane::reports {

// Lines joined by line ends, trailing white space of the whole text removed, one
// final line end.
std::string markdown_text(const std::vector<std::string>& lines);
// The record indented by two blanks, keys sorted, non-ASCII as it is, one line end.
std::string json_report_text(const nlohmann::json& record);
// "- " and each item, or the single line "- none" for an empty list.
void append_list_section(std::vector<std::string>& lines, const std::string& heading,
                         const std::vector<std::string>& items);
// A JSON value as a report line shows it: text as it is, null as `absent`, other
// values as their JSON text.
std::string report_value(const nlohmann::json& value, const std::string& absent = "none");

}  // namespace corvane::reports
