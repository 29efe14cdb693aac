// Text extraction: runs pdftotext in its bounding-box mode, reads its XHTML
// output and turns the words of a page into positioned items grouped as
// blocks of lines.
#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <pugixml.hpp>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/children.h"
#include "base/foreign.h"
#include "base/strings.h"
#include "pdfcontent/flatten_internal.h"
#include "pdfcontent/layout.h"

namespace pdfcontent {

namespace {

constexpr const char* kPdftotextTool = "pdftotext";
constexpr const char* kPdftotextContext = "pdftotext";
constexpr const char* kParseOutputContext = "parsing pdftotext output";
// An error text quotes no more of the output than this.
constexpr size_t kQuotedOutputBytes = 4096;

// Stray punctuation right of this absolute x is dropped.
constexpr double kStrayPunctuationX = 500;
// Width of one character of a stripped label, relative to its box height.
constexpr double kStrippedCharWidth = 0.7;
constexpr double kMostlyUnderscoresRatio = 0.8;

}  // namespace

namespace {
// Written once at start, before any extraction; only read after.
ToolSettings toolSettings;
}  // namespace

void ConfigureTools(const ToolSettings& settings) { toolSettings = settings; }
const ToolSettings& Tools() { return toolSettings; }

// ---------------------------------------------------------------------------
// XHTML output

namespace {

// XML 1.0 allows only tab, line feed and carriage return below U+0020.
bool isDisallowedXMLChar(unsigned long cp) {
  if (cp == 0x9 || cp == 0xA || cp == 0xD) return false;
  if (cp < 0x20) return true;
  if (cp >= 0xD800 && cp <= 0xDFFF) return true;
  if (cp == 0xFFFE || cp == 0xFFFF) return true;
  return cp > 0x10FFFF;
}

// Length of a character reference "&#N;" or "&#xN;" at s[i] naming a
// character XML does not allow, else 0.
size_t disallowedCharRefLength(std::string_view s, size_t i) {
  if (s.compare(i, 2, "&#") != 0) return 0;
  size_t j = i + 2;
  int base = 10;
  if (j < s.size() && s[j] == 'x') {
    base = 16;
    ++j;
  }
  size_t digitsStart = j;
  while (j < s.size() && std::isxdigit(static_cast<unsigned char>(s[j]))) ++j;
  if (j == digitsStart || j >= s.size() || s[j] != ';') return 0;
  unsigned long cp = 0;
  auto [p, ec] = std::from_chars(s.data() + digitsStart, s.data() + j, cp, base);
  if (p != s.data() + j) return 0;  // hexadecimal digits in a decimal reference: not ours to judge
  if (ec == std::errc::result_out_of_range) return j + 1 - i;
  if (ec != std::errc()) return 0;
  return isDisallowedXMLChar(cp) ? j + 1 - i : 0;
}

}  // namespace

void dropDisallowedXMLCharsInPlace(std::string& xml) {
  // Kept characters move left over dropped ones; nothing is read behind the writer.
  size_t kept = 0;
  for (size_t i = 0; i < xml.size();) {
    unsigned char c = static_cast<unsigned char>(xml[i]);
    if (c < 0x20 && c != '\t' && c != '\n' && c != '\r') {
      ++i;
      continue;
    }
    if (c == '&') {
      if (size_t n = disallowedCharRefLength(xml, i)) {
        i += n;
        continue;
      }
    }
    xml[kept++] = xml[i++];
  }
  xml.resize(kept);
}

std::string dropDisallowedXMLChars(std::string_view xml) {
  std::string out(xml);
  dropDisallowedXMLCharsInPlace(out);
  return out;
}

namespace {

// Numbers are read without the locale; an absent attribute reads 0.
base::Result<double> numberAttr(const pugi::xml_node& node, const char* name) {
  pugi::xml_attribute a = node.attribute(name);
  if (!a) return 0.0;
  std::string_view s(a.value());
  const char* begin = s.data();
  const char* end = s.data() + s.size();
  // from_chars takes no plus sign; one is allowed, but not before a minus.
  bool plus = begin != end && *begin == '+';
  if (plus) ++begin;
  double v = 0;
  auto [p, ec] = std::from_chars(begin, end, v);
  if (ec != std::errc() || p != end || begin == end || (plus && *begin == '-')) {
    return base::Fail(fmt::format("invalid number \"{}\" in attribute {} of <{}>", s, name, node.name()));
  }
  return v;
}

struct Box {
  double XMin = 0, YMin = 0, XMax = 0, YMax = 0;
};

base::Result<Box> readBox(const pugi::xml_node& node) {
  Box b;
  auto xMin = numberAttr(node, "xMin");
  if (!xMin) return std::unexpected(xMin.error());
  auto yMin = numberAttr(node, "yMin");
  if (!yMin) return std::unexpected(yMin.error());
  auto xMax = numberAttr(node, "xMax");
  if (!xMax) return std::unexpected(xMax.error());
  auto yMax = numberAttr(node, "yMax");
  if (!yMax) return std::unexpected(yMax.error());
  b.XMin = *xMin;
  b.YMin = *yMin;
  b.XMax = *xMax;
  b.YMax = *yMax;
  return b;
}

// All character data of an element (entities are decoded by the parser).
std::string elementText(const pugi::xml_node& node) {
  std::string s;
  for (pugi::xml_node c : node.children()) {
    if (c.type() == pugi::node_pcdata || c.type() == pugi::node_cdata) s += c.value();
  }
  return s;
}

base::Result<Page> readPage(const pugi::xml_node& pageNode) {
  Page page;
  auto width = numberAttr(pageNode, "width");
  if (!width) return std::unexpected(width.error());
  auto height = numberAttr(pageNode, "height");
  if (!height) return std::unexpected(height.error());
  page.Width = *width;
  page.Height = *height;
  for (pugi::xml_node flowNode : pageNode.children("flow")) {
    Flow& flow = page.Flows.emplace_back();
    for (pugi::xml_node blockNode : flowNode.children("block")) {
      auto bb = readBox(blockNode);
      if (!bb) return std::unexpected(bb.error());
      Block& block = flow.Blocks.emplace_back();
      block.XMin = bb->XMin;
      block.YMin = bb->YMin;
      block.XMax = bb->XMax;
      block.YMax = bb->YMax;
      for (pugi::xml_node lineNode : blockNode.children("line")) {
        auto lb = readBox(lineNode);
        if (!lb) return std::unexpected(lb.error());
        Line& line = block.Lines.emplace_back();
        line.XMin = lb->XMin;
        line.YMin = lb->YMin;
        line.XMax = lb->XMax;
        line.YMax = lb->YMax;
        for (pugi::xml_node wordNode : lineNode.children("word")) {
          auto wb = readBox(wordNode);
          if (!wb) return std::unexpected(wb.error());
          Word& word = line.Words.emplace_back();
          word.XMin = wb->XMin;
          word.YMin = wb->YMin;
          word.XMax = wb->XMax;
          word.YMax = wb->YMax;
          word.Text = elementText(wordNode);
        }
      }
    }
  }
  return page;
}

}  // namespace

base::Result<PDFDocument> parseBBoxXHTML(std::string xhtml) {
  // Words can hold control characters XML does not allow; they carry no text.
  dropDisallowedXMLCharsInPlace(xhtml);
  pugi::xml_document doc;
  // Parsed where it lies, without another copy: the text is ours, and outlives the document.
  pugi::xml_parse_result pr =
      doc.load_buffer_inplace(xhtml.data(), xhtml.size(), pugi::parse_default, pugi::encoding_utf8);
  if (!pr) return base::Fail(fmt::format("{} at offset {}", pr.description(), pr.offset));
  PDFDocument out;
  pugi::xml_node docNode = doc.child("html").child("body").child("doc");
  for (pugi::xml_node pageNode : docNode.children("page")) {
    auto page = readPage(pageNode);
    if (!page) return std::unexpected(page.error());
    out.Pages.push_back(std::move(*page));
  }
  return out;
}

// ---------------------------------------------------------------------------
// Pages read while the tool still writes

namespace {

constexpr std::string_view kPageOpen = "<page";
constexpr std::string_view kPageClose = "</page>";

// Where "<page" opens an element named exactly "page" at or after `from`;
// npos when there is none yet, and then `from` moves to where the next look begins.
size_t findPageOpen(std::string_view out, size_t& from) {
  while (true) {
    size_t at = out.find(kPageOpen, from);
    if (at == std::string_view::npos || at + kPageOpen.size() >= out.size()) {
      // A "<page" cut by the end of what has arrived is looked at again.
      from = out.size() >= kPageOpen.size() ? std::max(from, out.size() - kPageOpen.size()) : from;
      return std::string_view::npos;
    }
    char next = out[at + kPageOpen.size()];
    if (next == '>' || next == '/' || next == ' ' || next == '\t' || next == '\n' || next == '\r') return at;
    from = at + 1;
  }
}

}  // namespace

void PageStream::Feed(std::string_view out) {
  while (!wholeNeeded_ && !finished_) {
    if (openAt_ == std::string_view::npos) {
      openAt_ = findPageOpen(out, searchFrom_);
      if (openAt_ == std::string_view::npos) return;
      searchFrom_ = openAt_;
    }
    size_t close = out.find(kPageClose, searchFrom_);
    if (close == std::string_view::npos) {
      searchFrom_ = std::max(searchFrom_, out.size() >= kPageClose.size() ? out.size() - kPageClose.size() : 0);
      return;
    }
    const size_t end = close + kPageClose.size();
    // The element alone, cleaned and parsed as the whole document is. Cleaning
    // works within a character or a character reference, and neither spans a
    // "<" or ">": cleaning the pieces is cleaning the whole.
    buffer_.assign(out.substr(openAt_, end - openAt_));
    dropDisallowedXMLCharsInPlace(buffer_);
    pugi::xml_document doc;
    pugi::xml_parse_result pr =
        doc.load_buffer_inplace(buffer_.data(), buffer_.size(), pugi::parse_default, pugi::encoding_utf8);
    pugi::xml_node node = doc.first_child();
    if (!pr || !node || node != doc.last_child() || node.type() != pugi::node_element ||
        std::string_view(node.name()) != "page") {
      wholeNeeded_ = true;
      return;
    }
    pages_.push_back(readPage(node));
    if (layOut_ && pages_.back()) layouts_.push_back(layOutPage(*pages_.back(), static_cast<int>(pages_.size())));
    // The rest of the document keeps a numbered stand-in where the element was.
    skeleton_.append(out.substr(skeletonFrom_, openAt_ - skeletonFrom_));
    skeleton_ += fmt::format("<page i=\"{}\"/>", pages_.size() - 1);
    skeletonFrom_ = end;
    searchFrom_ = end;
    openAt_ = std::string_view::npos;
  }
}

std::optional<base::Result<std::vector<Page>>> PageStream::Finish(std::string_view out) {
  Feed(out);
  if (wholeNeeded_ || finished_) return std::nullopt;
  finished_ = true;
  skeleton_.append(out.substr(skeletonFrom_));
  dropDisallowedXMLCharsInPlace(skeleton_);
  // The elements read are the document's pages only if the stand-ins are, in
  // order, exactly the pages of html/body/doc; anything else is read whole.
  pugi::xml_document doc;
  pugi::xml_parse_result pr =
      doc.load_buffer_inplace(skeleton_.data(), skeleton_.size(), pugi::parse_default, pugi::encoding_utf8);
  if (!pr) return std::nullopt;
  size_t n = 0;
  for (pugi::xml_node page : doc.child("html").child("body").child("doc").children("page")) {
    if (page.attribute("i").as_ullong(pages_.size()) != n || n >= pages_.size()) return std::nullopt;
    ++n;
  }
  if (n != pages_.size()) return std::nullopt;
  std::vector<Page> pages;
  pages.reserve(pages_.size());
  for (auto& p : pages_) {
    if (!p) return base::Result<std::vector<Page>>(std::unexpected(p.error()));
    pages.push_back(std::move(*p));
  }
  gavePages_ = true;
  return base::Result<std::vector<Page>>(std::move(pages));
}

std::vector<PageLayout> PageStream::TakeLayouts() {
  if (!gavePages_ || layouts_.size() != pages_.size()) return {};
  return std::exchange(layouts_, {});
}

std::string quoteOfOutput(const std::string& out, const std::string& err) {
  if (out.size() + err.size() <= kQuotedOutputBytes) return out + err;
  // One byte past the limit tells whether the cut falls inside a character.
  std::string q = out.substr(0, kQuotedOutputBytes + 1);
  if (q.size() <= kQuotedOutputBytes) q += err.substr(0, kQuotedOutputBytes + 1 - q.size());
  // Cut at the limit, and not inside a UTF-8 sequence.
  size_t n = kQuotedOutputBytes;
  while (n > 0 && (static_cast<unsigned char>(q[n]) & 0xC0) == 0x80) --n;
  q.resize(n);
  return q;
}

base::StartedChild startPdftotext(const std::string& pdfPath) {
  return base::StartChild({.Argv = {kPdftotextTool, "-bbox-layout", pdfPath, "-"},
                           .TimeoutSeconds = Tools().PdftotextTimeoutSeconds,
                           .MaxOutputBytes = Tools().PdftotextMaxOutputBytes,
                           .MaxMemoryBytes = Tools().ChildMaxMemoryBytes});
}

namespace {

// Whether the output so far ends the tool's document; it writes nothing after that.
bool documentEnded(std::string_view out) {
  size_t end = out.find_last_not_of(" \t\r\n");
  return end != std::string_view::npos && out.substr(0, end + 1).ends_with("</html>");
}

// The pages of a whole read of the output, or its error as the caller reports it.
base::Result<std::vector<Page>> pagesOrParseError(base::Result<std::vector<Page>> pages) {
  if (!pages) return base::Wrap(kParseOutputContext, pages.error());
  return pages;
}

}  // namespace

void EarlyPages::Publish(Handoff h) {
  std::lock_guard lock(mu_);
  if (!closed_) handoff_ = std::move(h);
  cv_.notify_all();
}

void EarlyPages::Close() {
  std::lock_guard lock(mu_);
  closed_ = true;
  cv_.notify_all();
}

std::optional<EarlyPages::Handoff> EarlyPages::Take() {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [this] { return closed_ || handoff_.has_value(); });
  return std::exchange(handoff_, std::nullopt);
}

PdftotextRun finishPdftotext(base::StartedChild& child, EarlyPages* early, bool layOut) {
  PdftotextRun out{.tool = {}, .pages = PageStream(layOut)};
  // The tool writes a page at a time: each is read as soon as it is whole,
  // while the tool works on the next. The tool takes a while to exit after its
  // document ends: the pages go to the waiting caller at once.
  bool published = false;
  out.tool = base::FinishChild(child, [&](std::string_view sofar) {
    out.pages.Feed(sofar);
    if (early && !published && documentEnded(sofar)) {
      published = true;
      auto pages = out.pages.Finish(sofar);
      if (pages) pages = pagesOrParseError(std::move(*pages));
      early->Publish({std::move(pages), sofar.size(), out.pages.TakeLayouts()});
    }
  });
  return out;
}

PdftotextRun runPdftotext(const std::string& pdfPath, bool layOut) {
  base::StartedChild child = startPdftotext(pdfPath);
  return finishPdftotext(child, nullptr, layOut);
}

base::Result<std::vector<Page>> pagesFromPdftotextRun(PdftotextRun pdftotext, std::vector<PageLayout>* layouts) {
  base::ChildRun& run = pdftotext.tool;
  if (!run.Outcome) {
    // What the tool wrote, its error stream included, explains most failures;
    // its beginning is enough for that.
    return base::Wrap(kPdftotextContext, base::Foreign(fmt::format("{}: {}", run.Outcome.error().Message(),
                                                                   quoteOfOutput(run.Stdout, run.Stderr))));
  }
  if (auto streamed = pdftotext.pages.Finish(run.Stdout)) {
    if (layouts) *layouts = pdftotext.pages.TakeLayouts();
    return pagesOrParseError(std::move(*streamed));
  }
  // Only standard output is XML; the tool's diagnostics go to its error stream.
  auto doc = parseBBoxXHTML(std::move(run.Stdout));
  if (!doc) return base::Wrap(kParseOutputContext, doc.error());
  return std::move(doc->Pages);
}

base::Result<std::vector<Page>> ExtractText(const std::string& pdfPath) {
  return pagesFromPdftotextRun(runPdftotext(pdfPath));
}

// ---------------------------------------------------------------------------
// Words to items

bool isMostlyUnderscores(const std::string& s) {
  if (s.size() < 3) return false;
  size_t uc = static_cast<size_t>(std::count(s.begin(), s.end(), '_'));
  return static_cast<double>(uc) / static_cast<double>(base::RuneCount(s)) > kMostlyUnderscoresRatio;
}

StrippedText stripUnderlineDecoration(const std::string& text) {
  size_t uc = static_cast<size_t>(std::count(text.begin(), text.end(), '_'));
  if (uc > 2 && isMostlyUnderscores(text)) {
    std::string noUnderscores;
    for (char c : text) {
      if (c != '_') noUnderscores.push_back(c);
    }
    std::string_view kept = base::TrimSpace(base::TrimRightChars(noUnderscores, ",."));
    return {std::string(kept), 0, true};
  }
  if (uc <= 2) return {text, 0, false};
  std::string_view rest = base::TrimLeftChars(text, "_");
  int leading = static_cast<int>(text.size() - rest.size());
  rest = base::TrimRightChars(base::TrimRightChars(rest, "_"), ",.");
  return {std::string(rest), leading, true};
}

std::vector<TextItem> wordsToItems(const std::vector<Word>& words, int pageNum, double pageHeight) {
  std::vector<TextItem> items;
  for (const Word& w : words) {
    std::string trimmed(base::TrimSpace(w.Text));
    if (trimmed.empty()) continue;
    double origX = std::floor(w.XMin);
    if ((trimmed == "," || trimmed == ".") && origX > kStrayPunctuationX) continue;
    StrippedText st = stripUnderlineDecoration(trimmed);
    if (st.text.empty() && st.wasWide) st = {trimmed, 0, false};  // a bare fill-in line stays whole
    double origY = std::floor(w.YMin);
    double origXAdj = origX;
    if (st.leadingUnderscores > 0) {
      double wordWidth = w.XMax - w.XMin;
      size_t totalChars = base::RuneCount(w.Text);
      if (totalChars > 0) {
        double charW = wordWidth / static_cast<double>(totalChars);
        origXAdj = origX + charW * st.leadingUnderscores;
      }
    }
    double xMax = std::floor(w.XMax);
    if (st.wasWide) {
      xMax = origXAdj + static_cast<double>(base::RuneCount(st.text)) * (w.YMax - w.YMin) * kStrippedCharWidth;
    }
    TextItem it;
    it.Text = std::move(st.text);
    it.X = origXAdj;
    it.OrigX = origXAdj;
    it.Y = origY;
    it.OrigY = origY;
    it.XMax = xMax;
    it.YMax = std::floor(w.YMax);
    it.FontSize = w.YMax - w.YMin;
    it.Page = pageNum;
    it.PageHeight = pageHeight;
    it.FormField = false;
    items.push_back(std::move(it));
  }
  return items;
}

GroupedPage blocksToGroupedLines(const Page& page, int pageNum, double marginTop, double marginBottom) {
  GroupedPage out;
  double pageBottom = page.Height - marginBottom;
  for (const Flow& flow : page.Flows) {
    for (const Block& block : flow.Blocks) {
      // Running headers, footers and page numbers lie outside the band. The tool
      // often makes one block of a whole column, so a block that crosses a limit
      // keeps its lines that lie wholly inside and loses only those reaching past it.
      const bool blockInside = block.YMin >= marginTop && block.YMax <= pageBottom;
      BlockLines bl;
      bl.XMin = block.XMin;
      for (const Line& line : block.Lines) {
        if (!blockInside && (line.YMin < marginTop || line.YMax > pageBottom)) continue;
        std::vector<TextItem> items = wordsToItems(line.Words, pageNum, page.Height);
        if (items.empty()) continue;
        out.allItems.insert(out.allItems.end(), items.begin(), items.end());
        bl.Lines.push_back(std::move(items));
      }
      if (!bl.Lines.empty()) out.blocks.push_back(std::move(bl));
    }
  }
  return out;
}

}  // namespace pdfcontent
