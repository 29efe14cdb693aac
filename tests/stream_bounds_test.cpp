// A form whose stream decodes to more than the bound, in each place a reading of the service meets
// one (the file's index and object streams included): the check at intake refuses it as too large, and every later
// reading that decodes it (fields, field list, fill, flatten, the places found on a printed page, its fillable copy)
// fails with the same words instead of paying for it; readings that never touch that stream, and
// an ordinary form under the bound, are unaffected.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <qpdf/Pl_Flate.hh>
#include <qpdf/Pl_String.hh>
#include <qpdf/QPDF.hh>
#include <qpdf/QPDFObjectHandle.hh>
#include <qpdf/QPDFWriter.hh>
#include <string>
#include <vector>

#include "base/fs.h"
#include "pdfcontent/pdfcontent.h"
#include "pdfprocessor/pdfprocessor.h"
#include "pdfstream/pdfstream.h"
#include "support/pdf_fixture.h"
#include "support/testutil.h"

namespace {

namespace fs = std::filesystem;
using testutil::PDFFixture;

constexpr int64_t kBound = 1 << 20;
// Past the bound, and twice deflated it is a few kilobytes.
constexpr size_t kBomb = 3 << 20;
const std::string kTooLarge = "the PDF is too large: a stream decodes to more than 1048576 bytes";
const std::string kTooMuch = "the PDF is too large: its streams decode to more than 4194304 bytes";

std::string deflate(const std::string& in) {
  std::string out;
  Pl_String sink("deflated", nullptr, out);
  Pl_Flate flate("deflate", &sink, Pl_Flate::a_deflate);
  flate.write(reinterpret_cast<const unsigned char*>(in.data()), in.size());
  flate.finish();
  return out;
}

// A one-page form with a caption and a text field, the page drawing a form XObject.
PDFFixture& form(PDFFixture& pdf, bool fields = true) {
  pdf.options.acroForm = fields;
  int p = pdf.AddPage();
  pdf.AddText(p, 72, 700, "Name:");
  pdf.AddFormXObject(p, "Fx", "0 0 m 100 0 l S", {0, 0, 200, 20}, {1, 0, 0, 1, 120, 690});
  pdf.AddDrawing(p, "/Fx Do");
  if (fields) {
    pdf.AddTextField(p, "name", {120, 695, 300, 715}, "Jane");
  } else {
    pdf.AddDrawing(p, "120 697 m 300 697 l S");
  }
  return pdf;
}

// The file of a fixture after edit changed it as qpdf reads it back.
std::string rewritten(PDFFixture& pdf, const std::function<void(QPDF&)>& edit) {
  std::string bytes = pdf.Bytes();
  QPDF q;
  q.processMemoryFile("fixture", bytes.data(), bytes.size());
  edit(q);
  QPDFWriter w(q);
  w.setOutputMemory();
  w.setDeterministicID(true);
  w.write();
  auto buf = w.getBufferSharedPointer();
  return std::string(reinterpret_cast<const char*>(buf->getBuffer()), buf->getSize());
}

QPDFObjectHandle page(QPDF& q) { return q.getAllPages().at(0); }
QPDFObjectHandle widget(QPDF& q) { return page(q).getKey("/Annots").getArrayItem(0); }

// The same form with its field's dictionary inside an object stream, indexed by a cross-reference
// stream; one of the two decodes to more than the bound. qpdf's writer cannot make either, so the
// file is written here.
std::string objectStreamBomb(bool inTheIndex) {
  const std::string text = "BT /F1 12 Tf 72 700 Td (Name:) Tj ET";
  std::map<int, std::string> objects = {
      {1,
       "<< /Type /Catalog /Pages 2 0 R /AcroForm << /Fields [6 0 R] /DA (/Helv 0 Tf 0 g) "
       "/DR << /Font << /Helv 5 0 R >> >> >> >>"},
      {2, "<< /Type /Pages /Kids [4 0 R] /Count 1 >>"},
      {4,
       "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Contents 3 0 R "
       "/Resources << /Font << /F1 5 0 R >> >> /Annots [6 0 R] >>"},
      {3, fmt::format("<< /Length {} >>\nstream\n{}\nendstream", text.size(), text)},
  };
  std::string packed =
      "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>\n"
      "<< /Type /Annot /Subtype /Widget /FT /Tx /T (name) /P 4 0 R /Rect [120 695 300 715] "
      "/DA (/Helv 12 Tf 0 g) >>\n";
  size_t second = packed.find("<< /Type /Annot");
  std::string header = fmt::format("5 0 6 {} ", second);
  std::string data = header + packed;
  if (!inTheIndex) data.resize(kBomb, ' ');
  std::string body = deflate(deflate(data));
  objects[7] = fmt::format(
      "<< /Type /ObjStm /N 2 /First {} /Filter [/FlateDecode /FlateDecode] /Length {} >>\n"
      "stream\n{}\nendstream",
      header.size(), body.size(), body);
  std::string out = "%PDF-1.7\n";
  std::map<int, size_t> offsets;
  for (const auto& [n, text] : objects) {
    offsets[n] = out.size();
    out += fmt::format("{} 0 obj\n{}\nendobj\n", n, text);
  }
  std::string rows;
  auto row = [&](int type, size_t field, int index) {
    rows += static_cast<char>(type);
    for (int shift = 24; shift >= 0; shift -= 8) rows += static_cast<char>((field >> shift) & 0xff);
    rows += static_cast<char>(index);
  };
  size_t xref = out.size();
  row(0, 0, -1);
  for (int n = 1; n <= 8; ++n) {
    if (n == 5 || n == 6) {
      row(2, 7, n - 5);
    } else {
      row(1, n == 8 ? xref : offsets[n], 0);
    }
  }
  std::string filter;
  if (inTheIndex) {
    rows.resize(kBomb, '\0');
    rows = deflate(deflate(rows));
    filter = "/Filter [/FlateDecode /FlateDecode] ";
  }
  out += fmt::format("8 0 obj\n<< /Type /XRef /Size 9 /W [1 4 1] /Root 1 0 R {}/Length {} >>\nstream\n", filter,
                     rows.size());
  out += rows + "\nendstream\nendobj\n" + fmt::format("startxref\n{}\n%%EOF\n", xref);
  return out;
}

class StreamBoundsOfReadings : public ::testing::Test {
 protected:
  void SetUp() override {
    pdfstream::ConfigureStreamLimits({.MaxStreamBytes = kBound, .MaxDocumentBytes = 4 * kBound});
  }
  void TearDown() override { pdfstream::ConfigureStreamLimits({}); }
};

// What each reading gives: "" for success, else its error's innermost words.
struct Outcomes {
  std::string check, fields, details, fill, flatten;
};

std::string outcomeOf(const base::Error& e) { return e.Root().Message(); }

template <typename T>
std::string outcome(const base::Result<T>& r) {
  return r ? "" : outcomeOf(r.error());
}

TEST_F(StreamBoundsOfReadings, EachPlacementFailsTheReadingsThatDecodeIt) {
  struct Case {
    std::string name;
    std::string bytes;
    Outcomes want;
  };
  std::vector<Case> cases;
  {
    PDFFixture pdf;
    cases.push_back({"an ordinary form, its drawing just under the bound",
                     rewritten(form(pdf),
                               [](QPDF& q) {
                                 PDFFixture::MakeBomb(page(q).getKey("/Resources").getKey("/XObject").getKey("/Fx"),
                                                      "0 0 m 100 0 l S\n", kBound);
                               }),
                     {}});
  }
  {
    PDFFixture pdf;
    // The writer of a filled copy decodes what it compresses again: a twice deflated page.
    cases.push_back({"the page's content stream",
                     rewritten(form(pdf),
                               [](QPDF& q) {
                                 auto contents = page(q).getKey("/Contents");
                                 if (contents.isArray()) contents = contents.getArrayItem(0);
                                 auto data = contents.getStreamData(qpdf_dl_generalized);
                                 PDFFixture::MakeBomb(
                                     contents,
                                     std::string(reinterpret_cast<const char*>(data->getBuffer()), data->getSize()),
                                     kBomb);
                               }),
                     {kTooLarge, "", "", kTooLarge, kTooLarge}});
  }
  {
    PDFFixture pdf;
    cases.push_back({"a form XObject the page draws",
                     rewritten(form(pdf),
                               [](QPDF& q) {
                                 PDFFixture::MakeBomb(page(q).getKey("/Resources").getKey("/XObject").getKey("/Fx"),
                                                      "0 0 m 100 0 l S\n", kBomb);
                               }),
                     {kTooLarge, "", "", kTooLarge, kTooLarge}});
  }
  {
    PDFFixture pdf;
    // A fill draws the field anew without reading the old appearance; the text tool, a child
    // process with bounds of its own, would draw it.
    cases.push_back(
        {"the widget's appearance",
         rewritten(form(pdf),
                   [](QPDF& q) { PDFFixture::MakeBomb(widget(q).getKey("/AP").getKey("/N"), "/Tx BMC EMC\n", kBomb); }),
         {kTooLarge, "", "", "", ""}});
  }
  {
    PDFFixture pdf;
    cases.push_back({"the catalog's metadata",
                     rewritten(form(pdf),
                               [](QPDF& q) {
                                 auto meta = q.newStream();
                                 meta.getDict().replaceKey("/Type", QPDFObjectHandle::newName("/Metadata"));
                                 meta.getDict().replaceKey("/Subtype", QPDFObjectHandle::newName("/XML"));
                                 PDFFixture::MakeBomb(meta, "<?xpacket begin=''?>", kBomb);
                                 q.getRoot().replaceKey("/Metadata", meta);
                               }),
                     {kTooLarge, "", "", kTooLarge, kTooLarge}});
  }
  {
    PDFFixture pdf;
    // The field list reads the field's scripts; a flattened copy has no fields, nor scripts.
    cases.push_back({"the field's keystroke script",
                     rewritten(form(pdf),
                               [](QPDF& q) {
                                 auto js = q.newStream();
                                 PDFFixture::MakeBomb(js, "AFNumber_Keystroke(2, 0, 0, 0, \"\", true);\n", kBomb);
                                 auto action = QPDFObjectHandle::parse("<< /S /JavaScript >>");
                                 action.replaceKey("/JS", js);
                                 auto aa = QPDFObjectHandle::newDictionary();
                                 aa.replaceKey("/K", action);
                                 widget(q).replaceKey("/AA", aa);
                               }),
                     {kTooLarge, "", kTooLarge, kTooLarge, ""}});
  }
  cases.push_back({"an object stream holding the field",
                   objectStreamBomb(false),
                   {kTooLarge, kTooLarge, kTooLarge, kTooLarge, kTooLarge}});
  // Read as the file is opened, by every reading.
  cases.push_back(
      {"the cross-reference stream", objectStreamBomb(true), {kTooLarge, kTooLarge, kTooLarge, kTooLarge, kTooLarge}});
  {
    PDFFixture pdf;
    // Under the bound one by one, past the document's total together.
    cases.push_back({"five drawings at the bound",
                     rewritten(form(pdf),
                               [](QPDF& q) {
                                 auto xobjects = page(q).getKey("/Resources").getKey("/XObject");
                                 for (int i = 0; i < 5; ++i) {
                                   auto x = q.newStream();
                                   x.getDict().replaceKey("/Type", QPDFObjectHandle::newName("/XObject"));
                                   x.getDict().replaceKey("/Subtype", QPDFObjectHandle::newName("/Form"));
                                   x.getDict().replaceKey("/BBox", QPDFObjectHandle::parse("[0 0 1 1]"));
                                   PDFFixture::MakeBomb(x, "", kBound);
                                   xobjects.replaceKey(fmt::format("/X{}", i), x);
                                 }
                               }),
                     {kTooMuch, "", "", kTooMuch, kTooMuch}});
  }

  testutil::TempDir dir;
  for (const auto& c : cases) {
    std::string path = (dir.path() / "form.pdf").string();
    testutil::WriteFile(path, c.bytes);
    Outcomes got;
    if (auto st = pdfprocessor::CheckPDFFile(path); !st) {
      got.check = st.error().Message();
      EXPECT_TRUE(st.error().Is(base::ErrorKind::Invalid)) << c.name;
    }
    auto fields = pdfprocessor::ExtractFormFields(path);
    got.fields = outcome(fields);
    got.details = outcome(pdfprocessor::ExtractFieldDetails(path));
    pdfprocessor::FillField ada;
    ada.Name = "name";
    ada.Type = "text";
    ada.Value = "Ada";
    std::vector<pdfprocessor::FillField> answer = {ada};
    auto filled = pdfprocessor::FillPDF(path, answer);
    got.fill = outcome(filled);
    got.flatten = outcome(pdfprocessor::FillPDF(path, answer, {.Flatten = true}));
    EXPECT_EQ(got.check, c.want.check) << c.name;
    EXPECT_EQ(got.fields, c.want.fields) << c.name;
    EXPECT_EQ(got.details, c.want.details) << c.name;
    EXPECT_EQ(got.fill, c.want.fill) << c.name;
    EXPECT_EQ(got.flatten, c.want.flatten) << c.name;
    if (fields) {
      EXPECT_EQ(fields->size(), 1u) << c.name;
    }
    if (filled) {
      EXPECT_EQ(testutil::FieldValues(*filled)["name"], "Ada") << c.name;
    }
  }
}

TEST_F(StreamBoundsOfReadings, APrintedPageDrawingPastTheBoundFindsNoPlaces) {
  testutil::TempDir dir;
  std::string ordinary, bomb;
  {
    PDFFixture pdf;
    ordinary = (dir.path() / "printed.pdf").string();
    testutil::WriteFile(ordinary, form(pdf, false).Bytes());
  }
  {
    PDFFixture pdf;
    bomb = (dir.path() / "bomb.pdf").string();
    testutil::WriteFile(bomb, rewritten(form(pdf, false), [](QPDF& q) {
                          PDFFixture::MakeBomb(page(q).getKey("/Resources").getKey("/XObject").getKey("/Fx"),
                                               "0 0 m 100 0 l S\n", kBomb);
                        }));
  }
  auto found = pdfcontent::DetectPageFields(ordinary);
  ASSERT_TRUE(found) << found.error().Message();
  EXPECT_FALSE(found->empty());
  auto refused = pdfcontent::DetectPageFields(bomb);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(), kTooLarge);

  pdfprocessor::DetectedField line;
  line.Page = 1;
  line.Rect = {120, 697, 300, 715};
  std::vector<pdfprocessor::DetectedField> one = {line};
  EXPECT_TRUE(pdfprocessor::MakeFillableCopy(ordinary, (dir.path() / "copy.pdf").string(), one));
  // The copy appends its fields to the original bytes: the drawing is carried over undecoded,
  // so the bomb costs the copy nothing (the add refuses such a file before it gets this far).
  std::string bombCopy = (dir.path() / "bomb-copy.pdf").string();
  auto copy = pdfprocessor::MakeFillableCopy(bomb, bombCopy, one);
  ASSERT_TRUE(copy) << copy.error().Message();
  auto original = base::ReadFile(bomb);
  auto written = base::ReadFile(bombCopy);
  ASSERT_TRUE(original && written);
  EXPECT_EQ(written->compare(0, original->size(), *original), 0);
}

}  // namespace
