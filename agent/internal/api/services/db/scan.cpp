/*
 * Converts between SQLite values and record fields: it parses time texts, derives column names
 * from field names, expands list markers and reads a row column by column. Reader moves index_ on
 * by one for each value it reads, so a record's fields must stand in the order of the statement's
 * columns. A missing or misnamed column throws as a programming error, while bad data, such as an
 * unexpected NULL or a malformed time, comes back as an error.
 */
#include "agent/internal/api/services/db/scan.h"

#include <cctype>
#include <charconv>

namespace qanto::api::services::db {
namespace {

// Holds the placeholder too, so a replacement leaves no stray "?" behind.
constexpr std::string_view kListMarker = "/*LIST*/?";

// Reads exactly `width` digits at `pos`.
bool Digits(std::string_view text, size_t& pos, size_t width, int& out) {
  if (pos + width > text.size()) return false;
  int value = 0;
  for (size_t i = 0; i < width; ++i) {
    char c = text[pos + i];
    if (c < '0' || c > '9') return false;
    value = value * 10 + (c - '0');
  }
  // Both outputs change only on success; a failed read leaves them as they were.
  pos += width;
  out = value;
  return true;
}

bool Expect(std::string_view text, size_t& pos, char c) {
  if (pos >= text.size() || text[pos] != c) return false;
  ++pos;
  return true;
}

}  // namespace

// The result is in UTC. "2024-03-01T12:30:00.5+02:00" has a fraction of 500000000 ns and an offset
// of 120 minutes, which is subtracted to give 10:30:00.5. A date alone is midnight, and a time
// without a zone is taken as UTC.
Result<Time> ParseTime(std::string_view text) {
  auto bad = [&] { return Errorf("cannot parse time {:?}", std::string(text)); };
  size_t pos = 0;
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  if (!Digits(text, pos, 4, year) || !Expect(text, pos, '-') || !Digits(text, pos, 2, month) ||
      !Expect(text, pos, '-') || !Digits(text, pos, 2, day)) {
    return bad();
  }
  std::chrono::nanoseconds fraction{0};
  std::chrono::minutes offset{0};
  if (pos < text.size()) {
    if (text[pos] != ' ' && text[pos] != 'T') return bad();
    ++pos;
    if (!Digits(text, pos, 2, hour) || !Expect(text, pos, ':') || !Digits(text, pos, 2, minute)) return bad();
    // Seconds may be left out, but a fraction is accepted only after them.
    if (pos < text.size() && text[pos] == ':') {
      ++pos;
      if (!Digits(text, pos, 2, second)) return bad();
      if (pos < text.size() && text[pos] == '.') {
        ++pos;
        std::int64_t nanos = 0;
        int digits = 0;
        while (pos < text.size() && std::isdigit(static_cast<unsigned char>(text[pos]))) {
          // Digits past the ninth are skipped, not rounded, which also keeps nanos from
          // overflowing.
          if (digits < 9) {
            nanos = nanos * 10 + (text[pos] - '0');
            ++digits;
          }
          ++pos;
        }
        if (digits == 0) return bad();
        // Scales the fraction to nanoseconds: ".25" was read as 25 and gains seven zeros to become
        // 250000000.
        for (int i = digits; i < 9; ++i) nanos *= 10;
        fraction = std::chrono::nanoseconds(nanos);
      }
    }
    if (pos < text.size()) {
      if (text[pos] == 'Z') {
        ++pos;
      } else if (text[pos] == '+' || text[pos] == '-') {
        int sign = text[pos] == '-' ? -1 : 1;
        ++pos;
        int oh = 0, om = 0;
        if (!Digits(text, pos, 2, oh) || !Expect(text, pos, ':') || !Digits(text, pos, 2, om)) return bad();
        offset = std::chrono::minutes(sign * (oh * 60 + om));
      }
    }
  }
  if (pos != text.size()) return bad();
  std::chrono::year_month_day date{std::chrono::year(year), std::chrono::month(static_cast<unsigned>(month)),
                                   std::chrono::day(static_cast<unsigned>(day))};
  // Rejects dates such as February 30. Second 60 is let through for leap seconds and rolls over,
  // so 23:59:60 becomes midnight of the next day.
  if (!date.ok() || hour > 23 || minute > 59 || second > 60) return bad();
  auto point = std::chrono::sys_days(date) + std::chrono::hours(hour) + std::chrono::minutes(minute) +
               std::chrono::seconds(second) + fraction - offset;
  return std::chrono::time_point_cast<Time::duration>(point);
}

std::string ColumnNameOf(std::string_view field) {
  std::string out;
  auto upper = [&](size_t i) { return std::isupper(static_cast<unsigned char>(field[i])) != 0; };
  for (size_t i = 0; i < field.size(); ++i) {
    // A capital starts a new word after a non-capital, or when it ends a run of capitals and a
    // non-capital follows: "HTTPServer" gives "http_server", and the D of "OrganizationID" gets no
    // underscore.
    if (i > 0 && upper(i) && (!upper(i - 1) || (i + 1 < field.size() && !upper(i + 1)))) out += '_';
    out += static_cast<char>(std::tolower(static_cast<unsigned char>(field[i])));
  }
  return out;
}

std::string ExpandLists(std::string_view sql, const std::vector<size_t>& sizes) {
  std::string out;
  size_t list = 0;
  size_t pos = 0;
  while (true) {
    size_t at = sql.find(kListMarker, pos);
    if (at == std::string_view::npos) break;
    if (list >= sizes.size()) throw std::logic_error("more list markers than list parameters: " + std::string(sql));
    out.append(sql.substr(pos, at - pos));
    if (sizes[list] == 0) {
      out += "NULL";
    } else {
      for (size_t i = 0; i < sizes[list]; ++i) out += i == 0 ? "?" : ", ?";
    }
    ++list;
    pos = at + kListMarker.size();
  }
  if (list != sizes.size()) throw std::logic_error("fewer list markers than list parameters: " + std::string(sql));
  out.append(sql.substr(pos));
  return out;
}

void Reader::Column(std::string_view field) const {
  if (index_ >= stmt_.ColumnCount()) {
    throw std::logic_error(std::string(query_) + ": no column for field " + std::string(field));
  }
  // ReadRow passes an empty name for the row as a whole, so a row read into a single plain value
  // has no name to compare.
  if (field.empty() || names_checked_) return;
  std::string expected = ColumnNameOf(field);
  if (stmt_.ColumnName(index_) != expected) {
    throw std::logic_error(std::string(query_) + ": column " + std::to_string(index_) + " is " +
                           std::string(stmt_.ColumnName(index_)) + ", the field " + std::string(field) +
                           " wants " + expected);
  }
}

// Must be called before index_ moves on, so that the message names the column at fault.
Error Reader::NullError(std::string_view type) const {
  return Errorf("sql: Scan error on column index {}, name {:?}: converting NULL to {} is unsupported", index_,
                std::string(stmt_.ColumnName(index_)), type);
}

Result<void> Reader::Read(std::string& out, std::string_view field) {
  Column(field);
  // Without this check a NULL would read as an empty text; a column that may be NULL needs an
  // optional field.
  if (stmt_.IsNull(index_)) return NullError("string");
  out = stmt_.ColumnText(index_++);
  return Ok();
}

Result<void> Reader::Read(bool& out, std::string_view field) {
  Column(field);
  if (stmt_.IsNull(index_)) return NullError("bool");
  out = stmt_.ColumnInt(index_++) != 0;
  return Ok();
}

Result<void> Reader::Read(std::int64_t& out, std::string_view field) {
  Column(field);
  if (stmt_.IsNull(index_)) return NullError("int64");
  out = stmt_.ColumnInt(index_++);
  return Ok();
}

Result<void> Reader::Read(Time& out, std::string_view field) {
  Column(field);
  // The type is asked before the text is fetched, because fetching may convert the value and leave
  // its type undefined. Integers are taken as Unix seconds.
  switch (stmt_.ColumnType(index_)) {
    case SQLITE_NULL:
      return NullError("time.Time");
    case SQLITE_INTEGER:
      out = Time(std::chrono::seconds(stmt_.ColumnInt(index_++)));
      return Ok();
    default: {
      auto parsed = ParseTime(stmt_.ColumnTextView(index_));
      if (!parsed) {
        return Errorf("sql: Scan error on column index {}, name {:?}: {}", index_,
                      std::string(stmt_.ColumnName(index_)), parsed.error().message());
      }
      out = *parsed;
      // Moves on only after a good parse, since the error above still needs the index.
      ++index_;
      return Ok();
    }
  }
}

}  // namespace qanto::api::services::db
