// Dates (DA) and times (TM) read from their text in one pass per value
// (PS3.5 §6.2). A header has a handful of them, so what matters is the cost
// per call: regular expressions and strptime() in R cost tens of
// microseconds even for one value.

#include <Rcpp.h>
#include <R_ext/Utils.h>

#include <cstdint>
#include <cstring>
#include <string>

namespace {

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// The text without leading and trailing blanks and without any of the
// characters in `dropped`.
std::string trimmed_without(const char* text, const char* dropped) {
  std::string s(text);
  std::size_t first = 0, last = s.size();
  while (first < last && is_blank(s[first])) ++first;
  while (last > first && is_blank(s[last - 1])) --last;
  std::string out;
  for (std::size_t i = first; i < last; ++i) {
    if (std::strchr(dropped, s[i]) == nullptr) out.push_back(s[i]);
  }
  return out;
}

int digits_value(const std::string& s, std::size_t from, std::size_t count) {
  int value = 0;
  for (std::size_t i = from; i < from + count; ++i) value = value * 10 + (s[i] - '0');
  return value;
}

bool leap_year(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

int days_in_month(int y, int m) {
  static const int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && leap_year(y) ? 29 : days[m - 1];
}

// Days since 1970-01-01 of a proleptic Gregorian date (H. Hinnant's
// days_from_civil).
double days_from_civil(int y, int m, int d) {
  y -= m <= 2;
  const int era = (y >= 0 ? y : y - 399) / 400;
  const int yoe = y - era * 400;
  const int doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const int doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return static_cast<double>(era) * 146097 + doe - 719468;
}

constexpr std::size_t kDateDigits = 8;  // YYYYMMDD

// "YYYYMMDD" (the old "YYYY.MM.DD" and "YYYY-MM-DD" too) as days since
// 1970-01-01; NA when it is not a real date.
double date_days_of(const char* text) {
  const std::string s = trimmed_without(text, ".-");
  if (s.size() != kDateDigits) return NA_REAL;
  for (char c : s) {
    if (!is_digit(c)) return NA_REAL;
  }
  const int y = digits_value(s, 0, 4), m = digits_value(s, 4, 2), d = digits_value(s, 6, 2);
  if (m < 1 || m > 12 || d < 1 || d > days_in_month(y, m)) return NA_REAL;
  return days_from_civil(y, m, d);
}

// "HH[MM[SS[.F]]]" (colons allowed) as seconds since midnight; NA when it
// is not of that form.
double time_seconds_of(const char* text) {
  const std::string s = trimmed_without(text, ":");
  std::size_t whole = 0;
  while (whole < s.size() && is_digit(s[whole])) ++whole;
  const bool fraction = whole < s.size();
  if (fraction) {
    if (whole != 6 || s[whole] != '.') return NA_REAL;
    for (std::size_t i = whole + 1; i < s.size(); ++i) {
      if (!is_digit(s[i])) return NA_REAL;
    }
  } else if (whole != 2 && whole != 4 && whole != 6) {
    return NA_REAL;
  }
  double seconds = digits_value(s, 0, 2) * 3600.0;
  if (whole >= 4) seconds += digits_value(s, 2, 2) * 60.0;
  // The seconds with their fraction read as R reads a number, so the value
  // is the one as.numeric() gives.
  if (whole == 6) seconds += R_strtod(s.c_str() + 4, nullptr);
  return seconds;
}

template <double (*Read)(const char*)>
Rcpp::NumericVector read_each(const Rcpp::CharacterVector& text) {
  Rcpp::NumericVector out(text.size());
  for (R_xlen_t i = 0; i < text.size(); ++i) {
    SEXP s = text[i];
    out[i] = s == NA_STRING ? NA_REAL : Read(CHAR(s));
  }
  return out;
}

}  // namespace

// Days since 1970-01-01 of DA texts, NA where a text is not a date.
// [[Rcpp::export(rng = false)]]
Rcpp::NumericVector date_days(Rcpp::CharacterVector text) { return read_each<date_days_of>(text); }

// Seconds since midnight of TM texts, NA where a text is not a time.
// [[Rcpp::export(rng = false)]]
Rcpp::NumericVector time_seconds(Rcpp::CharacterVector text) { return read_each<time_seconds_of>(text); }
