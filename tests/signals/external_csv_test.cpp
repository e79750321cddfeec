/*
 * Imports small CSV files into external_items and checks the stored rows, after a table test of
 * the number parser behind optional cells. The importer tests write a file to a temporary
 * directory, import it, and look rows up by external id. Fallbacks are the main subject: a row
 * without an id is named from its title and url, and other columns can stand in for a missing
 * title or body. Files that cannot be read must leave the table empty and no transaction open.
 */
#include <gtest/gtest.h>

#include "corvane/platform/clock.h"
#include "corvane/signals/external_csv.h"
#include "corvane/store/json.h"
#include "support/fresh_store.h"
#include "support/temp_dir.h"

namespace corvane::signals {
namespace {

using nlohmann::json;

TEST(ExternalCsvTest, ParseOptionalFloat) {
  // Blank text, words, hexadecimal and nan all count as no number. 1e999 has valid syntax but
  // exceeds the range of a double, so it gives null instead of infinity.
  struct Case {
    json value;
    std::optional<double> number;
  } cases[] = {
      {json(nullptr), std::nullopt}, {json("  "), std::nullopt}, {json(" 12.5 "), 12.5}, {json("-3"), -3.0},
      {json("1e2"), 100.0},          {json(".5"), 0.5},          {json(7), 7.0},         {json("abc"), std::nullopt},
      {json("0x10"), std::nullopt},  {json("nan"), std::nullopt}, {json("1e999"), std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(parse_optional_float(c.value), c.number) << c.value.dump();
}

// The wall time is set in the constructor body, after the store and directory already exist. It is
// what the rows show as fetched_at.
class ExternalCsvImportTest : public ::testing::Test {
 protected:
  ExternalCsvImportTest() : clock_(0) { clock_.set_wall_utc("2024-04-01T12:00:00"); }
  store::Db& db() { return store_.db(); }
  // Looks up by external id without the source, so it identifies one row only while a single
  // source has been imported.
  std::optional<store::Row> item(const std::string& external_id) {
    return db().query_one("SELECT * FROM external_items WHERE external_id = ?", {external_id});
  }

  platform::TestClock clock_;
  test::FreshStore store_;
  test::TempDir dir_;
};

TEST_F(ExternalCsvImportTest, RowsBecomeImportedItems) {
  const auto path = dir_ / "items.csv";
  // The leading bytes are a UTF-8 byte order mark, which has to be dropped for the first header to
  // read as id. The i after \xBF also ends the hex escape; a header starting with a to f would be
  // absorbed into it. The row of bare commas is skipped, which leaves three items.
  test::write_file(path,
                   "\xEF\xBB\xBFid,title,name,url,category,author,language,published_at,body,body_text,summary,"
                   "tags,score\r\n"
                   "a1,\"Quoted, title\",,https://e.example/1,game_news,,ja,\"Tue, 02 Jan 2024 03:04:05 +0900\","
                   ",fallback body,S,\" x , y ,, z\",150\r\n"
                   ",,Only a name,,,,,,,,,,\r\n"
                   ",,,,,,,,,,,,\r\n"
                   ",Short row\r\n");
  EXPECT_EQ(import_external_csv(db(), path), 3);
  EXPECT_FALSE(db().in_transaction());

  const auto first = item("a1");
  ASSERT_TRUE(first);
  EXPECT_EQ((*first)["source_type"].as_text(), "import");
  EXPECT_EQ((*first)["source_name"].as_text(), "import:external_csv");
  EXPECT_EQ((*first)["title"].as_text(), "Quoted, title");
  EXPECT_EQ((*first)["author"].as_text(), "");  // an empty cell stays empty text
  // 03:04:05 at +0900 is 18:04:05 UTC on the day before.
  EXPECT_EQ((*first)["published_at"].as_text(), "2024-01-01T18:04:05+00:00");
  EXPECT_EQ((*first)["fetched_at"].as_text(), "2024-04-01T12:00:00+00:00");
  // The body cell is empty, so body_text supplies the content.
  EXPECT_EQ((*first)["body_text"].as_text(), "fallback body");
  EXPECT_EQ((*first)["tags_json"].as_text(), R"(["x","y","z"])");
  EXPECT_EQ((*first)["score"].as_double(), 150.0);  // not capped
  EXPECT_EQ(store::json_loads((*first)["raw_json"].as_text())["title"], "Quoted, title");

  // Without an id the key is title, colon, url. Here the url cell exists but is empty, so nothing
  // follows the colon.
  const auto named = item("Only a name:");
  ASSERT_TRUE(named);
  EXPECT_EQ((*named)["title"].as_text(), "Only a name");
  EXPECT_TRUE((*named)["score"].is_null());
  EXPECT_TRUE((*named)["published_at"].is_null());

  // The row ends before the url column, and the absent value is written as None in the key,
  // distinct from the empty cell above.
  const auto short_row = item("Short row:None");  // cells a short row lacks are absent
  ASSERT_TRUE(short_row);
  EXPECT_TRUE((*short_row)["url"].is_null());
  EXPECT_TRUE((*short_row)["summary"].is_null());
  EXPECT_EQ((*short_row)["tags_json"].as_text(), "[]");

  // Importing again overwrites the same rows.
  EXPECT_EQ(import_external_csv(db(), path, "import:mine"), 3);
  EXPECT_EQ(import_external_csv(db(), path, "import:mine"), 3);
  // Three rows per source name: the new name adds its own set and the repeat adds nothing.
  EXPECT_EQ(db().query_value("SELECT COUNT(*) FROM external_items").as_int(), 6);
}

TEST_F(ExternalCsvImportTest, ColumnsAbsentFromTheHeader) {
  const auto path = dir_ / "headline.csv";
  test::write_file(path, "headline\nBreaking\n");
  EXPECT_EQ(import_external_csv(db(), path), 1);
  // The headline column serves as the title, and with no url column the key ends in None.
  const auto row = item("Breaking:None");
  ASSERT_TRUE(row);
  EXPECT_TRUE((*row)["category"].is_null());
  EXPECT_TRUE((*row)["body_text"].is_null());
  EXPECT_TRUE((*row)["language"].is_null());
}

TEST_F(ExternalCsvImportTest, UnreadableFilesStoreNothing) {
  const auto path = dir_ / "cp932.csv";
  test::write_file(path, "title\nfine\n\x83\x51\x81\x5B\x83\x80\n");  // "ゲーム" in cp932
  // Byte 0x83 cannot start a UTF-8 character. The row before it is valid, so the zero count below
  // shows that a bad file is refused as a whole.
  EXPECT_THROW(import_external_csv(db(), path), ValueError);
  EXPECT_THROW(import_external_csv(db(), dir_ / "missing.csv"), std::filesystem::filesystem_error);
  EXPECT_EQ(db().query_value("SELECT COUNT(*) FROM external_items").as_int(), 0);
  EXPECT_FALSE(db().in_transaction());
}

}  // namespace
}  // namespace corvane::signals
