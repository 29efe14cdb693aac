// Bounds on what decoding a PDF's streams may cost. A few kilobytes of Flate or LZW data can
// decode to gigabytes, and qpdf decodes wherever it reads: object and cross-reference streams
// as it opens a file, page contents and appearances as they are read, and streams it rewrites
// as it writes a copy. The decoders of the filters that expand are replaced, for every reading
// in the process, by ones that count what they write and stop past the bounds: no stream decodes
// to more than MaxStreamBytes, and no one reading of a document (a DecodeBudget) to more than
// MaxDocumentBytes in all.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

// Declared only, so that this header stays light.
class QPDF;

namespace pdfstream {

inline constexpr std::string_view kTooLarge = "the PDF is too large";

// The largest stream of 26 real forms decodes to 2.5 MB, all the streams of one to 6.6 MB. 32 MiB
// still holds a letter page drawn at 300 dpi in colour (25 MB) that a written copy decodes again;
// qpdf gathers a decoded stream in one buffer that grows by doubling, about three times the bound
// for a moment, so that two readings at once stay within the service's memory. A reading stopped
// at the document's bound has cost half a second (the intake's check) to a second (a fill).
struct StreamLimits {
  int64_t MaxStreamBytes = int64_t{32} << 20;     // what one stream decodes to
  int64_t MaxDocumentBytes = int64_t{256} << 20;  // what one reading of a document decodes, all streams together
};

// Installs the bounded decoders of /FlateDecode, /LZWDecode and /RunLengthDecode (with their
// predictors) in place of qpdf's, with these bounds. Once at start, before any document is read:
// qpdf's table of decoders is shared by every thread. The first DecodeBudget installs them with
// the default bounds when nothing did before.
void ConfigureStreamLimits(const StreamLimits& limits);
const StreamLimits& Limits();

// What one reading of one document decodes on this thread, from its construction to its end
// (qpdf reads lazily: hold it over every use of the document, its writing included). A bound
// passed stops that decoding; qpdf then takes the stream as damaged (a null object, a stream
// copied undecoded, an error), so the reading's result must be replaced by the budget's error:
// Bound() does that. Budgets nest; the innermost one counts.
class DecodeBudget {
 public:
  DecodeBudget();
  ~DecodeBudget();
  DecodeBudget(const DecodeBudget&) = delete;
  DecodeBudget& operator=(const DecodeBudget&) = delete;

  bool Exceeded() const { return exceeded_; }
  // "the PDF is too large: ..." (invalid input) once a bound was passed, else ok.
  base::Status Status() const;
  // The result of the reading, or the budget's error when a bound was passed during it.
  template <typename T>
  base::Result<T> Bound(base::Result<T> result) const {
    if (exceeded_) return std::unexpected(Status().error());
    return result;
  }

  // Called by the decoders: counts bytes decoded by one stream's filter (whose own count is
  // streamBytes, these included) and throws past a bound.
  void Charge(int64_t bytes, int64_t streamBytes);

 private:
  DecodeBudget* outer_;
  int64_t total_ = 0;
  bool exceeded_ = false;
  std::string why_;
};

// The budget in force on this thread, or null.
DecodeBudget* CurrentBudget();

// Decodes, into nothing, every stream of the document that the service may decode itself: all
// of them but images whose single /FlateDecode filter a written copy keeps as it is (no reading
// of ours decodes those; the tools that draw pages run as bounded child processes). file is the
// document's bytes, in which streams are told from other objects without parsing these. For the
// budget in force, which it needs. Returns its error when a bound is passed.
base::Status CheckStreams(QPDF& pdf, std::string_view file);

}  // namespace pdfstream
