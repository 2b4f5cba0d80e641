#include "support/rfc3339.hpp"

#include <fmt/format.h>

namespace tulvik {

namespace chr = std::chrono;

namespace {

constexpr const char* kTooShort = "premature end of input";
constexpr const char* kInvalid = "input contains invalid characters";
constexpr const char* kOutOfRange = "input is out of range";
constexpr const char* kTrailing = "trailing input";

// A cursor over the text being read. The first failure sticks: later reads do nothing and answer 0.
class Reader {
 public:
  explicit Reader(std::string_view text) : text_(text) {}

  const char* error() const { return error_; }

  // Exactly `count` decimal digits.
  int digits(int count) {
    int value = 0;
    for (int i = 0; i < count && !error_; ++i) {
      if (at_end()) return fail_with(kTooShort);
      char c = text_[pos_];
      if (c < '0' || c > '9') return fail_with(kInvalid);
      value = value * 10 + (c - '0');
      ++pos_;
    }
    return error_ ? 0 : value;
  }

  // One character out of `allowed`.
  char one_of(std::string_view allowed) {
    if (error_) return 0;
    if (at_end()) return static_cast<char>(fail_with(kTooShort));
    if (allowed.find(text_[pos_]) == std::string_view::npos) return static_cast<char>(fail_with(kInvalid));
    return text_[pos_++];
  }

  // An optional "." and one or more digits, of which the first nine make the nanoseconds.
  long fraction() {
    if (error_ || at_end() || text_[pos_] != '.') return 0;
    ++pos_;
    long nanos = 0;
    int count = 0;
    for (; !at_end() && text_[pos_] >= '0' && text_[pos_] <= '9'; ++pos_, ++count) {
      if (count < 9) nanos = nanos * 10 + (text_[pos_] - '0');
    }
    if (count == 0) return fail_with(at_end() ? kTooShort : kInvalid);
    for (int i = count; i < 9; ++i) nanos *= 10;
    return nanos;
  }

  void expect_end() {
    if (!error_ && !at_end()) error_ = kTrailing;
  }

 private:
  bool at_end() const { return pos_ == text_.size(); }
  int fail_with(const char* error) {
    error_ = error;
    return 0;
  }

  std::string_view text_;
  size_t pos_ = 0;
  const char* error_ = nullptr;
};

}  // namespace

std::string format_rfc3339(UtcTime time) {
  auto day = chr::floor<chr::days>(time);
  chr::year_month_day ymd(day);
  chr::hh_mm_ss<chr::nanoseconds> tod(chr::duration_cast<chr::nanoseconds>(time - day));
  std::string text = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", static_cast<int>(ymd.year()),
                                 static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                                 tod.hours().count(), tod.minutes().count(), tod.seconds().count());
  long nanos = static_cast<long>(tod.subseconds().count());
  if (nanos % 1'000'000 == 0) {
    if (nanos != 0) text += fmt::format(".{:03}", nanos / 1'000'000);
  } else if (nanos % 1000 == 0) {
    text += fmt::format(".{:06}", nanos / 1000);
  } else {
    text += fmt::format(".{:09}", nanos);
  }
  text += "+00:00";
  return text;
}

Result<UtcTime> parse_rfc3339(std::string_view text) {
  Reader in(text);
  int year = in.digits(4);
  in.one_of("-");
  int month = in.digits(2);
  in.one_of("-");
  int day = in.digits(2);
  in.one_of("Tt ");
  int hour = in.digits(2);
  in.one_of(":");
  int minute = in.digits(2);
  in.one_of(":");
  int second = in.digits(2);
  long nanos = in.fraction();
  char offset_sign = in.one_of("Zz+-");
  int offset_hours = 0;
  int offset_minutes = 0;
  if (offset_sign == '+' || offset_sign == '-') {
    offset_hours = in.digits(2);
    in.one_of(":");
    offset_minutes = in.digits(2);
  }
  in.expect_end();
  if (in.error()) return fail(in.error());

  chr::year_month_day date{chr::year(year), chr::month(static_cast<unsigned>(month)),
                           chr::day(static_cast<unsigned>(day))};
  // A second of 60 is a leap second; it counts as the first second of the next minute.
  if (!date.ok() || hour > 23 || minute > 59 || second > 60 || offset_hours > 23 || offset_minutes > 59) {
    return fail(kOutOfRange);
  }
  chr::minutes offset = chr::hours(offset_hours) + chr::minutes(offset_minutes);
  if (offset_sign == '-') offset = -offset;
  UtcTime time = UtcTime(chr::sys_days(date)) + chr::hours(hour) + chr::minutes(minute) +
                 chr::seconds(second) + chr::nanoseconds(nanos) - offset;
  // An offset or a leap second can carry the instant out of the four-digit years, which no text of
  // this form could then name again.
  constexpr chr::sys_days kFirstDay = chr::year(0) / 1 / 1;
  constexpr chr::sys_days kEndDay = chr::year(10000) / 1 / 1;
  if (time < UtcTime(kFirstDay) || time >= UtcTime(kEndDay)) return fail(kOutOfRange);
  return time;
}

UtcTime utc_now() { return chr::time_point_cast<UtcNanoseconds>(chr::system_clock::now()); }

}  // namespace tulvik
