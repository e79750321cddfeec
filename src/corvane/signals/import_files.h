#pragma once
// Reading imported CSV and text files: each is decoded with the first encoding of a
// fixed order that decodes it. A file starting with a UTF-16 byte-order mark is read
// as UTF-16 first: the legacy Japanese code pages decode almost any bytes, so they
// would otherwise turn such a file into garbage.
#include <array>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "corvane/platform/error.h"
#include "corvane/signals/csv.h"

namespace corvane::signals {

inline constexpr std::array<std::string_view, 4> CSV_ENCODINGS = {"utf-8-sig", "cp932", "shift_jis", "utf-16"};

// No encoding of the order decodes the bytes; the message names the last one tried.
class DecodeError : public ValueError {
 public:
  using ValueError::ValueError;
};

// The encodings tried for these bytes, in order: CSV_ENCODINGS, with "utf-16" moved
// to the front when the bytes start with a UTF-16 byte-order mark.
std::vector<std::string_view> import_encodings_for(std::string_view bytes);

// The decoded text of the first encoding that decodes all the bytes. Throws DecodeError.
std::string decode_import_bytes(std::string_view bytes);

// Every data row. A file no encoding reads fails with ValueError
// "Could not read CSV {path}: {error}"; a missing or unreadable file fails with
// std::filesystem::filesystem_error.
std::vector<CsvRow> read_csv_dicts(const std::filesystem::path& path);
// A CSV file decoded and checked as read_csv_dicts does, but kept as its text and
// where each record stands (the header first), so a large file is read record by
// record (parse_csv of record(i)) instead of being held as rows.
struct CsvText {
  std::string text;
  std::vector<std::pair<std::size_t, std::size_t>> records;  // offset and length in text
  std::string_view record(std::size_t i) const {
    return std::string_view(text).substr(records[i].first, records[i].second);
  }
};
CsvText read_csv_text(const std::filesystem::path& path);
// The header names (empty for an empty file); decodes only as far as the header
// line needs. Fails as read_csv_dicts.
std::vector<std::string> read_csv_fieldnames(const std::filesystem::path& path);
// The whole text; "-" reads standard input to its end. Throws DecodeError when no
// encoding decodes it, std::filesystem::filesystem_error when it cannot be read.
std::string read_text_file(const std::filesystem::path& path);

// The raw bytes of a file (filesystem_error when it cannot be read).
std::string read_file_bytes(const std::filesystem::path& path);

}  // namespace corvane::signals
