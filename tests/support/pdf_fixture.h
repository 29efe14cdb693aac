// Small PDF documents built by the tests themselves, with qpdf.
//
//   testutil::PDFFixture pdf;
//   int p = pdf.AddPage();                                  // 612 x 792
//   pdf.AddText(p, 72, 700, "Name:");                       // Helvetica, found by pdftotext
//   pdf.AddTextField(p, "name", {120, 695, 300, 715});
//   pdf.AddCheckBox(p, "agree", {72, 650, 84, 662}, "On");
//   pdf.AddButtonGroup("sex", {{p, {72, 600, 84, 612}, "M"}, {p, {100, 600, 112, 612}, "F"}});
//   pdf.options.xfa = true;                                 // document-level choices
//   std::string path = pdf.WriteTo(dir.path() / "form.pdf");
//
// Every Add* call returns the object it made (the widget, or the parent field of a group), so a
// test can break it on purpose: `w.replaceKey("/Rect", QPDFObjectHandle::parse("[1 2 3 4 5]"))`,
// `w.replaceKey("/T", QPDFObjectHandle::newName("/Foo"))`, `pdf.Doc().makeIndirectObject(...)`.
// Rectangles are written as stored: integral numbers as integers, others as reals, corners in the
// given order. The document options are applied when the file is written, so they may be set at
// any time. Output is deterministic.
#pragma once

#include <array>
#include <filesystem>
#include <map>
#include <memory>
#include <qpdf/QPDF.hh>
#include <qpdf/QPDFObjectHandle.hh>
#include <string>
#include <vector>

namespace testutil {

// /Rect numbers in stored order: x1 y1 x2 y2.
using PDFRect = std::array<double, 4>;

class PDFFixture {
 public:
  struct Options {
    bool acroForm = true;          // write /AcroForm (false: the catalog's /AcroForm is left as the test set it)
    bool directAcroForm = false;   // /AcroForm as a direct dictionary in the catalog
    bool fieldsEntry = true;       // write /Fields in the AcroForm
    bool needAppearances = false;  // /NeedAppearances true
    bool xfa = false;              // an /XFA stream in the AcroForm
    bool ur3 = false;              // /Perms << /UR3 ... >> in the catalog (replacing any /Perms)
    std::vector<QPDFObjectHandle> calculationOrder;  // the AcroForm's /CO, when not empty
  };

  // One kid widget of a button group.
  struct Kid {
    int page;
    PDFRect rect;
    std::string onState;  // name without the slash, the key of /AP /N besides /Off
  };

  // One widget of a field with several widgets.
  struct Place {
    int page;
    PDFRect rect;
  };

  PDFFixture();
  ~PDFFixture();
  PDFFixture(const PDFFixture&) = delete;
  PDFFixture& operator=(const PDFFixture&) = delete;

  Options options;

  // Adds a page and returns its number, from 1.
  int AddPage(double width = 612, double height = 792);
  // Draws text at baseline (x, y) with Helvetica (WinAnsi).
  void AddText(int page, double x, double y, const std::string& text, double size = 12);
  // Draws bytes at baseline (x, y) with ZapfDingbats ("q" is a check square, "m" a circle).
  void AddSymbols(int page, double x, double y, const std::string& bytes, double size = 12);
  // Appends content-stream operators to the page as they are ("72 700 m 300 700 l S").
  void AddDrawing(int page, const std::string& operators);
  // A form XObject drawing operators in its own space, listed as /Name in the page's resources;
  // the page draws it with "/Name Do".
  QPDFObjectHandle AddFormXObject(int page, const std::string& name, const std::string& operators, PDFRect bbox,
                                  std::array<double, 6> matrix = {1, 0, 0, 1, 0, 0});

  // A text field merged with its widget (/FT /Tx, /T name, /DA with Helvetica). A non-empty value
  // is stored in /V and drawn in the widget's appearance stream, as a filled form would have it.
  QPDFObjectHandle AddTextField(int page, const std::string& name, PDFRect rect, const std::string& value = "");
  // A check box merged with its widget; /AP /N holds onState and /Off, /V and /AS are /Off.
  QPDFObjectHandle AddCheckBox(int page, const std::string& name, PDFRect rect, const std::string& onState = "Yes");
  // A named button field whose kids are widgets without /T, one per option: a radio group, or a
  // check box with several widgets (radio = false). Returns the parent field.
  QPDFObjectHandle AddButtonGroup(const std::string& name, const std::vector<Kid>& kids, bool radio = true);
  // A named text field whose widgets are kids without /T. Returns the parent field.
  QPDFObjectHandle AddTextFieldWidgets(const std::string& name, const std::vector<Place>& places);
  // A widget with no /T at all, listed in /Fields; ft is its /FT ("" for none). For "/Btn" the
  // widget gets /AP /N with onState and /Off.
  QPDFObjectHandle AddUnnamedWidget(int page, PDFRect rect, const std::string& ft = "/Tx",
                                    const std::string& onState = "Yes");

  // Low level: makes dict indirect (when it is not), lists it in the page's /Annots and, when
  // inFields, in /Fields. Adding the same object twice lists it twice.
  QPDFObjectHandle AddAnnotation(int page, QPDFObjectHandle dict, bool inFields = true);
  // Lists an object in /Fields without placing it on a page.
  void AddField(QPDFObjectHandle field);

  // The page object (from 1) and the document, for anything the helpers above do not cover.
  QPDFObjectHandle Page(int page);
  QPDF& Doc() { return *doc_; }

  // The whole document as PDF bytes, or written to path (returns path as a string).
  std::string Bytes();
  std::string WriteTo(const std::filesystem::path& path);

  // Sets a field's /AA to JavaScript actions given as text, by key ("/F", "/K", "/V", "/C").
  static void SetScripts(QPDFObjectHandle field, const std::map<std::string, std::string>& scripts);

  // A number object as a PDF writer would store it (integer when integral).
  static QPDFObjectHandle Number(double v);
  static QPDFObjectHandle RectObject(PDFRect r);
  // Makes stream a decompression bomb: head followed by zero bytes (white space in a content
  // stream) up to size bytes, deflated twice (/Filter [/FlateDecode /FlateDecode]), a few
  // kilobytes for megabytes; written as it is.
  static void MakeBomb(QPDFObjectHandle stream, const std::string& head, size_t size);

 private:
  void finish();
  QPDFObjectHandle onOffAppearance(const PDFRect& rect, const std::string& onState);

  std::unique_ptr<QPDF> doc_;
  QPDFObjectHandle font_;
  QPDFObjectHandle symbols_;
  std::vector<QPDFObjectHandle> pages_;
  std::vector<std::string> content_;
  std::vector<QPDFObjectHandle> fields_;
};

// Field values of a PDF as qpdf reads them: full name -> value (text strings
// without qpdf's "u:" mark, names such as "/On" as they are).
std::map<std::string, std::string> FieldValues(const std::string& pdfBytes);

}  // namespace testutil
