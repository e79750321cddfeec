#pragma once
// A reader of the common spreadsheet CSV dialect over decoded UTF-8 text: comma
// separated, double-quote quoting (a doubled quote inside quotes is one quote),
// records ended by "\r\n", "\n" or "\r" outside quotes, line breaks kept inside
// quoted fields, blank lines skipped. Lenient as spreadsheets write it: a quote in
// the middle of an unquoted field is kept as text, and text after a closing quote
// joins the field.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "corvane/platform/error.h"

namespace corvane::signals {

// A malformed CSV text (a field beyond the size limit).
class CsvFormatError : public ValueError {
 public:
  using ValueError::ValueError;
};

// A field longer than this many characters is refused, so a file with a stray
// quote cannot make one field of the whole rest of the file.
inline constexpr std::size_t CSV_FIELD_LIMIT = 131072;

using CsvRecord = std::vector<std::string>;

// Every record of the text; with `max_records` set, stops after that many.
// Throws CsvFormatError.
std::vector<CsvRecord> parse_csv(std::string_view text, std::optional<std::size_t> max_records = std::nullopt);
// Where each record of the text stands, with its line end: parse_csv of one span
// gives that record. Checks the text as parse_csv does (throws CsvFormatError) but
// builds no field, so a large file can be taken apart first and read in pieces.
std::vector<std::string_view> csv_record_spans(std::string_view text);

// Byte length of the first record of `text` (with its line end), reading quotes as
// the parser does; the whole text when no record end follows. Works on the raw bytes
// of any ASCII-compatible encoding whose multi-byte characters never hold the bytes
// of '"', '\r' or '\n' (UTF-8, cp932, shift_jis).
std::size_t first_record_length(std::string_view bytes);

// One data row: header name (exactly as in the file) to value, in header order; a
// field that a short row lacks is null. A header named twice keeps its first
// position and the later column's value.
class CsvRow {
 public:
  using Field = std::pair<std::string, std::optional<std::string>>;

  CsvRow() = default;
  explicit CsvRow(std::vector<Field> fields) : fields_(std::move(fields)) {}

  const std::vector<Field>& fields() const { return fields_; }
  // The field's entry, or nothing when the header is absent.
  const std::optional<std::string>* find(std::string_view header) const;
  // Sets a field (kept in place when present, appended when new).
  void set(std::string header, std::optional<std::string> value);
  // The row as a JSON object (null for a missing value).
  nlohmann::json to_json() const;

 private:
  std::vector<Field> fields_;
};

// Pairs each data record with the header. Fields beyond the header's length have no
// name and are left out of the row.
std::vector<CsvRow> csv_rows(const std::vector<CsvRecord>& records);
CsvRow csv_row(const CsvRecord& header, const CsvRecord& record);

}  // namespace corvane::signals
