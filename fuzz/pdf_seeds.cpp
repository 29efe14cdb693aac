// Writes the seeds of pdf_fuzz into the folder given: small forms built the way
// the tests build theirs, one per kind of field and layout the extraction and
// the fill walk through. Mutations of the real forms join them when the corpus
// is there (fuzz/run.sh).
#include <cstdio>
#include <exception>
#include <filesystem>
#include <string>

#include "support/pdf_fixture.h"

namespace {

using testutil::PDFFixture;

void textAndChoices(const std::filesystem::path& dir) {
  PDFFixture pdf;
  int p = pdf.AddPage();
  pdf.AddText(p, 72, 700, "Name:");
  pdf.AddTextField(p, "name", {120, 695, 300, 715}, "Jane");
  pdf.AddCheckBox(p, "agree", {72, 650, 84, 662}, "On");
  pdf.AddButtonGroup("sex", {{p, {72, 600, 84, 612}, "M"}, {p, {100, 600, 112, 612}, "F"}});
  pdf.WriteTo(dir / "fields.pdf");
}

void widgetsOnTwoPages(const std::filesystem::path& dir) {
  PDFFixture pdf;
  int p1 = pdf.AddPage();
  int p2 = pdf.AddPage(842, 595);
  pdf.AddTextFieldWidgets("repeated", {{p1, {72, 700, 200, 716}}, {p2, {72.5, 500, 200.25, 516}}});
  pdf.AddButtonGroup("options", {{p1, {72, 600, 84, 612}, "A"}, {p2, {72, 600, 84, 612}, "B"}}, false);
  pdf.AddUnnamedWidget(p2, {300, 300, 320, 320}, "/Btn");
  pdf.options.needAppearances = true;
  pdf.WriteTo(dir / "widgets.pdf");
}

void documentChoices(const std::filesystem::path& dir) {
  PDFFixture pdf;
  int p = pdf.AddPage();
  pdf.AddTextField(p, "city", {120, 695, 300, 715});
  pdf.options.xfa = true;
  pdf.options.ur3 = true;
  pdf.options.directAcroForm = true;
  pdf.WriteTo(dir / "xfa.pdf");
}

// A signature field holding a signature (so every fill is appended as an incremental update), a
// list box and a right-to-left value.
void signedWithLists(const std::filesystem::path& dir) {
  PDFFixture pdf;
  int p = pdf.AddPage();
  pdf.AddTextField(p, "name", {120, 695, 300, 715}, "\xD7\xA9\xD7\x9C\xD7\x95\xD7\x9D 12");
  auto list = pdf.AddTextField(p, "list", {120, 600, 300, 660});
  list.replaceKey("/FT", QPDFObjectHandle::newName("/Ch"));
  list.replaceKey("/Opt", QPDFObjectHandle::parse("[(One) (Two) [(3) (Three)] (Four) (Five)]"));
  list.replaceKey("/TI", QPDFObjectHandle::newInteger(1));
  auto sig = pdf.AddUnnamedWidget(p, {120, 500, 300, 540}, "/Sig");
  sig.replaceKey("/T", QPDFObjectHandle::newUnicodeString("signature"));
  sig.replaceKey("/V", pdf.Doc().makeIndirectObject(QPDFObjectHandle::parse(
                           "<< /Type /Sig /Filter /Adobe.PPKLite /SubFilter /adbe.pkcs7.detached "
                           "/ByteRange [0 10 20 30] /Contents <00000000> >>")));
  pdf.WriteTo(dir / "signed.pdf");
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: pdf_seeds DIR\n");
    return 2;
  }
  try {
    std::filesystem::path dir = argv[1];
    std::filesystem::create_directories(dir);
    textAndChoices(dir);
    widgetsOnTwoPages(dir);
    documentChoices(dir);
    signedWithLists(dir);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "pdf_seeds: %s\n", e.what());
    return 1;
  }
  return 0;
}
