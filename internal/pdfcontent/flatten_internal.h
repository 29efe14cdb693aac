// Internal stages of text extraction and layout (parser.cpp, flatten.cpp),
// declared for the package's tests. Not for use outside the package.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/children.h"
#include "base/error.h"
#include "pdfcontent/markdown_internal.h"
#include "pdfcontent/pdfcontent.h"

namespace pdfcontent {

// --- parser.cpp: pdftotext and its output

// Reads the page elements of pdftotext's output while the tool still writes
// it. Only a stand-in of each page stays in the rest of the document, which is
// checked at the end, so that the result is exactly parseBBoxXHTML's.
class PageStream {
 public:
  // With layOut, each page read is laid out at once as well (layOutPage).
  explicit PageStream(bool layOut = false) : layOut_(layOut) {}
  // Reads every page element that is whole in `out`, the output so far.
  void Feed(std::string_view out);
  // The pages of the whole output `out`, exactly as parseBBoxXHTML reads them,
  // or nothing when the output does not split cleanly into its page elements;
  // it is then read whole, which also gives a malformed document its usual error.
  // Only the first call gives pages; any later one gives nothing.
  std::optional<base::Result<std::vector<Page>>> Finish(std::string_view out);
  // The layouts of the pages Finish gave, one per page; empty when it gave
  // none or when the pages were not laid out.
  std::vector<PageLayout> TakeLayouts();

 private:
  bool layOut_ = false;
  bool wholeNeeded_ = false;
  bool finished_ = false;
  size_t openAt_ = std::string_view::npos;  // the page element begun and not yet whole
  size_t searchFrom_ = 0;
  size_t skeletonFrom_ = 0;  // what the skeleton does not hold yet
  std::string skeleton_;     // the output read so far, a stand-in for each page
  std::string buffer_;
  std::vector<base::Result<Page>> pages_;
  std::vector<PageLayout> layouts_;
  bool gavePages_ = false;
};

struct PdftotextRun {
  base::ChildRun tool;
  PageStream pages;
};

// The pages of a pdftotext run as soon as its document has ended, while the
// tool may still be exiting: handed from the thread that drains the tool to
// the one that waits for it.
class EarlyPages {
 public:
  struct Handoff {
    // What pagesFromPdftotextRun gives if the tool ends well with `bytes` of output;
    // nothing when the output is to be read whole.
    std::optional<base::Result<std::vector<Page>>> pages;
    size_t bytes = 0;
    std::vector<PageLayout> layouts;  // of those pages, when they were laid out as read
  };
  void Publish(Handoff h);
  // The run is over: a Take waiting for pages returns.
  void Close();
  // Waits for Publish or Close, and gives what was published, if anything.
  std::optional<Handoff> Take();

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<Handoff> handoff_;
  bool closed_ = false;
};

// Runs `pdftotext -bbox-layout FILE -` under the time limit below; with layOut,
// each page is laid out as soon as it is read (see PageStream).
PdftotextRun runPdftotext(const std::string& pdfPath, bool layOut = false);
base::StartedChild startPdftotext(const std::string& pdfPath);
// Collects the tool; its pages go to `early` as soon as its document ends.
PdftotextRun finishPdftotext(base::StartedChild& child, EarlyPages* early = nullptr, bool layOut = false);
// The pages of a finished pdftotext run, or the error ExtractText reports;
// their layouts go to `layouts` when they were made as the pages were read.
base::Result<std::vector<Page>> pagesFromPdftotextRun(PdftotextRun run, std::vector<PageLayout>* layouts = nullptr);

// pdftotext's output kept for a file about to be read (DetectPageFields' textFor): taken once.
// A few at most are held; the oldest goes first.
void KeepToolOutput(const std::string& path, base::ChildRun run);
std::optional<base::ChildRun> TakeToolOutput(const std::string& path);

// The start of a failed run's output quoted in its error: at most 4 KiB.
std::string quoteOfOutput(const std::string& out, const std::string& err);

// Removes the control characters XML 1.0 does not allow, raw or as character
// references ("&#1;"), so that they cannot fail or truncate a word.
std::string dropDisallowedXMLChars(std::string_view xml);
void dropDisallowedXMLCharsInPlace(std::string& xml);

// --- flatten.cpp: reading order within a block

struct Gap {
  double start = 0, end = 0, width = 0;
};

struct LineGap {
  int lineIndex = 0;
  double gapStart = 0, gapEnd = 0;
};

struct GapInfo {
  double center = 0;
  std::vector<int> lineIndices;
};

struct BreakRegion {
  double xMin = 0, xMax = 0;
  std::vector<int> lineIndices;
};

struct Segment {
  int startLine = 0, endLine = 0;  // inclusive
  bool isBlock = false;
};

std::vector<Gap> findLineGaps(const ItemLine& line, double minGap);
bool isUnderscoreText(const std::string& text);
std::vector<BreakRegion> findBreakRegions(const std::vector<LineGap>& allGaps, const std::vector<ItemLine>& lines,
                                          double pageWidth);
int consecutiveCount(const std::vector<int>& lineIndices);
std::vector<TextItem> reorderWithBreaks(const std::vector<ItemLine>& lines, const std::vector<BreakRegion>& regions,
                                        double fontSize, double pageWidth);
std::pair<int, int> startLineRange(const std::vector<int>& lineIndices);
bool spansBreak(const ItemLine& line, const BreakRegion& r, double pageWidth);
void splitLine(const ItemLine& line, const std::vector<BreakRegion>& regions, ItemLine& left, ItemLine& right);
std::vector<TextItem> assignFlattenedPositions(const std::vector<ItemLine>& lines, double fontSize);
std::vector<ItemLine> mergeSameYLinesForFlat(const std::vector<ItemLine>& lines, double yTol);
void sortByX(std::vector<TextItem>& items);

// --- flatten.cpp: block merging and column splitting

struct ClusterRange {
  std::vector<BlockLines> blocks;
  double yMin = 0, yMax = 0;
};

double blockMinY(const BlockLines& bl);
double blockMaxY(const BlockLines& bl);
double blockMaxWidth(const BlockLines& bl);
std::vector<BlockLines> mergeOneColumnCluster(const std::vector<BlockLines>& cluster);
std::vector<ItemLine> collectAllLines(const std::vector<BlockLines>& narrow);
std::vector<ItemLine> mergeSameYLines(const std::vector<ItemLine>& lines, double yTol);
double minX(const ItemLine& line);
double medianGap(const std::vector<double>& sorted);
std::vector<double> clusterFloats(const std::vector<double>& sorted, double tol);
void sortLinesByY(std::vector<ItemLine>& lines);

}  // namespace pdfcontent
