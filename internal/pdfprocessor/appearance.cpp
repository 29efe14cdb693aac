// Appearance streams for filled text and choice widgets.
//
// Viewers that show stored appearances only (printing, image export, many mobile viewers) show
// nothing but what we write here, so every filled value is drawn by us, in any script:
//
// Font. The field's /DA names a font of the form's /DR. It is used when it is a simple font whose
// single-byte encoding we know (WinAnsi, MacRoman, Standard; codes changed by /Differences are
// not trusted), is not an embedded subset (its glyphs may be missing) and can encode every
// character of the value. A /DA font missing from /DR becomes a standard font we add (Helvetica,
// Times or Courier after its name, WinAnsi). Any other value is shaped with HarfBuzz in a Unicode
// font installed from Debian (DejaVu Sans, Noto Sans, Noto Sans CJK, ... the first that covers
// the value) and drawn with a subset of it embedded as a Type0 font: Identity-H, /W widths and a
// /ToUnicode map, so the text also stays searchable and extractable.
//
// Widths. A font's /Widths, else the metric-compatible URW fonts (Nimbus Sans, Roman, Mono PS)
// for the standard 14 fonts, else DejaVu, read through HarfBuzz at run time.
//
// Layout, in the widget box turned by /MK /R:
//   - /MK /BG fills the box; /MK /BC strokes the border (/BS width and style, solid, dashed or
//     underlined; beveled and inset borders are drawn solid but keep their double inset);
//   - the text is clipped to the box less the border, and kept 2 points from the border at the
//     sides and 1 at the top and bottom;
//   - /DA and /Q are the widget's own, else its field's, else the form's;
//   - one line: centred vertically, aligned by /Q also when too wide for the box (then clipped);
//     auto size (0 Tf) fills the height and shrinks until the value fits the width, to 4 points
//     at the least;
//   - multi-line (flag bit 13): wrapped at spaces (anywhere in CJK text, inside a word only when
//     the word alone is too wide) from the top, lines 1.15 sizes apart; auto size starts at 12 and
//     shrinks to 4 until the lines fit and no word is broken; only whole lines are drawn, never
//     one the box would cut;
//   - comb (flag bit 25 with /MaxLen, one line): one character centred in each of /MaxLen cells,
//     the cells in use placed by /Q, the cells divided by lines when there is a border; a longer
//     value (the fill endpoints refuse one) is drawn as one plain line;
//   - list boxes (choice fields without the combo flag): one option a row from /TI, scrolled to
//     the selection, the selected options highlighted;
//   - password fields (flag bit 14) show one asterisk per character.
//
// Direction. Each paragraph (each line of a multi-line value, each option of a list) goes through
// the Unicode bidirectional algorithm (FriBidi); its runs of one level and one script are shaped
// each in its own direction, lines are broken in logical order and then put in visual order. A
// right-to-left paragraph is right-aligned when no /Q is given.
#include "pdfprocessor/appearance.h"

#include <fmt/format.h>
#include <fribidi.h>
#include <hb-ot.h>
#include <hb-subset.h>
#include <hb.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <qpdf/QPDF.hh>
#include <qpdf/QUtil.hh>
#include <set>
#include <sstream>
#include <string_view>
#include <vector>

#include "base/strings.h"
#include "base/task_pool.h"

namespace pdfprocessor::detail {

namespace {

constexpr int kMaxFieldDepth = 64;

constexpr long long kFlagMultiline = 1LL << 12;
constexpr long long kFlagPassword = 1LL << 13;
constexpr long long kFlagFileSelect = 1LL << 20;
constexpr long long kFlagCombo = 1LL << 17;
constexpr long long kFlagMultiSelect = 1LL << 21;
constexpr long long kFlagComb = 1LL << 24;

// The highlight viewers put behind the selected options of a list box.
constexpr const char* kListHighlight = "0.6 0.757 0.855 rg";

constexpr double kSidePadding = 2;
constexpr double kEdgePadding = 1;
constexpr double kLineFactor = 1.15;
constexpr double kMultilineAutoSize = 12;
constexpr double kMinAutoSize = 4;
// The room of a comb with more cells than this is told as a plain line's: no cell would show.
constexpr long long kMaxCombCells = 1000;

// Unicode fonts tried in order for values the form's font cannot show; the first covering every
// character wins, else the one covering most.
// The CJK collection holds one face per written form of Han (cjk): its face is chosen by the
// language of the text (see cjkFaceFor).
struct FontFile {
  const char* path;
  unsigned index;
  bool cjk = false;
};
constexpr FontFile kUnicodeFonts[] = {
    {"/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf", 0},
    {"/usr/share/fonts/truetype/noto/NotoSans-Regular.ttf", 0},
    {"/usr/share/fonts/opentype/noto/NotoSansCJK-Regular.ttc", 0, true},
    {"/usr/share/fonts/truetype/noto/NotoSansArabic-Regular.ttf", 0},
    {"/usr/share/fonts/truetype/noto/NotoSansHebrew-Regular.ttf", 0},
    {"/usr/share/fonts/truetype/noto/NotoSansDevanagari-Regular.ttf", 0},
    {"/usr/share/fonts/truetype/noto/NotoSansThai-Regular.ttf", 0},
    {"/usr/share/fonts/truetype/noto/NotoSansArmenian-Regular.ttf", 0},
    {"/usr/share/fonts/truetype/noto/NotoSansGeorgian-Regular.ttf", 0},
    {"/usr/share/fonts/truetype/noto/NotoSansSymbols-Regular.ttf", 0},
    {"/usr/share/fonts/truetype/noto/NotoSansSymbols2-Regular.ttf", 0},
    // Emoji with monochrome outlines: the colour emoji font holds bitmaps only, which a PDF font
    // cannot carry.
    {"/usr/share/fonts/truetype/ancient-scripts/Symbola_hint.ttf", 0},
};

// Faces of the Noto Sans CJK collection.
constexpr unsigned kCJKJapanese = 0, kCJKKorean = 1, kCJKSimplified = 2, kCJKTraditional = 3, kCJKHongKong = 4;

bool isHangul(char32_t c) {
  return (c >= 0x1100 && c <= 0x11FF) || (c >= 0x3130 && c <= 0x318F) || (c >= 0xA960 && c <= 0xA97F) ||
         (c >= 0xAC00 && c <= 0xD7FF);
}
bool isKana(char32_t c) {
  return (c >= 0x3040 && c <= 0x30FF) || (c >= 0x31F0 && c <= 0x31FF) || (c >= 0xFF66 && c <= 0xFF9F) ||
         (c >= 0x1B000 && c <= 0x1B16F);
}

// The face of the CJK collection for a text: Hangul is Korean and kana Japanese whatever the
// document says; Han alone takes the document's language (BCP 47, as /Lang holds it), and
// Simplified Chinese when it names none of the four.
unsigned cjkFaceFor(const std::vector<std::pair<char32_t, size_t>>& text, const std::string& lang) {
  bool hangul = false, kana = false;
  for (auto [c, n] : text) {
    hangul = hangul || isHangul(c);
    kana = kana || isKana(c);
  }
  if (hangul) return kCJKKorean;
  if (kana) return kCJKJapanese;
  std::string l;
  for (char c : lang) l += c == '_' ? '-' : static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  auto is = [&](std::string_view tag) { return l == tag || l.starts_with(std::string(tag) + "-"); };
  if (is("ja")) return kCJKJapanese;
  if (is("ko")) return kCJKKorean;
  if (is("zh-hk") || is("zh-mo") || is("yue") || is("zh-hant-hk") || is("zh-hant-mo")) return kCJKHongKong;
  if (is("zh-tw") || is("zh-hant") || is("lzh")) return kCJKTraditional;
  return kCJKSimplified;
}

// Characters that draw nothing of their own (joiners, variation selectors): no face needs them.
bool drawsNothing(char32_t c) {
  return c == 0x200B || c == 0x200C || c == 0x200D || c == 0x2060 || (c >= 0xFE00 && c <= 0xFE0F) ||
         (c >= 0xE0100 && c <= 0xE01EF) || (c >= 0xE0020 && c <= 0xE007F);
}
constexpr const char* kURWDir = "/usr/share/fonts/opentype/urw-base35/";
constexpr const char* kFallbackMetrics = "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf";
constexpr const char* kFallbackMonoMetrics = "/usr/share/fonts/truetype/dejavu/DejaVuSansMono.ttf";

// ---------------------------------------------------------------------------------------------
// Owning handles for the HarfBuzz objects a fill makes and drops again.

template <typename T, void (*Destroy)(T*)>
struct HBDestroy {
  void operator()(T* p) const { Destroy(p); }
};
using HBBuffer = std::unique_ptr<hb_buffer_t, HBDestroy<hb_buffer_t, hb_buffer_destroy>>;
using HBSubsetInput = std::unique_ptr<hb_subset_input_t, HBDestroy<hb_subset_input_t, hb_subset_input_destroy>>;
using HBSubsetPlan = std::unique_ptr<hb_subset_plan_t, HBDestroy<hb_subset_plan_t, hb_subset_plan_destroy>>;
using HBFace = std::unique_ptr<hb_face_t, HBDestroy<hb_face_t, hb_face_destroy>>;
using HBBlob = std::unique_ptr<hb_blob_t, HBDestroy<hb_blob_t, hb_blob_destroy>>;

// ---------------------------------------------------------------------------------------------
// Font faces, loaded once per process and shared by every fill (HarfBuzz objects are safe to
// use from several threads once made immutable).

struct Face {
  hb_face_t* hbFace = nullptr;
  hb_font_t* hbFont = nullptr;
  unsigned upem = 1000;
  bool cff = false;
  std::string psName;
  double ascent = 800, descent = -200, capHeight = 700;  // 1/1000 em

  double advance(hb_codepoint_t gid) const { return hb_font_get_glyph_h_advance(hbFont, gid) * 1000.0 / upem; }
  std::optional<hb_codepoint_t> glyph(char32_t u) const {
    hb_codepoint_t g = 0;
    if (!hb_font_get_nominal_glyph(hbFont, u, &g)) return std::nullopt;
    return g;
  }
};

// Made once and never destroyed, so that a preparing thread still running at exit finds them.
std::mutex& gFacesMutex = *new std::mutex;
auto& gFaces = *new std::map<std::pair<std::string, unsigned>, std::unique_ptr<Face>>;

// Subsets of a face are cut from a preprocessed copy once the face is in regular use: preparing
// it takes seconds for a CJK font, after which a subset takes well under a millisecond instead of
// tens. The copy is made on a thread of its own so that no fill waits for it.
struct SubsetSourceState {
  int uses = 0;
  bool started = false;
  hb_face_t* ready = nullptr;
};
auto& gSubsetSources = *new std::map<const Face*, SubsetSourceState>;
constexpr int kUsesBeforePreprocess = 3;
// Each face is prepared on a worker of its own, started for it and ended after;
// exit waits for none of them.
auto& gPreprocessing = *new base::TaskPool({.threads = std::numeric_limits<int64_t>::max(), .onDemand = true});

const Face* loadFace(const std::string& path, unsigned index) {
  std::lock_guard lock(gFacesMutex);
  auto key = std::make_pair(path, index);
  if (auto it = gFaces.find(key); it != gFaces.end()) return it->second.get();
  std::unique_ptr<Face> f;
  if (hb_blob_t* blob = hb_blob_create_from_file_or_fail(path.c_str())) {
    hb_face_t* hf = hb_face_create(blob, index);
    hb_blob_destroy(blob);
    if (hb_face_get_glyph_count(hf) > 0) {
      f = std::make_unique<Face>();
      f->hbFace = hf;
      hb_face_make_immutable(hf);
      f->hbFont = hb_font_create(hf);
      hb_font_make_immutable(f->hbFont);
      f->upem = hb_face_get_upem(hf);
      hb_blob_t* cff = hb_face_reference_table(hf, HB_TAG('C', 'F', 'F', ' '));
      f->cff = hb_blob_get_length(cff) > 0;
      hb_blob_destroy(cff);
      char name[128];
      unsigned len = sizeof name;
      if (hb_ot_name_get_utf8(hf, HB_OT_NAME_ID_POSTSCRIPT_NAME, HB_LANGUAGE_INVALID, &len, name) > 0) {
        f->psName.assign(name, len);
      }
      hb_position_t v = 0;
      if (hb_ot_metrics_get_position(f->hbFont, HB_OT_METRICS_TAG_HORIZONTAL_ASCENDER, &v))
        f->ascent = v * 1000.0 / f->upem;
      if (hb_ot_metrics_get_position(f->hbFont, HB_OT_METRICS_TAG_HORIZONTAL_DESCENDER, &v))
        f->descent = v * 1000.0 / f->upem;
      if (hb_ot_metrics_get_position(f->hbFont, HB_OT_METRICS_TAG_CAP_HEIGHT, &v) && v > 0)
        f->capHeight = v * 1000.0 / f->upem;
    } else {
      hb_face_destroy(hf);
    }
  }
  return (gFaces[key] = std::move(f)).get();
}

hb_face_t* subsetSource(const Face* f) {
  std::lock_guard lock(gFacesMutex);
  auto& st = gSubsetSources[f];
  if (st.ready) return st.ready;
  if (++st.uses >= kUsesBeforePreprocess && !st.started) {
    st.started = true;
    gPreprocessing.Submit([f] {
      hb_face_t* prepared = hb_subset_preprocess(f->hbFace);
      std::lock_guard lock(gFacesMutex);
      gSubsetSources[f].ready = prepared;
    });
  }
  return f->hbFace;
}

// ---------------------------------------------------------------------------------------------
// Small helpers.

std::string num(double v) {
  if (std::abs(v) < 0.0005) return "0";
  std::string s = fmt::format("{:.3f}", v);
  while (s.back() == '0') s.pop_back();
  if (s.back() == '.') s.pop_back();
  return s;
}

// Decodes UTF-8 (base::DecodeRune: a malformed byte becomes U+FFFD), calling f for each character
// until it returns false.
template <typename F>
void eachChar(const std::string& s, F f) {
  for (size_t i = 0; i < s.size();) {
    if (!f(base::DecodeRune(s, i))) return;
  }
}

// The first limit characters of s; cut tells whether there were more.
std::u32string decodeUTF8(const std::string& s, size_t limit, bool& cut) {
  std::u32string out;
  cut = false;
  eachChar(s, [&](char32_t c) {
    if (out.size() == limit) {
      cut = true;
      return false;
    }
    out.push_back(c);
    return true;
  });
  return out;
}

bool isSpace(char32_t c) { return c == U' ' || c == U'\t' || c == 0x3000 || c == 0xA0; }
// Text that may break before or after any character (CJK ideographs, kana, Hangul, full-width forms).
bool breaksAnywhere(char32_t c) {
  return (c >= 0x2E80 && c <= 0x9FFF) || (c >= 0xAC00 && c <= 0xD7AF) || (c >= 0xF900 && c <= 0xFAFF) ||
         (c >= 0xFF00 && c <= 0xFFEF) || (c >= 0x20000 && c <= 0x3FFFF);
}

std::string hex16(unsigned v) { return fmt::format("{:04X}", v); }

std::string utf16Hex(const std::u32string& s) {
  std::string out;
  for (char32_t c : s) {
    if (c >= 0x10000) {
      c -= 0x10000;
      out += hex16(0xD800 + (c >> 10)) + hex16(0xDC00 + (c & 0x3FF));
    } else {
      out += hex16(c);
    }
  }
  return out;
}

// A colour operand array of /MK (0, 1, 3 or 4 components) as a fill or stroke operator; empty
// for no colour.
std::string colorOp(QPDFObjectHandle arr, bool stroke) {
  if (!arr.isArray()) return "";
  std::vector<double> c;
  for (auto& v : arr.aitems()) {
    if (!v.isNumber()) return "";
    c.push_back(v.getNumericValue());
  }
  std::string ops;
  for (double v : c) ops += num(v) + " ";
  switch (c.size()) {
    case 1:
      return ops + (stroke ? "G" : "g");
    case 3:
      return ops + (stroke ? "RG" : "rg");
    case 4:
      return ops + (stroke ? "K" : "k");
    default:
      return "";
  }
}

// ---------------------------------------------------------------------------------------------
// /DA: font resource name, size and the text colour.

struct DefaultAppearance {
  std::string font;  // with the slash; empty when none
  double size = 0;
  std::string color = "0 g";
};

// Whether a token could be a font name that lost its slash: a word that is no number and none of
// the operators a /DA holds.
bool bareFontName(const std::string& t) {
  static const std::set<std::string> kOperators = {"g",  "G",  "rg",  "RG",  "k",  "K",  "cs", "CS",
                                                   "sc", "SC", "scn", "SCN", "Tc", "Tw", "Tz", "TL",
                                                   "Ts", "Tr", "Tf",  "BT",  "ET", "q",  "Q"};
  if (t.empty() || !std::isalpha(static_cast<unsigned char>(t[0])) || kOperators.count(t)) return false;
  return std::all_of(t.begin(), t.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_' || c == ',' || c == '+';
  });
}

DefaultAppearance parseDA(const std::string& da) {
  DefaultAppearance out;
  std::istringstream in(da);
  std::vector<std::string> t;
  for (std::string s; in >> s;) t.push_back(s);
  auto isNum = [](const std::string& s) { return QUtil::is_number(s.c_str()); };
  for (size_t i = 0; i < t.size(); ++i) {
    const auto& op = t[i];
    // A damaged /DA is read as viewers read it: the number before Tf is the size, and the token
    // before it the font, with or without its slash ("Courier 12 Tf").
    if (op == "Tf" && i >= 1 && isNum(t[i - 1])) {
      out.size = std::max(0.0, std::atof(t[i - 1].c_str()));
      out.font.clear();
      if (i >= 2 && t[i - 2].starts_with('/')) {
        out.font = t[i - 2];
      } else if (i >= 2 && bareFontName(t[i - 2])) {
        out.font = "/" + t[i - 2];
      }
    }
    size_t n = op == "g" ? 1 : op == "rg" ? 3 : op == "k" ? 4 : 0;
    if (n == 0 || i < n) continue;
    bool ok = true;
    std::string c;
    for (size_t k = i - n; k < i; ++k) {
      ok = ok && isNum(t[k]);
      c += t[k] + " ";
    }
    if (ok) out.color = c + op;
  }
  return out;
}

// ---------------------------------------------------------------------------------------------
// The form's own simple fonts.

enum class EncodingKind { winAnsi, macRoman, standard };

// A simple font whose codes we can trust, with the widths to measure it.
struct SimpleFont {
  QPDFObjectHandle dict;
  EncodingKind enc = EncodingKind::standard;
  std::set<int> overridden;  // codes moved by /Differences
  int firstChar = 0;
  std::vector<double> widths;  // /Widths from firstChar; empty when absent
  double missingWidth = 0;
  const Face* metrics = nullptr;  // widths by character when /Widths has none
  double ascent = 718, descent = -207;

  std::optional<unsigned char> encode(char32_t u) const {
    std::optional<unsigned char> code;
    if (u >= 0x20 && u < 0x7f && !(enc == EncodingKind::standard && (u == U'\'' || u == U'`'))) {
      code = static_cast<unsigned char>(u);
    } else if (enc == EncodingKind::standard) {
      if (u == 0x2019) code = 0x27;
      if (u == 0x2018) code = 0x60;
    } else if (u >= 0x80) {
      std::string out;
      std::string in = QUtil::toUTF8(u);
      bool ok = enc == EncodingKind::winAnsi ? QUtil::utf8_to_win_ansi(in, out) : QUtil::utf8_to_mac_roman(in, out);
      if (ok && out.size() == 1) code = static_cast<unsigned char>(out[0]);
    }
    if (code && overridden.count(*code)) return std::nullopt;
    return code;
  }

  double width(unsigned char code, char32_t u) const {
    int i = static_cast<int>(code) - firstChar;
    if (i >= 0 && i < static_cast<int>(widths.size())) return widths[i];
    if (missingWidth > 0) return missingWidth;
    if (metrics) {
      if (auto g = metrics->glyph(u)) return metrics->advance(*g);
    }
    return 500;
  }
};

// Standard font metrics by name: the URW clone of Helvetica, Times or Courier in the right
// weight and slant, DejaVu when those are not installed. Ascent and descent are those of the
// standard fonts' own metrics.
struct StandardMetrics {
  const Face* metrics;
  double ascent, descent;
};

StandardMetrics metricsFor(const std::string& baseName) {
  std::string n = baseName;
  for (auto& c : n) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  bool bold = n.find("bold") != std::string::npos || n.find("hebo") != std::string::npos ||
              n.find("tibo") != std::string::npos || n.find("cobo") != std::string::npos;
  bool italic = n.find("italic") != std::string::npos || n.find("oblique") != std::string::npos ||
                n.find("tiit") != std::string::npos || n.find("heob") != std::string::npos;
  const char* family = "NimbusSans";
  double asc = 718, desc = -207;
  bool mono = n.find("cour") != std::string::npos || n.find("mono") != std::string::npos;
  if (mono) {
    family = "NimbusMonoPS", asc = 629, desc = -157;
  } else if (n.find("times") != std::string::npos || n.find("tiro") != std::string::npos ||
             n.find("tibo") != std::string::npos || n.find("tiit") != std::string::npos ||
             n.find("serif") != std::string::npos) {
    family = "NimbusRoman", asc = 683, desc = -217;
  }
  const char* style = bold && italic ? "BoldItalic" : bold ? "Bold" : italic ? "Italic" : "Regular";
  const Face* f = loadFace(fmt::format("{}{}-{}.otf", kURWDir, family, style), 0);
  if (!f) f = loadFace(mono ? kFallbackMonoMetrics : kFallbackMetrics, 0);
  return {f, asc, desc};
}

bool isSubsetName(const std::string& n) {
  if (n.size() < 8 || n[7] != '+') return false;
  return std::all_of(n.begin() + 1, n.begin() + 7, [](char c) { return c >= 'A' && c <= 'Z'; });
}

std::optional<EncodingKind> encodingByName(const std::string& n) {
  if (n == "/WinAnsiEncoding") return EncodingKind::winAnsi;
  if (n == "/MacRomanEncoding") return EncodingKind::macRoman;
  if (n == "/StandardEncoding") return EncodingKind::standard;
  return std::nullopt;
}

// The font as a SimpleFont, or nothing when its codes or glyphs cannot be trusted: composite and
// Type3 fonts, embedded subsets, symbol fonts, unknown encodings.
std::optional<SimpleFont> usableSimpleFont(QPDFObjectHandle dict) {
  if (!dict.isDictionary()) return std::nullopt;
  auto subtype = dict.getKey("/Subtype");
  if (!subtype.isName()) return std::nullopt;
  std::string st = subtype.getName();
  if (st != "/Type1" && st != "/TrueType" && st != "/MMType1") return std::nullopt;
  auto baseObj = dict.getKey("/BaseFont");
  std::string base = baseObj.isName() ? baseObj.getName().substr(1) : "";
  if (isSubsetName("/" + base)) return std::nullopt;
  std::string lower = base;
  for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  for (const char* sym : {"symbol", "dingbat", "wingding", "zadb"}) {
    if (lower.find(sym) != std::string::npos) return std::nullopt;
  }
  SimpleFont f;
  f.dict = dict;
  auto desc = dict.getKey("/FontDescriptor");
  auto enc = dict.getKey("/Encoding");
  if (enc.isName()) {
    auto k = encodingByName(enc.getName());
    if (!k) return std::nullopt;
    f.enc = *k;
  } else if (enc.isDictionary()) {
    auto be = enc.getKey("/BaseEncoding");
    if (be.isName()) {
      auto k = encodingByName(be.getName());
      if (!k) return std::nullopt;
      f.enc = *k;
    }
    auto diffs = enc.getKey("/Differences");
    if (diffs.isArray()) {
      int code = 0;
      for (auto& d : diffs.aitems()) {
        if (d.isInteger())
          code = static_cast<int>(d.getIntValue());
        else if (d.isName())
          f.overridden.insert(code++);
      }
    }
  } else if (!enc.isNull()) {
    return std::nullopt;
  } else {
    auto flags = desc.getKeyIfDict("/Flags");
    if (flags.isInteger() && (flags.getIntValue() & 4) && !(flags.getIntValue() & 32)) return std::nullopt;
  }
  auto first = dict.getKey("/FirstChar");
  auto widths = dict.getKey("/Widths");
  if (first.isInteger() && widths.isArray()) {
    f.firstChar = static_cast<int>(first.getIntValue());
    for (auto& w : widths.aitems()) f.widths.push_back(w.isNumber() ? w.getNumericValue() : 0);
  }
  auto mw = desc.getKeyIfDict("/MissingWidth");
  if (mw.isNumber()) f.missingWidth = mw.getNumericValue();
  auto m = metricsFor(base);
  f.metrics = m.metrics;
  f.ascent = m.ascent;
  f.descent = m.descent;
  auto a = desc.getKeyIfDict("/Ascent"), d = desc.getKeyIfDict("/Descent");
  if (a.isNumber() && d.isNumber() && a.getNumericValue() > 0 && d.getNumericValue() <= 0 &&
      a.getNumericValue() - d.getNumericValue() < 2000) {
    f.ascent = a.getNumericValue();
    f.descent = d.getNumericValue();
  }
  return f;
}

// The standard font a /DA name without a resource stands for.
std::string standardFontFor(const std::string& daName) {
  std::string n = daName;
  for (auto& c : n) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  bool bold = n.find("bo") != std::string::npos;
  if (n.find("cour") != std::string::npos || n.find("cobo") != std::string::npos)
    return bold ? "Courier-Bold" : "Courier";
  if (n.find("tim") != std::string::npos || n.find("tiro") != std::string::npos || n.find("tibo") != std::string::npos)
    return bold ? "Times-Bold" : "Times-Roman";
  return bold ? "Helvetica-Bold" : "Helvetica";
}

// ---------------------------------------------------------------------------------------------
// Layout.

// One glyph to draw: a byte code (simple font) or an original glyph id (Unicode face), its
// advance in 1/1000 em, the index of the first character it shows and that character's bidi
// embedding level (odd: right to left).
struct GlyphItem {
  unsigned code;
  double advance;
  size_t cluster;
  uint8_t level = 0;
};

// A paragraph's glyphs in logical order, and whether the paragraph runs right to left.
struct ShapedText {
  std::vector<GlyphItem> items;
  bool rtl = false;
};

// The embedding levels the Unicode bidirectional algorithm resolves for a paragraph, its direction
// taken from its first strong character. Text with no character from U+0590 on holds nothing right
// to left and skips the algorithm.
std::vector<uint8_t> bidiLevels(const std::u32string& text, bool& rtl) {
  rtl = false;
  std::vector<uint8_t> levels(text.size(), 0);
  if (std::none_of(text.begin(), text.end(), [](char32_t c) { return c >= 0x0590; })) return levels;
  auto n = static_cast<FriBidiStrIndex>(text.size());
  const auto* str = reinterpret_cast<const FriBidiChar*>(text.data());
  std::vector<FriBidiCharType> types(text.size());
  std::vector<FriBidiBracketType> brackets(text.size());
  std::vector<FriBidiLevel> resolved(text.size());
  fribidi_get_bidi_types(str, n, types.data());
  fribidi_get_bracket_types(str, n, types.data(), brackets.data());
  FriBidiParType base = FRIBIDI_PAR_ON;
  if (!fribidi_get_par_embedding_levels_ex(types.data(), brackets.data(), n, &base, resolved.data())) return levels;
  rtl = FRIBIDI_IS_RTL(base);
  for (size_t i = 0; i < text.size(); ++i) levels[i] = static_cast<uint8_t>(resolved[i]);
  return levels;
}

// One line's glyphs from logical to visual order (rule L2): from the highest level down to the
// lowest odd one, every run of glyphs at that level or above is reversed.
void toVisualOrder(std::vector<GlyphItem>& items) {
  uint8_t highest = 0, lowestOdd = UINT8_MAX;
  for (const auto& it : items) {
    highest = std::max(highest, it.level);
    if (it.level & 1) lowestOdd = std::min(lowestOdd, it.level);
  }
  if (lowestOdd == UINT8_MAX) return;
  for (int level = highest; level >= lowestOdd; --level) {
    for (size_t i = 0; i < items.size();) {
      if (items[i].level < level) {
        ++i;
        continue;
      }
      size_t j = i;
      while (j < items.size() && items[j].level >= level) ++j;
      std::reverse(items.begin() + static_cast<long>(i), items.begin() + static_cast<long>(j));
      i = j;
    }
  }
}

struct PlacedRun {
  double x, y;
  std::vector<GlyphItem> items;
};

double widthOf(const std::vector<GlyphItem>& items, size_t b, size_t e) {
  double w = 0;
  for (size_t i = b; i < e; ++i) w += items[i].advance;
  return w;
}

// Line ranges [b, e) of items wrapped to maxWidth (1/1000 em units at size 1); spaces at a break
// are dropped. A word is broken only when it is wider than a line by itself; midWord tells whether
// one was.
std::vector<std::pair<size_t, size_t>> wrap(const std::vector<GlyphItem>& items, const std::u32string& text,
                                            double maxWidth, bool* midWord = nullptr) {
  std::vector<std::pair<size_t, size_t>> lines;
  auto charOf = [&](size_t i) { return items[i].cluster < text.size() ? text[items[i].cluster] : U' '; };
  size_t start = 0;
  while (start < items.size()) {
    double w = 0;
    size_t lastBreak = 0;  // end of the line at the last break opportunity (0: none)
    size_t next = 0;       // where the following line starts
    size_t i = start;
    for (; i < items.size(); ++i) {
      char32_t c = charOf(i);
      if (isSpace(c)) {
        lastBreak = i, next = i + 1;
      } else if (i > start && (breaksAnywhere(c) || breaksAnywhere(charOf(i - 1)))) {
        lastBreak = i, next = i;
      }
      w += items[i].advance;
      if (w > maxWidth && !isSpace(c) && i > start) break;
    }
    if (i == items.size()) {
      lines.emplace_back(start, items.size());
      break;
    }
    size_t end = lastBreak > start ? lastBreak : i;
    if (lastBreak <= start) {
      next = i;
      if (midWord) *midWord = true;
    }
    while (end > start && isSpace(charOf(end - 1))) --end;
    lines.emplace_back(start, end);
    while (next < items.size() && isSpace(charOf(next))) ++next;
    start = next;
  }
  return lines;
}

// ---------------------------------------------------------------------------------------------
// Unicode faces in use during one fill.

struct FaceUse {
  const Face* f;
  std::map<unsigned, std::u32string> glyphs;  // original glyph id -> text it shows
  std::map<unsigned, unsigned> newGlyph;      // original glyph id -> the code (CID) that draws it
  QPDFObjectHandle font;                      // the Type0 font, made by Finish
};

// The planned appearance of one widget.
struct Plan {
  QPDFObjectHandle widget;
  double width, height;
  int rotation;
  std::string head;                    // background, border, clip, text state
  const SimpleFont* simple = nullptr;  // or:
  FaceUse* unicode = nullptr;
  double size;
  std::vector<PlacedRun> runs;
};

// A choice field shows the option's display text where /Opt pairs it with the value; display
// holds it then.
const std::string& choiceText(QPDFObjectHandle field, const std::string& value, std::string& display) {
  auto opt = inheritedAttribute(field, "/Opt");
  if (!opt.isArray()) return value;
  for (auto& o : opt.aitems()) {
    if (o.isArray() && o.getArrayNItems() == 2 && o.getArrayItem(0).isString() && o.getArrayItem(1).isString() &&
        o.getArrayItem(0).getUTF8Value() == value) {
      display = o.getArrayItem(1).getUTF8Value();
      return display;
    }
  }
  return value;
}

// One option of a list box as it is shown, and whether the value selects it.
struct ListOption {
  std::string display;
  bool selected;
};

// The options of a list box; the value selects the first option whose export value it is, or every
// such option where several may be selected.
std::vector<ListOption> listOptions(QPDFObjectHandle field, const std::string& value, bool multiSelect) {
  std::vector<ListOption> out;
  auto opt = inheritedAttribute(field, "/Opt");
  if (!opt.isArray()) return out;
  bool found = false;
  for (auto& o : opt.aitems()) {
    std::string exportValue, shownText;
    if (o.isString()) {
      exportValue = shownText = o.getUTF8Value();
    } else if (o.isArray() && o.getArrayNItems() == 2 && o.getArrayItem(0).isString() && o.getArrayItem(1).isString()) {
      exportValue = o.getArrayItem(0).getUTF8Value();
      shownText = o.getArrayItem(1).getUTF8Value();
    } else {
      continue;
    }
    bool selected = exportValue == value && (multiSelect || !found);
    found = found || selected;
    out.push_back({std::move(shownText), selected});
  }
  return out;
}

// How many characters of a value are laid out in a box of w by h points. More can never show: at
// the smallest size text is drawn in, glyphs a tenth of an em wide fill every line of the box
// with this many, twice over. A longer value is drawn cut there, so that a huge answer costs what
// its box can hold, not what it weighs; its /V keeps it whole.
size_t drawableChars(double w, double h, double size, bool multiline) {
  constexpr double kNarrowestGlyph = 0.1;  // em
  constexpr double kAtLeast = 4096;
  double smallest = size > 0 ? size : kMinAutoSize;
  double perLine = w / (smallest * kNarrowestGlyph) + 1;
  double lines = multiline ? h / (smallest * kLineFactor) + 1 : 1;
  double n = std::max(kAtLeast, 2 * perLine * lines);
  return n < 1e15 ? static_cast<size_t>(n) : SIZE_MAX;
}

}  // namespace

QPDFObjectHandle inheritedAttribute(QPDFObjectHandle node, const std::string& key) {
  std::set<QPDFObjGen> seen;
  for (int depth = 0; depth < kMaxFieldDepth && node.isDictionary(); ++depth) {
    auto v = node.getKey(key);
    if (!v.isNull()) return v;
    auto parent = node.getKey("/Parent");
    if (!parent.isDictionary() || (parent.isIndirect() && !seen.insert(parent.getObjGen()).second)) break;
    node = parent;
  }
  return QPDFObjectHandle::newNull();
}

// The number object a PDF parser makes of num(v).
QPDFObjectHandle number(double v) {
  std::string text = num(v);
  long long n = 0;
  if (text.find('.') == std::string::npos) {
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
    if (ec == std::errc() && end == text.data() + text.size()) return QPDFObjectHandle::newInteger(n);
    return QPDFObjectHandle::parse(text);
  }
  return QPDFObjectHandle::newReal(text);
}

struct AppearanceWriter::Impl {
  QPDF& pdf;
  QPDFObjectHandle acroForm;
  std::map<QPDFObjGen, std::unique_ptr<SimpleFont>> formFonts;  // null entry: not usable
  std::map<std::string, std::unique_ptr<SimpleFont>> addedFonts;
  // By place in kUnicodeFonts and face index, for a stable order.
  std::map<std::pair<size_t, unsigned>, std::unique_ptr<FaceUse>> faces;
  std::vector<Plan> plans;
  std::string lang;  // the document's /Lang

  explicit Impl(QPDF& p) : pdf(p), acroForm(p.getRoot().getKey("/AcroForm")) {
    auto l = p.getRoot().getKey("/Lang");
    if (l.isString()) lang = l.getUTF8Value();
  }

  const SimpleFont* formFont(QPDFObjectHandle dict) {
    auto key = dict.isIndirect() ? dict.getObjGen() : QPDFObjGen(-1, static_cast<int>(formFonts.size()));
    auto it = formFonts.find(key);
    if (it != formFonts.end()) return it->second.get();
    auto f = usableSimpleFont(dict);
    auto& slot = formFonts[key];
    if (f) slot = std::make_unique<SimpleFont>(std::move(*f));
    return slot.get();
  }

  // The standard font standing in for a /DA font the form lacks; also put in /DR so that viewers
  // redrawing the field find it.
  const SimpleFont* addedFont(const std::string& daName) {
    std::string base = standardFontFor(daName);
    auto& slot = addedFonts[base];
    if (!slot) {
      auto dict = pdf.makeIndirectObject(QPDFObjectHandle::parse("<< /Type /Font /Subtype /Type1 /BaseFont /" + base +
                                                                 " /Encoding /WinAnsiEncoding >>"));
      slot = std::make_unique<SimpleFont>(*usableSimpleFont(dict));
    }
    if (acroForm.isDictionary() && !daName.empty()) {
      auto dr = acroForm.getKey("/DR");
      if (!dr.isDictionary()) {
        dr = QPDFObjectHandle::newDictionary();
        acroForm.replaceKey("/DR", dr);
      }
      auto fonts = dr.getKey("/Font");
      if (!fonts.isDictionary()) {
        fonts = QPDFObjectHandle::newDictionary();
        dr.replaceKey("/Font", fonts);
      }
      if (!fonts.getKey(daName).isDictionary()) fonts.replaceKey(daName, slot->dict);
    }
    return slot.get();
  }

  // The Unicode face for a text given as its characters with their counts.
  FaceUse* unicodeFace(const std::vector<std::pair<char32_t, size_t>>& text) {
    const Face* best = nullptr;
    std::pair<size_t, unsigned> bestKey;
    size_t bestMissing = SIZE_MAX;
    for (size_t i = 0; i < std::size(kUnicodeFonts); ++i) {
      unsigned index = kUnicodeFonts[i].cjk ? cjkFaceFor(text, lang) : kUnicodeFonts[i].index;
      const Face* f = loadFace(kUnicodeFonts[i].path, index);
      if (!f) continue;
      size_t missing = 0;
      for (auto [c, n] : text) {
        if (c > 0x20 && !isSpace(c) && !drawsNothing(c) && !f->glyph(c)) missing += n;
      }
      if (missing < bestMissing) best = f, bestKey = {i, index}, bestMissing = missing;
      if (missing == 0) break;
    }
    if (!best) return nullptr;
    auto& slot = faces[bestKey];
    if (!slot) slot = std::make_unique<FaceUse>(FaceUse{best, {}, {}, {}});
    return slot.get();
  }

  // Codes of the form's font: it encodes no right-to-left script, so its text runs left to right.
  ShapedText shapeSimple(const SimpleFont& f, const std::u32string& text) {
    ShapedText out;
    for (size_t i = 0; i < text.size(); ++i) {
      auto code = f.encode(text[i]).value_or(' ');
      out.items.push_back({code, f.width(code, text[i]), i});
    }
    return out;
  }

  // Shapes a paragraph run by run: each stretch of one bidi level and one script is shaped with its
  // own direction and script (HarfBuzz joins and mirrors within it), and its glyphs are kept in
  // logical order, so that lines can be broken before they are put in visual order.
  ShapedText shapeUnicode(FaceUse& u, const std::u32string& text) {
    ShapedText out;
    if (text.empty()) return out;
    auto levels = bidiLevels(text, out.rtl);
    // Each character's script; common and inherited ones (spaces, digits, marks) take the script of
    // the text before them, or at the start the first one after.
    hb_unicode_funcs_t* ufuncs = hb_unicode_funcs_get_default();
    std::vector<hb_script_t> scripts(text.size(), HB_SCRIPT_INVALID);
    hb_script_t last = HB_SCRIPT_INVALID;
    for (size_t i = 0; i < text.size(); ++i) {
      hb_script_t sc = hb_unicode_script(ufuncs, text[i]);
      if (sc != HB_SCRIPT_COMMON && sc != HB_SCRIPT_INHERITED && sc != HB_SCRIPT_UNKNOWN) last = sc;
      scripts[i] = last;
    }
    auto firstReal =
        std::find_if(scripts.begin(), scripts.end(), [](hb_script_t sc) { return sc != HB_SCRIPT_INVALID; });
    hb_script_t lead = firstReal == scripts.end() ? HB_SCRIPT_COMMON : *firstReal;
    for (auto it = scripts.begin(); it != firstReal; ++it) *it = lead;

    const auto* data = reinterpret_cast<const uint32_t*>(text.data());
    HBBuffer owned(hb_buffer_create());
    hb_buffer_t* buf = owned.get();
    for (size_t b = 0; b < text.size();) {
      size_t e = b + 1;
      while (e < text.size() && levels[e] == levels[b] && scripts[e] == scripts[b]) ++e;
      bool rtlRun = levels[b] & 1;
      hb_buffer_clear_contents(buf);
      // The whole paragraph is context, so that letters join across run ends.
      hb_buffer_add_utf32(buf, data, static_cast<int>(text.size()), static_cast<unsigned>(b), static_cast<int>(e - b));
      hb_buffer_set_direction(buf, rtlRun ? HB_DIRECTION_RTL : HB_DIRECTION_LTR);
      hb_buffer_set_script(buf, scripts[b]);
      hb_buffer_guess_segment_properties(buf);
      hb_shape(u.f->hbFont, buf, nullptr, 0);
      unsigned n = 0;
      hb_glyph_info_t* info = hb_buffer_get_glyph_infos(buf, &n);
      hb_glyph_position_t* pos = hb_buffer_get_glyph_positions(buf, &n);
      std::vector<size_t> starts;
      for (unsigned i = 0; i < n; ++i) starts.push_back(info[i].cluster);
      std::sort(starts.begin(), starts.end());
      starts.push_back(e);
      size_t from = out.items.size();
      for (unsigned i = 0; i < n; ++i) {
        size_t c = info[i].cluster;
        out.items.push_back({info[i].codepoint, pos[i].x_advance * 1000.0 / u.f->upem, c, levels[b]});
        // The first glyph of a cluster carries the cluster's text for /ToUnicode.
        bool first = i == 0 || info[i - 1].cluster != c;
        if (first && !u.glyphs.count(info[i].codepoint)) {
          size_t end = *std::upper_bound(starts.begin(), starts.end(), c);
          u.glyphs[info[i].codepoint] = text.substr(c, end - c);
        } else {
          u.glyphs.try_emplace(info[i].codepoint);
        }
      }
      // HarfBuzz gives a right-to-left run in visual order.
      if (rtlRun) std::reverse(out.items.begin() + static_cast<long>(from), out.items.end());
      b = e;
    }
    return out;
  }

  // What a widget's field asks of its appearance: its /DA, /Q and flags, and what its value shows.
  struct FieldLook {
    DefaultAppearance da;
    int q = 0;
    bool qGiven = false;
    long long maxLen = 0;
    bool multiline = false;
    bool comb = false;
    std::vector<ListOption> options;  // a list box's rows; empty for any other field
    std::u32string chars;             // the characters drawn, cut to what the box can hold
    bool cut = false;
    // The value's characters with their counts: the font is chosen for the whole value, cut or not.
    std::vector<std::pair<char32_t, size_t>> counts;
  };

  // Where the text goes inside the frame, and how a line of it is aligned.
  struct TextBox {
    double w = 0, h = 0;  // the box as drawn (width and height swapped by a quarter turn)
    double inset = 0, innerW = 0, padW = 0, padH = 0;
    double ascent = 0, descent = 0;
    double ex = 0;  // height of a line's glyphs at size 1
    int q = 0;
    bool qGiven = false, cut = false;

    // Text wider than the box keeps its alignment and is clipped, as viewers draw it; only a value
    // cut short for its size shows its start. Without /Q a right-to-left paragraph is right-aligned.
    double alignX(double tw, bool rtl) const {
      int align = qGiven ? q : rtl ? 2 : 0;
      if (cut) align = rtl ? 2 : 0;
      if (align == 1) return inset + kSidePadding + (padW - tw) / 2;
      if (align == 2) return inset + kSidePadding + padW - tw;
      return inset + kSidePadding;
    }
  };

  // The widget's size and quarter turns from /Rect and /MK /R; false for a box with no area.
  static bool widgetBox(QPDFObjectHandle widget, Plan& p) {
    auto rect = widget.getKey("/Rect");
    if (!rect.isArray() || rect.getArrayNItems() != 4) return false;
    double r[4];
    for (int i = 0; i < 4; ++i) {
      auto v = rect.getArrayItem(i);
      if (!v.isNumber()) return false;
      r[i] = v.getNumericValue();
    }
    double w = std::abs(r[2] - r[0]), h = std::abs(r[3] - r[1]);
    if (!(w > 0 && h > 0) || !std::isfinite(w) || !std::isfinite(h)) return false;
    p.widget = widget;
    auto rot = widget.getKey("/MK").getKeyIfDict("/R");
    p.rotation = rot.isInteger() ? static_cast<int>(((rot.getIntValue() % 360) + 360) % 360) : 0;
    if (p.rotation % 90 != 0) p.rotation = 0;
    if (p.rotation == 90 || p.rotation == 270) std::swap(w, h);
    p.width = w, p.height = h;
    return true;
  }

  FieldLook readLook(QPDFObjectHandle field, QPDFObjectHandle widget, const std::string& value, double w, double h) {
    FieldLook look;
    // A widget's own /DA and /Q win over its field's, as in viewers.
    auto daObj = widget.getKey("/DA");
    if (!daObj.isString()) daObj = inheritedAttribute(field, "/DA");
    if (!daObj.isString()) daObj = acroForm.getKeyIfDict("/DA");
    look.da = parseDA(daObj.isString() ? daObj.getUTF8Value() : "");
    auto qObj = widget.getKey("/Q");
    if (!qObj.isInteger()) qObj = inheritedAttribute(field, "/Q");
    if (!qObj.isInteger()) qObj = acroForm.getKeyIfDict("/Q");
    look.q = qObj.isInteger() ? static_cast<int>(qObj.getIntValue()) : 0;
    look.qGiven = qObj.isInteger();
    auto ffObj = inheritedAttribute(field, "/Ff");
    long long ff = ffObj.isInteger() ? ffObj.getIntValue() : 0;
    auto ft = inheritedAttribute(field, "/FT");
    bool text = !(ft.isName() && ft.getName() == "/Ch");
    look.multiline = text && (ff & kFlagMultiline);
    auto maxLenObj = inheritedAttribute(field, "/MaxLen");
    look.maxLen = maxLenObj.isInteger() ? maxLenObj.getIntValue() : 0;
    look.comb =
        text && (ff & kFlagComb) && look.maxLen > 0 && !(ff & (kFlagMultiline | kFlagPassword | kFlagFileSelect));

    // A list box without options has only its value to show, as a combo box does.
    if (!text && !(ff & kFlagCombo)) look.options = listOptions(field, value, ff & kFlagMultiSelect);
    bool listBox = !look.options.empty();
    std::string listText;
    for (const auto& o : look.options) listText += o.display + "\n";

    std::string display;
    const std::string& shown = listBox ? listText : text ? value : choiceText(field, value, display);
    bool password = text && (ff & kFlagPassword);
    look.chars = decodeUTF8(shown, drawableChars(w, h, look.da.size, look.multiline), look.cut);
    if (password) look.chars.assign(look.chars.size(), U'*');
    if (!look.cut) {
      for (char32_t c : look.chars) look.counts.emplace_back(c, 1);
    } else if (password) {
      look.counts.emplace_back(U'*', 1);
    } else {
      std::map<char32_t, size_t> byChar;
      eachChar(shown, [&](char32_t c) {
        ++byChar[c];
        return true;
      });
      look.counts.assign(byChar.begin(), byChar.end());
    }
    return look;
  }

  // Background, border (with a comb field's cells) and the clip of the text area, into p.head.
  // Returns the inset of the text area from the box's edges.
  static double drawFrame(QPDFObjectHandle widget, const FieldLook& look, Plan& p) {
    const double w = p.width, h = p.height;
    auto mk = widget.getKey("/MK");
    std::string bg = colorOp(mk.getKeyIfDict("/BG"), false);
    std::string bc = colorOp(mk.getKeyIfDict("/BC"), true);
    double bw = 1;
    std::string style = "/S";
    auto bs = widget.getKey("/BS");
    if (bs.isDictionary()) {
      auto bsw = bs.getKey("/W");
      if (bsw.isNumber()) bw = bsw.getNumericValue();
      auto s = bs.getKey("/S");
      if (s.isName()) style = s.getName();
    } else if (auto border = widget.getKey("/Border");
               border.isArray() && border.getArrayNItems() >= 3 && border.getArrayItem(2).isNumber()) {
      bw = border.getArrayItem(2).getNumericValue();
    }
    if (!(bw >= 0) || bw > std::min(w, h) / 2) bw = 0;
    bool drawBorder = !bc.empty() && bw > 0;
    double inset = drawBorder ? (style == "/B" || style == "/I" ? 2 * bw : bw) : 0;
    if (!bg.empty()) p.head += bg + fmt::format(" 0 0 {} {} re f\n", num(w), num(h));
    if (drawBorder) {
      p.head += "q " + bc + " " + num(bw) + " w\n";
      if (style == "/U") {
        p.head += fmt::format("0 {0} m {1} {0} l S\n", num(bw / 2), num(w));
      } else {
        if (style == "/D") {
          auto dash = bs.getKeyIfDict("/D");
          std::string arr = "3";
          if (dash.isArray() && dash.getArrayNItems() > 0) {
            arr.clear();
            for (auto& d : dash.aitems()) arr += (arr.empty() ? "" : " ") + num(d.isNumber() ? d.getNumericValue() : 3);
          }
          p.head += "[" + arr + "] 0 d\n";
        }
        p.head += fmt::format("{0} {0} {1} {2} re S\n", num(bw / 2), num(w - bw), num(h - bw));
      }
      // A bordered comb field shows its cells, as the viewer that made it would.
      for (long long k = 1; look.comb && k < look.maxLen && look.maxLen <= 1000; ++k) {
        double x = w * static_cast<double>(k) / static_cast<double>(look.maxLen);
        p.head += fmt::format("{0} 0 m {0} {1} l S\n", num(x), num(h));
      }
      p.head += "Q\n";
    }
    double innerW = w - 2 * inset, innerH = h - 2 * inset;
    p.head += fmt::format("/Tx BMC\nq\n{0} {0} {1} {2} re W n\n", num(inset), num(std::max(0.0, innerW)),
                          num(std::max(0.0, innerH)));
    return inset;
  }

  // The form's own font when it can show every character, else a Unicode face; into p.
  void chooseFont(const FieldLook& look, Plan& p) {
    const std::string& daFont = look.da.font;
    const SimpleFont* simple = nullptr;
    auto drFont = acroForm.getKeyIfDict("/DR").getKeyIfDict("/Font").getKeyIfDict(daFont.empty() ? "/Helv" : daFont);
    if (drFont.isDictionary()) {
      simple = formFont(drFont);
    } else {
      simple = addedFont(daFont.empty() ? "/Helv" : daFont);
    }
    if (simple) {
      for (auto [c, n] : look.counts) {
        if (c >= 0x20 && !simple->encode(c)) {
          simple = nullptr;
          break;
        }
      }
    }
    FaceUse* uni = simple ? nullptr : unicodeFace(look.counts);
    if (!simple && !uni) simple = addedFont("");  // no Unicode font installed: draw what WinAnsi can
    p.simple = simple;
    p.unicode = uni;
  }

  static TextBox textBoxOf(const FieldLook& look, const Plan& p, double inset) {
    TextBox box;
    box.w = p.width, box.h = p.height;
    box.inset = inset;
    box.innerW = p.width - 2 * inset;
    double innerH = p.height - 2 * inset;
    box.padW = box.innerW - 2 * kSidePadding;
    box.padH = innerH - 2 * kEdgePadding;
    box.ascent = p.simple ? p.simple->ascent : p.unicode->f->ascent;
    box.descent = p.simple ? p.simple->descent : p.unicode->f->descent;
    if (!(box.ascent > box.descent)) box.ascent = 800, box.descent = -200;
    box.ex = (box.ascent - box.descent) / 1000;
    box.q = look.q;
    box.qGiven = look.qGiven;
    box.cut = look.cut;
    return box;
  }

  // The baseline of a multi-line field's first line.
  static double firstBaseline(const TextBox& box, double size) {
    return box.inset + kEdgePadding + box.padH - box.ascent / 1000 * size;
  }

  // How many lines of a multi-line field show whole at this size: each line's glyphs, from its
  // ascent to its descent, lie inside the clipped area. At least one, which a box too small for
  // any shows cut.
  static size_t wholeLines(const TextBox& box, double size) {
    double step = size * kLineFactor;
    double lowest = firstBaseline(box, size) + box.descent / 1000 * size - box.inset;  // above the clip's bottom
    if (!(lowest >= 0) || !(step > 0)) return 1;
    double more = std::floor(lowest / step + 1e-9);
    return more >= 1e6 ? 1000000 : static_cast<size_t>(more) + 1;
  }

  ShapedText shapeFor(const Plan& p, const std::u32string& s) {
    return p.simple ? shapeSimple(*p.simple, s) : shapeUnicode(*p.unicode, s);
  }

  // One option a row from the option /TI names, as far as the box holds; the selected ones on the
  // viewers' highlight. A selection out of view scrolls the list to it, as choosing it would.
  void layoutList(QPDFObjectHandle field, const FieldLook& look, const TextBox& box, Plan& p) {
    const auto& options = look.options;
    double size = look.da.size > 0 ? look.da.size
                                   : std::clamp(box.padH / (box.ex * kLineFactor), kMinAutoSize, kMultilineAutoSize);
    double lineH = size * kLineFactor;
    size_t rows = std::max<size_t>(1, static_cast<size_t>(std::max(0.0, box.padH / lineH)));
    auto tiObj = inheritedAttribute(field, "/TI");
    size_t n = options.size();
    size_t top = tiObj.isInteger() && tiObj.getIntValue() > 0 ? static_cast<size_t>(tiObj.getIntValue()) : 0;
    top = std::min(top, n > rows ? n - rows : 0);
    for (size_t k = 0; k < n; ++k) {
      if (!options[k].selected) continue;
      if (k < top || k >= top + rows) top = std::min(k, n > rows ? n - rows : 0);
      break;
    }
    if (top != 0 || tiObj.isInteger())
      field.replaceKey("/TI", QPDFObjectHandle::newInteger(static_cast<long long>(top)));
    p.size = size;
    double rowTop = box.inset + kEdgePadding + box.padH;
    for (size_t k = top; k < n && k < top + rows; ++k, rowTop -= lineH) {
      if (options[k].selected) {
        p.head += fmt::format("q {} {} {} {} {} re f Q\n", kListHighlight, num(box.inset), num(rowTop - lineH),
                              num(std::max(0.0, box.innerW)), num(lineH));
      }
      bool rowCut = false;
      auto rowChars = decodeUTF8(options[k].display, drawableChars(box.w, box.h, size, false), rowCut);
      for (auto& c : rowChars) {
        if (c < 0x20 || c == 0x2028 || c == 0x2029) c = U' ';
      }
      auto row = shapeFor(p, rowChars);
      toVisualOrder(row.items);
      double tw = widthOf(row.items, 0, row.items.size()) * size / 1000;
      double baseline = rowTop - lineH + (lineH - box.ex * size) / 2 - box.descent / 1000 * size;
      p.runs.push_back({box.alignX(tw, row.rtl), baseline, std::move(row.items)});
    }
  }

  // Paragraphs at line breaks, each wrapped; sizes tried from 12 down when automatic.
  void layoutMultiline(const FieldLook& look, const TextBox& box, Plan& p) {
    const auto& chars = look.chars;
    std::vector<std::u32string> paras(1);
    for (size_t i = 0; i < chars.size(); ++i) {
      char32_t c = chars[i];
      if (c == U'\r' && i + 1 < chars.size() && chars[i + 1] == U'\n') continue;
      if (c == U'\n' || c == U'\r' || c == 0x2028 || c == 0x2029) {
        paras.emplace_back();
      } else {
        paras.back().push_back(c < 0x20 ? U' ' : c);
      }
    }
    std::vector<ShapedText> shaped;
    for (auto& para : paras) shaped.push_back(shapeFor(p, para));
    bool midWord = false;
    auto layout = [&](double size) {
      std::vector<std::pair<size_t, std::pair<size_t, size_t>>> lines;  // paragraph, range
      midWord = false;
      for (size_t k = 0; k < paras.size(); ++k) {
        auto ranges = wrap(shaped[k].items, paras[k], box.padW * 1000 / size, &midWord);
        if (ranges.empty()) ranges.emplace_back(0, 0);
        for (auto& rg : ranges) lines.push_back({k, rg});
      }
      return lines;
    };
    double size = look.da.size;
    auto lines = layout(size > 0 ? size : kMultilineAutoSize);
    if (size <= 0) {
      // Smaller until the lines fit the box and no word has to be broken to fit a line.
      size = kMultilineAutoSize;
      while (size > kMinAutoSize && (midWord || (lines.size() - 1) * size * kLineFactor + size * box.ex > box.padH)) {
        size = std::max(kMinAutoSize, size - 0.5);
        lines = layout(size);
      }
    }
    p.size = size;
    // Whole lines only: a line the box would cut is not drawn (its text stays in /V).
    lines.resize(std::min(lines.size(), wholeLines(box, size)));
    double y = firstBaseline(box, size);
    for (auto& [k, rg] : lines) {
      std::vector<GlyphItem> items(shaped[k].items.begin() + static_cast<long>(rg.first),
                                   shaped[k].items.begin() + static_cast<long>(rg.second));
      toVisualOrder(items);
      double tw = widthOf(items, 0, items.size()) * size / 1000;
      p.runs.push_back({box.alignX(tw, shaped[k].rtl), y, std::move(items)});
      y -= size * kLineFactor;
    }
  }

  // One line, fitted to the box when the size is automatic; a comb field's characters one a cell.
  void layoutLine(const FieldLook& look, const TextBox& box, Plan& p) {
    std::u32string chars = look.chars;
    for (auto& c : chars) {
      if (c < 0x20 || c == 0x2028 || c == 0x2029) c = U' ';
    }
    auto line = shapeFor(p, chars);
    toVisualOrder(line.items);
    auto& items = line.items;
    const long long maxLen = look.maxLen;
    double tw1 = widthOf(items, 0, items.size()) / 1000;  // width at size 1
    // A comb field draws one character a cell. Answers that do not fit its cells are refused
    // before they get here; one that comes anyway (a total computed into it) is drawn as a plain
    // line rather than lose characters.
    bool asComb = look.comb && !look.cut && static_cast<long long>(items.size()) <= maxLen;
    double cell = asComb ? box.w / static_cast<double>(maxLen) : 0;
    double size = look.da.size;
    if (size <= 0) {
      size = box.padH / (box.ex * kLineFactor);
      if (asComb) {
        double widest = 0;
        for (auto& it : items) widest = std::max(widest, it.advance / 1000);
        if (widest > 0) size = std::min(size, (cell - 1) / widest);
      } else if (tw1 > 0) {
        size = std::min(size, box.padW / tw1);
      }
      // Smaller text is unreadable: it is clipped at the box instead, as viewers do.
      size = std::max(size, kMinAutoSize);
      size = std::floor(size * 100) / 100;
    }
    p.size = size;
    double y = (box.h - box.ex * size) / 2 - box.descent / 1000 * size;
    if (asComb) {
      const int q = look.q;
      long long offset = q == 1   ? (maxLen - static_cast<long long>(items.size())) / 2
                         : q == 2 ? maxLen - static_cast<long long>(items.size())
                                  : 0;
      for (size_t i = 0; i < items.size(); ++i) {
        double x = (offset + i) * cell + (cell - items[i].advance * size / 1000) / 2;
        p.runs.push_back({x, y, {items[i]}});
      }
    } else {
      p.runs.push_back({box.alignX(tw1 * size, line.rtl), y, std::move(items)});
    }
  }

  bool add(QPDFObjectHandle field, QPDFObjectHandle widget, const std::string& value) {
    Plan p;
    if (!widgetBox(widget, p)) return false;
    FieldLook look = readLook(field, widget, value, p.width, p.height);
    double inset = drawFrame(widget, look, p);
    chooseFont(look, p);
    TextBox box = textBoxOf(look, p, inset);
    if (!look.options.empty()) {
      layoutList(field, look, box, p);
    } else if (look.multiline) {
      layoutMultiline(look, box, p);
    } else {
      layoutLine(look, box, p);
    }
    p.head += "BT\n" + look.da.color + "\n";
    plans.push_back(std::move(p));
    return true;
  }

  std::optional<TextRoom> room(QPDFObjectHandle field, QPDFObjectHandle widget) {
    Plan p;
    if (!widgetBox(widget, p)) return std::nullopt;
    FieldLook look = readLook(field, widget, "", p.width, p.height);
    double inset = drawFrame(widget, look, p);
    chooseFont(look, p);
    TextBox box = textBoxOf(look, p, inset);
    // An automatic size shrinks as far as the smallest size to fit the answer: that is its room.
    double size = look.da.size > 0 ? look.da.size : kMinAutoSize;
    TextRoom r;
    r.Size = size;
    r.Lines = look.multiline ? static_cast<int>(std::min<size_t>(wholeLines(box, size), INT32_MAX)) : 1;
    if (look.comb && look.maxLen <= kMaxCombCells) {
      r.Chars = static_cast<int>(look.maxLen);
      return r;
    }
    // Characters of ordinary text: the lower-case Latin letters' mean width.
    static const std::u32string kSample = U"abcdefghijklmnopqrstuvwxyz";
    auto sample = shapeFor(p, kSample);
    double mean = widthOf(sample.items, 0, sample.items.size()) / static_cast<double>(kSample.size());
    if (mean <= 0) mean = 500;
    double chars = std::floor(std::max(0.0, box.padW) * 1000 / (mean * size));
    r.Chars = static_cast<int>(std::min(chars, 1e9));
    return r;
  }

  // The font program of the glyphs u drew, cut from its face (empty when HarfBuzz cannot subset
  // it), and u.newGlyph filled with the code each glyph is drawn by.
  static std::string subsetProgram(FaceUse& u) {
    HBSubsetInput input(hb_subset_input_create_or_fail());
    hb_set_t* gids = hb_subset_input_glyph_set(input.get());
    for (auto& [g, _] : u.glyphs) hb_set_add(gids, g);
    hb_set_clear(hb_subset_input_set(input.get(), HB_SUBSET_SETS_LAYOUT_FEATURE_TAG));
    hb_set_t* drop = hb_subset_input_set(input.get(), HB_SUBSET_SETS_DROP_TABLE_TAG);
    for (auto tag : {HB_TAG('G', 'S', 'U', 'B'), HB_TAG('G', 'P', 'O', 'S'), HB_TAG('G', 'D', 'E', 'F'),
                     HB_TAG('B', 'A', 'S', 'E'), HB_TAG('J', 'S', 'T', 'F'), HB_TAG('V', 'O', 'R', 'G'),
                     HB_TAG('v', 'h', 'e', 'a'), HB_TAG('v', 'm', 't', 'x'), HB_TAG('D', 'S', 'I', 'G')}) {
      hb_set_add(drop, tag);
    }
    hb_subset_input_set_flags(input.get(), HB_SUBSET_FLAGS_NO_HINTING | HB_SUBSET_FLAGS_DESUBROUTINIZE);
    HBSubsetPlan sp(hb_subset_plan_create_or_fail(subsetSource(u.f), input.get()));
    input.reset();
    std::string program;
    if (sp) {
      const hb_map_t* map = hb_subset_plan_old_to_new_glyph_mapping(sp.get());
      for (auto& [g, _] : u.glyphs) {
        hb_codepoint_t ng = hb_map_get(map, g);
        // A TrueType subset is drawn by its new glyph ids (CIDToGIDMap /Identity). The CFF fonts
        // we use (Noto Sans CJK) are CID-keyed with CID = glyph id, and the subset keeps each
        // glyph's CID in its charset, so they are drawn by the original ids; their bare CFF is
        // embedded (CIDFontType0C), which viewers read through that charset. (Wrapped as
        // OpenType, some viewers take the codes as glyph ids and others as CIDs.)
        u.newGlyph[g] = ng == HB_MAP_VALUE_INVALID ? 0 : u.f->cff ? g : ng;
      }
      if (HBFace sub{hb_subset_plan_execute_or_fail(sp.get())}) {
        HBBlob blob(u.f->cff ? hb_face_reference_table(sub.get(), HB_TAG('C', 'F', 'F', ' '))
                             : hb_face_reference_blob(sub.get()));
        unsigned len = 0;
        const char* data = hb_blob_get_data(blob.get(), &len);
        program.assign(data, len);
      }
    }
    if (program.empty()) {
      // Without a subset the glyphs still have widths and text; viewers draw them as missing.
      for (auto& [g, _] : u.glyphs) u.newGlyph[g] = g;
    }
    return program;
  }

  // The /W array of u's glyphs by the code they are drawn by, in runs of consecutive codes.
  static std::string cidWidths(const FaceUse& u) {
    std::map<unsigned, long long> widths;
    for (auto& [g, n] : u.newGlyph) widths[n] = std::llround(u.f->advance(g));
    std::string w = "[";
    for (auto it = widths.begin(); it != widths.end();) {
      unsigned start = it->first;
      w += fmt::format("{} [", start);
      unsigned expect = start;
      for (; it != widths.end() && it->first == expect; ++it, ++expect) w += fmt::format("{} ", it->second);
      w.back() = ']';
      w += ' ';
    }
    w += "]";
    return w;
  }

  // The /ToUnicode CMap: each drawn code to the text its glyph shows.
  static std::string toUnicodeCMap(FaceUse& u) {
    std::vector<std::pair<unsigned, std::u32string>> mapped;
    for (auto& [g, text] : u.glyphs) {
      if (!text.empty()) mapped.emplace_back(u.newGlyph[g], text);
    }
    std::sort(mapped.begin(), mapped.end());
    std::string cmap =
        "/CIDInit /ProcSet findresource begin\n12 dict begin\nbegincmap\n"
        "/CIDSystemInfo << /Registry (Adobe) /Ordering (UCS) /Supplement 0 >> def\n"
        "/CMapName /Adobe-Identity-UCS def\n/CMapType 2 def\n"
        "1 begincodespacerange\n<0000> <FFFF>\nendcodespacerange\n";
    for (size_t i = 0; i < mapped.size(); i += 100) {
      size_t n = std::min<size_t>(100, mapped.size() - i);
      cmap += fmt::format("{} beginbfchar\n", n);
      for (size_t k = i; k < i + n; ++k)
        cmap += fmt::format("<{}> <{}>\n", hex16(mapped[k].first), utf16Hex(mapped[k].second));
      cmap += "endbfchar\n";
    }
    cmap += "endcmap\nCMapName currentdict /CMap defineresource pop\nend\nend\n";
    return cmap;
  }

  // Embeds the glyphs one Unicode face drew in this fill as a Type0 font.
  void embed(FaceUse& u) {
    u.glyphs.try_emplace(0);
    std::string program = subsetProgram(u);

    // A subset tag from the glyphs used, so that the same fill gives the same bytes.
    uint64_t hash = 1469598103934665603ULL;
    for (auto& [g, n] : u.newGlyph) hash = (hash ^ (g * 131 + n)) * 1099511628211ULL;
    std::string tag;
    for (int i = 0; i < 6; ++i, hash /= 26) tag.push_back(static_cast<char>('A' + hash % 26));
    std::string ps = u.f->psName.empty() ? "UnicodeFallback" : u.f->psName;
    std::string baseFont = "/" + tag + "+" + ps;

    auto descriptor = QPDFObjectHandle::parse(fmt::format(
        "<< /Type /FontDescriptor /FontName {0} /Flags 4 /FontBBox [-1000 {1} 2000 {2}] /ItalicAngle 0 "
        "/Ascent {2} /Descent {1} /CapHeight {3} /StemV 80 >>",
        baseFont, num(std::round(u.f->descent)), num(std::round(u.f->ascent)), num(std::round(u.f->capHeight))));
    if (!program.empty()) {
      auto stream = pdf.newStream(program);
      if (u.f->cff) stream.getDict().replaceKey("/Subtype", QPDFObjectHandle::newName("/CIDFontType0C"));
      descriptor.replaceKey(u.f->cff ? "/FontFile3" : "/FontFile2", stream);
    }

    std::string w = cidWidths(u);
    std::string cmap = toUnicodeCMap(u);
    auto cid = QPDFObjectHandle::parse(
        fmt::format("<< /Type /Font /Subtype {} /BaseFont {} /CIDSystemInfo << /Registry (Adobe) /Ordering (Identity) "
                    "/Supplement 0 >> /DW 1000 /W {} >>",
                    u.f->cff ? "/CIDFontType0" : "/CIDFontType2", baseFont, w));
    cid.replaceKey("/FontDescriptor", pdf.makeIndirectObject(descriptor));
    if (!u.f->cff) cid.replaceKey("/CIDToGIDMap", QPDFObjectHandle::newName("/Identity"));
    auto font = QPDFObjectHandle::parse("<< /Type /Font /Subtype /Type0 /Encoding /Identity-H >>");
    font.replaceKey("/BaseFont", QPDFObjectHandle::newName(baseFont));
    font.replaceKey("/DescendantFonts", QPDFObjectHandle::newArray({pdf.makeIndirectObject(cid)}));
    font.replaceKey("/ToUnicode", pdf.newStream(cmap));
    u.font = pdf.makeIndirectObject(font);
  }

  std::string textOps(const Plan& p) {
    std::string out = fmt::format("/F0 {} Tf\n", num(p.size));
    for (const auto& run : p.runs) {
      if (run.items.empty()) continue;
      out += fmt::format("1 0 0 1 {} {} Tm\n", num(run.x), num(run.y));
      if (p.simple) {
        out += "<";
        for (const auto& it : run.items) out += fmt::format("{:02X}", it.code);
        out += "> Tj\n";
        continue;
      }
      // Glyph ids with the shaped advances kept where they differ from the font's widths (kerning).
      out += "[<";
      for (size_t i = 0; i < run.items.size(); ++i) {
        const auto& it = run.items[i];
        out += hex16(p.unicode->newGlyph[it.code]);
        double adj = std::round(p.unicode->f->advance(it.code)) - it.advance;
        if (std::abs(adj) >= 0.5 && i + 1 < run.items.size()) out += "> " + num(std::round(adj)) + " <";
      }
      out += ">] TJ\n";
    }
    return out;
  }

  void finish() {
    for (auto& [_, u] : faces) embed(*u);
    for (auto& p : plans) {
      std::string content = p.head + textOps(p) + "ET\nQ\nEMC\n";
      auto stream = pdf.newStream(content);
      auto dict = stream.getDict();
      dict.replaceKey("/Type", QPDFObjectHandle::newName("/XObject"));
      dict.replaceKey("/Subtype", QPDFObjectHandle::newName("/Form"));
      auto zero = QPDFObjectHandle::newInteger(0);
      dict.replaceKey("/BBox", QPDFObjectHandle::newArray({zero, zero, number(p.width), number(p.height)}));
      static const char* kRotations[] = {"", "[0 1 -1 0 0 0]", "[-1 0 0 -1 0 0]", "[0 -1 1 0 0 0]"};
      if (p.rotation) dict.replaceKey("/Matrix", QPDFObjectHandle::parse(kRotations[p.rotation / 90]));
      auto font = p.simple ? p.simple->dict : p.unicode->font;
      auto fonts = QPDFObjectHandle::newDictionary();
      fonts.replaceKey("/F0", font);
      auto resources = QPDFObjectHandle::newDictionary();
      resources.replaceKey("/Font", fonts);
      dict.replaceKey("/Resources", resources);
      auto ap = QPDFObjectHandle::newDictionary();
      ap.replaceKey("/N", stream);
      p.widget.replaceKey("/AP", ap);
    }
    plans.clear();
  }
};

AppearanceWriter::AppearanceWriter(QPDF& pdf) : impl_(std::make_unique<Impl>(pdf)) {}
AppearanceWriter::~AppearanceWriter() = default;

bool AppearanceWriter::Add(QPDFObjectHandle field, QPDFObjectHandle widget, const std::string& value) {
  return impl_->add(std::move(field), std::move(widget), value);
}

void AppearanceWriter::Finish() { impl_->finish(); }

std::optional<TextRoom> AppearanceWriter::Room(QPDFObjectHandle field, QPDFObjectHandle widget) {
  return impl_->room(std::move(field), std::move(widget));
}

}  // namespace pdfprocessor::detail
