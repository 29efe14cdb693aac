#include <fmt/format.h>

#include <qpdf/Pl_Discard.hh>
#include <qpdf/QPDF.hh>
#include <qpdf/QPDFObjectHandle.hh>
#include <stdexcept>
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

}  // namespace

base::Status CheckStreams(QPDF& pdf) {
  DecodeBudget* budget = current;
  if (budget == nullptr) return base::Fail("checking streams: no decode budget in force");
  // Listed first: reading an object of a damaged file may rebuild the table.
  std::vector<QPDFObjGen> objects;
  for (const auto& [og, entry] : pdf.getXRefTable()) {
    // Streams are never inside object streams.
    if (entry.getType() == 1) objects.push_back(og);
  }
  Pl_Discard discard;
  for (const auto& og : objects) {
    try {
      auto obj = pdf.getObject(og);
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
