// Recognition of the standard form calls and the value rules they stand for. The rules follow the
// documented behaviour of the calls; where it leaves a choice open, the one a person filling the
// form on the web would expect is taken (see the comments at each).
#include "pdfprocessor/field_logic.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <map>

#include "base/strings.h"

namespace pdfprocessor {

namespace {

// ---- one call with literal arguments ----------------------------------------------------------

struct Literal {
  enum class Kind { number, string, boolean, strings } k = Kind::number;
  double num = 0;
  bool integral = false;
  std::string str;
  bool flag = false;
  std::vector<std::string> list;
};

struct Call {
  std::string name;
  std::vector<Literal> args;
};

bool isASCIISpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }
bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// A cursor over script text; every reader leaves it unmoved when it fails.
class Scanner {
 public:
  explicit Scanner(std::string_view s) : s_(s) {}
  void space() {
    while (i_ < s_.size() && isASCIISpace(s_[i_])) ++i_;
  }
  bool done() const { return i_ == s_.size(); }
  size_t pos() const { return i_; }
  std::string_view rest() const { return s_.substr(i_); }
  void skip(size_t n) { i_ += n; }
  bool peek(char c) const { return i_ < s_.size() && s_[i_] == c; }
  bool eat(char c) {
    space();
    if (!peek(c)) return false;
    ++i_;
    return true;
  }
  bool word(std::string_view w) {
    space();
    if (s_.substr(i_, w.size()) != w) return false;
    size_t end = i_ + w.size();
    if (end < s_.size() && (isLetter(s_[end]) || isDigit(s_[end]) || s_[end] == '_')) return false;
    i_ = end;
    return true;
  }
  std::optional<std::string> identifier() {
    space();
    size_t j = i_;
    while (j < s_.size() && (isLetter(s_[j]) || s_[j] == '_' || (j > i_ && isDigit(s_[j])))) ++j;
    if (j == i_) return std::nullopt;
    std::string out(s_.substr(i_, j - i_));
    i_ = j;
    return out;
  }
  // [+-]? digits [. digits] | [+-]? . digits
  std::optional<Literal> number() {
    space();
    size_t j = i_;
    if (j < s_.size() && (s_[j] == '+' || s_[j] == '-')) ++j;
    size_t digits = j;
    while (j < s_.size() && isDigit(s_[j])) ++j;
    bool whole = j > digits;
    bool point = false;
    if (j < s_.size() && s_[j] == '.') {
      size_t k = j + 1;
      while (k < s_.size() && isDigit(s_[k])) ++k;
      if (k > j + 1 || whole) {
        point = true;
        whole = whole || k > j + 1;
        j = k;
      }
    }
    if (!whole) return std::nullopt;
    std::string text(s_.substr(i_, j - i_));
    if (text[0] == '+') text.erase(0, 1);
    Literal l;
    auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), l.num);
    if (ec != std::errc() || p != text.data() + text.size()) return std::nullopt;
    l.integral = !point;
    i_ = j;
    return l;
  }
  std::optional<std::string> string() {
    space();
    if (i_ >= s_.size() || (s_[i_] != '"' && s_[i_] != '\'')) return std::nullopt;
    char q = s_[i_];
    std::string out;
    for (size_t j = i_ + 1; j < s_.size(); ++j) {
      char c = s_[j];
      if (c == q) {
        i_ = j + 1;
        return out;
      }
      if (c == '\n' || c == '\r') return std::nullopt;
      if (c != '\\') {
        out += c;
        continue;
      }
      if (++j >= s_.size()) return std::nullopt;
      switch (s_[j]) {
        case '\\':
        case '"':
        case '\'':
        case '/':
          out += s_[j];
          break;
        case 'n':
          out += '\n';
          break;
        case 't':
          out += '\t';
          break;
        case 'r':
          out += '\r';
          break;
        default:
          return std::nullopt;  // an escape we would have to guess at
      }
    }
    return std::nullopt;
  }

 private:
  std::string_view s_;
  size_t i_ = 0;
};

std::optional<Literal> readLiteral(Scanner& sc) {
  if (auto s = sc.string()) {
    Literal l;
    l.k = Literal::Kind::string;
    l.str = std::move(*s);
    return l;
  }
  for (bool b : {true, false}) {
    if (sc.word(b ? "true" : "false")) {
      Literal l;
      l.k = Literal::Kind::boolean;
      l.flag = b;
      return l;
    }
  }
  if (sc.word("new")) {
    if (!sc.word("Array") || !sc.eat('(')) return std::nullopt;
    Literal l;
    l.k = Literal::Kind::strings;
    if (sc.eat(')')) return l;
    do {
      auto s = sc.string();
      if (!s) return std::nullopt;
      l.list.push_back(std::move(*s));
    } while (sc.eat(','));
    if (!sc.eat(')')) return std::nullopt;
    return l;
  }
  return sc.number();
}

// The script as one call `Name(literal, ...)` with an optional ';', or nothing.
std::optional<Call> readCall(std::string_view js) {
  Scanner sc(js);
  auto name = sc.identifier();
  if (!name || !sc.eat('(')) return std::nullopt;
  Call c{std::move(*name), {}};
  if (!sc.eat(')')) {
    do {
      auto l = readLiteral(sc);
      if (!l) return std::nullopt;
      c.args.push_back(std::move(*l));
    } while (sc.eat(','));
    if (!sc.eat(')')) return std::nullopt;
  }
  sc.eat(';');
  sc.space();
  if (!sc.done()) return std::nullopt;
  return c;
}

// Argument shapes: 'i' integer, 's' string, 'b' boolean, 'a' array of strings.
bool shaped(const Call& c, std::string_view shape) {
  if (c.args.size() != shape.size()) return false;
  for (size_t i = 0; i < shape.size(); ++i) {
    const auto& a = c.args[i];
    switch (shape[i]) {
      case 'i':
        if (a.k != Literal::Kind::number || !a.integral) return false;
        break;
      case 'n':
        if (a.k != Literal::Kind::number) return false;
        break;
      case 's':
        if (a.k != Literal::Kind::string) return false;
        break;
      case 'b':
        if (a.k != Literal::Kind::boolean) return false;
        break;
      default:
        return false;
    }
  }
  return true;
}

int intArg(const Call& c, size_t i) { return static_cast<int>(c.args[i].num); }
bool inRange(const Call& c, size_t i, int lo, int hi) { return c.args[i].num >= lo && c.args[i].num <= hi; }

// ---- date and time patterns ---------------------------------------------------------------------

// The patterns of AFDate_Format and AFTime_Format by their index.
constexpr std::array<const char*, 14> kDatePatterns = {
    "m/d",      "m/d/yy", "mm/dd/yy", "mm/yy",       "d-mmm",        "d-mmm-yy",       "dd-mmm-yy",
    "yy-mm-dd", "mmm-yy", "mmmm-yy",  "mmm d, yyyy", "mmmm d, yyyy", "m/d/yy h:MM tt", "m/d/yy HH:MM"};
constexpr std::array<const char*, 4> kTimePatterns = {"HH:MM", "h:MM tt", "HH:MM:ss", "h:MM:ss tt"};

constexpr std::array<const char*, 12> kMonths = {"January", "February", "March",     "April",   "May",      "June",
                                                 "July",    "August",   "September", "October", "November", "December"};
constexpr std::array<const char*, 7> kWeekdays = {"Sunday",   "Monday", "Tuesday", "Wednesday",
                                                  "Thursday", "Friday", "Saturday"};

// Tokens of util.printd, longest first.
constexpr std::array<std::string_view, 20> kDateTokens = {"mmmm", "mmm",  "mm", "m",  "dddd", "ddd", "dd",
                                                          "d",    "yyyy", "yy", "HH", "H",    "hh",  "h",
                                                          "MM",   "M",    "ss", "s",  "tt",   "t"};

struct PatternPart {
  std::string token;    // empty for literal text
  std::string literal;  // the text of a literal part
};

std::vector<PatternPart> splitPattern(std::string_view p) {
  std::vector<PatternPart> out;
  auto addLiteral = [&](char c) {
    if (out.empty() || !out.back().token.empty()) out.push_back({});
    out.back().literal += c;
  };
  for (size_t i = 0; i < p.size();) {
    if (p[i] == '\\' && i + 1 < p.size()) {
      addLiteral(p[i + 1]);
      i += 2;
      continue;
    }
    bool matched = false;
    for (auto t : kDateTokens) {
      if (p.substr(i, t.size()) == t) {
        out.push_back({std::string(t), ""});
        i += t.size();
        matched = true;
        break;
      }
    }
    if (!matched) addLiteral(p[i++]);
  }
  return out;
}

bool isTimeToken(const std::string& t) {
  return !t.empty() && (t[0] == 'H' || t[0] == 'h' || t[0] == 'M' || t[0] == 's' || t[0] == 't');
}

// A pattern of the kind asked for: a date pattern names a day, month or year; a time pattern names
// only hours, minutes, seconds and the half of the day.
bool validPattern(std::string_view p, bool time) {
  if (p.empty()) return false;
  bool any = false;
  for (const auto& part : splitPattern(p)) {
    if (part.token.empty()) continue;
    if (time && !isTimeToken(part.token)) return false;
    if (!time && !isTimeToken(part.token)) any = true;
    if (time) any = true;
  }
  return any;
}

struct DateTime {
  int year = 2000, month = 1, day = 1, hour = 0, minute = 0, second = 0;
};

bool leap(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }
int daysIn(int y, int m) {
  static constexpr std::array<int, 12> days = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && leap(y) ? 29 : days[static_cast<size_t>(m - 1)];
}
// 0 = Sunday (Sakamoto's method).
int weekday(int y, int m, int d) {
  static constexpr std::array<int, 12> t = {0, 3, 2, 5, 0, 3, 5, 1, 4, 6, 2, 4};
  if (m < 3) y -= 1;
  return (y + y / 4 - y / 100 + y / 400 + t[static_cast<size_t>(m - 1)] + d) % 7;
}

std::string printDate(std::string_view pattern, const DateTime& v) {
  std::string out;
  for (const auto& part : splitPattern(pattern)) {
    const auto& t = part.token;
    int h12 = v.hour % 12 == 0 ? 12 : v.hour % 12;
    if (t.empty())
      out += part.literal;
    else if (t == "d")
      out += std::to_string(v.day);
    else if (t == "dd")
      out += fmt::format("{:02}", v.day);
    else if (t == "ddd")
      out += std::string(kWeekdays[static_cast<size_t>(weekday(v.year, v.month, v.day))]).substr(0, 3);
    else if (t == "dddd")
      out += kWeekdays[static_cast<size_t>(weekday(v.year, v.month, v.day))];
    else if (t == "m")
      out += std::to_string(v.month);
    else if (t == "mm")
      out += fmt::format("{:02}", v.month);
    else if (t == "mmm")
      out += std::string(kMonths[static_cast<size_t>(v.month - 1)]).substr(0, 3);
    else if (t == "mmmm")
      out += kMonths[static_cast<size_t>(v.month - 1)];
    else if (t == "yy")
      out += fmt::format("{:02}", v.year % 100);
    else if (t == "yyyy")
      out += fmt::format("{:04}", v.year);
    else if (t == "H")
      out += std::to_string(v.hour);
    else if (t == "HH")
      out += fmt::format("{:02}", v.hour);
    else if (t == "h")
      out += std::to_string(h12);
    else if (t == "hh")
      out += fmt::format("{:02}", h12);
    else if (t == "M")
      out += std::to_string(v.minute);
    else if (t == "MM")
      out += fmt::format("{:02}", v.minute);
    else if (t == "s")
      out += std::to_string(v.second);
    else if (t == "ss")
      out += fmt::format("{:02}", v.second);
    else if (t == "t")
      out += v.hour < 12 ? "a" : "p";
    else if (t == "tt")
      out += v.hour < 12 ? "am" : "pm";
  }
  return out;
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// A month named by at least its first three letters, from 1; 0 when none.
int monthByName(std::string_view word) {
  std::string w = lower(word);
  if (w.size() < 3) return 0;
  for (size_t i = 0; i < kMonths.size(); ++i) {
    std::string m = lower(kMonths[i]);
    if (m.compare(0, w.size(), w) == 0) return static_cast<int>(i) + 1;
  }
  return 0;
}

bool isWeekdayName(std::string_view word) {
  std::string w = lower(word);
  if (w.size() < 3) return false;
  for (const auto* d : kWeekdays) {
    if (lower(d).compare(0, w.size(), w) == 0) return true;
  }
  return false;
}

// Two-digit years: below 50 in this century, else in the last.
int fullYear(int y, size_t digits) { return digits <= 2 ? (y < 50 ? 2000 + y : 1900 + y) : y; }

// A run of digits or of letters in the text of a date.
struct DateWord {
  std::string text;
  bool digits;
};

// The digit and letter runs of a date's text; anything else separates. Nothing when the text
// holds a character we do not expect at all.
std::optional<std::vector<DateWord>> dateWords(std::string_view text) {
  std::vector<DateWord> words;
  for (size_t i = 0; i < text.size();) {
    char c = text[i];
    if (isDigit(c) || isLetter(c)) {
      bool d = isDigit(c);
      size_t j = i;
      while (j < text.size() && (d ? isDigit(text[j]) : isLetter(text[j]))) ++j;
      words.push_back({std::string(text.substr(i, j - i)), d});
      i = j;
      continue;
    }
    if (!isASCIISpace(c) && std::string_view("/-.:,'").find(c) == std::string_view::npos) return std::nullopt;
    ++i;
  }
  return words;
}

// The pattern parts that read a word (a month or weekday name, am/pm) rather than a number.
bool isWordPart(const std::string& t) {
  return t == "mmm" || t == "mmmm" || t == "ddd" || t == "dddd" || t == "t" || t == "tt";
}

// One run of digits for several numeric parts of fixed width ("20240131" for yyyymmdd) is
// split by the parts' widths.
void splitDigitRun(std::vector<DateWord>& words, const std::vector<std::string>& parts) {
  size_t numericParts = 0, fixedWidth = 0;
  bool allFixed = true;
  for (const auto& t : parts) {
    if (isWordPart(t)) continue;
    ++numericParts;
    if (t.size() >= 2)
      fixedWidth += t.size();
    else
      allFixed = false;
  }
  if (numericParts <= 1 || !allFixed || words.size() != 1 || !words[0].digits || words[0].text.size() != fixedWidth) {
    return;
  }
  std::string run = words[0].text;
  words.clear();
  size_t at = 0;
  for (const auto& t : parts) {
    if (isWordPart(t)) continue;
    words.push_back({run.substr(at, t.size()), true});
    at += t.size();
  }
}

// Whether a word names the afternoon ("p", "pm") or the morning ("a", "am"); nothing for any other.
std::optional<bool> afternoonWord(const std::string& word) {
  std::string w = lower(word);
  if (w == "a" || w == "am") return false;
  if (w == "p" || w == "pm") return true;
  return std::nullopt;
}

// Takes the words of a date's text, in order, as the parts of its pattern.
class DateReader {
 public:
  explicit DateReader(std::vector<DateWord> words) : words_(std::move(words)) {}

  // Reads one part of the pattern; false when the text does not fit it.
  bool readPart(const std::string& t) {
    if (t == "ddd" || t == "dddd") {
      if (next_ < words_.size() && !words_[next_].digits && isWeekdayName(words_[next_].text)) ++next_;
      return true;
    }
    if (t == "t" || t == "tt") return readHalfDay();
    if (t == "mmm" || t == "mmmm") return readMonth();
    return readNumber(t);
  }

  // The date and time read, once every part has been: nothing when words are left over or
  // the values are out of range.
  std::optional<DateTime> finish() {
    // The am/pm word may follow a pattern that has none (a 24-hour pattern given "2 pm").
    if (next_ < words_.size() && !words_[next_].digits && hasTime_ && !hasHalf_) {
      if (auto pm = afternoonWord(words_[next_].text)) {
        hasHalf_ = true;
        pm_ = *pm;
        ++next_;
      }
    }
    if (next_ != words_.size() || (!hasDate_ && !hasTime_)) return std::nullopt;
    if (hasHalf_) {
      if (v_.hour < 1 || v_.hour > 12) return std::nullopt;
      v_.hour = v_.hour % 12 + (pm_ ? 12 : 0);
    }
    if (v_.month < 1 || v_.month > 12 || v_.day < 1 || v_.day > daysIn(v_.year, v_.month)) return std::nullopt;
    if (v_.hour > 23 || v_.minute > 59 || v_.second > 59) return std::nullopt;
    return v_;
  }

 private:
  const DateWord* take(bool digits) {
    if (next_ < words_.size() && words_[next_].digits == digits) return &words_[next_++];
    return nullptr;
  }

  bool readHalfDay() {
    if (next_ < words_.size() && !words_[next_].digits) {
      auto pm = afternoonWord(words_[next_].text);
      if (!pm) return false;
      hasHalf_ = true;
      pm_ = pm_ || *pm;
      ++next_;
    }
    return true;
  }

  // A month by name, or by a number of at most two digits.
  bool readMonth() {
    const DateWord* it = take(false);
    int m = it ? monthByName(it->text) : 0;
    if (!it) {
      it = take(true);
      if (it && it->text.size() <= 2) m = std::atoi(it->text.c_str());
    }
    if (m < 1 || m > 12) return false;
    v_.month = m;
    hasDate_ = true;
    return true;
  }

  bool readNumber(const std::string& t) {
    const DateWord* it = take(true);
    // Times may stop early ("14" for HH:MM); a date part may not be left out.
    if (!it) return isTimeToken(t) && hasTime_;
    size_t maxDigits = t[0] == 'y' ? 4 : 2;
    if (it->text.size() > maxDigits) return false;
    int n = std::atoi(it->text.c_str());
    switch (t[0]) {
      case 'd':
        v_.day = n;
        hasDate_ = true;
        return true;
      case 'm':
        v_.month = n;
        hasDate_ = true;
        return true;
      case 'y':
        v_.year = fullYear(n, it->text.size());
        hasDate_ = true;
        return true;
      case 'H':
      case 'h':
        v_.hour = n;
        hasTime_ = true;
        return true;
      case 'M':
        v_.minute = n;
        return true;
      case 's':
        v_.second = n;
        return true;
      default:
        return false;
    }
  }

  std::vector<DateWord> words_;
  size_t next_ = 0;
  DateTime v_;
  bool hasHalf_ = false, pm_ = false, hasDate_ = false, hasTime_ = false;
};

// Reads a date or time the way the form's date functions do: the numbers of the text are taken,
// in order, as the pattern's numeric parts (separators need not match), and month names and
// am/pm as words. A run of digits without separators is split by the pattern's part widths.
std::optional<DateTime> parseByPattern(std::string_view text, std::string_view pattern) {
  auto words = dateWords(text);
  if (!words) return std::nullopt;
  std::vector<std::string> parts;
  for (const auto& part : splitPattern(pattern)) {
    if (!part.token.empty()) parts.push_back(part.token);
  }
  splitDigitRun(*words, parts);
  DateReader reader(std::move(*words));
  for (const auto& t : parts) {
    if (!reader.readPart(t)) return std::nullopt;
  }
  return reader.finish();
}

// A date picker's value: yyyy-mm-dd, optionally with THH:MM.
std::optional<DateTime> parseISO(std::string_view s) {
  auto num = [&](size_t at, size_t len) -> int {
    int n = 0;
    for (size_t i = at; i < at + len; ++i) {
      if (i >= s.size() || !isDigit(s[i])) return -1;
      n = n * 10 + (s[i] - '0');
    }
    return n;
  };
  if (s.size() != 10 && s.size() != 16) return std::nullopt;
  if (s[4] != '-' || s[7] != '-') return std::nullopt;
  DateTime v;
  v.year = num(0, 4);
  v.month = num(5, 2);
  v.day = num(8, 2);
  if (s.size() == 16) {
    if (s[10] != 'T' || s[13] != ':') return std::nullopt;
    v.hour = num(11, 2);
    v.minute = num(14, 2);
  }
  if (v.year < 0 || v.month < 1 || v.month > 12 || v.day < 1 || v.day > daysIn(v.year, v.month)) return std::nullopt;
  if (v.hour < 0 || v.hour > 23 || v.minute < 0 || v.minute > 59) return std::nullopt;
  return v;
}

std::optional<DateTime> parseDateValue(std::string_view text, std::string_view pattern, bool time) {
  if (auto v = parseByPattern(text, pattern)) return v;
  if (!time) return parseISO(text);
  return std::nullopt;
}

// ---- numbers ------------------------------------------------------------------------------------

char decimalMark(int sepStyle) { return sepStyle == 2 || sepStyle == 3 ? ',' : '.'; }

std::string_view thousandsMark(int sepStyle) {
  switch (sepStyle) {
    case 0:
      return ",";
    case 2:
      return ".";
    case 4:
      return "'";
    default:
      return "";
  }
}

// |v| with decimals digits after the point, halves rounded away from zero on the exact binary
// value (as JavaScript's toFixed does), grouped and marked by the separator style.
std::string fixedText(double v, int decimals, int sepStyle) {
  // Enough digits that the exact expansion decides every rounding of the values people type.
  std::string exact = fmt::format("{:.{}f}", std::fabs(v), decimals + 30);
  size_t point = exact.find('.');
  std::string digits = exact.substr(0, point) + exact.substr(point + 1, static_cast<size_t>(decimals));
  size_t intLen = point;
  if (exact[point + 1 + static_cast<size_t>(decimals)] >= '5') {
    int i = static_cast<int>(digits.size()) - 1;
    while (i >= 0 && digits[static_cast<size_t>(i)] == '9') digits[static_cast<size_t>(i--)] = '0';
    if (i < 0) {
      digits.insert(digits.begin(), '1');
      ++intLen;
    } else {
      ++digits[static_cast<size_t>(i)];
    }
  }
  std::string whole = digits.substr(0, intLen);
  std::string out;
  auto sep = thousandsMark(sepStyle);
  for (size_t i = 0; i < whole.size(); ++i) {
    if (i > 0 && (whole.size() - i) % 3 == 0) out += sep;
    out += whole[i];
  }
  if (decimals > 0) {
    out += decimalMark(sepStyle);
    out += digits.substr(intLen);
  }
  return out;
}

bool allZero(std::string_view s) {
  for (char c : s) {
    if (isDigit(c) && c != '0') return false;
  }
  return true;
}

// [+-]? digits [mark digits*] | [+-]? mark digits: a typed number with the given decimal mark.
bool typedNumber(std::string_view s, char mark) {
  size_t i = 0;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
  size_t intDigits = 0, fracDigits = 0;
  while (i < s.size() && isDigit(s[i])) ++i, ++intDigits;
  if (i < s.size() && s[i] == mark) {
    ++i;
    while (i < s.size() && isDigit(s[i])) ++i, ++fracDigits;
  }
  return i == s.size() && intDigits + fracDigits > 0;
}

// ---- specials -----------------------------------------------------------------------------------

struct SpecialRule {
  const char* name;
  const char* mask;
  const char* shortMask;  // the other length a phone number may have
  const char* what;
};

constexpr std::array<SpecialRule, 4> kSpecials = {{
    {kSpecialZIP, "99999", nullptr, "a ZIP code (5 digits)"},
    {kSpecialZIP4, "99999-9999", nullptr, "a ZIP+4 code (9 digits)"},
    {kSpecialPhone, "(999) 999-9999", "999-9999", "a phone number (7 or 10 digits)"},
    {kSpecialSSN, "999-99-9999", nullptr, "a social security number (9 digits)"},
}};

const SpecialRule* specialOf(const std::string& name) {
  for (const auto& s : kSpecials) {
    if (name == s.name) return &s;
  }
  return nullptr;
}

bool maskClass(char m) { return m == '9' || m == 'A' || m == 'O' || m == 'X'; }

bool fitsClass(char m, char32_t c) {
  bool digit = c >= '0' && c <= '9';
  bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
  switch (m) {
    case '9':
      return digit;
    case 'A':
      return letter;
    case 'O':
      return digit || letter;
    default:
      return c >= 0x20 && c != 0x7f;
  }
}

// The value laid into the mask: each class position takes the next character of the value, which
// must fit it; a literal of the mask is taken from the value when it is there and added when not.
std::optional<std::string> fillMask(std::string_view mask, std::string_view value) {
  std::u32string v = base::ToRunes(value);
  std::string out;
  size_t j = 0;
  for (char m : mask) {
    if (maskClass(m)) {
      if (j >= v.size() || !fitsClass(m, v[j])) return std::nullopt;
      base::AppendRune(out, v[j++]);
      continue;
    }
    if (j < v.size() && v[j] == static_cast<char32_t>(m)) ++j;
    out += m;
  }
  if (j != v.size()) return std::nullopt;
  return out;
}

// The digits of a special value; nothing when it holds anything but digits and the usual
// separators of such numbers.
std::optional<std::string> specialDigits(std::string_view value) {
  std::string digits;
  for (char c : value) {
    if (isDigit(c))
      digits += c;
    else if (std::string_view(" -().").find(c) == std::string_view::npos)
      return std::nullopt;
  }
  return digits;
}

size_t maskDigits(const char* mask) {
  size_t n = 0;
  for (const char* p = mask; *p; ++p) n += *p == '9';
  return n;
}

// ---- simplified field notation ------------------------------------------------------------------

constexpr std::string_view kSFNBegin = "/** BVCALC";
constexpr std::string_view kSFNEnd = "EVCALC **/";

using Program = std::vector<CalcStep>;

// Expressions of both notations share their grammar and differ in their operands: `operand`
// reads one operand (a field or a number) into the program.
class ExprParser {
 public:
  using OperandReader = std::function<bool(Scanner&, Program&)>;
  ExprParser(Scanner& sc, OperandReader operand) : sc_(sc), operand_(std::move(operand)) {}

  bool expr(Program& out, int depth = 0) {
    if (depth > kMaxDepth || !term(out, depth)) return false;
    while (true) {
      char op = sc_.eat('+') ? '+' : sc_.eat('-') ? '-' : 0;
      if (!op) return true;
      if (!term(out, depth)) return false;
      out.push_back({"", std::nullopt, op});
    }
  }

 private:
  static constexpr int kMaxDepth = 64;
  bool term(Program& out, int depth) {
    if (!factor(out, depth)) return false;
    while (true) {
      char op = sc_.eat('*') ? '*' : sc_.eat('/') ? '/' : 0;
      if (!op) return true;
      if (!factor(out, depth)) return false;
      out.push_back({"", std::nullopt, op});
    }
  }
  bool factor(Program& out, int depth) {
    if (depth > kMaxDepth) return false;
    if (sc_.eat('-')) {
      if (!factor(out, depth + 1)) return false;
      out.push_back({"", std::nullopt, 'n'});
      return true;
    }
    if (sc_.eat('(')) return expr(out, depth + 1) && sc_.eat(')');
    sc_.space();
    return operand_(sc_, out);
  }

  Scanner& sc_;
  OperandReader operand_;
};

bool readNumberOperand(Scanner& sc, Program& out) {
  sc.space();
  if (sc.peek('+') || sc.peek('-')) return false;
  auto n = sc.number();
  if (!n) return false;
  out.push_back({"", n->num, 0});
  return true;
}

// A field name of the notation: a run of characters up to white space or an operator, where a
// backslash takes the next character as it is. An unescaped period is refused: the notation asks
// for it to be escaped, so a bare one means we are not reading what the author wrote.
bool readSFNOperand(Scanner& sc, Program& out) {
  std::string_view rest = sc.rest();
  if (rest.empty()) return false;
  if (isDigit(rest[0]) || rest[0] == '.') return readNumberOperand(sc, out);
  std::string name;
  size_t i = 0;
  for (; i < rest.size(); ++i) {
    char c = rest[i];
    if (isASCIISpace(c) || std::string_view("+-*/()").find(c) != std::string_view::npos) break;
    if (c == '.') return false;
    if (c == '\\') {
      if (++i >= rest.size()) return false;
      c = rest[i];
    }
    name += c;
  }
  if (name.empty()) return false;
  sc.skip(i);
  out.push_back({name, std::nullopt, 0});
  return true;
}

// The script's own operand: AFMakeNumber(getField("name").value), or a number.
bool readJSOperand(Scanner& sc, Program& out) {
  if (!sc.word("AFMakeNumber")) return readNumberOperand(sc, out);
  if (!sc.eat('(')) return false;
  if (sc.word("this") && !sc.eat('.')) return false;
  if (!sc.word("getField") || !sc.eat('(')) return false;
  auto name = sc.string();
  if (!name || !sc.eat(')') || !sc.eat('.') || !sc.word("value") || !sc.eat(')')) return false;
  out.push_back({*name, std::nullopt, 0});
  return true;
}

std::optional<Calculation> recogniseSFN(std::string_view js) {
  Scanner sc(js);
  sc.space();
  if (!base::StartsWith(sc.rest(), kSFNBegin)) return std::nullopt;
  std::string_view rest = sc.rest().substr(kSFNBegin.size());
  size_t end = rest.find(kSFNEnd);
  if (end == std::string_view::npos) return std::nullopt;
  std::string_view notation = rest.substr(0, end);
  std::string_view script = rest.substr(end + kSFNEnd.size());

  Program fromNotation, fromScript;
  Scanner ns(notation);
  ExprParser np(ns, readSFNOperand);
  if (!np.expr(fromNotation)) return std::nullopt;
  ns.space();
  if (!ns.done()) return std::nullopt;

  // The script must compute what the notation says: the same program, field for field.
  Scanner ss(script);
  if (!ss.word("event") || !ss.eat('.') || !ss.word("value") || !ss.eat('=')) return std::nullopt;
  ExprParser sp(ss, readJSOperand);
  if (!sp.expr(fromScript)) return std::nullopt;
  ss.eat(';');
  ss.space();
  if (!ss.done() || fromScript != fromNotation) return std::nullopt;

  Calculation c;
  c.Kind = kCalcExpression;
  for (const auto& step : fromNotation) {
    if (!step.Field.empty() && std::find(c.Fields.begin(), c.Fields.end(), step.Field) == c.Fields.end())
      c.Fields.push_back(step.Field);
  }
  c.Program = std::move(fromNotation);
  return c;
}

// The shortest digits of v and its decimal exponent: v = 0.d1d2... * 10^n.
void shortestDigits(double v, std::string& digits, int& n) {
  std::array<char, 64> buf{};
  auto [p, ec] = std::to_chars(buf.data(), buf.data() + buf.size(), v, std::chars_format::scientific);
  std::string_view s(buf.data(), static_cast<size_t>(p - buf.data()));
  size_t e = s.find('e');
  digits.clear();
  for (char c : s.substr(0, e)) {
    if (isDigit(c)) digits += c;
  }
  while (digits.size() > 1 && digits.back() == '0') digits.pop_back();
  n = std::atoi(std::string(s.substr(e + 1)).c_str()) + 1;
}

}  // namespace

// ---- recognition --------------------------------------------------------------------------------

namespace {

std::optional<ValueFormat> formatFromCall(const Call& c) {
  ValueFormat f;
  if (c.name == "AFNumber_Format" && shaped(c, "iiiisb") && inRange(c, 0, 0, 20) && inRange(c, 1, 0, 4) &&
      inRange(c, 2, 0, 3)) {
    f.Kind = kFormatNumber;
    f.Decimals = intArg(c, 0);
    f.SepStyle = intArg(c, 1);
    f.NegStyle = intArg(c, 2);
    f.Currency = c.args[4].str;
    f.CurrencyPrepend = c.args[5].flag;
    return f;
  }
  if (c.name == "AFPercent_Format" && (shaped(c, "ii") || shaped(c, "iib")) && inRange(c, 0, 0, 20) &&
      inRange(c, 1, 0, 4)) {
    f.Kind = kFormatPercent;
    f.Decimals = intArg(c, 0);
    f.SepStyle = intArg(c, 1);
    f.CurrencyPrepend = c.args.size() == 3 && c.args[2].flag;
    return f;
  }
  if (c.name == "AFDate_FormatEx" && shaped(c, "s") && validPattern(c.args[0].str, false)) {
    f.Kind = kFormatDate;
    f.Pattern = c.args[0].str;
    return f;
  }
  if (c.name == "AFDate_Format" && shaped(c, "i") && inRange(c, 0, 0, static_cast<int>(kDatePatterns.size()) - 1)) {
    f.Kind = kFormatDate;
    f.Pattern = kDatePatterns[static_cast<size_t>(intArg(c, 0))];
    return f;
  }
  if (c.name == "AFTime_Format" && shaped(c, "i") && inRange(c, 0, 0, static_cast<int>(kTimePatterns.size()) - 1)) {
    f.Kind = kFormatTime;
    f.Pattern = kTimePatterns[static_cast<size_t>(intArg(c, 0))];
    return f;
  }
  if (c.name == "AFTime_FormatEx" && shaped(c, "s") && validPattern(c.args[0].str, true)) {
    f.Kind = kFormatTime;
    f.Pattern = c.args[0].str;
    return f;
  }
  if (c.name == "AFSpecial_Format" && shaped(c, "i") && inRange(c, 0, 0, static_cast<int>(kSpecials.size()) - 1)) {
    const auto& s = kSpecials[static_cast<size_t>(intArg(c, 0))];
    f.Kind = kFormatSpecial;
    f.Special = s.name;
    f.Pattern = s.mask;
    return f;
  }
  return std::nullopt;
}

}  // namespace

std::optional<ValueFormat> RecogniseFormat(std::string_view js) {
  auto c = readCall(js);
  if (!c) return std::nullopt;
  return formatFromCall(*c);
}

std::optional<ValueFormat> RecogniseKeystroke(std::string_view js) {
  auto c = readCall(js);
  if (!c) return std::nullopt;
  // A keystroke call accepts what its format call shows, and takes the same arguments.
  static const std::map<std::string, std::string, std::less<>> formatOf = {
      {"AFNumber_Keystroke", "AFNumber_Format"}, {"AFPercent_Keystroke", "AFPercent_Format"},
      {"AFDate_KeystrokeEx", "AFDate_FormatEx"}, {"AFDate_Keystroke", "AFDate_Format"},
      {"AFTime_KeystrokeEx", "AFTime_FormatEx"}, {"AFSpecial_Keystroke", "AFSpecial_Format"}};
  if (auto it = formatOf.find(c->name); it != formatOf.end()) {
    c->name = it->second;
    return formatFromCall(*c);
  }
  ValueFormat f;
  // AFTime_Keystroke accepts any time whatever its argument; forms pass an index or a pattern.
  if (c->name == "AFTime_Keystroke") {
    f.Kind = kFormatTime;
    if (shaped(*c, "i") && inRange(*c, 0, 0, static_cast<int>(kTimePatterns.size()) - 1)) {
      f.Pattern = kTimePatterns[static_cast<size_t>(intArg(*c, 0))];
      return f;
    }
    if (shaped(*c, "s") && validPattern(c->args[0].str, true)) {
      f.Pattern = c->args[0].str;
      return f;
    }
    return std::nullopt;
  }
  if (c->name == "AFSpecial_KeystrokeEx" && shaped(*c, "s") && !c->args[0].str.empty()) {
    for (char m : c->args[0].str) {
      // '*' and '?' stand for runs of any length in some viewers; we do not guess at them.
      if (m == '*' || m == '?' || static_cast<unsigned char>(m) >= 0x80 || m < 0x20) return std::nullopt;
    }
    f.Kind = kFormatSpecial;
    f.Special = kSpecialMask;
    f.Pattern = c->args[0].str;
    return f;
  }
  return std::nullopt;
}

std::optional<ValueRange> RecogniseRange(std::string_view js) {
  auto c = readCall(js);
  if (!c || c->name != "AFRange_Validate" || !shaped(*c, "bnbn")) return std::nullopt;
  ValueRange r;
  if (c->args[0].flag) r.Min = c->args[1].num;
  if (c->args[2].flag) r.Max = c->args[3].num;
  return r;
}

std::optional<Calculation> RecogniseCalculation(std::string_view js) {
  if (auto sfn = recogniseSFN(js)) return sfn;
  auto c = readCall(js);
  if (!c || c->name != "AFSimple_Calculate" || c->args.size() != 2 || c->args[0].k != Literal::Kind::string)
    return std::nullopt;
  static const std::map<std::string, const char*, std::less<>> kinds = {
      {"SUM", kCalcSum}, {"PRD", kCalcProduct}, {"AVG", kCalcAverage}, {"MIN", kCalcMinimum}, {"MAX", kCalcMaximum}};
  auto kind = kinds.find(c->args[0].str);
  if (kind == kinds.end()) return std::nullopt;
  Calculation calc;
  calc.Kind = kind->second;
  const auto& list = c->args[1];
  if (list.k == Literal::Kind::strings) {
    calc.Fields = list.list;
  } else if (list.k == Literal::Kind::string) {
    // A string lists the names separated by commas.
    for (auto& name : base::Split(list.str, ',')) calc.Fields.emplace_back(base::TrimSpace(name));
  } else {
    return std::nullopt;
  }
  for (const auto& name : calc.Fields) {
    if (name.empty()) return std::nullopt;
  }
  return calc;
}

namespace {

// An exact token (operators such as "===" are not split), after white space.
bool token(Scanner& sc, std::string_view t) {
  sc.space();
  if (!base::StartsWith(sc.rest(), t)) return false;
  sc.skip(t.size());
  return true;
}

// `this.getField("name").value`, `getField("name").value` or `event.value` (own: name empty).
std::optional<std::string> readValueOperand(Scanner& sc) {
  Scanner at = sc;
  if (at.word("event")) {
    if (!at.eat('.') || !at.word("value")) return std::nullopt;
    sc = at;
    return std::string();
  }
  if (at.word("this") && !at.eat('.')) return std::nullopt;
  if (!at.word("getField") || !at.eat('(')) return std::nullopt;
  auto name = at.string();
  if (!name || name->empty() || !at.eat(')') || !at.eat('.') || !at.word("value")) return std::nullopt;
  sc = at;
  return name;
}

class VisibilityParser {
 public:
  explicit VisibilityParser(Scanner& sc) : sc_(sc) {}
  bool orExpr(std::vector<VisibilityStep>& out, int depth = 0) {
    if (depth > kMaxDepth || !andExpr(out, depth)) return false;
    while (token(sc_, "||")) {
      if (!andExpr(out, depth)) return false;
      out.push_back({'|', "", "", true});
    }
    return true;
  }

 private:
  static constexpr int kMaxDepth = 64;
  bool andExpr(std::vector<VisibilityStep>& out, int depth) {
    if (!unary(out, depth)) return false;
    while (token(sc_, "&&")) {
      if (!unary(out, depth)) return false;
      out.push_back({'&', "", "", true});
    }
    return true;
  }
  bool unary(std::vector<VisibilityStep>& out, int depth) {
    if (depth > kMaxDepth) return false;
    sc_.space();
    if (sc_.peek('!') && !base::StartsWith(sc_.rest(), "!=")) {
      sc_.skip(1);
      if (!unary(out, depth + 1)) return false;
      out.push_back({'!', "", "", true});
      return true;
    }
    if (sc_.eat('(')) return orExpr(out, depth + 1) && sc_.eat(')');
    for (bool b : {true, false}) {
      if (sc_.word(b ? "true" : "false")) {
        out.push_back({'k', "", "", b});
        return true;
      }
    }
    return comparison(out);
  }
  std::optional<bool> equality() {
    if (token(sc_, "===") || token(sc_, "==")) return true;
    if (token(sc_, "!==") || token(sc_, "!=")) return false;
    return std::nullopt;
  }
  bool comparison(std::vector<VisibilityStep>& out) {
    if (auto field = readValueOperand(sc_)) {
      auto eq = equality();
      auto lit = eq ? sc_.string() : std::nullopt;
      if (!lit) return false;
      out.push_back({'t', *field, *lit, *eq});
      return true;
    }
    auto lit = sc_.string();
    if (!lit) return false;
    auto eq = equality();
    auto field = eq ? readValueOperand(sc_) : std::nullopt;
    if (!field) return false;
    out.push_back({'t', *field, *lit, *eq});
    return true;
  }
  Scanner& sc_;
};

// `display.hidden` or `display.visible`: whether it hides.
std::optional<bool> displayConstant(Scanner& sc) {
  if (!sc.word("display") || !sc.eat('.')) return std::nullopt;
  if (sc.word("hidden")) return true;
  if (sc.word("visible")) return false;
  return std::nullopt;
}

}  // namespace

std::optional<VisibilityRule> RecogniseVisibility(std::string_view js) {
  Scanner sc(js);
  if (!sc.word("event") || !sc.eat('.') || !sc.word("target") || !sc.eat('.')) return std::nullopt;
  VisibilityRule rule;
  if (sc.word("hidden")) {
    if (!token(sc, "=") || sc.peek('=')) return std::nullopt;
    VisibilityParser vp(sc);
    if (!vp.orExpr(rule.Hidden)) return std::nullopt;
  } else if (sc.word("display")) {
    if (!token(sc, "=") || sc.peek('=')) return std::nullopt;
    Scanner constant = sc;
    if (auto hides = displayConstant(constant)) {
      rule.Hidden.push_back({'k', "", "", *hides});
      sc = constant;
    } else {
      VisibilityParser vp(sc);
      if (!vp.orExpr(rule.Hidden) || !sc.eat('?')) return std::nullopt;
      auto whenTrue = displayConstant(sc);
      if (!whenTrue || !sc.eat(':')) return std::nullopt;
      auto whenFalse = displayConstant(sc);
      if (!whenFalse || *whenFalse == *whenTrue) return std::nullopt;
      if (!*whenTrue) rule.Hidden.push_back({'!', "", "", true});
    }
  } else {
    return std::nullopt;
  }
  sc.eat(';');
  sc.space();
  if (!sc.done()) return std::nullopt;
  return rule;
}

bool EvaluateHidden(const VisibilityRule& rule, const std::function<std::string(const std::string&)>& value) {
  std::vector<bool> stack;
  for (const auto& step : rule.Hidden) {
    if (step.Op == 't' || step.Op == 'k') {
      bool result = step.Equal;
      if (step.Op == 't') {
        std::string v = value(step.Field);
        bool same = v == step.Literal;
        // A field's value is a number when it reads as one, and 0 == "" in JavaScript.
        if (!same && step.Literal.empty() && !v.empty()) {
          auto n = ReadNumber(v);
          same = n && *n == 0;
        }
        result = step.Equal ? same : !same;
      }
      stack.push_back(result);
      continue;
    }
    if (step.Op == '!') {
      if (stack.empty()) return false;
      stack.back() = !stack.back();
      continue;
    }
    if (stack.size() < 2) return false;
    bool b = stack.back();
    stack.pop_back();
    stack.back() = step.Op == '&' ? (stack.back() && b) : (stack.back() || b);
  }
  return stack.size() == 1 && stack.back();
}

FieldLogic RecogniseFieldLogic(const FieldScripts& given, std::optional<int> co) {
  // A script of white space alone does nothing.
  FieldScripts scripts = given;
  for (auto* js : {&scripts.Format, &scripts.Keystroke, &scripts.Validate, &scripts.Calculate}) {
    if (*js && base::TrimSpace(**js).empty()) js->reset();
  }
  FieldLogic l;
  ValueFormat script;
  script.Kind = kFormatScript;
  if (scripts.Keystroke) l.Keystroke = RecogniseKeystroke(*scripts.Keystroke);
  if (scripts.Format) {
    l.Format = RecogniseFormat(*scripts.Format);
    if (!l.Format) l.Format = script;
  } else if (scripts.Keystroke) {
    // Without a format script the field shows what the keystroke rule lets it store.
    l.Format = l.Keystroke ? *l.Keystroke : script;
  }
  // A number format takes numbers only, whatever the keystroke script (a form's own, or none):
  // what it shows of anything else is no number, and calculations read it as 0.
  if (!l.Keystroke && l.Format && (l.Format->Kind == kFormatNumber || l.Format->Kind == kFormatPercent)) {
    l.Keystroke = *l.Format;
    l.Keystroke->AnyMark = true;
  }
  // A show/hide rule is what the field's validation does when that is its whole script.
  if (scripts.Validate) l.Visibility = RecogniseVisibility(*scripts.Validate);
  if (scripts.Validate && !l.Visibility) {
    l.Range = RecogniseRange(*scripts.Validate);
    if (!l.Range) l.Range = ValueRange{std::nullopt, std::nullopt, true};
  }
  if (scripts.Calculate) {
    l.Calc = RecogniseCalculation(*scripts.Calculate);
    if (!l.Calc) l.Calc = Calculation{kCalcScript, {}, {}, std::nullopt};
    l.Calc->Order = co;
  }
  return l;
}

// ---- the rules ----------------------------------------------------------------------------------

std::optional<double> ReadNumber(std::string_view value) {
  std::string_view s = base::TrimSpace(value);
  if (!typedNumber(s, '.') && !typedNumber(s, ',')) return std::nullopt;
  std::string text(s);
  for (auto& c : text) {
    if (c == ',') c = '.';
  }
  if (!text.empty() && text[0] == '+') text.erase(0, 1);
  // from_chars wants a digit before the point.
  size_t at = !text.empty() && text[0] == '-' ? 1 : 0;
  if (at < text.size() && text[at] == '.') text.insert(at, "0");
  double v = 0;
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || p != text.data() + text.size()) return std::nullopt;
  return v;
}

std::string NumberText(double v) {
  if (!std::isfinite(v)) return "";
  if (v == 0) return "0";
  std::string sign = v < 0 ? "-" : "";
  std::string digits;
  int n = 0;
  shortestDigits(std::fabs(v), digits, n);
  int k = static_cast<int>(digits.size());
  if (k <= n && n <= 21) return sign + digits + std::string(static_cast<size_t>(n - k), '0');
  if (0 < n && n <= 21)
    return sign + digits.substr(0, static_cast<size_t>(n)) + "." + digits.substr(static_cast<size_t>(n));
  if (-6 < n && n <= 0) return sign + "0." + std::string(static_cast<size_t>(-n), '0') + digits;
  std::string mantissa = digits.substr(0, 1) + (k > 1 ? "." + digits.substr(1) : "");
  return fmt::format("{}{}e{}{}", sign, mantissa, n - 1 >= 0 ? "+" : "-", std::abs(n - 1));
}

std::string FormatValue(const ValueFormat& f, std::string_view value) {
  if (base::TrimSpace(value).empty()) return std::string(value);
  if (f.Kind == kFormatNumber || f.Kind == kFormatPercent) {
    auto n = ReadNumber(value);
    if (!n) return std::string(value);
    bool percent = f.Kind == kFormatPercent;
    double v = percent ? *n * 100 : *n;
    std::string body = fixedText(v, f.Decimals, f.SepStyle);
    bool negative = v < 0 && !allZero(body);
    if (percent) {
      body = f.CurrencyPrepend ? "%" + body : body + "%";
      return negative ? "-" + body : body;
    }
    body = f.CurrencyPrepend ? f.Currency + body : body + f.Currency;
    if (!negative) return body;
    // Styles 1 and 3 are also drawn in red by viewers; the text is what differs here.
    if (f.NegStyle == 0) return "-" + body;
    if (f.NegStyle == 1) return body;
    return "(" + body + ")";
  }
  if (f.Kind == kFormatDate || f.Kind == kFormatTime) {
    auto v = parseDateValue(value, f.Pattern, f.Kind == kFormatTime);
    return v ? printDate(f.Pattern, *v) : std::string(value);
  }
  if (f.Kind == kFormatSpecial) {
    if (f.Special == kSpecialMask) return fillMask(f.Pattern, value).value_or(std::string(value));
    const auto* rule = specialOf(f.Special);
    auto digits = specialDigits(value);
    if (!rule || !digits) return std::string(value);
    for (const char* mask : {rule->mask, rule->shortMask}) {
      if (mask && digits->size() == maskDigits(mask)) return *fillMask(mask, *digits);
    }
  }
  return std::string(value);
}

base::Result<std::string> CommitValue(const ValueFormat& rule, std::string_view value) {
  std::string_view s = base::TrimSpace(value);
  if (s.empty()) return std::string();
  if (rule.Kind == kFormatNumber || rule.Kind == kFormatPercent) {
    char mark = decimalMark(rule.SepStyle);
    if (rule.AnyMark) {
      if (!ReadNumber(s)) return base::Failf("\"{}\" is not a number", s);
      return std::string(s);
    }
    if (!typedNumber(s, mark)) {
      return base::Failf("\"{}\" is not a number{}", s, mark == ',' ? " (decimal mark \",\")" : "");
    }
    return std::string(s);
  }
  if (rule.Kind == kFormatDate || rule.Kind == kFormatTime) {
    bool time = rule.Kind == kFormatTime;
    auto v = parseDateValue(s, rule.Pattern, time);
    if (!v) return base::Failf("\"{}\" is not a {} of the form {}", s, time ? "time" : "date", rule.Pattern);
    // Stored as the form shows it, so that every reader of /V gets the form's own notation.
    return printDate(rule.Pattern, *v);
  }
  if (rule.Kind == kFormatSpecial) {
    if (rule.Special == kSpecialMask) {
      auto filled = fillMask(rule.Pattern, s);
      if (!filled) return base::Failf("\"{}\" does not fit the mask {}", s, rule.Pattern);
      return *filled;
    }
    const auto* special = specialOf(rule.Special);
    if (!special) return std::string(s);
    auto digits = specialDigits(s);
    bool fits = digits && (digits->size() == maskDigits(special->mask) ||
                           (special->shortMask && digits->size() == maskDigits(special->shortMask)));
    if (!fits) return base::Failf("\"{}\" is not {}", s, special->what);
    // The digits alone; the format script adds the separators when it shows them.
    return *digits;
  }
  return std::string(value);
}

base::Status CheckCells(std::string_view shown, int cells) {
  size_t n = base::RuneCount(shown);
  if (cells <= 0 || n <= static_cast<size_t>(cells)) return base::Ok();
  return base::Failf("\"{}\" takes {} cells and the field has {}", shown, n, cells);
}

base::Status CheckRange(const ValueRange& r, std::string_view value) {
  if (r.Script) return base::Ok();
  auto n = ReadNumber(value);
  if (!n) return base::Ok();
  bool low = r.Min && *n < *r.Min;
  bool high = r.Max && *n > *r.Max;
  if (!low && !high) return base::Ok();
  if (r.Min && r.Max) {
    return base::Failf("{} is not between {} and {}", base::TrimSpace(value), NumberText(*r.Min), NumberText(*r.Max));
  }
  if (r.Min) return base::Failf("{} is less than {}", base::TrimSpace(value), NumberText(*r.Min));
  return base::Failf("{} is more than {}", base::TrimSpace(value), NumberText(*r.Max));
}

std::optional<double> Evaluate(const Calculation& c,
                               const std::function<std::vector<double>(const std::string&)>& value) {
  if (c.Kind == kCalcExpression) {
    std::vector<double> stack;
    for (const auto& step : c.Program) {
      if (!step.Field.empty()) {
        auto vs = value(step.Field);
        stack.push_back(vs.empty() ? 0 : vs.front());
        continue;
      }
      if (step.Number) {
        stack.push_back(*step.Number);
        continue;
      }
      if (step.Op == 'n') {
        if (stack.empty()) return std::nullopt;
        stack.back() = -stack.back();
        continue;
      }
      if (stack.size() < 2) return std::nullopt;
      double b = stack.back();
      stack.pop_back();
      double& a = stack.back();
      switch (step.Op) {
        case '+':
          a = a + b;
          break;
        case '-':
          a = a - b;
          break;
        case '*':
          a = a * b;
          break;
        case '/':
          a = a / b;
          break;
        default:
          return std::nullopt;
      }
    }
    if (stack.size() != 1) return std::nullopt;
    return stack.front();
  }
  if (c.Kind == kCalcScript) return std::nullopt;
  std::vector<double> all;
  for (const auto& name : c.Fields) {
    for (double v : value(name)) all.push_back(v);
  }
  if (all.empty()) return 0.0;
  double out = c.Kind == kCalcProduct ? 1 : c.Kind == kCalcMinimum || c.Kind == kCalcMaximum ? all.front() : 0;
  for (double v : all) {
    if (c.Kind == kCalcSum || c.Kind == kCalcAverage)
      out += v;
    else if (c.Kind == kCalcProduct)
      out *= v;
    else if (c.Kind == kCalcMinimum)
      out = std::min(out, v);
    else if (c.Kind == kCalcMaximum)
      out = std::max(out, v);
  }
  if (c.Kind == kCalcAverage) out /= static_cast<double>(all.size());
  return out;
}

}  // namespace pdfprocessor
