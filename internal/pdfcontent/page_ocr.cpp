// The words of a page read off its image (Tesseract), for pages whose text is drawn as outlines or
// as a picture: the text layer holds nothing of what a person reads there.
#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <map>
#include <string>
#include <tuple>
#include <vector>

#include "base/children.h"
#include "base/foreign.h"
#include "base/strings.h"
#include "pdfcontent/labels_internal.h"
#include "pdfcontent/pdfcontent.h"

namespace pdfcontent {

namespace {

constexpr const char* kPdftoppmTool = "pdftoppm";
constexpr const char* kTesseractTool = "tesseract";
// Small print of a form (6 pt) is about 25 pixels high at this resolution, where the reader is
// most sure of its letters.
constexpr int kOCRResolution = 300;
// Grey above this (of 255) is a tint behind the text (a shaded area, a coloured band), no ink of
// letters: it goes white, so that the reader does not take the area for dark ground.
constexpr int kTintGrey = 150;
// Words the reader is less sure of (0 to 100) are a box's edge or a dot of dirt more often than
// a word.
constexpr double kMinConfidence = 50;
// Words of one line farther apart than this many line heights are captions of their own.
constexpr double kLineGapHeights = 2;
constexpr int64_t kMaxImageBytes = int64_t{128} << 20;
constexpr int64_t kMaxTextBytes = int64_t{16} << 20;
constexpr size_t kQuotedErrorBytes = 512;

std::unexpected<base::Error> toolError(const char* tool, const base::ChildRun& run) {
  std::string said = run.Stderr.substr(0, kQuotedErrorBytes);
  while (!said.empty() && (said.back() == '\n' || said.back() == '\r')) said.pop_back();
  return base::Wrap(
      tool, base::Foreign(said.empty() ? run.Outcome.error().Message() : run.Outcome.error().Message() + ": " + said));
}

// The width and height of a binary PGM (P5) image and where its pixels start; false when it is none.
bool pgmHeader(const std::string& pgm, int& width, int& height, size_t& pixels) {
  if (!pgm.starts_with("P5")) return false;
  int values[3] = {0, 0, 0};
  size_t at = 2;
  for (int& v : values) {
    while (at < pgm.size() && (pgm[at] == ' ' || pgm[at] == '\n' || pgm[at] == '\r' || pgm[at] == '\t')) ++at;
    auto [end, ec] = std::from_chars(pgm.data() + at, pgm.data() + pgm.size(), v);
    if (ec != std::errc() || v <= 0) return false;
    at = static_cast<size_t>(end - pgm.data());
  }
  if (values[2] != 255 || at >= pgm.size()) return false;
  width = values[0];
  height = values[1];
  pixels = at + 1;  // one white-space character ends the header
  return pgm.size() - pixels >= static_cast<size_t>(width) * static_cast<size_t>(height);
}

double field(std::string_view s) {
  double v = 0;
  std::from_chars(s.data(), s.data() + s.size(), v);
  return v;
}

}  // namespace

Page readOCRWords(std::string_view tsv, double scale, double width, double height) {
  Page page;
  page.Width = width;
  page.Height = height;
  auto& flow = page.Flows.emplace_back();
  // Tesseract's blocks, and their lines, in the order it read them.
  std::map<int, size_t> blockAt;
  std::map<std::tuple<int, int, int>, std::pair<size_t, size_t>> lineAt;
  size_t start = 0;
  bool header = true;
  while (start < tsv.size()) {
    size_t end = tsv.find('\n', start);
    if (end == std::string_view::npos) end = tsv.size();
    std::string_view row = tsv.substr(start, end - start);
    start = end + 1;
    if (header) {
      header = false;
      continue;
    }
    // level page block paragraph line word left top width height confidence text
    std::vector<std::string_view> cols;
    size_t c = 0;
    while (cols.size() < 11) {
      size_t tab = row.find('\t', c);
      if (tab == std::string_view::npos) break;
      cols.push_back(row.substr(c, tab - c));
      c = tab + 1;
    }
    if (cols.size() < 11 || cols[0] != "5") continue;
    std::string_view text = base::TrimSpace(row.substr(c));
    if (text.empty() || field(cols[10]) < kMinConfidence) continue;
    int block = static_cast<int>(field(cols[2])), par = static_cast<int>(field(cols[3])),
        line = static_cast<int>(field(cols[4]));
    Word w{field(cols[6]) * scale, field(cols[7]) * scale, (field(cols[6]) + field(cols[8])) * scale,
           (field(cols[7]) + field(cols[9])) * scale, std::string(text)};
    auto [b, freshBlock] = blockAt.try_emplace(block, flow.Blocks.size());
    if (freshBlock) flow.Blocks.push_back({w.XMin, w.YMin, w.XMax, w.YMax, {}});
    Block& into = flow.Blocks[b->second];
    auto [l, freshLine] = lineAt.try_emplace({block, par, line}, std::pair{b->second, into.Lines.size()});
    if (freshLine) into.Lines.push_back({w.XMin, w.YMin, w.XMax, w.YMax, {}});
    Line& ln = into.Lines[l->second.second];
    ln.XMin = std::min(ln.XMin, w.XMin);
    ln.YMin = std::min(ln.YMin, w.YMin);
    ln.XMax = std::max(ln.XMax, w.XMax);
    ln.YMax = std::max(ln.YMax, w.YMax);
    into.XMin = std::min(into.XMin, w.XMin);
    into.YMin = std::min(into.YMin, w.YMin);
    into.XMax = std::max(into.XMax, w.XMax);
    into.YMax = std::max(into.YMax, w.YMax);
    ln.Words.push_back(std::move(w));
  }
  // A line read across a wide gap holds the captions of two boxes: two lines. A word's box is its
  // ink; a text layer's is its font's, one height for the line: each line's height for every word
  // of it, so that "(See" and "at" stand equally high.
  for (auto& block : flow.Blocks) {
    std::vector<Line> lines;
    for (auto& line : block.Lines) {
      std::stable_sort(line.Words.begin(), line.Words.end(),
                       [](const Word& a, const Word& b) { return a.XMin < b.XMin; });
      double h = line.YMax - line.YMin;
      for (size_t i = 0; i < line.Words.size(); ++i) {
        Word& w = line.Words[i];
        if (i == 0 || w.XMin - lines.back().XMax > kLineGapHeights * h) {
          lines.push_back({w.XMin, w.YMin, w.XMax, w.YMax, {}});
        }
        Line& into = lines.back();
        into.XMax = std::max(into.XMax, w.XMax);
        into.YMin = std::min(into.YMin, w.YMin);
        into.YMax = std::max(into.YMax, w.YMax);
        into.Words.push_back(std::move(w));
      }
    }
    for (auto& line : lines) {
      // The line ends at its baseline, where most of its words end: a parenthesis or a descender
      // reaches below it, often into the box under the caption.
      std::vector<double> bottoms;
      for (const auto& w : line.Words) bottoms.push_back(w.YMax);
      std::sort(bottoms.begin(), bottoms.end());
      line.YMax = bottoms[bottoms.size() / 2];
      for (auto& w : line.Words) {
        w.YMin = line.YMin;
        w.YMax = line.YMax;
      }
    }
    block.Lines = std::move(lines);
  }
  return page;
}

base::Result<Page> readPageByOCR(const std::string& pdfPath, int page, double width, double height) {
  // The page as printed, without the form's widgets (their borders and answers are no captions),
  // in grey.
  std::vector<std::string> render = {kPdftoppmTool,
                                     "-gray",
                                     "-hide-annotations",
                                     "-r",
                                     std::to_string(kOCRResolution),
                                     "-f",
                                     std::to_string(page),
                                     "-l",
                                     std::to_string(page),
                                     "-singlefile",
                                     pdfPath};
  base::ChildRun image = base::RunChild({.Argv = render,
                                         .TimeoutSeconds = Tools().PdftoppmTimeoutSeconds,
                                         .MaxOutputBytes = kMaxImageBytes,
                                         .MaxMemoryBytes = Tools().ChildMaxMemoryBytes});
  if (!image.Outcome) return toolError(kPdftoppmTool, image);
  int w = 0, h = 0;
  size_t pixels = 0;
  if (!pgmHeader(image.Stdout, w, h, pixels)) return base::Fail("pdftoppm: no grey image");
  for (size_t i = pixels; i < image.Stdout.size(); ++i) {
    if (static_cast<unsigned char>(image.Stdout[i]) > kTintGrey) image.Stdout[i] = static_cast<char>(255);
  }
  // Sparse text: a form's captions stand apart, not in columns of running text. One thread, so
  // that the same page reads the same on every machine and takes one processor.
  base::ChildRun read = base::RunChild({.Argv = {kTesseractTool, "stdin", "stdout", "-l", "eng", "--psm", "11", "tsv"},
                                        .Env = std::vector<std::string>{"OMP_THREAD_LIMIT=1"},
                                        .Stdin = std::move(image.Stdout),
                                        .TimeoutSeconds = Tools().PdftoppmTimeoutSeconds,
                                        .MaxOutputBytes = kMaxTextBytes,
                                        .MaxMemoryBytes = Tools().ChildMaxMemoryBytes});
  if (!read.Outcome) return toolError(kTesseractTool, read);
  return readOCRWords(read.Stdout, width / w, width, height);
}

}  // namespace pdfcontent
