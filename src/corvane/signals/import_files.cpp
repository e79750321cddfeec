/*
 * Reads files whole as bytes and finds their encoding by trial, taking the first candidate that
 * works. For plain text it is enough that the bytes decode; for CSV the parser must accept the
 * text as well, so a wrong encoding that happens to decode can still be passed over. Each failed
 * attempt replaces the error text, and the last one goes into the exception thrown when no
 * candidate is left.
 */
#include "corvane/signals/import_files.h"

#include <cerrno>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <optional>
#include <system_error>

#include <fmt/format.h>

#include "corvane/platform/charset.h"

namespace corvane::signals {

namespace {

// The casts matter where char is signed: a plain char holding 0xFF would compare as -1 and not
// match.
bool has_utf16_bom(std::string_view bytes) {
  return bytes.size() >= 2 &&
         ((static_cast<unsigned char>(bytes[0]) == 0xFF && static_cast<unsigned char>(bytes[1]) == 0xFE) ||
          (static_cast<unsigned char>(bytes[0]) == 0xFE && static_cast<unsigned char>(bytes[1]) == 0xFF));
}

std::string decode_error_text(std::string_view encoding) {
  return fmt::format("'{}' codec can't decode the file", encoding);
}

std::string read_stdin_bytes() {
  std::string bytes;
  char buffer[65536];
  std::size_t n = 0;
  while ((n = std::fread(buffer, 1, sizeof buffer, stdin)) > 0) bytes.append(buffer, n);
  return bytes;
}

}  // namespace

std::vector<std::string_view> import_encodings_for(std::string_view bytes) {
  std::vector<std::string_view> order;
  if (has_utf16_bom(bytes)) order.push_back("utf-16");
  for (std::string_view encoding : CSV_ENCODINGS) {
    // With a byte-order mark the order becomes utf-16, utf-8-sig, cp932, shift_jis: the entry
    // already at the front is skipped at its usual place, so no encoding is tried twice.
    if (order.empty() || encoding != order.front()) order.push_back(encoding);
  }
  return order;
}

std::string decode_import_bytes(std::string_view bytes) {
  std::string last_error;
  for (std::string_view encoding : import_encodings_for(bytes)) {
    if (auto text = platform::decode_bytes(bytes, encoding)) return std::move(*text);
    last_error = decode_error_text(encoding);
  }
  throw DecodeError(last_error);
}

std::string read_file_bytes(const std::filesystem::path& path) {
  std::error_code code;
  // Opening a directory as a stream can succeed on Linux and fail only when read, so it is refused
  // first. If the query itself fails it returns false, and the open below reports the problem.
  if (std::filesystem::is_directory(path, code)) {
    throw std::filesystem::filesystem_error("cannot read file", path, std::make_error_code(std::errc::is_a_directory));
  }
  errno = 0;
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    // The stream carries no system error code, so errno, cleared just before the open, supplies
    // the reason; ENOENT stands in when it was left at 0.
    throw std::filesystem::filesystem_error("cannot open file", path,
                                            std::error_code(errno ? errno : ENOENT, std::generic_category()));
  }
  // Read in one piece into a buffer of the file's size: growing a buffer would
  // hold up to twice a large file while it reads.
  std::string bytes;
  in.seekg(0, std::ios::end);
  const std::streamoff size = in.tellg();
  in.seekg(0, std::ios::beg);
  // A stream that cannot seek reports -1, and a file without a size reports 0; both leave all the
  // reading to the append below.
  if (size > 0) {
    bytes.resize(static_cast<std::size_t>(size));
    in.read(bytes.data(), size);
    // Trims the buffer when fewer bytes arrived than the size promised, so no zero bytes are left
    // at the end.
    bytes.resize(static_cast<std::size_t>(in.gcount()));
  }
  // Whatever the size said (a file that grew, or one like /proc that has none), the rest too.
  bytes.append(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  if (in.bad()) {
    throw std::filesystem::filesystem_error("cannot read file", path, std::make_error_code(std::errc::io_error));
  }
  return bytes;
}

namespace {

// The first encoding that decodes the file and whose text `parse` reads without a
// CSV format error.
template <typename Parse>
auto read_csv_with(const std::filesystem::path& path, Parse parse) -> decltype(parse(std::string())) {
  const std::string bytes = read_file_bytes(path);
  std::string last_error;
  for (std::string_view encoding : import_encodings_for(bytes)) {
    auto text = platform::decode_bytes(bytes, encoding);
    if (!text) {
      last_error = decode_error_text(encoding);
      continue;
    }
    try {
      // Only a CsvFormatError moves on to the next encoding; other exceptions from `parse` leave
      // the function at once.
      return parse(std::move(*text));
    } catch (const CsvFormatError& error) {
      last_error = error.what();
    }
  }
  throw ValueError(fmt::format("Could not read CSV {}: {}", path.string(), last_error));
}

}  // namespace

std::vector<CsvRow> read_csv_dicts(const std::filesystem::path& path) {
  return read_csv_with(path, [](const std::string& text) { return csv_rows(parse_csv(text)); });
}

CsvText read_csv_text(const std::filesystem::path& path) {
  return read_csv_with(path, [](std::string text) {
    CsvText out;
    // Records are stored as offsets because moving a short string can relocate its characters,
    // which would leave views dangling. They must be computed before the move.
    for (std::string_view span : csv_record_spans(text)) {
      out.records.emplace_back(static_cast<std::size_t>(span.data() - text.data()), span.size());
    }
    out.text = std::move(text);
    return out;
  });
}

std::vector<std::string> read_csv_fieldnames(const std::filesystem::path& path) {
  const std::string bytes = read_file_bytes(path);
  std::string last_error;
  for (std::string_view encoding : import_encodings_for(bytes)) {
    // The byte encodings keep quotes and line ends as single bytes, so the header
    // line can be cut out before decoding; UTF-16 is decoded whole.
    std::string_view part = bytes;
    // Only the header is tested here, so the encoding may differ from the one the whole file gets:
    // a plain ASCII header decodes as utf-8-sig even when later rows are valid only in cp932.
    if (encoding != "utf-16") part = part.substr(0, first_record_length(part));
    auto text = platform::decode_bytes(part, encoding);
    if (!text) {
      last_error = decode_error_text(encoding);
      continue;
    }
    try {
      auto records = parse_csv(*text, 1);
      // No record at all counts as an empty file and ends the search; later encodings are not
      // tried.
      if (records.empty()) return {};
      return records.front();
    } catch (const CsvFormatError& error) {
      last_error = error.what();
    }
  }
  throw ValueError(fmt::format("Could not read CSV {}: {}", path.string(), last_error));
}

std::string read_text_file(const std::filesystem::path& path) {
  // A file really named "-" can still be read as "./-".
  if (path == "-") return decode_import_bytes(read_stdin_bytes());
  return decode_import_bytes(read_file_bytes(path));
}

}  // namespace corvane::signals
