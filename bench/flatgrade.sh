#!/bin/sh
# How well the fields found on the page match where fillable forms had theirs: each corpus
# form is made flat once (its AcroForm and widgets removed, the truth of its places written
# beside it), then `pdf-velmar detect` runs on every flat copy and the grader scores it.
# Prints one line per form and the totals (recall, precision, kind right).
#   VELMAR_CORPUS_DIR   the real forms (default ../shared/corpus)
#   FLATFORMS_TOOLS     flatforms.py and flatforms-grade.py (default ../shared/tools)
#   FLAT_DIR            where the flat copies are kept between runs (default /tmp/velmar-flat)
#   BUILD_DIR           the build holding pdf-velmar (default build)
set -eu
cd "$(dirname "$0")/.."
CORPUS=${VELMAR_CORPUS_DIR:-../shared/corpus}
TOOLS=${FLATFORMS_TOOLS:-../shared/tools}
FLAT=${FLAT_DIR:-/tmp/velmar-flat}
BIN=${BUILD_DIR:-build}/pdf-velmar
OUT=$(mktemp -d)
trap 'rm -rf "$OUT"' EXIT
mkdir -p "$FLAT"
for f in "$CORPUS"/*.pdf; do
  b=$(basename "$f" .pdf)
  [ -s "$FLAT/$b.truth.json" ] || /usr/bin/python3 "$TOOLS/flatforms.py" "$f" "$FLAT/$b.pdf" "$FLAT/$b.truth.json" >/dev/null
done
for t in "$FLAT"/*.truth.json; do
  b=$(basename "$t" .truth.json)
  "$BIN" detect "$FLAT/$b.pdf" >"$OUT/$b.json" 2>/dev/null || echo "[]" >"$OUT/$b.json"
done
/usr/bin/python3 - "$FLAT" "$OUT" "$TOOLS/flatforms-grade.py" <<'EOF'
import glob, json, os, subprocess, sys
flat, out, grader = sys.argv[1:4]
tot = {"truth": 0, "detected": 0, "matched": 0, "kind_right": 0}
for t in sorted(glob.glob(os.path.join(flat, "*.truth.json"))):
    b = os.path.basename(t)[: -len(".truth.json")]
    r = json.loads(subprocess.run(["/usr/bin/python3", grader, t, os.path.join(out, b + ".json")],
                                  capture_output=True, text=True, check=True).stdout)
    for k in tot: tot[k] += r[k]
    print(f"{b[:40]:40s} truth {r['truth']:4d} found {r['detected']:4d} matched {r['matched']:4d} kind {r['kind_right']:4d}")
pct = lambda a, b: f"{100 * a / b:.1f}%" if b else "-"
print(f"TOTAL truth {tot['truth']} found {tot['detected']} matched {tot['matched']}: recall {pct(tot['matched'], tot['truth'])}, "
      f"precision {pct(tot['matched'], tot['detected'])}, kind right {pct(tot['kind_right'], tot['matched'])}")
EOF
