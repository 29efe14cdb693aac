// Flattening a filled form: each widget's appearance becomes part of its page's content and the
// form itself goes, so the answers print and read as ordinary page text that no one can edit.
#include "pdfprocessor/flatten.h"

#include <fmt/format.h>
#include <qpdf/Constants.h>

#include <qpdf/QPDF.hh>
#include <qpdf/QPDFAnnotationObjectHelper.hh>
#include <qpdf/QPDFPageObjectHelper.hh>
#include <set>
#include <string>

namespace pdfprocessor::detail {

namespace {

constexpr const char* kXObjectPrefix = "/VelmarFlat";

bool isWidget(QPDFObjectHandle annot) {
  auto subtype = annot.getKeyIfDict("/Subtype");
  return subtype.isName() && subtype.getName() == "/Widget";
}

// Moves the widgets of one page into its content; other annotations stay.
void flattenPage(QPDF& pdf, QPDFPageObjectHelper page) {
  auto annots = page.getObjectHandle().getKey("/Annots");
  if (!annots.isArray()) return;
  int rotate = 0;
  auto rot = page.getAttribute("/Rotate", false);
  if (rot.isInteger()) rotate = static_cast<int>(rot.getIntValue());

  std::string content;
  std::set<std::string> taken;
  auto xobjects = QPDFObjectHandle::newNull();
  auto kept = QPDFObjectHandle::newArray();
  for (auto& annot : annots.aitems()) {
    if (!annot.isDictionary() || !isWidget(annot)) {
      kept.appendItem(annot);
      continue;
    }
    QPDFAnnotationObjectHelper ah(annot);
    auto appearance = ah.getAppearanceStream("/N");
    if (!appearance.isStream()) continue;
    auto dict = appearance.getDict();
    // Viewers require these of a form XObject drawn from content; some forms leave them out of
    // appearance streams.
    if (!dict.getKey("/Subtype").isName()) dict.replaceKey("/Subtype", QPDFObjectHandle::newName("/Form"));
    if (!dict.getKey("/BBox").isArray()) continue;
    if (xobjects.isNull()) {
      auto resources = page.getAttribute("/Resources", true);
      if (!resources.isDictionary()) {
        resources = QPDFObjectHandle::newDictionary();
        page.getObjectHandle().replaceKey("/Resources", resources);
      }
      auto existing = resources.getKey("/XObject");
      xobjects = existing.isDictionary() ? existing.shallowCopy() : QPDFObjectHandle::newDictionary();
      resources.replaceKey("/XObject", xobjects);
      for (const auto& k : xobjects.getKeys()) taken.insert(k);
    }
    std::string name;
    for (size_t n = taken.size();; ++n) {
      name = fmt::format("{}{}", kXObjectPrefix, n);
      if (!taken.count(name)) break;
    }
    std::string drawn = ah.getPageContentForAppearance(name, rotate);
    if (drawn.empty()) continue;
    taken.insert(name);
    xobjects.replaceKey(name, appearance);
    content += drawn;
  }
  if (kept.getArrayNItems() == 0) {
    page.getObjectHandle().removeKey("/Annots");
  } else {
    page.getObjectHandle().replaceKey("/Annots", kept);
  }
  if (content.empty()) return;
  // The page's own content is wrapped so that a state it leaves set does not move the answers.
  page.addPageContents(pdf.newStream("q\n"), true);
  page.addPageContents(pdf.newStream("\nQ\n" + content), false);
}

}  // namespace

void FlattenForm(QPDF& pdf) {
  for (auto& page : pdf.getAllPages()) flattenPage(pdf, QPDFPageObjectHelper(page));
  pdf.getRoot().removeKey("/AcroForm");
}

}  // namespace pdfprocessor::detail
