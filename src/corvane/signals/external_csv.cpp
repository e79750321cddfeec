/*
 * Loads a CSV with a header row into the external_items table, one upsert for each row that has a
 * title. The file is read, decoded and parsed in full before the first row is written, so a bad
 * file fails without touching the table. Small cell readers then pick the column values, falling
 * back between alternative headers, and the rows go in under one savepoint followed by one commit.
 * The whole row is also stored as JSON beside the chosen columns.
 */
#include "corvane/signals/external_csv.h"

#include <cmath>

#include <fmt/format.h>

#include "corvane/platform/charset.h"
#include "corvane/platform/error.h"
#include "corvane/platform/regex.h"
#include "corvane/platform/unicode.h"
#include "corvane/signals/csv.h"
#include "corvane/signals/import_files.h"
#include "corvane/store/ids.h"
#include "corvane/store/json.h"
#include "corvane/store/schema.h"
#include "corvane/store/timeutil.h"

namespace corvane::signals {
namespace {

constexpr std::string_view kExternalItemPrefix = "ext";

// A missing column and a cell without a value both become a null value, but an empty string stays
// text, so callers that treat the two alike must test for both.
store::Value cell(const CsvRow& row, std::string_view header) {
  const std::optional<std::string>* value = row.find(header);
  if (value == nullptr || !*value) return store::Value();
  return store::Value(**value);
}

// The first cell of these columns that is not blank, trimmed.
std::optional<std::string> first_filled(const CsvRow& row, std::initializer_list<std::string_view> headers) {
  for (std::string_view header : headers) {
    const std::optional<std::string>* value = row.find(header);
    if (value == nullptr || !*value) continue;
    const std::string_view trimmed = platform::strip(**value);
    if (!trimmed.empty()) return std::string(trimmed);
  }
  return std::nullopt;
}

// Blank pieces are dropped while order and duplicates are kept: "a, ,b,a" gives a, b, a. Without a
// comma left, the rest of the text is the last piece.
std::vector<std::string> split_tags(const store::Value& cell_value) {
  std::vector<std::string> tags;
  if (!cell_value.is_text()) return tags;
  std::string_view rest = cell_value.as_text();
  while (true) {
    const std::size_t comma = rest.find(',');
    const std::string_view piece = platform::strip(rest.substr(0, comma));
    if (!piece.empty()) tags.emplace_back(piece);
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  return tags;
}

}  // namespace

std::optional<double> parse_optional_float(const nlohmann::json& value) {
  if (value.is_null()) return std::nullopt;
  if (value.is_boolean()) return value.get<bool>() ? 1.0 : 0.0;
  if (value.is_number()) {
    const double number = value.get<double>();
    return std::isfinite(number) ? std::optional<double>(number) : std::nullopt;
  }
  if (!value.is_string()) return std::nullopt;
  const std::string text(platform::strip(value.get_ref<const std::string&>()));
  // The full match keeps out forms strtod would take, such as "inf", "nan", "0x10" or a number
  // with trailing text; "1.", ".5" and "-2e3" pass.
  static const platform::Regex decimal(R"([+-]?(?:[0-9]+(?:\.[0-9]*)?|\.[0-9]+)(?:[eE][+-]?[0-9]+)?)");
  if (!decimal.full_match(text)) return std::nullopt;
  const double number = std::strtod(text.c_str(), nullptr);
  // "1e999" fits the pattern but overflows to infinity, so it ends up null.
  return std::isfinite(number) ? std::optional<double>(number) : std::nullopt;
}

std::int64_t import_external_csv(store::Db& db, const std::filesystem::path& path, std::string_view source_name) {
  const std::string bytes = read_file_bytes(path);
  const std::optional<std::string> text = platform::decode_bytes(bytes, "utf-8-sig");
  if (!text) throw ValueError(fmt::format("Could not read CSV {}: the file is not UTF-8 text.", path.string()));
  const std::vector<CsvRow> rows = csv_rows(parse_csv(*text));
  // Taken once, so all rows of one import share the same fetch time.
  const std::string fetched_at = store::now_iso();
  // The source type is a literal, so the 16 columns take 15 bound values; the list passed to
  // execute must keep this column order.
  const std::string sql = std::string(
                              "INSERT INTO external_items (id, source_type, source_name, external_id, category, "
                              "title, url, author, published_at, fetched_at, language, body_text, summary, "
                              "tags_json, score, raw_json) VALUES (?, 'import', ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, "
                              "?, ?, ?)") +
                          store::EXTERNAL_ITEM_UPSERT;
  // One savepoint for the whole file, so a failure leaves none of its rows pending
  // on the caller's connection either.
  const std::int64_t count = db.savepoint([&] {
    std::int64_t written = 0;
    for (const CsvRow& row : rows) {
      const std::optional<std::string> title = first_filled(row, {"title", "name", "headline"});
      if (!title) continue;
      const store::Value published = cell(row, "published_at");
      std::optional<std::string> external_id = first_filled(row, {"id", "url"});
      if (!external_id) {
        // Without an id or url, the title and the raw published_at text identify the item: "Patch"
        // without a date becomes "Patch:None". A date spelled differently in a later file
        // therefore gives another id.
        external_id = *title + ":" + (published.is_null() ? std::string("None") : published.as_text());
      }
      store::Value body = cell(row, "body");
      // Only a null or empty body gives way to body_text; one made of blanks is kept, since
      // nothing is trimmed here.
      if (body.is_null() || body.as_text().empty()) {
        const store::Value alternative = cell(row, "body_text");
        if (!alternative.is_null()) body = alternative;
      }
      const store::Value score_cell = cell(row, "score");
      db.execute(sql, {store::new_id(kExternalItemPrefix), source_name, *external_id, cell(row, "category"), *title,
                       cell(row, "url"), cell(row, "author"), store::to_utc_iso(published.text_or_null()),
                       fetched_at, cell(row, "language"), body, cell(row, "summary"),
                       store::json_dumps(split_tags(cell(row, "tags"))),
                       parse_optional_float(score_cell.to_json()), store::json_dumps(row.to_json())});
      ++written;
    }
    return written;
  });
  // Reached only when the savepoint returned normally; an exception from a row leaves the function
  // before this commit.
  db.commit();
  return count;
}

}  // namespace corvane::signals
