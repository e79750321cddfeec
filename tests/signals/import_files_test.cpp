#include <gtest/gtest.h>

#include <unicode/ucnv.h>

#include <string>
#include <vector>

#include "corvane/platform/unicode.h"
#include "corvane/signals/csv.h"
#include "corvane/signals/import_files.h"
#include "support/temp_dir.h"

namespace corvane::signals {
namespace {

using test::TempDir;

// The text in a legacy code page, through ICU's converter.
std::string encode_as(const std::string& utf8, const char* charset) {
  UErrorCode status = U_ZERO_ERROR;
  std::string out(utf8.size() * 4 + 16, '\0');
  const int32_t length = ucnv_convert(charset, "UTF-8", out.data(), static_cast<int32_t>(out.size()), utf8.data(),
                                      static_cast<int32_t>(utf8.size()), &status);
  EXPECT_TRUE(U_SUCCESS(status)) << u_errorName(status);
  out.resize(static_cast<std::size_t>(length));
  return out;
}

std::string utf16(const std::string& utf8, bool little_endian, bool bom) {
  std::u16string units;
  if (bom) units.push_back(0xFEFF);
  for (char32_t cp : platform::to_code_points(utf8)) {
    if (cp >= 0x10000) {
      cp -= 0x10000;
      units.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
      units.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
    } else {
      units.push_back(static_cast<char16_t>(cp));
    }
  }
  std::string out;
  for (char16_t unit : units) {
    const char lo = static_cast<char>(unit & 0xFF);
    const char hi = static_cast<char>(unit >> 8);
    if (little_endian) {
      out += lo;
      out += hi;
    } else {
      out += hi;
      out += lo;
    }
  }
  return out;
}

TEST(CsvParse, QuotingLineEndsAndBlankLines) {
  struct Case {
    std::string text;
    std::vector<CsvRecord> records;
  };
  const std::vector<Case> cases = {
      {"a,b\r\n1,2\r\n", {{"a", "b"}, {"1", "2"}}},
      {"a,b\n\n\r\n1,2", {{"a", "b"}, {"1", "2"}}},  // blank lines skipped, no final line end
      {"a\r1\r", {{"a"}, {"1"}}},
      {"\"x, y\",\"he said \"\"hi\"\"\"\n", {{"x, y", "he said \"hi\""}}},
      {"\"two\nlines\",b\r\n", {{"two\nlines", "b"}}},
      {"a\"b,\"c\"d\n", {{"a\"b", "cd"}}},  // stray quotes as spreadsheets leave them
      {"a,,\n", {{"a", "", ""}}},
      {"\"\"\n", {{""}}},  // a quoted empty field is a record, not a blank line
      {"\"open quote\n", {{"open quote\n"}}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse_csv(c.text), c.records) << c.text;
    // Taken apart first and read record by record, the text gives the same records.
    std::vector<CsvRecord> pieces;
    for (std::string_view span : csv_record_spans(c.text)) pieces.push_back(parse_csv(span).at(0));
    EXPECT_EQ(pieces, c.records) << c.text;
  }
  EXPECT_EQ(parse_csv("h\n1\n2\n", 2), (std::vector<CsvRecord>{{"h"}, {"1"}}));
}

TEST(CsvParse, FieldLimitCountsCharacters) {
  std::string wide;
  for (int i = 0; i < 50000; ++i) wide += "あ";  // 150,000 bytes
  EXPECT_EQ(parse_csv("text\n" + wide + "\n").at(1).at(0), wide);
  std::string at_limit;
  for (std::size_t i = 0; i < CSV_FIELD_LIMIT; ++i) at_limit += "é";
  EXPECT_NO_THROW(parse_csv("\"" + at_limit + "\""));
  for (const std::string& over : {std::string(CSV_FIELD_LIMIT + 1, 'x'), at_limit + "é"}) {
    EXPECT_THROW(parse_csv("\"" + over), CsvFormatError);
    EXPECT_THROW(csv_record_spans("a\n" + over + "\n"), CsvFormatError);
  }

  TempDir dir;
  test::write_file(dir / "wide.csv", "title,text\nx," + wide + "\n");
  const auto rows = read_csv_dicts(dir / "wide.csv");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(*rows[0].find("text"), wide);
}

TEST(CsvParse, RowsPairFieldsWithHeader) {
  auto rows = csv_rows(parse_csv("a,b,a\n1\n1,2,3,4\n"));
  ASSERT_EQ(rows.size(), 2u);
  // a short row lacks fields (null); a repeated header keeps the later value
  EXPECT_EQ(rows[0].to_json(), (nlohmann::json{{"a", nullptr}, {"b", nullptr}}));
  EXPECT_EQ(rows[1].to_json(), (nlohmann::json{{"a", "3"}, {"b", "2"}}));
  ASSERT_EQ(rows[1].fields().size(), 2u);
  EXPECT_EQ(rows[1].fields()[0].first, "a");
  EXPECT_EQ(first_record_length("\n\"a\nb\",c\r\nrest"), 10u);
}

TEST(ImportFiles, EachEncodingReadsTheSameRows) {
  TempDir dir;
  const std::string text = "タイトル,平均視聴者数,最大視聴者数\r\n雑談配信,12.5,30\r\n";
  const std::vector<std::pair<std::string, std::string>> files = {
      {"utf8.csv", text},
      {"bom.csv", "\xEF\xBB\xBF" + text},
      {"cp932.csv", encode_as(text, "windows-31j")},
      {"utf16le_bom.csv", utf16(text, true, true)},
      {"utf16be_bom.csv", utf16(text, false, true)},
  };
  for (const auto& [name, bytes] : files) {
    test::write_file(dir / name, bytes);
    auto rows = read_csv_dicts(dir / name);
    ASSERT_EQ(rows.size(), 1u) << name;
    EXPECT_EQ(rows[0].to_json(),
              (nlohmann::json{{"タイトル", "雑談配信"}, {"平均視聴者数", "12.5"}, {"最大視聴者数", "30"}}))
        << name;
    EXPECT_EQ(read_csv_fieldnames(dir / name), (std::vector<std::string>{"タイトル", "平均視聴者数", "最大視聴者数"}))
        << name;
    EXPECT_EQ(read_text_file(dir / name), text) << name;
  }
}

TEST(ImportFiles, Utf16WithMarkIsNotReadAsCodePage) {
  // Every byte pair of this text is also valid cp932, so only the mark tells them apart.
  const std::string bytes = utf16("ab,cd\r\n", true, true);
  EXPECT_EQ(import_encodings_for(bytes).front(), "utf-16");
  EXPECT_EQ(decode_import_bytes(bytes), "ab,cd\r\n");
  EXPECT_EQ(import_encodings_for("plain").front(), "utf-8-sig");
}

TEST(ImportFiles, HeaderReadStopsAtTheHeaderLine) {
  TempDir dir;
  // A header that is UTF-8 over a body that is not: the full read falls back to cp932,
  // the header read stays with UTF-8.
  test::write_file(dir / "mixed.csv", "名前,x\n" + encode_as("値,1\n", "windows-31j"));
  EXPECT_EQ(read_csv_fieldnames(dir / "mixed.csv"), (std::vector<std::string>{"名前", "x"}));
  EXPECT_NE(read_csv_dicts(dir / "mixed.csv").at(0).fields().at(0).first, "名前");
  test::write_file(dir / "empty.csv", "");
  EXPECT_TRUE(read_csv_fieldnames(dir / "empty.csv").empty());
  EXPECT_TRUE(read_csv_dicts(dir / "empty.csv").empty());
}

TEST(ImportFiles, Failures) {
  TempDir dir;
  // An odd number of bytes after a UTF-16 mark, ending in half a code-page character.
  test::write_file(dir / "bad.csv", std::string("\xFF\xFE\x41\x00\x81", 5));
  try {
    read_csv_dicts(dir / "bad.csv");
    FAIL() << "no error";
  } catch (const ValueError& error) {
    EXPECT_EQ(std::string(error.what()).rfind("Could not read CSV " + (dir / "bad.csv").string() + ": ", 0), 0u)
        << error.what();
  }
  EXPECT_THROW(read_text_file(dir / "bad.csv"), DecodeError);
  EXPECT_THROW(read_csv_dicts(dir / "missing.csv"), std::filesystem::filesystem_error);
  EXPECT_THROW(read_text_file(dir / "missing.txt"), std::filesystem::filesystem_error);
  EXPECT_THROW(read_csv_fieldnames(dir.path()), std::filesystem::filesystem_error);
}

}  // namespace
}  // namespace corvane::signals
