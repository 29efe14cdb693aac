// The form's own logic read as data: the standard format, keystroke, validate and calculate calls
// of a field's /AA scripts, and the rules they apply to a value. Nothing is ever run: a script is
// recognised only when it is exactly one standard call with literal arguments (or a calculation in
// simplified field notation whose script agrees with it); anything else is reported as a script.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"

namespace pdfprocessor {

// Kinds of ValueFormat.
inline constexpr const char* kFormatNumber = "number";
inline constexpr const char* kFormatPercent = "percent";
inline constexpr const char* kFormatDate = "date";
inline constexpr const char* kFormatTime = "time";
inline constexpr const char* kFormatSpecial = "special";
inline constexpr const char* kFormatScript = "script";

// Specials of a "special" format.
inline constexpr const char* kSpecialZIP = "zip";
inline constexpr const char* kSpecialZIP4 = "zip4";
inline constexpr const char* kSpecialPhone = "phone";
inline constexpr const char* kSpecialSSN = "ssn";
inline constexpr const char* kSpecialMask = "mask";

// A format or keystroke call: how a value is shown, or which values are accepted.
struct ValueFormat {
  std::string Kind;             // one of the kFormat* kinds
  int Decimals = 0;             // number, percent
  int SepStyle = 0;             // 0 "1,234.56", 1 "1234.56", 2 "1.234,56", 3 "1234,56", 4 "1'234.56"
  int NegStyle = 0;             // 0 minus, 1 red, 2 parentheses, 3 red parentheses (number)
  std::string Currency;         // number
  bool CurrencyPrepend = true;  // number; for percent: the sign goes before the number
  std::string Pattern;          // date and time: the util.printd pattern; special: the mask
  std::string Special;          // special: one of the kSpecial* names
  // number, percent as a keystroke rule taken from the format (the form's own keystroke script is
  // not the standard call, or there is none): any number the form's scripts read is accepted,
  // with either decimal mark.
  bool AnyMark = false;
  bool operator==(const ValueFormat&) const = default;
};

// Bounds of AFRange_Validate, both inclusive; a script that is not that call has Script set.
struct ValueRange {
  std::optional<double> Min;
  std::optional<double> Max;
  bool Script = false;
  bool operator==(const ValueRange&) const = default;
};

// Kinds of Calculation.
inline constexpr const char* kCalcSum = "sum";
inline constexpr const char* kCalcProduct = "product";
inline constexpr const char* kCalcAverage = "average";
inline constexpr const char* kCalcMinimum = "minimum";
inline constexpr const char* kCalcMaximum = "maximum";
inline constexpr const char* kCalcExpression = "expression";
inline constexpr const char* kCalcScript = "script";

// One step of an expression in postfix order: push a field's number, push a number, or apply an
// operator ('+', '-', '*', '/'; 'n' negates) to the top of the stack.
struct CalcStep {
  std::string Field;
  std::optional<double> Number;
  char Op = 0;
  bool operator==(const CalcStep&) const = default;
};

struct Calculation {
  std::string Kind;                 // one of the kCalc* kinds
  std::vector<std::string> Fields;  // the names it reads, as written, first use first
  std::vector<CalcStep> Program;    // expression only
  std::optional<int> Order;         // place in the document's /CO; viewers run only those
  bool operator==(const Calculation&) const = default;
};

// A show/hide rule of the standard pattern: `event.target.hidden = <condition>;`, or
// `event.target.display = <condition> ? display.hidden : display.visible;` (either way round, or
// a display constant alone). The condition compares fields' values with string literals (`==`,
// `!=`, `===`, `!==`; `this.getField("name").value`, `event.value` for the field's own) and joins
// the comparisons with `&&`, `||`, `!` and parentheses. Steps are in postfix order.
struct VisibilityStep {
  char Op = 0;          // 't' a comparison, 'k' a constant, '&', '|', '!'
  std::string Field;    // 't': the field compared; empty for the field's own value
  std::string Literal;  // 't': the string it is compared with
  bool Equal = true;    // 't': == (else !=); 'k': the constant
  bool operator==(const VisibilityStep&) const = default;
};
struct VisibilityRule {
  std::vector<VisibilityStep> Hidden;  // true when the field is hidden
  bool operator==(const VisibilityRule&) const = default;
};

// The logic of one field. Format is what the field shows (/F, else the keystroke rule's own
// presentation); Keystroke is the rule that accepts or refuses a typed value (/K).
struct FieldLogic {
  std::optional<ValueFormat> Format;
  std::optional<ValueFormat> Keystroke;
  std::optional<ValueRange> Range;
  std::optional<Calculation> Calc;
  std::optional<VisibilityRule> Visibility;  // a script that shows or hides the field
  bool Empty() const { return !Format && !Keystroke && !Range && !Calc && !Visibility; }
};

// The JavaScript of one action of /AA, by its key ("F", "K", "V", "C"); absent keys are empty.
struct FieldScripts {
  std::optional<std::string> Format, Keystroke, Validate, Calculate;
};

// Reads the recognised calls out of a field's scripts (co is the place of the field in /CO).
FieldLogic RecogniseFieldLogic(const FieldScripts& scripts, std::optional<int> co);

// Recognisers of single scripts, for the tests: nothing when the script is not that kind of call.
std::optional<ValueFormat> RecogniseFormat(std::string_view js);
std::optional<ValueFormat> RecogniseKeystroke(std::string_view js);
std::optional<ValueRange> RecogniseRange(std::string_view js);
std::optional<Calculation> RecogniseCalculation(std::string_view js);

std::optional<VisibilityRule> RecogniseVisibility(std::string_view js);

// Whether a field is hidden by its rule once its value is committed; value(name) gives a field's
// value, value("") the field's own. JavaScript's loose equality is followed where it matters: a
// number field holding 0 equals "".
bool EvaluateHidden(const VisibilityRule& rule, const std::function<std::string(const std::string&)>& value);

// The text a format call shows for a stored value; a value it cannot read is shown as it is.
std::string FormatValue(const ValueFormat& f, std::string_view value);

// What a keystroke rule makes of a whole value typed and committed: the value as the field then
// stores it, or an error saying why the rule refuses it. An empty value is always accepted.
base::Result<std::string> CommitValue(const ValueFormat& rule, std::string_view value);

// Why an answer is refused for a helper field of the form's scripts.
inline constexpr const char* kHelperRefusal = "the field is a hidden helper of the form's scripts and takes no answer";

// Whether the text a comb field shows fits its cells, one character a cell; the error says how
// many it would take.
base::Status CheckCells(std::string_view shown, int cells);

// Whether a range accepts a stored value (empty and non-numeric values are left to the keystroke
// rule); the error says which bound it breaks.
base::Status CheckRange(const ValueRange& r, std::string_view value);

// A value as the form's number functions read it (AFMakeNumber): nothing for text that is not a
// number. "1234.5", "-3", ",5" and "1234,5" are numbers; "1,234.5" is not.
std::optional<double> ReadNumber(std::string_view value);

// A computed number as the form's scripts store it (JavaScript's number to text); empty for a
// result that is not finite.
std::string NumberText(double v);

// Evaluates a calculation; value(name) gives the number each field name reads (a name may stand
// for several fields: all their numbers). Nothing for a script.
std::optional<double> Evaluate(const Calculation& c,
                               const std::function<std::vector<double>(const std::string&)>& value);

// The API's JSON of the logic: `format` (with the keystroke rule under "keystroke" when one is
// recognised), `range` and `calculation`; and back, for a format or rule given as JSON.
base::JSON FormatJSON(const ValueFormat& f, const std::optional<ValueFormat>& keystroke);
base::JSON RangeJSON(const ValueRange& r);
base::JSON CalculationJSON(const Calculation& c);
std::optional<ValueFormat> ValueFormatFromJSON(const base::JSON& j);
std::optional<Calculation> CalculationFromJSON(const base::JSON& j);

}  // namespace pdfprocessor
