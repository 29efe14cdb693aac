// Reading, downloading and filling PDF forms.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "pdfprocessor/field_logic.h"

class QPDFObjectHandle;

namespace pdfprocessor {

// One extracted widget. The position of a widget in the list returned by
// ExtractFormFields is its field index.
struct FormFieldInfo {
  std::string Name;  // partial name, or "__unnamed_%d"
  std::string Type;  // "text", "button", "choice" or "signature"
  double PosX = 0;   // /Rect as stored, PDF user space
  double PosY = 0;
  double Width = 0;
  double Height = 0;
  int Page = 0;       // from 1
  std::string Ident;  // "12 0 R"
  // The widget is not shown as the form stands (annotation flag Hidden or NoView): no place in
  // the page's text is made for it.
  bool Hidden = false;
};

// Reads the widgets of every page in page and annotation order; in a fillable copy whose AcroForm
// carries kAppendedKey, the fields marked so follow all others, in their /Fields order.
base::Result<std::vector<FormFieldInfo>> ExtractFormFields(const std::string& pdfPath);

// Whether an error of ExtractFormFields says the document has no form fields at all (no AcroForm,
// no /Fields array, no widget on any page), as opposed to a file that cannot be read.
bool IsNoFormFields(const base::Error& err);

// One place for an answer found on a printed page (see MakeFillableCopy). A radio group holds one
// rectangle per option; every other field has Rect alone.
struct DetectedField {
  enum class Kind { Text, CheckBox, Radio, Signature };
  Kind FieldKind = Kind::Text;
  int Page = 0;                  // from 1
  std::array<double, 4> Rect{};  // x1 y1 x2 y2, PDF user space
  bool Multiline = false;
  bool Comb = false;
  int MaxLen = 0;  // 0 for no limit
  std::vector<std::array<double, 4>> Options;
  // Written as a hidden widget: the field keeps its place (its index) in the extraction order but
  // takes no place on the page and no answer.
  bool Hidden = false;
  // Added by a person after the found ones (EditFillableCopy): extraction lists it after every
  // other field of the copy, in the order given, whatever its page, so that no index moves.
  bool Appended = false;
};

// The key MakeFillableCopy sets to true on every field dictionary it writes, so that its fields
// are told apart from a form's own.
inline constexpr const char* kDetectedKey = "/VelmarDetected";
// The key MakeFillableCopy sets to true on the AcroForm and on each field a person added
// (DetectedField::Appended); ExtractFormFields lists those fields last, in /Fields order.
inline constexpr const char* kAppendedKey = "/VelmarAppended";

// Writes to dstPath a copy of the PDF at srcPath with a real AcroForm holding one field per entry,
// named "detected_1", "detected_2"... in the order given: widgets at the rectangles, printable,
// listed in their pages' /Annots. The same input gives the same bytes. Refuses (conflict) a PDF
// whose AcroForm already lists fields. Written under a temporary name and renamed into place.
// What the temporary name of a copy being written holds after dstPath's name.
inline constexpr const char* kFillableCopyTempInfix = ".pdf.tmp-";
base::Status MakeFillableCopy(const std::string& srcPath, const std::string& dstPath,
                              const std::vector<DetectedField>& fields);

// Writes to dstPath the fillable copy at copyPath (made by MakeFillableCopy) as a person corrected
// it: the widgets whose references ("12 0 R", FormFieldInfo::Ident of the copy's extraction) are
// in hide get the Hidden flag, so their fields keep their indexes but show nowhere, and the added
// fields follow as "detected_<n>" numbered on, marked kAppendedKey. The same input gives the same
// bytes; written under a temporary name and renamed into place.
base::Status EditFillableCopy(const std::string& copyPath, const std::string& dstPath,
                              const std::vector<std::string>& hide, const std::vector<DetectedField>& added);

// Whether ExtractFormFields maps the file instead of reading it into memory
// (base::ReadFileContent): set by the command line, which reads each file once
// and ends; the service keeps reading, so that a file shrunk under it gives an
// error instead of ending the process.
void MapInputFiles(bool map);

// One answer to write into a PDF.
struct FillField {
  std::string Name;
  std::string Type;
  std::string Value;
  double PosX = 0;
  double PosY = 0;
  double Width = 0;
  double Height = 0;
  int Page = 0;
  // The extracted widget's object reference ("12 0 R"). When set, a named answer goes to the
  // terminal field this widget belongs to and to no other field that shares its name.
  std::string Ident;
  // The text the widget shows, when it differs from the stored value (a formatted number, date...);
  // initialised so that answers listed without it stay complete.
  std::string Display = {};
  // Set when the form's own show/hide rule decides the widgets' visibility once this value is
  // set: their Hidden flag follows it.
  std::optional<bool> Hidden = {};
  // The caption people read for the field, written as its /TU when the form gives it none, so
  // that assistive technology names the answer.
  std::string Label = {};
};

// How a filled copy is written.
struct FillOptions {
  // Appends the changes to the original bytes (an incremental update) instead of rewriting the
  // file. Chosen anyway, unless flattening, when the document holds a signed signature field, so
  // that the signature stays valid.
  bool Incremental = false;
  // Draws the answers into the pages and removes the form: no fields remain to change.
  bool Flatten = false;
};

// Writes the answers into a copy of the stored PDF and returns its bytes. The answers are taken
// (pass them with std::move when they are large): their values are freed once written into the
// document, before it is written out.
base::Result<std::string> FillPDF(const std::string& pdfPath, std::vector<FillField> fields,
                                  const FillOptions& options = {});

// One entry of a document's full field list: an extracted widget (same index as in
// ExtractFormFields), or a widget that extraction leaves out, listed after them.
struct FieldDetail {
  FormFieldInfo Info;
  std::string FullyQualifiedName;  // the field's names from the top, joined with "."
  std::string Kind;                // "text", "checkbox", "radio", "pushbutton", "combo", "list", "signature"
  std::string Tooltip;             // /TU
  std::string ButtonCaption;       // the words on a push button's face (/MK /CA)
  std::optional<int> MaxLen;       // /MaxLen of a text field
  bool Multiline = false;
  bool Comb = false;
  bool Required = false;
  bool ReadOnly = false;
  // Read-only, but a script of the document makes it writable (a box opened once another is ticked).
  bool Unlockable = false;
  bool Editable = false;  // a combo box that takes text of its own
  std::string OnState;    // a button widget's on-state, without the slash
  struct Option {
    std::string Export;
    std::string Display;
  };
  std::vector<Option> Options;  // /Opt of a choice field
  std::string CurrentValue;     // /V as text (a name without its slash)
  bool Extracted = true;        // false for the widgets listed after the extracted ones
  bool Detected = false;        // a field MakeFillableCopy made from the printed page (kDetectedKey)
  FieldLogic Logic;             // the recognised calls of the field's /AA scripts
  // A helper of the form's scripts, no question for a person: its widget is hidden and no script
  // of the form would show it. It takes no answer.
  bool Helper = false;
  // A text field's room at its font size (see detail::TextRoom); absent for other fields and
  // widgets without a usable rectangle.
  std::optional<int> RoomLines, RoomChars;
  // Every place the answer shows: this entry's widget first, then the field's widgets that no
  // entry of the list stands for (of a button, those with the same on-state), each given to the
  // field's first entry.
  struct Place {
    int Page = 0;                  // from 1
    std::array<double, 4> Rect{};  // x1 y1 x2 y2, PDF user space, normalised
    // The same as parts of the page as drawn (media box, turned by /Rotate): left, top, right,
    // bottom from 0 to 1, origin top-left.
    std::array<double, 4> View{};
  };
  std::vector<Place> Widgets;
};

// The rectangle in PDF user space (x1 y1 x2 y2, normalised) of the part view of page (from 1) as
// drawn: left, top, right, bottom from 0 to 1, origin top-left, the inverse of FieldDetail's View.
// Invalid when the page does not exist or view is not inside the page.
base::Result<std::array<double, 4>> PageRectOfView(const std::string& pdfPath, int page,
                                                   const std::array<double, 4>& view);

// The document's own title (/Title of its information dictionary) as UTF-8, trimmed; empty when
// it has none.
base::Result<std::string> ReadDocumentTitle(const std::string& pdfPath);
base::Result<std::string> ReadDocumentLanguage(const std::string& pdfPath);

// The extracted widgets with their field attributes, then every widget of a field that extraction
// does not reach (a second widget of another field sharing a partial name on its page).
base::Result<std::vector<FieldDetail>> ExtractFieldDetails(const std::string& pdfPath);
// The same from the result of ExtractFormFields of the file, when it is at hand.
base::Result<std::vector<FieldDetail>> ExtractFieldDetails(const std::string& pdfPath,
                                                           const std::vector<FormFieldInfo>& extracted);

// Bounds on what one PDF may hold, so that the memory a document costs is bounded by settings
// rather than by the file; set once at start (ConfigureLimits).
struct DocumentLimits {
  int64_t MaxPages = 2000;  // as declared and as found
  int64_t MaxFields = 5000;
  int64_t MaxObjects = 250000;  // counted from the cross-reference table
};
void ConfigureLimits(const DocumentLimits& limits);

// Limits of every download, set once at start (ConfigureDownloads) before any download.
struct DownloadSettings {
  // The whole chain of hops; connecting is limited to 15 s.
  int64_t TimeoutSeconds = 120;
  int64_t MaxBytes = int64_t{100} << 20;
};
void ConfigureDownloads(const DownloadSettings& settings);

struct DownloadResult {
  std::string Path;
  std::string MD5Hash;
};

// Decides whether a redirect may be followed to the absolute URL given, before
// it is requested; an error refuses it and becomes the download's error.
using RedirectCheck = std::function<base::Status(const std::string& url)>;

// Decides, before a connection for url is opened and again before the request
// is sent on it (a kept connection included), whether that peer (its numeric
// address and port) may be asked for url.
using ConnectCheck = std::function<base::Status(const std::string& url, const std::string& ip, int port)>;

// Where the store in saveDir keeps the file whose bytes have this MD5: saveDir/<md5>.pdf.
std::string StoredPDFPath(const std::string& saveDir, const std::string& md5Hash);

// Downloads url into StoredPDFPath(saveDir, <md5>), following at most 10 redirects, each
// only when allowRedirect (if given) accepts it; every hop's connection is put
// to allowConnect (if given). Error texts name the HTTP status or a short
// cause, never a network address; details go to the log.
base::Result<DownloadResult> DownloadPDF(const std::string& url, const std::string& saveDir,
                                         const RedirectCheck& allowRedirect = {},
                                         const ConnectCheck& allowConnect = {});

// Whether the file at path is a PDF: it starts with "%PDF-" (after leading
// white space) and qpdf can open it. The error never names the path.
base::Status CheckPDFFile(const std::string& path);

// Removes the files of saveDir named *.pdf that do not start like a PDF (kept
// by older versions, which stored whatever a URL answered). Returns how many.
int RemoveNonPDFs(const std::string& saveDir);

// Removes the temporary files of downloads that a stopped process left in
// saveDir; call it before any download starts. Returns how many it removed.
int RemoveStaleDownloads(const std::string& saveDir);

// Widget rules shared by extraction and filling, so that both find the same widgets with the same
// names and rectangles. They take qpdf objects; other packages have no use for them.
namespace detail {

// The indirect references of a page's Widget annotations, in /Annots order.
std::vector<QPDFObjectHandle> pageWidgets(QPDFObjectHandle page);
// The text of a dictionary's /T (string or name object); nothing when absent, of another kind or empty.
std::optional<std::string> tryExtractName(QPDFObjectHandle dict);
// Whether a widget is not shown: its annotation flags say Hidden or NoView.
bool hiddenWidget(QPDFObjectHandle widget);
// The four numbers of a direct four-element /Rect, in stored order.
std::optional<std::array<double, 4>> extractRect(QPDFObjectHandle dict);

}  // namespace detail

}  // namespace pdfprocessor
