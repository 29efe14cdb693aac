// Flattening of a filled form; used by filling only.
#pragma once

class QPDF;

namespace pdfprocessor::detail {

// Draws every widget's normal appearance into its page's content, removes the widgets from the
// pages and the form from the catalog. Other annotations are kept.
void FlattenForm(QPDF& pdf);

}  // namespace pdfprocessor::detail
