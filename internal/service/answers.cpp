// The fill endpoints' request body, a JSON array of {"id": integer, "value": string}, and the
// Markdown fill's group rule. Kept apart from the handlers that use them, so that the fuzz target
// built with clang links them without qpdf.
//
// Read straight from the body with a reader of our own rather than through a JSON document: a
// body at the size limit is mostly one or two strings, and a document (or nlohmann's SAX lexer,
// which keeps the raw token beside the decoded one) would hold each of them two or three times.
// The reader accepts exactly what nlohmann's strict parser accepts (RFC 8259; a NUL byte after
// the value ends the input, non-finite numbers are refused), and a key given twice in one object
// counts with its last value, as in nlohmann's ordered objects.
#include <locale.h>

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/field_types.h"
#include "base/strings.h"
#include "service/answers.h"
#include "shortcode/shortcode.h"

namespace service {

namespace {

// What an "id" or "value" key of an answer holds, as far as the answer cares.
enum class ValueKind { null, unsignedInt, signedInt, string, other };

struct KeyedValue {
  std::string key;  // the exact key text
  bool isID = false;
  ValueKind kind = ValueKind::other;
  uint64_t u = 0;
  int64_t i = 0;
  std::string text;
};

bool equalsLower(std::string_view key, std::string_view lower) {
  if (key.size() != lower.size()) return false;
  for (size_t k = 0; k < key.size(); ++k) {
    char c = key[k];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != lower[k]) return false;
  }
  return true;
}

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

class Reader {
 public:
  explicit Reader(std::string_view s) : s_(s) {}

  void skipSpace() {
    while (pos_ < s_.size() && (s_[pos_] == ' ' || s_[pos_] == '\t' || s_[pos_] == '\n' || s_[pos_] == '\r')) ++pos_;
  }
  // The input ends at its last byte or at a NUL byte where a token would start.
  bool atEnd() const { return pos_ >= s_.size() || s_[pos_] == '\0'; }
  bool peek(char c) const { return pos_ < s_.size() && s_[pos_] == c; }
  bool take(char c) {
    if (!peek(c)) return false;
    ++pos_;
    return true;
  }
  bool literal(std::string_view word) {
    if (s_.substr(pos_, word.size()) != word) return false;
    pos_ += word.size();
    return true;
  }

  // A string at the current quote; decoded into out when given (reserved to its raw length
  // first, so a large value is held once, at its final size).
  bool string(std::string* out) {
    if (!take('"')) return false;
    if (out) {
      size_t end = pos_;
      while (end < s_.size() && s_[end] != '"') end += s_[end] == '\\' ? 2 : 1;
      out->clear();
      out->reserve(std::min(end, s_.size()) - pos_);
    }
    for (;;) {
      if (pos_ >= s_.size()) return false;
      auto c = static_cast<unsigned char>(s_[pos_]);
      if (c == '"') {
        ++pos_;
        return true;
      }
      if (c < 0x20) return false;
      if (c == '\\') {
        if (!escape(out)) return false;
        continue;
      }
      if (c < 0x80) {
        // A run of plain ASCII at once.
        size_t start = pos_;
        while (pos_ < s_.size()) {
          auto d = static_cast<unsigned char>(s_[pos_]);
          if (d < 0x20 || d >= 0x80 || d == '"' || d == '\\') break;
          ++pos_;
        }
        if (out) out->append(s_.data() + start, pos_ - start);
        continue;
      }
      size_t len = utf8Length(pos_);
      if (len == 0) return false;
      if (out) out->append(s_.data() + pos_, len);
      pos_ += len;
    }
  }

  // A number token; its kind, or nothing when it is malformed or not finite.
  std::optional<ValueKind> number(uint64_t& u, int64_t& i) {
    size_t start = pos_;
    bool negative = take('-');
    if (take('0')) {
    } else if (pos_ < s_.size() && s_[pos_] >= '1' && s_[pos_] <= '9') {
      skipDigits();
    } else {
      return std::nullopt;
    }
    bool integral = true;
    if (take('.')) {
      integral = false;
      if (!skipDigits()) return std::nullopt;
    }
    if (peek('e') || peek('E')) {
      ++pos_;
      integral = false;
      if (!take('+')) take('-');
      if (!skipDigits()) return std::nullopt;
    }
    const char* b = s_.data() + start;
    const char* e = s_.data() + pos_;
    if (integral) {
      if (!negative) {
        if (auto r = std::from_chars(b, e, u); r.ec == std::errc() && r.ptr == e) return ValueKind::unsignedInt;
      } else {
        if (auto r = std::from_chars(b, e, i); r.ec == std::errc() && r.ptr == e) return ValueKind::signedInt;
      }
    }
    // Other numbers are read as doubles; one that overflows is refused.
    static locale_t cLocale = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
    std::string token(b, e);
    double d = strtod_l(token.c_str(), nullptr, cLocale);
    if (!std::isfinite(d)) return std::nullopt;
    return ValueKind::other;
  }

  // Any value, checked and dropped. Nesting is followed with a stack, not recursion: a body may
  // open millions of arrays.
  bool skipValue() {
    std::vector<bool> inObject;  // one entry per open container
    for (;;) {
      skipSpace();
      bool closed = false;
      if (take('[')) {
        skipSpace();
        if (!take(']')) {
          inObject.push_back(false);
          continue;
        }
        closed = true;
      } else if (take('{')) {
        skipSpace();
        if (!take('}')) {
          inObject.push_back(true);
          if (!objectKey()) return false;
          continue;
        }
        closed = true;
      }
      if (!closed && !scalar()) return false;
      // After a value: close containers or move to the next member.
      for (;;) {
        if (inObject.empty()) return true;
        skipSpace();
        if (take(',')) {
          if (inObject.back() && !objectKey()) return false;
          break;
        }
        if (!take(inObject.back() ? '}' : ']')) return false;
        inObject.pop_back();
      }
    }
  }

 private:
  // A key and its colon inside an object being skipped.
  bool objectKey() {
    skipSpace();
    if (!string(nullptr)) return false;
    skipSpace();
    return take(':');
  }

  bool scalar() {
    if (peek('"')) return string(nullptr);
    if (literal("true") || literal("false") || literal("null")) return true;
    uint64_t u = 0;
    int64_t i = 0;
    return number(u, i).has_value();
  }

  bool skipDigits() {
    size_t start = pos_;
    while (pos_ < s_.size() && s_[pos_] >= '0' && s_[pos_] <= '9') ++pos_;
    return pos_ > start;
  }

  int hex4() {
    if (pos_ + 4 > s_.size()) return -1;
    int v = 0;
    for (int k = 0; k < 4; ++k) {
      int d = hexDigit(s_[pos_ + k]);
      if (d < 0) return -1;
      v = v * 16 + d;
    }
    pos_ += 4;
    return v;
  }

  bool escape(std::string* out) {
    ++pos_;  // the backslash
    if (pos_ >= s_.size()) return false;
    char c = s_[pos_++];
    char plain = 0;
    switch (c) {
      case '"':
      case '\\':
      case '/':
        plain = c;
        break;
      case 'b':
        plain = '\b';
        break;
      case 'f':
        plain = '\f';
        break;
      case 'n':
        plain = '\n';
        break;
      case 'r':
        plain = '\r';
        break;
      case 't':
        plain = '\t';
        break;
      case 'u':
        break;
      default:
        return false;
    }
    if (c != 'u') {
      if (out) out->push_back(plain);
      return true;
    }
    int first = hex4();
    if (first < 0) return false;
    uint32_t cp = static_cast<uint32_t>(first);
    if (first >= 0xD800 && first <= 0xDBFF) {
      if (!take('\\') || !take('u')) return false;
      int second = hex4();
      if (second < 0xDC00 || second > 0xDFFF) return false;
      cp = 0x10000 + ((cp - 0xD800) << 10) + static_cast<uint32_t>(second - 0xDC00);
    } else if (first >= 0xDC00 && first <= 0xDFFF) {
      return false;
    }
    if (out) base::AppendRune(*out, cp);
    return true;
  }

  // The length of the well-formed UTF-8 sequence at p (RFC 3629), or 0.
  size_t utf8Length(size_t p) const {
    auto at = [&](size_t k) -> int { return p + k < s_.size() ? static_cast<unsigned char>(s_[p + k]) : -1; };
    auto in = [&](size_t k, int lo, int hi) { return at(k) >= lo && at(k) <= hi; };
    int c = at(0);
    if (c >= 0xC2 && c <= 0xDF) return in(1, 0x80, 0xBF) ? 2 : 0;
    if (c == 0xE0) return in(1, 0xA0, 0xBF) && in(2, 0x80, 0xBF) ? 3 : 0;
    if ((c >= 0xE1 && c <= 0xEC) || c == 0xEE || c == 0xEF) return in(1, 0x80, 0xBF) && in(2, 0x80, 0xBF) ? 3 : 0;
    if (c == 0xED) return in(1, 0x80, 0x9F) && in(2, 0x80, 0xBF) ? 3 : 0;
    if (c == 0xF0) return in(1, 0x90, 0xBF) && in(2, 0x80, 0xBF) && in(3, 0x80, 0xBF) ? 4 : 0;
    if (c >= 0xF1 && c <= 0xF3) return in(1, 0x80, 0xBF) && in(2, 0x80, 0xBF) && in(3, 0x80, 0xBF) ? 4 : 0;
    if (c == 0xF4) return in(1, 0x80, 0x8F) && in(2, 0x80, 0xBF) && in(3, 0x80, 0xBF) ? 4 : 0;
    return 0;
  }

  std::string_view s_;
  size_t pos_ = 0;
};

// One answer object, the reader at its opening brace. Its id and value go into values; false
// when the object is malformed or an id or value is of the wrong kind.
bool readAnswer(Reader& in, AnswerValues& values) {
  in.take('{');
  std::vector<KeyedValue> keyed;  // the id and value keys in order of first appearance
  in.skipSpace();
  if (!in.take('}')) {
    for (;;) {
      in.skipSpace();
      std::string key;
      if (!in.string(&key)) return false;
      in.skipSpace();
      if (!in.take(':')) return false;
      in.skipSpace();
      bool isID = equalsLower(key, "id");
      if (!isID && !equalsLower(key, "value")) {
        if (!in.skipValue()) return false;
      } else {
        KeyedValue v;
        v.isID = isID;
        if (in.literal("null")) {
          v.kind = ValueKind::null;
        } else if (in.peek('"')) {
          v.kind = ValueKind::string;
          if (!in.string(isID ? nullptr : &v.text)) return false;
        } else if (in.peek('-') || (in.peek('0') || in.peek('1') || in.peek('2') || in.peek('3') || in.peek('4') ||
                                    in.peek('5') || in.peek('6') || in.peek('7') || in.peek('8') || in.peek('9'))) {
          auto kind = in.number(v.u, v.i);
          if (!kind) return false;
          v.kind = *kind;
        } else {
          v.kind = ValueKind::other;
          if (!in.skipValue()) return false;
        }
        v.key = std::move(key);
        bool replaced = false;
        for (auto& k : keyed) {
          if (k.key == v.key) {
            k = std::move(v);
            replaced = true;
            break;
          }
        }
        if (!replaced) keyed.push_back(std::move(v));
      }
      in.skipSpace();
      if (in.take('}')) break;
      if (!in.take(',')) return false;
    }
  }
  int64_t id = 0;
  std::string value;
  for (auto& k : keyed) {
    if (k.kind == ValueKind::null) continue;
    if (k.isID) {
      if (k.kind == ValueKind::unsignedInt) {
        if (k.u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return false;
        id = static_cast<int64_t>(k.u);
      } else if (k.kind == ValueKind::signedInt) {
        id = k.i;
      } else {
        return false;
      }
    } else {
      if (k.kind != ValueKind::string) return false;
      value = std::move(k.text);
    }
  }
  values[id] = std::move(value);
  return true;
}

}  // namespace

std::optional<AnswerValues> decodeAnswers(std::string_view body) {
  // JSON text has no byte-order mark.
  if (body.starts_with("\xEF\xBB\xBF")) return std::nullopt;
  Reader in(body);
  AnswerValues values;
  in.skipSpace();
  if (in.literal("null")) {
    // Nothing answered.
  } else if (in.take('[')) {
    in.skipSpace();
    if (!in.take(']')) {
      for (;;) {
        in.skipSpace();
        if (in.literal("null")) {
          values[0] = std::string();
        } else if (in.peek('{')) {
          if (!readAnswer(in, values)) return std::nullopt;
        } else {
          return std::nullopt;
        }
        in.skipSpace();
        if (in.take(']')) break;
        if (!in.take(',')) return std::nullopt;
      }
    }
  } else {
    return std::nullopt;
  }
  in.skipSpace();
  if (!in.atEnd()) return std::nullopt;
  return values;
}

// The group type the fill applies: all members must share one identical type.
std::string fillGroupType(const std::vector<int64_t>& members, const std::map<int64_t, shortcode::Field>& byIdx) {
  std::vector<std::string> types;
  for (int64_t idx : members) {
    auto it = byIdx.find(idx);
    if (it != byIdx.end()) types.push_back(it->second.Type);
  }
  if (types.size() < 2) return "";
  for (const auto& t : types) {
    if (t != types[0]) return "";
  }
  static const std::set<std::string> textTypes = {base::kFieldTel,     base::kFieldURL,   base::kFieldDate,
                                                  base::kFieldText,    base::kFieldEmail, base::kFieldNumber,
                                                  base::kFieldTextarea};
  if (textTypes.count(types[0])) return base::kGroupMultiline;
  if (types[0] == base::kFieldRadio) return base::kGroupRadio;
  if (types[0] == base::kFieldButton) return base::kGroupCheckbox;
  return "";
}

}  // namespace service
