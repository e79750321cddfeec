#include "corvane/signals/csv.h"

#include <fmt/format.h>

namespace corvane::signals {

namespace {

enum class State { StartRecord, StartField, InField, InQuoted, QuoteInQuoted };

class Parser {
 public:
  explicit Parser(std::optional<std::size_t> max_records) : max_records_(max_records) {}

  std::vector<CsvRecord> run(std::string_view text) {
    for (std::size_t i = 0; i < text.size() && !full(); ++i) {
      const char c = text[i];
      switch (state_) {
        case State::StartRecord:
          if (c == '\n') break;  // blank line
          if (c == '\r') {
            if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
            break;
          }
          state_ = State::StartField;
          [[fallthrough]];
        case State::StartField:
          if (c == '"') {
            state_ = State::InQuoted;
          } else if (c == ',') {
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
            add(c);
            state_ = State::InQuoted;
          } else if (c == ',') {
            end_field();
            state_ = State::StartField;
          } else if (c == '\n' || c == '\r') {
            end_record(text, i);
          } else {
            add(c);
            state_ = State::InField;
          }
          break;
      }
    }
    // A record without a final line end (also one left inside an open quote).
    if (!full() && state_ != State::StartRecord) {
      end_field();
      records_.push_back(std::move(record_));
    }
    return std::move(records_);
  }

 private:
  bool full() const { return max_records_ && records_.size() >= *max_records_; }

  void add(char c) {
    if (field_.size() >= CSV_FIELD_LIMIT) {
      throw CsvFormatError(fmt::format("field larger than field limit ({})", CSV_FIELD_LIMIT));
    }
    field_.push_back(c);
  }
  void end_field() {
    record_.push_back(std::move(field_));
    field_.clear();
  }
  void end_record(std::string_view text, std::size_t& i) {
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
    end_field();
    records_.push_back(std::move(record_));
    record_.clear();
    state_ = State::StartRecord;
  }

  std::optional<std::size_t> max_records_;
  State state_ = State::StartRecord;
  std::string field_;
  CsvRecord record_;
  std::vector<CsvRecord> records_;
};

}  // namespace

std::vector<CsvRecord> parse_csv(std::string_view text, std::optional<std::size_t> max_records) {
  return Parser(max_records).run(text);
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
      if (started) return end;  // blank lines before the header are skipped
    } else {
      started = true;
    }
  }
  return bytes.size();
}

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

std::vector<CsvRow> csv_rows(const std::vector<CsvRecord>& records) {
  std::vector<CsvRow> rows;
  if (records.empty()) return rows;
  const CsvRecord& header = records.front();
  rows.reserve(records.size() - 1);
  for (std::size_t r = 1; r < records.size(); ++r) {
    const CsvRecord& record = records[r];
    CsvRow row;
    for (std::size_t c = 0; c < header.size(); ++c) {
      row.set(header[c], c < record.size() ? std::optional<std::string>(record[c]) : std::nullopt);
    }
    rows.push_back(std::move(row));
  }
  return rows;
}

}  // namespace corvane::signals
