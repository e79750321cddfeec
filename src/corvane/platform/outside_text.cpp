#include "corvane/platform/outside_text.h"

#include <fmt/format.h>

#include "corvane/platform/unicode.h"

namespace corvane::platform {

std::string cut_error_text(std::string_view text, std::size_t max_chars) {
  std::string repaired = repair_utf8(text);
  // Fewer bytes than the limit: fewer characters too.
  if (repaired.size() <= max_chars) return repaired;
  const std::size_t length = code_point_length(repaired);
  if (length <= max_chars) return repaired;
  // The marker's own length depends on the number it shows; a few more digits
  // than needed is fine.
  std::string marker = fmt::format(" … [cut: {} more characters]", length);
  const std::size_t marker_chars = code_point_length(marker);
  const std::size_t kept = max_chars > marker_chars ? max_chars - marker_chars : 0;
  marker = fmt::format(" … [cut: {} more characters]", length - kept);
  std::string out(truncate_code_points(repaired, kept));
  out += marker;
  return out;
}

std::string outside_error_text(std::string_view text, std::size_t max_chars) {
  return cut_error_text(collapse_whitespace(repair_utf8(text)), max_chars);
}

std::string outside_error_text(std::string_view lead, std::string_view text, std::size_t max_chars) {
  std::string whole(lead);
  whole += collapse_whitespace(repair_utf8(text));
  return cut_error_text(whole, max_chars);
}

}  // namespace corvane::platform
