// The form's own logic at the edges of the API: written into the field list, and applied to the
// answers of a fill (refusals, stored values, the text drawn, calculated totals).
#include "handlers/fill_internal.h"

namespace handlers {

void addLogicJSON(base::JSON& j, const pdfprocessor::FieldLogic& l) {
  if (l.Format) j["format"] = pdfprocessor::FormatJSON(*l.Format, l.Keystroke);
  if (l.Range) j["range"] = pdfprocessor::RangeJSON(*l.Range);
  if (l.Calc) j["calculation"] = pdfprocessor::CalculationJSON(*l.Calc);
}

}  // namespace handlers
