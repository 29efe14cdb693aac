#include "support/pdf_fixture.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <qpdf/Pl_Flate.hh>
#include <qpdf/Pl_String.hh>
#include <qpdf/QPDFWriter.hh>
#include <qpdf/QUtil.hh>
#include <stdexcept>

namespace testutil {

namespace {

// A string operand for a content stream, in WinAnsi like the font.
std::string pdfString(const std::string& utf8) {
  return QPDFObjectHandle::newString(QUtil::utf8_to_win_ansi(utf8, '?')).unparse();
}

std::string numText(double v) { return PDFFixture::Number(v).unparse(); }

}  // namespace

PDFFixture::PDFFixture() : doc_(std::make_unique<QPDF>()) {
  doc_->emptyPDF();
  font_ = doc_->makeIndirectObject(
      QPDFObjectHandle::parse("<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica /Encoding /WinAnsiEncoding >>"));
  symbols_ =
      doc_->makeIndirectObject(QPDFObjectHandle::parse("<< /Type /Font /Subtype /Type1 /BaseFont /ZapfDingbats >>"));
}

PDFFixture::~PDFFixture() = default;

QPDFObjectHandle PDFFixture::Number(double v) {
  if (std::trunc(v) == v && std::fabs(v) < 1e15) return QPDFObjectHandle::newInteger(static_cast<long long>(v));
  // Shortest text that reads back as the same double, in fixed notation.
  std::string s = fmt::format("{}", v);
  if (s.find_first_of("eE") != std::string::npos) s = fmt::format("{:.17f}", v);
  return QPDFObjectHandle::newReal(s);
}

void PDFFixture::MakeBomb(QPDFObjectHandle stream, const std::string& head, size_t size) {
  auto deflate = [](const std::string& in) {
    std::string out;
    Pl_String sink("deflated", nullptr, out);
    Pl_Flate flate("deflate", &sink, Pl_Flate::a_deflate);
    flate.write(reinterpret_cast<const unsigned char*>(in.data()), in.size());
    flate.finish();
    return out;
  };
  std::string data = head;
  data.resize(std::max(size, head.size()), '\0');
  stream.replaceStreamData(deflate(deflate(data)), QPDFObjectHandle::parse("[/FlateDecode /FlateDecode]"),
                           QPDFObjectHandle::newNull());
  stream.setFilterOnWrite(false);
}

QPDFObjectHandle PDFFixture::RectObject(PDFRect r) {
  auto a = QPDFObjectHandle::newArray();
  for (double v : r) a.appendItem(Number(v));
  return a;
}

int PDFFixture::AddPage(double width, double height) {
  auto page = QPDFObjectHandle::newDictionary();
  page.replaceKey("/Type", QPDFObjectHandle::newName("/Page"));
  page.replaceKey("/MediaBox", RectObject({0, 0, width, height}));
  auto fonts = QPDFObjectHandle::newDictionary();
  fonts.replaceKey("/F1", font_);
  fonts.replaceKey("/F2", symbols_);
  auto resources = QPDFObjectHandle::newDictionary();
  resources.replaceKey("/Font", fonts);
  page.replaceKey("/Resources", resources);
  page.replaceKey("/Contents", doc_->newStream(""));
  page = doc_->makeIndirectObject(page);
  doc_->addPage(page, false);
  pages_.push_back(page);
  content_.emplace_back();
  return static_cast<int>(pages_.size());
}

QPDFObjectHandle PDFFixture::Page(int page) {
  if (page < 1 || page > static_cast<int>(pages_.size())) throw std::out_of_range("no such fixture page");
  return pages_[page - 1];
}

void PDFFixture::AddText(int page, double x, double y, const std::string& text, double size) {
  Page(page);
  content_[page - 1] +=
      fmt::format("BT /F1 {} Tf {} {} Td {} Tj ET\n", numText(size), numText(x), numText(y), pdfString(text));
}

void PDFFixture::AddSymbols(int page, double x, double y, const std::string& bytes, double size) {
  Page(page);
  content_[page - 1] += fmt::format("BT /F2 {} Tf {} {} Td {} Tj ET\n", numText(size), numText(x), numText(y),
                                    QPDFObjectHandle::newString(bytes).unparse());
}

void PDFFixture::AddDrawing(int page, const std::string& operators) {
  Page(page);
  content_[page - 1] += operators + "\n";
}

QPDFObjectHandle PDFFixture::AddFormXObject(int page, const std::string& name, const std::string& operators,
                                            PDFRect bbox, std::array<double, 6> matrix) {
  auto p = Page(page);
  auto stream = doc_->newStream(operators);
  auto dict = stream.getDict();
  dict.replaceKey("/Type", QPDFObjectHandle::newName("/XObject"));
  dict.replaceKey("/Subtype", QPDFObjectHandle::newName("/Form"));
  dict.replaceKey("/BBox", RectObject(bbox));
  auto m = QPDFObjectHandle::newArray();
  for (double v : matrix) m.appendItem(Number(v));
  dict.replaceKey("/Matrix", m);
  auto resources = p.getKey("/Resources");
  auto xobjects = resources.getKey("/XObject");
  if (!xobjects.isDictionary()) {
    xobjects = QPDFObjectHandle::newDictionary();
    resources.replaceKey("/XObject", xobjects);
  }
  xobjects.replaceKey("/" + name, stream);
  return stream;
}

QPDFObjectHandle PDFFixture::AddAnnotation(int page, QPDFObjectHandle dict, bool inFields) {
  auto p = Page(page);
  if (!dict.isIndirect()) dict = doc_->makeIndirectObject(dict);
  if (!dict.hasKey("/P")) dict.replaceKey("/P", p);
  auto annots = p.getKey("/Annots");
  if (!annots.isArray()) {
    annots = QPDFObjectHandle::newArray();
    p.replaceKey("/Annots", annots);
  }
  annots.appendItem(dict);
  if (inFields) AddField(dict);
  return dict;
}

void PDFFixture::AddField(QPDFObjectHandle field) { fields_.push_back(field); }

QPDFObjectHandle PDFFixture::onOffAppearance(const PDFRect& r, const std::string& onState) {
  double w = std::fabs(r[2] - r[0]), h = std::fabs(r[3] - r[1]);
  auto bbox = RectObject({0, 0, w, h});
  auto on = doc_->newStream(fmt::format("0 g 1 1 {} {} re f\n", numText(w - 2), numText(h - 2)));
  on.getDict().replaceKey("/Type", QPDFObjectHandle::newName("/XObject"));
  on.getDict().replaceKey("/Subtype", QPDFObjectHandle::newName("/Form"));
  on.getDict().replaceKey("/BBox", bbox);
  auto off = doc_->newStream("");
  off.getDict().replaceKey("/Type", QPDFObjectHandle::newName("/XObject"));
  off.getDict().replaceKey("/Subtype", QPDFObjectHandle::newName("/Form"));
  off.getDict().replaceKey("/BBox", bbox);
  auto n = QPDFObjectHandle::newDictionary();
  n.replaceKey("/" + onState, on);
  n.replaceKey("/Off", off);
  auto ap = QPDFObjectHandle::newDictionary();
  ap.replaceKey("/N", n);
  return ap;
}

static QPDFObjectHandle widgetDict(const PDFRect& rect) {
  auto w = QPDFObjectHandle::newDictionary();
  w.replaceKey("/Type", QPDFObjectHandle::newName("/Annot"));
  w.replaceKey("/Subtype", QPDFObjectHandle::newName("/Widget"));
  w.replaceKey("/Rect", PDFFixture::RectObject(rect));
  w.replaceKey("/F", QPDFObjectHandle::newInteger(4));
  return w;
}

QPDFObjectHandle PDFFixture::AddTextField(int page, const std::string& name, PDFRect rect, const std::string& value) {
  auto w = widgetDict(rect);
  w.replaceKey("/FT", QPDFObjectHandle::newName("/Tx"));
  w.replaceKey("/T", QPDFObjectHandle::newUnicodeString(name));
  w.replaceKey("/DA", QPDFObjectHandle::newString("/Helv 0 Tf 0 g"));
  double width = std::fabs(rect[2] - rect[0]), height = std::fabs(rect[3] - rect[1]);
  std::string drawn = "/Tx BMC\nEMC\n";
  if (!value.empty()) {
    w.replaceKey("/V", QPDFObjectHandle::newUnicodeString(value));
    drawn = fmt::format("/Tx BMC\nq BT /Helv 10 Tf 0 g 2 {} Td {} Tj ET Q\nEMC\n", numText(height / 2 - 3),
                        pdfString(value));
  }
  auto stream = doc_->newStream(drawn);
  auto dict = stream.getDict();
  dict.replaceKey("/Type", QPDFObjectHandle::newName("/XObject"));
  dict.replaceKey("/Subtype", QPDFObjectHandle::newName("/Form"));
  dict.replaceKey("/BBox", RectObject({0, 0, width, height}));
  auto fonts = QPDFObjectHandle::newDictionary();
  fonts.replaceKey("/Helv", font_);
  auto res = QPDFObjectHandle::newDictionary();
  res.replaceKey("/Font", fonts);
  dict.replaceKey("/Resources", res);
  auto ap = QPDFObjectHandle::newDictionary();
  ap.replaceKey("/N", stream);
  w.replaceKey("/AP", ap);
  return AddAnnotation(page, w);
}

QPDFObjectHandle PDFFixture::AddCheckBox(int page, const std::string& name, PDFRect rect, const std::string& onState) {
  auto w = widgetDict(rect);
  w.replaceKey("/FT", QPDFObjectHandle::newName("/Btn"));
  w.replaceKey("/T", QPDFObjectHandle::newUnicodeString(name));
  w.replaceKey("/V", QPDFObjectHandle::newName("/Off"));
  w.replaceKey("/AS", QPDFObjectHandle::newName("/Off"));
  w.replaceKey("/AP", onOffAppearance(rect, onState));
  return AddAnnotation(page, w);
}

QPDFObjectHandle PDFFixture::AddButtonGroup(const std::string& name, const std::vector<Kid>& kids, bool radio) {
  auto parent = QPDFObjectHandle::newDictionary();
  parent.replaceKey("/FT", QPDFObjectHandle::newName("/Btn"));
  parent.replaceKey("/T", QPDFObjectHandle::newUnicodeString(name));
  // Radio and NoToggleToOff for a radio group; plain check box otherwise.
  if (radio) parent.replaceKey("/Ff", QPDFObjectHandle::newInteger((1 << 15) | (1 << 14)));
  parent.replaceKey("/V", QPDFObjectHandle::newName("/Off"));
  parent = doc_->makeIndirectObject(parent);
  auto array = QPDFObjectHandle::newArray();
  for (const auto& k : kids) {
    auto w = widgetDict(k.rect);
    w.replaceKey("/Parent", parent);
    w.replaceKey("/AS", QPDFObjectHandle::newName("/Off"));
    w.replaceKey("/AP", onOffAppearance(k.rect, k.onState));
    array.appendItem(AddAnnotation(k.page, w, false));
  }
  parent.replaceKey("/Kids", array);
  AddField(parent);
  return parent;
}

QPDFObjectHandle PDFFixture::AddTextFieldWidgets(const std::string& name, const std::vector<Place>& places) {
  auto parent = QPDFObjectHandle::newDictionary();
  parent.replaceKey("/FT", QPDFObjectHandle::newName("/Tx"));
  parent.replaceKey("/T", QPDFObjectHandle::newUnicodeString(name));
  parent.replaceKey("/DA", QPDFObjectHandle::newString("/Helv 0 Tf 0 g"));
  parent = doc_->makeIndirectObject(parent);
  auto array = QPDFObjectHandle::newArray();
  for (const auto& p : places) {
    auto w = widgetDict(p.rect);
    w.replaceKey("/Parent", parent);
    array.appendItem(AddAnnotation(p.page, w, false));
  }
  parent.replaceKey("/Kids", array);
  AddField(parent);
  return parent;
}

QPDFObjectHandle PDFFixture::AddUnnamedWidget(int page, PDFRect rect, const std::string& ft,
                                              const std::string& onState) {
  auto w = widgetDict(rect);
  if (!ft.empty()) w.replaceKey("/FT", QPDFObjectHandle::newName(ft));
  if (ft == "/Btn") {
    w.replaceKey("/AS", QPDFObjectHandle::newName("/Off"));
    w.replaceKey("/AP", onOffAppearance(rect, onState));
  } else {
    w.replaceKey("/DA", QPDFObjectHandle::newString("/Helv 0 Tf 0 g"));
  }
  return AddAnnotation(page, w);
}

void PDFFixture::SetScripts(QPDFObjectHandle field, const std::map<std::string, std::string>& scripts) {
  auto aa = QPDFObjectHandle::newDictionary();
  for (const auto& [key, js] : scripts) {
    auto action = QPDFObjectHandle::newDictionary();
    action.replaceKey("/S", QPDFObjectHandle::newName("/JavaScript"));
    action.replaceKey("/JS", QPDFObjectHandle::newUnicodeString(js));
    aa.replaceKey(key, action);
  }
  field.replaceKey("/AA", aa);
}

void PDFFixture::finish() {
  for (size_t i = 0; i < pages_.size(); ++i) pages_[i].getKey("/Contents").replaceStreamData(content_[i], {}, {});
  auto root = doc_->getRoot();
  if (options.acroForm) {
    auto form = QPDFObjectHandle::newDictionary();
    if (options.fieldsEntry) {
      auto fields = QPDFObjectHandle::newArray();
      for (const auto& f : fields_) fields.appendItem(f);
      form.replaceKey("/Fields", fields);
    }
    auto fonts = QPDFObjectHandle::newDictionary();
    fonts.replaceKey("/Helv", font_);
    auto dr = QPDFObjectHandle::newDictionary();
    dr.replaceKey("/Font", fonts);
    form.replaceKey("/DR", dr);
    form.replaceKey("/DA", QPDFObjectHandle::newString("/Helv 0 Tf 0 g"));
    if (!options.calculationOrder.empty()) form.replaceKey("/CO", QPDFObjectHandle::newArray(options.calculationOrder));
    if (options.needAppearances) form.replaceKey("/NeedAppearances", QPDFObjectHandle::newBool(true));
    if (options.xfa) {
      form.replaceKey("/XFA", doc_->newStream("<xdp:xdp xmlns:xdp=\"http://ns.adobe.com/xdp/\"><template/></xdp:xdp>"));
    }
    root.replaceKey("/AcroForm", options.directAcroForm ? form : doc_->makeIndirectObject(form));
  }
  if (options.ur3) {
    auto ur3 = QPDFObjectHandle::parse(
        "<< /Type /Sig /Filter /Adobe.PPKLite /SubFilter /adbe.pkcs7.detached /ByteRange [0 0 0 0] "
        "/Contents <00> /Reference [ << /Type /SigRef /TransformMethod /UR3 >> ] >>");
    auto perms = QPDFObjectHandle::newDictionary();
    perms.replaceKey("/UR3", doc_->makeIndirectObject(ur3));
    root.replaceKey("/Perms", perms);
  }
}

std::string PDFFixture::Bytes() {
  finish();
  QPDFWriter w(*doc_);
  w.setOutputMemory();
  w.setDeterministicID(true);
  w.write();
  auto buf = w.getBufferSharedPointer();
  return std::string(reinterpret_cast<const char*>(buf->getBuffer()), buf->getSize());
}

std::string PDFFixture::WriteTo(const std::filesystem::path& path) {
  std::string bytes = Bytes();
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!f) throw std::runtime_error("cannot write " + path.string());
  return path.string();
}

}  // namespace testutil
