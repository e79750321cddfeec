#pragma once
// Page markup as the sections' tests read it: without the line-break opportunities
// of table cells and the marks on outside text (a translate="no" span or
// attribute), so an expectation names what a person reads.
#include <string>
#include <string_view>

namespace corvane::test {

inline std::string as_read(std::string html) {
  // An outside-text span holds escaped text only, so the next </span> closes it.
  for (std::string_view opener : {"<span class=\"raw-detail\" translate=\"no\">", "<span translate=\"no\">"}) {
    for (auto at = html.find(opener); at != std::string::npos; at = html.find(opener, at)) {
      html.erase(at, opener.size());
      const auto close = html.find("</span>", at);
      if (close != std::string::npos) html.erase(close, 7);
    }
  }
  for (std::string_view mark : {"<wbr>", " translate=\"no\""}) {
    for (auto at = html.find(mark); at != std::string::npos; at = html.find(mark, at)) html.erase(at, mark.size());
  }
  return html;
}

inline bool reads(const std::string& html, const std::string& part) { return as_read(html).find(part) != std::string::npos; }

}  // namespace corvane::test
