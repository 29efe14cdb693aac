#!/bin/sh
# Writes a form of PAGES pages with PER text fields each (default 20 x 50 =
# 1,000 fields), every field beside a printed label, as a plain PDF 1.7 file.
# Usage: bench/bigform.sh OUT.pdf [PAGES] [PER]
set -eu
OUT=$1
PAGES=${2:-20}
PER=${3:-50}
awk -v pages="$PAGES" -v per="$PER" '
function emit(s) { printf "%s", s; pos += length(s) }
function obj(n, body) { off[n] = pos; emit(n " 0 obj\n" body "\nendobj\n") }
BEGIN {
  # Objects: 1 catalog, 2 page tree, 3 form, 4 font; then per page the page,
  # its content stream and its widgets.
  first = 5; stride = per + 2
  total = first + pages * stride - 1
  emit("%PDF-1.7\n")
  kids = ""; fields = ""
  for (p = 0; p < pages; p++) {
    kids = kids " " (first + p * stride) " 0 R"
    for (i = 0; i < per; i++) fields = fields " " (first + p * stride + 2 + i) " 0 R"
  }
  obj(1, "<< /Type /Catalog /Pages 2 0 R /AcroForm 3 0 R >>")
  obj(2, "<< /Type /Pages /Count " pages " /Kids [" kids " ] >>")
  obj(3, "<< /Fields [" fields " ] /DA (/Helv 0 Tf 0 g) /DR << /Font << /Helv 4 0 R >> >> >>")
  obj(4, "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica /Encoding /WinAnsiEncoding >>")
  rows = int((per + 1) / 2)
  for (p = 0; p < pages; p++) {
    pg = first + p * stride
    annots = ""; text = "BT /F1 9 Tf\n"
    for (i = 0; i < per; i++) {
      n = p * per + i
      col = i % 2; row = int(i / 2)
      x = 40 + col * 290; y = 700 - row * int(600 / rows)
      text = text "1 0 0 1 " x " " y " Tm (Item " n + 1 " answer:) Tj\n"
      annots = annots " " (pg + 2 + i) " 0 R"
    }
    text = text "ET"
    obj(pg, "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Contents " pg + 1 " 0 R " \
            "/Resources << /Font << /F1 4 0 R >> >> /Annots [" annots " ] >>")
    obj(pg + 1, "<< /Length " length(text) " >>\nstream\n" text "\nendstream")
    for (i = 0; i < per; i++) {
      n = p * per + i
      col = i % 2; row = int(i / 2)
      x = 40 + col * 290; y = 700 - row * int(600 / rows)
      obj(pg + 2 + i, "<< /Type /Annot /Subtype /Widget /FT /Tx /T (f" n ") /F 4 /P " pg " 0 R " \
                      "/Rect [" x + 95 " " y - 3 " " x + 270 " " y + 11 "] /DA (/Helv 9 Tf 0 g) >>")
    }
  }
  xref = pos
  printf "xref\n0 %d\n0000000000 65535 f \n", total + 1
  for (n = 1; n <= total; n++) printf "%010d 00000 n \n", off[n]
  printf "trailer\n<< /Size %d /Root 1 0 R >>\nstartxref\n%d\n%%%%EOF\n", total + 1, xref
}' > "$OUT"
