#include <fmt/format.h>

#include <algorithm>
#include <qpdf/Pl_Discard.hh>
#include <qpdf/QPDF.hh>
#include <qpdf/QPDFObjectHandle.hh>
#include <stdexcept>
#include <string_view>
#include <utility>
#include <vector>

#include "pdfstream/pdfstream.h"

namespace pdfstream {

void ensureInstalled();

namespace {
thread_local DecodeBudget* current = nullptr;

std::string streamTooLarge() {
  return fmt::format("{}: a stream decodes to more than {} bytes", kTooLarge, Limits().MaxStreamBytes);
}
}  // namespace

// Past the bound of one stream without a budget in force: the decoding stops all the same.
void checkStreamBytes(int64_t streamBytes) {
  if (streamBytes > Limits().MaxStreamBytes) throw std::runtime_error(streamTooLarge());
}

DecodeBudget::DecodeBudget() : outer_(current) {
  ensureInstalled();
  current = this;
}

DecodeBudget::~DecodeBudget() { current = outer_; }

DecodeBudget* CurrentBudget() { return current; }

base::Status DecodeBudget::Status() const {
  if (!exceeded_) return base::Ok();
  return base::Invalid(why_);
}

void DecodeBudget::Charge(int64_t bytes, int64_t streamBytes) {
  total_ += bytes;
  if (!exceeded_) {
    if (streamBytes <= Limits().MaxStreamBytes && total_ <= Limits().MaxDocumentBytes) return;
    if (streamBytes > Limits().MaxStreamBytes) {
      why_ = streamTooLarge();
    } else {
      why_ = fmt::format("{}: its streams decode to more than {} bytes", kTooLarge, Limits().MaxDocumentBytes);
    }
    exceeded_ = true;
  }
  // Once past, every further decoding of the reading stops at its first bytes.
  throw std::runtime_error(why_);
}

namespace {

// An image that a written copy keeps as it is: no reading of ours decodes it.
bool keptCompressed(QPDFObjectHandle& stream) {
  auto dict = stream.getDict();
  if (!dict.getKey("/Subtype").isNameAndEquals("/Image")) return false;
  return dict.getKey("/Filter").isNameAndEquals("/FlateDecode");
}

bool isSpace(char c) { return c == ' ' || c == '\n' || c == '\r' || c == '\t' || c == '\f' || c == '\0'; }

// Whether the bytes of one object (from its offset to the next object's) hold a stream: a
// dictionary's end, white space, "stream" and the end of a line. Objects that are not streams
// are never parsed, which on a file of 100,000 fields would cost hundreds of megabytes; a false
// match only parses one object more.
bool holdsStream(std::string_view object) {
  constexpr std::string_view kKeyword = "stream";
  for (size_t at = object.find(kKeyword); at != std::string_view::npos; at = object.find(kKeyword, at + 1)) {
    size_t after = at + kKeyword.size();
    if (after >= object.size() || (object[after] != '\n' && object[after] != '\r')) continue;
    size_t before = at;
    while (before > 0 && isSpace(object[before - 1])) --before;
    if (before >= 2 && object[before - 1] == '>' && object[before - 2] == '>') return true;
  }
  return false;
}

}  // namespace

base::Status CheckStreams(QPDF& pdf, std::string_view file) {
  DecodeBudget* budget = current;
  if (budget == nullptr) return base::Fail("checking streams: no decode budget in force");
  // Listed first: reading an object of a damaged file may rebuild the table. Streams are never
  // inside object streams.
  std::vector<std::pair<size_t, QPDFObjGen>> objects;
  for (const auto& [og, entry] : pdf.getXRefTable()) {
    if (entry.getType() == 1 && entry.getOffset() >= 0)
      objects.emplace_back(static_cast<size_t>(entry.getOffset()), og);
  }
  std::sort(objects.begin(), objects.end());
  Pl_Discard discard;
  for (size_t i = 0; i < objects.size(); ++i) {
    size_t start = std::min(objects[i].first, file.size());
    size_t end = i + 1 < objects.size() ? std::max(start, std::min(objects[i + 1].first, file.size())) : file.size();
    if (!holdsStream(file.substr(start, end - start))) continue;
    try {
      auto obj = pdf.getObject(objects[i].second);
      if (!obj.isStream() || keptCompressed(obj)) continue;
      obj.pipeStreamData(&discard, 0, qpdf_dl_generalized, true);
    } catch (const std::exception&) {
      // A damaged stream is the business of the reading that needs it.
    }
    if (budget->Exceeded()) return budget->Status();
  }
  return budget->Status();
}

}  // namespace pdfstream
