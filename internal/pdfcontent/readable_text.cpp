// Whether a text read from a PDF is text a person can read, and the text it stands for when it is
// a legacy encoding read the wrong way. Forms made in East Asian office software store Shift-JIS or
// GBK bytes where PDFDocEncoding is expected, so "はい" arrives as "‚Í‚¢"; subset fonts without a
// usable encoding map character codes to glyph numbers, so a page reads "(YRLUQRWLFHHW" where it
// shows "Voir notice et".
#include <iconv.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <optional>
#include <string>
#include <string_view>

#include "base/strings.h"
#include "pdfcontent/pdfcontent.h"

namespace pdfcontent {

namespace {

// Code points of the bytes 0x80 to 0x9F in Windows-1252 and in PDFDocEncoding (0 where the byte
// stands for nothing); 0xA0 to 0xFF are Latin-1 in both, but for PDFDocEncoding's 0xAD.
constexpr std::array<char32_t, 32> kWindows1252High = {0x20AC, 0,      0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021,
                                                       0x02C6, 0x2030, 0x0160, 0x2039, 0x0152, 0,      0x017D, 0,
                                                       0,      0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,
                                                       0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0,      0x017E, 0x0178};
constexpr std::array<char32_t, 32> kPDFDocHigh = {0x2022, 0x2020, 0x2021, 0x2026, 0x2014, 0x2013, 0x0192, 0x2044,
                                                  0x2039, 0x203A, 0x2212, 0x2030, 0x201E, 0x201C, 0x201D, 0x2018,
                                                  0x2019, 0x201A, 0x2122, 0xFB01, 0xFB02, 0x0141, 0x0152, 0x0160,
                                                  0x0178, 0x017D, 0x0131, 0x0142, 0x0153, 0x0161, 0x017E, 0};

// The byte a single-byte encoding writes for r, or nothing.
std::optional<unsigned char> byteOf(char32_t r, const std::array<char32_t, 32>& high) {
  if (r < 0x80 || (r >= 0xA0 && r <= 0xFF)) return static_cast<unsigned char>(r);
  for (size_t i = 0; i < high.size(); ++i) {
    if (high[i] != 0 && high[i] == r) return static_cast<unsigned char>(0x80 + i);
  }
  return std::nullopt;
}

// The bytes text would be in that encoding, when every character has one.
std::optional<std::string> singleBytes(std::string_view text, const std::array<char32_t, 32>& high) {
  std::string out;
  for (char32_t r : base::ToRunes(text)) {
    auto b = byteOf(r, high);
    if (!b) return std::nullopt;
    out += static_cast<char>(*b);
  }
  return out;
}

bool validUTF8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    size_t before = i;
    char32_t r = base::DecodeRune(s, i);
    if (r == 0xFFFD && !(i - before == 3 && s.substr(before, 3) == "\xEF\xBF\xBD")) return false;
  }
  return true;
}

// bytes in the encoding named (iconv's name) as UTF-8; nothing when they are not valid there.
std::optional<std::string> decodeAs(const char* encoding, std::string_view bytes) {
  iconv_t cd = iconv_open("UTF-8", encoding);
  if (cd == reinterpret_cast<iconv_t>(-1)) return std::nullopt;
  std::string in(bytes);
  std::string out(bytes.size() * 4 + 16, '\0');
  char* inPtr = in.data();
  size_t inLeft = in.size();
  char* outPtr = out.data();
  size_t outLeft = out.size();
  size_t r = iconv(cd, &inPtr, &inLeft, &outPtr, &outLeft);
  iconv_close(cd);
  if (r == static_cast<size_t>(-1) || inLeft != 0) return std::nullopt;
  out.resize(out.size() - outLeft);
  return out;
}

bool isKana(char32_t r) { return (r >= 0x3040 && r <= 0x30FF) || (r >= 0xFF66 && r <= 0xFF9F); }
bool isHan(char32_t r) { return (r >= 0x4E00 && r <= 0x9FFF) || (r >= 0x3400 && r <= 0x4DBF); }
bool isCJKPunctuation(char32_t r) { return (r >= 0x3000 && r <= 0x303F) || (r >= 0xFF01 && r <= 0xFF65); }

// How much decoded reads as East Asian text: every character beyond ASCII is kana, Han or
// their punctuation (else -1), kana counting double since a Han-only reading is the weaker guess.
int eastAsianScore(std::string_view decoded) {
  int score = 0;
  for (char32_t r : base::ToRunes(decoded)) {
    if (r < 0x80) {
      if (r < 0x20) return -1;
      continue;
    }
    if (isKana(r)) {
      score += 2;
    } else if (isHan(r) || isCJKPunctuation(r)) {
      score += 1;
    } else {
      return -1;
    }
  }
  return score;
}

// The East Asian text bytes stand for, when they read as one.
std::optional<std::string> eastAsianText(std::string_view bytes) {
  std::optional<std::string> best;
  int bestScore = 0;
  for (const char* encoding : {"SHIFT_JIS", "CP932", "GBK"}) {
    auto decoded = decodeAs(encoding, bytes);
    if (!decoded) continue;
    int score = eastAsianScore(*decoded);
    if (score > bestScore) {
      best = std::move(decoded);
      bestScore = score;
    }
  }
  return best;
}

size_t nonASCIICount(std::string_view s) {
  return static_cast<size_t>(
      std::count_if(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) >= 0x80; }));
}

bool isVowel(char c) {
  switch (c) {
    case 'a':
    case 'e':
    case 'i':
    case 'o':
    case 'u':
    case 'y':
    case 'A':
    case 'E':
    case 'I':
    case 'O':
    case 'U':
    case 'Y':
      return true;
    default:
      return false;
  }
}

}  // namespace

// Code of a glyph whose font maps the code to the glyph's number in the standard Macintosh order:
// the character it shows is 29 further on.
constexpr int kGlyphOrderShift = 29;

bool IsShiftedText(std::string_view word) {
  // Letters that shifted back read as a word with vowels, where as they stand they have almost
  // none: lower case a, e, i, o, u come out as D, H, L, R, X.
  size_t letters = 0, vowels = 0, shiftedVowels = 0, shiftedLetters = 0, shiftedLower = 0;
  for (char c : word) {
    unsigned char u = static_cast<unsigned char>(c);
    if (u >= 0x80 || (c >= 'a' && c <= 'z')) return false;
    bool letter = c >= 'A' && c <= 'Z';
    if (letter) {
      ++letters;
      if (isVowel(c) && c != 'Y') ++vowels;
    }
    int shifted = u + kGlyphOrderShift;
    if (u > 0x20 && shifted <= 'z' && ((shifted >= 'a' && shifted <= 'z') || (shifted >= 'A' && shifted <= 'Z'))) {
      ++shiftedLetters;
      if (shifted >= 'a') ++shiftedLower;
      if (isVowel(static_cast<char>(shifted))) ++shiftedVowels;
    }
  }
  if (letters < 4 || shiftedLetters < 4) return false;
  // Shifted back, a word is mostly lower case letters ("(HH:MM)" is not).
  return vowels * 6 <= letters && shiftedVowels * 20 >= shiftedLetters * 7 && 4 * shiftedLower >= 3 * word.size();
}

std::optional<std::string> ReadableText(std::string_view raw) {
  std::string_view text = base::TrimSpace(raw);
  if (text.empty()) return std::string();
  if (!validUTF8(text)) {
    // Bytes of a name or a string in no Unicode encoding: an East Asian code page, else Latin-1.
    if (auto cjk = eastAsianText(text)) return cjk;
    if (auto latin = decodeAs("WINDOWS-1252", text)) return ReadableText(*latin);
    return std::nullopt;
  }
  for (char32_t r : base::ToRunes(text)) {
    if ((r < 0x20 && r != '\t' && r != '\n' && r != '\r') || r == 0xFFFD || (r >= 0x80 && r < 0xA0)) {
      return std::nullopt;
    }
  }
  // Mostly characters beyond ASCII, each one byte of a single-byte encoding: the bytes of another
  // encoding read as that one.
  size_t runes = base::RuneCount(text);
  size_t ascii = 0;
  for (char32_t r : base::ToRunes(text)) ascii += r < 0x80 ? 1 : 0;
  if (runes - ascii >= 2) {
    for (const auto* high : {&kWindows1252High, &kPDFDocHigh}) {
      auto bytes = singleBytes(text, *high);
      if (!bytes) continue;
      // UTF-8 read as single bytes: "Ã©" for "é".
      if (nonASCIICount(*bytes) > 0 && validUTF8(*bytes) && base::RuneCount(*bytes) < runes) {
        return ReadableText(*bytes);
      }
      if (auto cjk = eastAsianText(*bytes)) {
        // A few accented letters in Latin words decode as a kanji or two by chance; mojibake is
        // mostly high bytes.
        if (2 * nonASCIICount(*bytes) >= bytes->size() - std::count(bytes->begin(), bytes->end(), ' ')) return cjk;
      }
    }
  }
  // Glyph numbers read as characters.
  size_t words = 0, shifted = 0;
  for (const auto& w : base::Split(std::string(text), ' ')) {
    if (w.empty()) continue;
    ++words;
    if (IsShiftedText(w)) ++shifted;
  }
  if (shifted > 0 && 3 * shifted >= words) return std::nullopt;
  return std::string(text);
}

}  // namespace pdfcontent
