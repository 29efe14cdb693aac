// A fillable copy of a printed form: the places found on its pages become real AcroForm fields,
// so that everything written for fillable forms (extraction, labels, Markdown, views, filling)
// reads the copy as it reads any form.
#include <fmt/format.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <optional>
#include <qpdf/Buffer.hh>
#include <qpdf/QPDF.hh>
#include <qpdf/QPDFObjectHandle.hh>
#include <qpdf/QPDFWriter.hh>
#include <string>
#include <vector>

#include "base/fs.h"
#include "pdfprocessor/incremental.h"
#include "pdfprocessor/pdfprocessor.h"
#include "pdfstream/pdfstream.h"

namespace pdfprocessor {

namespace {

// Builds form fields in a parsed PDF held in memory and writes the result to a new path. Each
// requested field becomes a dictionary linked twice, from its page's /Annots for display and from
// the AcroForm's /Fields for lookup. Creating a copy snapshots the objects first, adds the fields
// and tries to append the changes to the original bytes, falling back to a whole rewrite. Editing
// a copy sets Hidden flags, adds further fields and rewrites the file whole. Both end in one
// write-then-rename step, so a failure before it leaves the destination untouched.
constexpr const char* kNameFormat = "detected_{}";
// Black text, the size fitted to the box when the answer is drawn.
constexpr const char* kDefaultAppearance = "/Helv 0 Tf 0 g";
constexpr const char* kCheckGlyph = "4";  // ZapfDingbats check mark
constexpr const char* kRadioGlyph = "l";  // ZapfDingbats filled circle
// Bits of an annotation's /F entry; the kFlag constants below belong to the field's /Ff, a
// separate set of bits.
constexpr int kPrintFlag = 4;
constexpr int kHiddenFlag = 2;
constexpr int kFlagMultiline = 1 << 12;
constexpr int kFlagNoToggleToOff = 1 << 14;
constexpr int kFlagRadio = 1 << 15;
constexpr int kFlagComb = 1 << 24;

using Handle = QPDFObjectHandle;

std::string num(double v) {
  // The magnitude bound keeps the cast to int64_t within range.
  if (v == std::floor(v) && std::fabs(v) < 1e15) return fmt::format("{}", static_cast<int64_t>(v));
  std::string s = fmt::format("{:.4f}", v);
  while (s.back() == '0') s.pop_back();
  if (s.back() == '.') s.pop_back();
  return s;
}

Handle number(double v) {
  if (v == std::floor(v) && std::fabs(v) < 1e15) return Handle::newInteger(static_cast<long long>(v));
  return Handle::newReal(num(v));
}

// Orders the corners, so a rectangle given as 50 80 10 20 is stored as 10 20 50 80.
Handle rectObject(const std::array<double, 4>& r) {
  return Handle::newArray({number(std::min(r[0], r[2])), number(std::min(r[1], r[3])), number(std::max(r[0], r[2])),
                           number(std::max(r[1], r[3]))});
}

// The font is an indirect object, so every appearance and the form's resources can refer to the
// same one. Without winAnsi no /Encoding is written and the font's built-in one applies, which the
// ZapfDingbats glyph codes depend on.
Handle font(QPDF& pdf, const char* base, bool winAnsi) {
  auto f = Handle::newDictionary();
  f.replaceKey("/Type", Handle::newName("/Font"));
  f.replaceKey("/Subtype", Handle::newName("/Type1"));
  f.replaceKey("/BaseFont", Handle::newName(base));
  if (winAnsi) f.replaceKey("/Encoding", Handle::newName("/WinAnsiEncoding"));
  return pdf.makeIndirectObject(f);
}

// One appearance of a box: the glyph centred in it for the on-state, nothing for /Off.
Handle boxAppearance(QPDF& pdf, const std::array<double, 4>& r, const char* glyph, Handle zadb) {
  // Only the size of the rectangle matters here: the appearance has its own coordinates starting
  // at 0 0, matching the /BBox below, and the viewer places it at the widget's /Rect.
  double w = std::fabs(r[2] - r[0]), h = std::fabs(r[3] - r[1]);
  std::string content;
  if (glyph) {
    // For a 10 by 10 box the size is 8, x is (10 - 6.24) / 2 = 1.88 and y is (10 - 5.6) / 2 = 2.2.
    // Taking the smaller side keeps the glyph inside a long, narrow box.
    double size = std::min(w, h) * 0.8;
    // ZapfDingbats' check and circle are about 0.75 and 0.79 em wide and 0.7 em tall.
    double x = (w - size * 0.78) / 2, y = (h - size * 0.7) / 2;
    content = fmt::format("q BT 0 g /ZaDb {} Tf {} {} Td ({}) Tj ET Q\n", num(size), num(x), num(y), glyph);
  }
  auto s = pdf.newStream(content);
  auto d = s.getDict();
  d.replaceKey("/Type", Handle::newName("/XObject"));
  d.replaceKey("/Subtype", Handle::newName("/Form"));
  d.replaceKey("/BBox", rectObject({0, 0, w, h}));
  if (glyph) {
    auto fonts = Handle::newDictionary();
    // This name has to match the /ZaDb used in the content stream, or the glyph has no font to be
    // drawn with.
    fonts.replaceKey("/ZaDb", zadb);
    auto res = Handle::newDictionary();
    res.replaceKey("/Font", fonts);
    d.replaceKey("/Resources", res);
  }
  return s;
}

// The keys under /N are the widget's possible states; its /AS picks the one that is drawn, so
// onState is also the name that a ticked button must carry.
Handle onOffAppearance(QPDF& pdf, const std::array<double, 4>& r, const std::string& onState, const char* glyph,
                       Handle zadb) {
  auto n = Handle::newDictionary();
  n.replaceKey("/" + onState, boxAppearance(pdf, r, glyph, zadb));
  n.replaceKey("/Off", boxAppearance(pdf, r, nullptr, zadb));
  auto ap = Handle::newDictionary();
  ap.replaceKey("/N", n);
  return ap;
}

// Returns a direct dictionary: the caller either makes it an indirect object or copies its keys
// into a field.
Handle widget(const std::array<double, 4>& r, Handle page, bool hidden) {
  auto w = Handle::newDictionary();
  w.replaceKey("/Type", Handle::newName("/Annot"));
  w.replaceKey("/Subtype", Handle::newName("/Widget"));
  w.replaceKey("/Rect", rectObject(r));
  w.replaceKey("/F", Handle::newInteger(hidden ? kPrintFlag | kHiddenFlag : kPrintFlag));
  w.replaceKey("/P", page);
  return w;
}

Handle caption(const char* glyph) {
  auto mk = Handle::newDictionary();
  mk.replaceKey("/CA", Handle::newString(glyph));
  return mk;
}

// The page's /Annots array, made when it has none; an entry that is no array is replaced.
Handle annotsOf(QPDF& pdf, Handle page) {
  // An existing array is extended in place, which is why makeFillableCopy snapshots each page's
  // /Annots as well as the page itself.
  auto annots = page.getKey("/Annots");
  if (annots.isArray()) return annots;
  auto fresh = pdf.makeIndirectObject(Handle::newArray());
  page.replaceKey("/Annots", fresh);
  return fresh;
}

// Adds the field f, the n-th of the copy, to its page's /Annots and to list.
base::Status appendField(QPDF& pdf, const std::vector<Handle>& pages, const DetectedField& f, int n, Handle list,
                         Handle zadb) {
  // Pages count from 1, so 0 is refused along with numbers past the last page, before the document
  // is changed for this field.
  if (f.Page < 1 || static_cast<size_t>(f.Page) > pages.size()) {
    return base::Invalid(fmt::format("field {} is on page {} of {}", n, f.Page, pages.size()));
  }
  Handle page = pages[static_cast<size_t>(f.Page) - 1];
  Handle annots = annotsOf(pdf, page);
  auto field = Handle::newDictionary();
  field.replaceKey("/T", Handle::newUnicodeString(fmt::format(kNameFormat, n)));
  field.replaceKey(kDetectedKey, Handle::newBool(true));
  if (f.Appended) field.replaceKey(kAppendedKey, Handle::newBool(true));
  using K = DetectedField::Kind;
  if (f.FieldKind == K::Radio) {
    field.replaceKey("/FT", Handle::newName("/Btn"));
    field.replaceKey("/Ff", Handle::newInteger(kFlagRadio | kFlagNoToggleToOff));
    field.replaceKey("/V", Handle::newName("/Off"));
    // The field must be indirect before the loop, since each button's /Parent has to be a
    // reference to it; /Kids is then set through the same handle.
    field = pdf.makeIndirectObject(field);
    auto kids = Handle::newArray();
    // A group without options becomes a single button at Rect. The conditional yields a temporary
    // vector, which the reference keeps alive to the end of the block.
    const auto& options = f.Options.empty() ? std::vector<std::array<double, 4>>{f.Rect} : f.Options;
    for (size_t i = 0; i < options.size(); ++i) {
      auto kid = widget(options[i], page, f.Hidden);
      kid.replaceKey("/Parent", field);
      // On-states are numbered from 1 in option order, so three options give /1, /2 and /3. Being
      // distinct, they let the group's /V name exactly one button.
      kid.replaceKey("/AP", onOffAppearance(pdf, options[i], std::to_string(i + 1), kRadioGlyph, zadb));
      kid.replaceKey("/AS", Handle::newName("/Off"));
      kid.replaceKey("/MK", caption(kRadioGlyph));
      kid.replaceKey("/DA", Handle::newString("/ZaDb 0 Tf 0 g"));
      kid = pdf.makeIndirectObject(kid);
      kids.appendItem(kid);
      annots.appendItem(kid);
    }
    field.replaceKey("/Kids", kids);
    // Only the group goes into /Fields; its buttons are reached through /Kids, and on the page
    // through /Annots.
    list.appendItem(field);
    return base::Ok();
  }
  // Every other field is merged with its one widget.
  auto merged = widget(f.Rect, page, f.Hidden);
  // The widget's keys (/Type, /Subtype, /Rect, /F, /P) do not clash with those already set on the
  // field, so nothing is overwritten.
  for (const auto& key : merged.getKeys()) field.replaceKey(key, merged.getKey(key));
  if (f.FieldKind == K::CheckBox) {
    field.replaceKey("/FT", Handle::newName("/Btn"));
    field.replaceKey("/V", Handle::newName("/Off"));
    // /AS and /V start out agreeing on /Off, so the box is drawn empty; its ticked state is /Yes.
    field.replaceKey("/AS", Handle::newName("/Off"));
    field.replaceKey("/AP", onOffAppearance(pdf, f.Rect, "Yes", kCheckGlyph, zadb));
    field.replaceKey("/MK", caption(kCheckGlyph));
    field.replaceKey("/DA", Handle::newString("/ZaDb 0 Tf 0 g"));
  } else if (f.FieldKind == K::Signature) {
    field.replaceKey("/FT", Handle::newName("/Sig"));
  } else {
    field.replaceKey("/FT", Handle::newName("/Tx"));
    field.replaceKey("/DA", Handle::newString(kDefaultAppearance));
    // Comb divides the box into /MaxLen equal cells, so the flag is dropped when there is no
    // positive length to divide by.
    int flags = (f.Multiline ? kFlagMultiline : 0) | (f.Comb && f.MaxLen > 0 ? kFlagComb : 0);
    if (flags) field.replaceKey("/Ff", Handle::newInteger(flags));
    if (f.MaxLen > 0) field.replaceKey("/MaxLen", Handle::newInteger(f.MaxLen));
  }
  field = pdf.makeIndirectObject(field);
  annots.appendItem(field);
  list.appendItem(field);
  return base::Ok();
}

// Together with the process id this gives each write of a process its own temporary name, even
// when two threads write the same destination.
std::atomic<uint64_t> tempCounter{0};

// dstPath ends in ".pdf", so the temporary name holds kFillableCopyTempInfix.
base::Status writeBytesAtomically(const std::string& bytes, const std::string& dstPath) {
  // The temporary file sits beside the destination, so the rename stays within one directory. For
  // "a.pdf", process 812 and a first write it is "a.pdf.tmp-812-0".
  std::string temp = fmt::format("{}.tmp-{}-{}", dstPath, getpid(), tempCounter.fetch_add(1));
  std::FILE* f = std::fopen(temp.c_str(), "wb");
  bool written = f && std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
  // Buffered bytes may reach the disk only on closing, so a failed close counts as a failed write.
  if (f && std::fclose(f) != 0) written = false;
  if (!written) {
    std::error_code ignored;
    std::filesystem::remove(temp, ignored);
    return base::Failf("writing fillable copy {}: {}", temp, std::strerror(errno));
  }
  std::error_code ec;
  // The rename replaces an existing destination in one step: a reader opens either the old file or
  // the complete new one.
  std::filesystem::rename(temp, dstPath, ec);
  if (ec) {
    std::error_code ignored;
    std::filesystem::remove(temp, ignored);
    return base::Failf("writing fillable copy: rename: {}", ec.message());
  }
  return base::Ok();
}

// The document rewritten whole.
base::Status writeCopy(QPDF& pdf, const std::string& dstPath) {
  // The output is built in memory first, so an exception from the writer leaves no partial file
  // behind.
  std::string bytes;
  try {
    QPDFWriter w(pdf);
    w.setOutputMemory();
    // The same file on every replica: no time, no random identifier. An encrypted file keeps its
    // encryption, whose keys hang on the identifier, so that one is fixed.
    if (pdf.isEncrypted()) {
      w.setStaticID(true);
    } else {
      w.setDeterministicID(true);
    }
    w.write();
    // The buffer is available only once write() has finished.
    auto buffer = w.getBufferSharedPointer();
    bytes.assign(reinterpret_cast<const char*>(buffer->getBuffer()), buffer->getSize());
  } catch (const std::exception& e) {
    return base::Wrap("writing fillable copy", base::Error(e.what()));
  }
  return writeBytesAtomically(bytes, dstPath);
}

}  // namespace

static base::Status makeFillableCopy(const std::string& srcPath, const std::string& dstPath,
                                     const std::vector<DetectedField>& fields);

// The budget is created before the work starts and stays in scope throughout it; Bound then
// receives the resulting status.
base::Status MakeFillableCopy(const std::string& srcPath, const std::string& dstPath,
                              const std::vector<DetectedField>& fields) {
  pdfstream::DecodeBudget budget;
  return budget.Bound(makeFillableCopy(srcPath, dstPath, fields));
}

static base::Status makeFillableCopy(const std::string& srcPath, const std::string& dstPath,
                                     const std::vector<DetectedField>& fields) {
  // qpdf reads from this buffer without copying it and loads objects as they are needed, so it
  // must outlive pdf; being declared first, it is destroyed last. The same bytes later form the
  // start of the incremental update.
  auto original = base::ReadFile(srcPath);
  if (!original) return base::Wrap("making fillable copy", original.error());
  QPDF pdf;
  // This only stops warnings from being printed; they are still recorded, and anyWarnings() below
  // relies on that.
  pdf.setSuppressWarnings(true);
  std::optional<detail::ObjectSnapshot> before;
  try {
    pdf.processMemoryFile(srcPath.c_str(), original->data(), original->size());
    // The copy changes the catalog and each page's annotations, and adds objects of its own.
    std::vector<Handle> touched = {pdf.getRoot()};
    for (auto page : pdf.getAllPages()) {
      touched.push_back(page);
      touched.push_back(page.getKey("/Annots"));
    }
    // The snapshot has to precede the first edit: the listed objects are compared with how they
    // read now, and objects made later, such as the fonts, count as new. Changing any other
    // existing object below would require adding it to touched, or the change would be left out of
    // the update.
    before.emplace(pdf, touched);
    auto root = pdf.getRoot();
    auto existing = root.getKey("/AcroForm");
    // An AcroForm with an empty or missing /Fields does not count as a form of its own and is
    // replaced further down.
    if (existing.isDictionary() && existing.getKey("/Fields").isArray() &&
        existing.getKey("/Fields").getArrayNItems() > 0) {
      return base::Conflict("the PDF has form fields of its own");
    }
    const auto& pages = pdf.getAllPages();
    auto helv = font(pdf, "/Helvetica", true);
    auto zadb = font(pdf, "/ZapfDingbats", false);
    auto list = Handle::newArray();
    int n = 0;
    for (const auto& f : fields) {
      // Numbering starts at 1 and follows the order of fields. An error returns before anything
      // has been written to dstPath.
      if (auto st = appendField(pdf, pages, f, ++n, list, zadb); !st) return st;
    }
    auto fonts = Handle::newDictionary();
    // These resource names must be the ones used in the /DA strings, /Helv for text and /ZaDb for
    // buttons.
    fonts.replaceKey("/Helv", helv);
    fonts.replaceKey("/ZaDb", zadb);
    auto dr = Handle::newDictionary();
    dr.replaceKey("/Font", fonts);
    auto form = Handle::newDictionary();
    form.replaceKey("/Fields", list);
    form.replaceKey("/DA", Handle::newString(kDefaultAppearance));
    form.replaceKey("/DR", dr);
    root.replaceKey("/AcroForm", pdf.makeIndirectObject(form));
  } catch (const std::exception& e) {
    return base::Wrap("making fillable copy", base::Error(e.what()));
  }
  // The fields appended to the original bytes: only what changed is written, which for a large
  // or encrypted file is a small part of rewriting it whole. A file whose last cross-reference
  // section is lost or whose encryption we do not write is rewritten whole instead.
  // A file qpdf had to mend while reading is rewritten whole, so that the copy is sound.
  if (pdf.anyWarnings()) return writeCopy(pdf, dstPath);
  std::string update;
  try {
    update = detail::WriteIncrementalUpdate(pdf, *before, *original);
  } catch (const std::exception&) {
    // The reason for the failure is not reported: pdf already holds the new fields, so it can
    // still be written whole.
    return writeCopy(pdf, dstPath);
  }
  return writeBytesAtomically(update, dstPath);
}

static base::Status editFillableCopy(const std::string& copyPath, const std::string& dstPath,
                                     const std::vector<std::string>& hide, const std::vector<DetectedField>& added);

base::Status EditFillableCopy(const std::string& copyPath, const std::string& dstPath,
                              const std::vector<std::string>& hide, const std::vector<DetectedField>& added) {
  pdfstream::DecodeBudget budget;
  return budget.Bound(editFillableCopy(copyPath, dstPath, hide, added));
}

static base::Status editFillableCopy(const std::string& copyPath, const std::string& dstPath,
                                     const std::vector<std::string>& hide, const std::vector<DetectedField>& added) {
  QPDF pdf;
  pdf.setSuppressWarnings(true);
  try {
    pdf.processFile(copyPath.c_str());
    auto form = pdf.getRoot().getKey("/AcroForm");
    auto list = form.isDictionary() ? form.getKey("/Fields") : Handle::newNull();
    if (!list.isArray()) return base::Invalid("the copy has no form fields");
    for (const auto& ref : hide) {
      int id = 0, gen = 0;
      // A result of 2 means both numbers were read: "12 0 R" gives object 12, generation 0.
      if (std::sscanf(ref.c_str(), "%d %d R", &id, &gen) != 2) return base::Invalid(fmt::format("no widget {}", ref));
      auto w = pdf.getObjectByID(id, gen);
      // A reference to an object that does not exist yields null and is refused here too.
      if (!w.isDictionary()) return base::Invalid(fmt::format("no widget {}", ref));
      auto flags = w.getKey("/F");
      // The other flags are kept: a printable widget goes from 4 to 6, one already hidden stays
      // the same, and one without /F gets 2.
      w.replaceKey("/F", Handle::newInteger((flags.isInteger() ? flags.getIntValue() : 0) | kHiddenFlag));
    }
    if (!added.empty()) {
      const auto& pages = pdf.getAllPages();
      auto zadb = form.getKey("/DR").getKey("/Font").getKey("/ZaDb");
      if (!zadb.isDictionary()) zadb = font(pdf, "/ZapfDingbats", false);
      // Numbering continues from the count of /Fields entries, where a radio group counts once and
      // hidden fields still count. With seven entries the first added field is "detected_8".
      int n = list.getArrayNItems();
      for (const auto& f : added) {
        DetectedField a = f;
        // Set on a local copy whatever the caller passed, so that appendField marks the field with
        // kAppendedKey.
        a.Appended = true;
        if (auto st = appendField(pdf, pages, a, ++n, list, zadb); !st) return st;
      }
      // The form itself is marked only when fields were added; hiding alone leaves extraction in
      // its normal order.
      form.replaceKey(kAppendedKey, Handle::newBool(true));
    }
  } catch (const std::exception& e) {
    return base::Wrap("editing fillable copy", base::Error(e.what()));
  }
  // Objects not yet loaded are still read from copyPath while the output is built, so that file
  // has to remain readable until then.
  return writeCopy(pdf, dstPath);
}

}  // namespace pdfprocessor
