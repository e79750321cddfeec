/*
 * Splits CSV text into records with a character-by-character state machine and pairs data records
 * with the header to make named rows. One parser template serves both parse_csv, which builds the
 * fields, and csv_record_spans, which only marks where records stand, so the two agree on every
 * record boundary. The first record is taken as the header when rows are built. The separate scan
 * for the first record's length works on undecoded bytes and shares no state with the parser.
 */
#include "corvane/signals/csv.h"

#include <fmt/format.h>

namespace corvane::signals {

namespace {

// QuoteInQuoted means that a quote was just read inside quotes: the next character decides whether
// it closed the field or was the first half of a doubled quote.
enum class State { StartRecord, StartField, InField, InQuoted, QuoteInQuoted };

// With kBuild, the records themselves; without, only where each record stands
// (its text with its line end), checked as strictly but with no field built.
template <bool kBuild>
class Parser {
 public:
  explicit Parser(std::optional<std::size_t> max_records) : max_records_(max_records) {}

  std::vector<CsvRecord> records(std::string_view text) {
    run(text);
    return std::move(records_);
  }
  std::vector<std::string_view> spans(std::string_view text) {
    run(text);
    return std::move(spans_);
  }

 private:
  void run(std::string_view text) {
    // full() is tested before each character, so a limit of 0 reads nothing and text after the
    // last wanted record is not checked for errors.
    for (std::size_t i = 0; i < text.size() && !full(); ++i) {
      const char c = text[i];
      switch (state_) {
        case State::StartRecord:
          if (c == '\n') break;  // blank line
          if (c == '\r') {
            if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
            break;
          }
          // Set only once a character other than a line end is met, so skipped blank lines are not
          // part of the record's span. That same character is then handled as the start of a
          // field.
          record_start_ = i;
          state_ = State::StartField;
          [[fallthrough]];
        case State::StartField:
          if (c == '"') {
            state_ = State::InQuoted;
          } else if (c == ',') {
            // The state stays StartField, so "a,,b" gives "a", "" and "b".
            end_field();
          } else if (c == '\n' || c == '\r') {
            end_record(text, i);
          } else {
            add(c);
            state_ = State::InField;
          }
          break;
        case State::InField:
          if (c == ',') {
            end_field();
            state_ = State::StartField;
          } else if (c == '\n' || c == '\r') {
            end_record(text, i);
          } else {
            add(c);
          }
          break;
        case State::InQuoted:
          if (c == '"') {
            state_ = State::QuoteInQuoted;
          } else {
            add(c);
          }
          break;
        case State::QuoteInQuoted:
          if (c == '"') {
            // In "a""b" within quotes, the first inner quote leads here and the second is added,
            // giving a"b with the field still quoted.
            add(c);
            state_ = State::InQuoted;
          } else if (c == ',') {
            end_field();
            state_ = State::StartField;
          } else if (c == '\n' || c == '\r') {
            end_record(text, i);
          } else {
            add(c);
            // Text after a closing quote continues as an unquoted field: "a"b gives ab, and later
            // quotes in that field are plain text.
            state_ = State::InField;
          }
          break;
      }
    }
    // A record without a final line end (also one left inside an open quote).
    if (!full() && state_ != State::StartRecord) {
      // Text ending in a line end has returned to StartRecord and gives no extra record. Text
      // ending in "a," is still in StartField, so an empty last field is added.
      end_field();
      push_record(text.substr(record_start_));
    }
  }

  std::size_t count() const { return kBuild ? records_.size() : spans_.size(); }
  bool full() const { return max_records_ && count() >= *max_records_; }

  // The limit counts characters, as a spreadsheet or Python's reader sees them:
  // the lead byte of each UTF-8 sequence, not its continuation bytes.
  void add(char c) {
    // Continuation bytes have the form 10xxxxxx, so a three-byte character counts once. The test
    // precedes the increment: a field of exactly CSV_FIELD_LIMIT characters passes and the next
    // character throws.
    if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) {
      if (field_chars_ >= CSV_FIELD_LIMIT) {
        throw CsvFormatError(fmt::format("field larger than field limit ({})", CSV_FIELD_LIMIT));
      }
      ++field_chars_;
    }
    if constexpr (kBuild) field_.push_back(c);
  }
  void end_field() {
    if constexpr (kBuild) {
      record_.push_back(std::move(field_));
      // A moved-from string has an unspecified value, so it is cleared before the next field is
      // added to it.
      field_.clear();
    }
    field_chars_ = 0;
  }
  void push_record(std::string_view span) {
    if constexpr (kBuild) {
      records_.push_back(std::move(record_));
      record_.clear();
    } else {
      spans_.push_back(span);
    }
  }
  // Moves i onto the "\n" of a "\r\n" pair, so the span includes it and the caller's loop does not
  // see it again. For "a,b\r\n" i goes from 3 to 4 and the span is 5 bytes long.
  void end_record(std::string_view text, std::size_t& i) {
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
    end_field();
    push_record(text.substr(record_start_, i + 1 - record_start_));
    state_ = State::StartRecord;
  }

  std::optional<std::size_t> max_records_;
  State state_ = State::StartRecord;
  std::size_t record_start_ = 0;
  std::size_t field_chars_ = 0;
  std::string field_;
  CsvRecord record_;
  std::vector<CsvRecord> records_;
  // These views point into the caller's text, which must outlive them.
  std::vector<std::string_view> spans_;
};

}  // namespace

std::vector<CsvRecord> parse_csv(std::string_view text, std::optional<std::size_t> max_records) {
  return Parser<true>(max_records).records(text);
}

std::vector<std::string_view> csv_record_spans(std::string_view text) {
  return Parser<false>(std::nullopt).spans(text);
}

std::size_t first_record_length(std::string_view bytes) {
  bool quoted = false;
  bool started = false;
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    const char c = bytes[i];
    if (c == '"') {
      quoted = !quoted;  // a doubled quote toggles twice
      started = true;
    } else if (!quoted && (c == '\n' || c == '\r')) {
      std::size_t end = i + 1;
      if (c == '\r' && end < bytes.size() && bytes[end] == '\n') ++end;
      // The length counts from the start of the bytes, leading blank lines included: "\n\na,b\n"
      // gives 6.
      if (started) return end;  // blank lines before the header are skipped
    } else {
      started = true;
    }
  }
  return bytes.size();
}

// A null pointer means that the header is absent, while a pointer to an empty optional means that
// the row was too short. A later set() that appends can invalidate the pointer.
const std::optional<std::string>* CsvRow::find(std::string_view header) const {
  for (const auto& [name, value] : fields_) {
    if (name == header) return &value;
  }
  return nullptr;
}

void CsvRow::set(std::string header, std::optional<std::string> value) {
  for (auto& [name, existing] : fields_) {
    if (name == header) {
      existing = std::move(value);
      return;
    }
  }
  fields_.emplace_back(std::move(header), std::move(value));
}

nlohmann::json CsvRow::to_json() const {
  nlohmann::json out = nlohmann::json::object();
  for (const auto& [name, value] : fields_) {
    out[name] = value ? nlohmann::json(*value) : nlohmann::json(nullptr);
  }
  return out;
}

// With the header a,b,c the record "1,2" gives c a null, while "1,2," gives it an empty string.
CsvRow csv_row(const CsvRecord& header, const CsvRecord& record) {
  CsvRow row;
  for (std::size_t c = 0; c < header.size(); ++c) {
    row.set(header[c], c < record.size() ? std::optional<std::string>(record[c]) : std::nullopt);
  }
  return row;
}

std::vector<CsvRow> csv_rows(const std::vector<CsvRecord>& records) {
  std::vector<CsvRow> rows;
  // Without this return, size() - 1 would wrap round to a huge number in the reserve below.
  if (records.empty()) return rows;
  rows.reserve(records.size() - 1);
  for (std::size_t r = 1; r < records.size(); ++r) rows.push_back(csv_row(records.front(), records[r]));
  return rows;
}

}  // namespace corvane::signals
