#!/usr/bin/env python3
"""Writes static/sample-form.pdf: a one-page fillable form to try the service
with (two text fields, a radio group, a check box and a multi-line field).

The PDF objects are written here by hand, then qpdf rewrites the file (object
streams off, deterministic id) and checks it. The output is committed, so
running the service never needs this script.

    python3 scripts/make_sample_form.py [OUT]
"""
import os
import subprocess
import sys
import tempfile

PAGE_W, PAGE_H = 612, 792

# (x, y, size, text) drawn with Helvetica.
TEXT = [
    (72, 720, 18, "Volunteer sign-up"),
    (72, 690, 10, "Please fill in this form and send it back to the club."),
    (72, 650, 12, "Full name:"),
    (72, 620, 12, "Email:"),
    (72, 580, 12, "Preferred day:"),
    (190, 580, 12, "Saturday"),
    (290, 580, 12, "Sunday"),
    (92, 545, 12, "I agree to be contacted by email"),
    (72, 480, 12, "Comments:"),
]


def stream(body, extra=""):
    data = body.encode("latin-1")
    return "<< /Length %d%s >>\nstream\n" % (len(data), extra), data


def build():
    objs = []  # each: bytes of the object body (without "n 0 obj")

    def add(body):
        objs.append(body)
        return len(objs)

    def add_stream(content, dict_extra=""):
        head, data = stream(content, dict_extra)
        return add(head.encode("latin-1") + data + b"\nendstream")

    font = add(b"<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica /Encoding /WinAnsiEncoding >>")

    content = []
    for x, y, size, text in TEXT:
        content.append("BT /F1 %d Tf %d %d Td (%s) Tj ET" % (size, x, y, text))
    # Thin boxes so that the empty fields can be seen in any viewer.
    for rect in ([150, 645, 400, 663], [150, 615, 400, 633], [150, 430, 540, 495]):
        x1, y1, x2, y2 = rect
        content.append("0.6 G 0.5 w %d %d %d %d re S" % (x1, y1, x2 - x1, y2 - y1))
    contents = add_stream("\n".join(content) + "\n")

    def box_ap(w, h, on_drawing):
        on = add_stream(on_drawing, " /Type /XObject /Subtype /Form /BBox [0 0 %d %d]" % (w, h))
        off = add_stream("0.6 G 0.5 w 0.5 0.5 %g %g re S\n" % (w - 1, h - 1),
                         " /Type /XObject /Subtype /Form /BBox [0 0 %d %d]" % (w, h))
        return on, off

    page_ref = len(objs) + 1 + 0  # placeholder, fixed below
    annots = []
    fields = []

    def text_field(name, rect, flags=0):
        ff = " /Ff %d" % flags if flags else ""
        n = add(("<< /Type /Annot /Subtype /Widget /FT /Tx /T (%s) /Rect [%d %d %d %d] /F 4 /P PAGE "
                 "/DA (/Helv 10 Tf 0 g)%s >>" % ((name,) + tuple(rect) + (ff,))).encode("latin-1"))
        annots.append(n)
        fields.append(n)

    text_field("full_name", [150, 645, 400, 663])
    text_field("email", [150, 615, 400, 633])

    # Radio group "day": a parent field with one kid widget per option.
    radio_parent = add(b"PLACEHOLDER")
    kids = []
    for state, rect in (("Saturday", [172, 577, 184, 589]), ("Sunday", [272, 577, 284, 589])):
        on, off = box_ap(12, 12, "0 g 3 3 6 6 re f\n")
        n = add(("<< /Type /Annot /Subtype /Widget /Parent %d 0 R /Rect [%d %d %d %d] /F 4 /P PAGE "
                 "/MK << /BC [0.6] >> /AS /Off /AP << /N << /%s %d 0 R /Off %d 0 R >> >> >>"
                 % ((radio_parent,) + tuple(rect) + (state, on, off))).encode("latin-1"))
        kids.append(n)
        annots.append(n)
    # Radio (bit 16) and no toggle to off (bit 15).
    objs[radio_parent - 1] = ("<< /FT /Btn /T (day) /Ff %d /V /Off /Kids [%s] >>"
                              % ((1 << 15) | (1 << 14), " ".join("%d 0 R" % k for k in kids))).encode("latin-1")
    fields.append(radio_parent)

    # Check box "contact".
    on, off = box_ap(12, 12, "0 g 2 2 8 8 re f\n")
    check = add(("<< /Type /Annot /Subtype /Widget /FT /Btn /T (contact) /Rect [72 542 84 554] /F 4 /P PAGE "
                 "/V /Off /AS /Off /AP << /N << /Yes %d 0 R /Off %d 0 R >> >> >>" % (on, off)).encode("latin-1"))
    annots.append(check)
    fields.append(check)

    # Multi-line text field (bit 13).
    text_field("comments", [150, 430, 540, 495], flags=1 << 12)

    page = add(("<< /Type /Page /Parent PAGES /MediaBox [0 0 %d %d] /Contents %d 0 R "
                "/Resources << /Font << /F1 %d 0 R >> >> /Annots [%s] >>"
                % (PAGE_W, PAGE_H, contents, font, " ".join("%d 0 R" % a for a in annots))).encode("latin-1"))
    pages = add(("<< /Type /Pages /Kids [%d 0 R] /Count 1 >>" % page).encode("latin-1"))
    helv = add(b"<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica /Encoding /WinAnsiEncoding >>")
    zadb = add(b"<< /Type /Font /Subtype /Type1 /BaseFont /ZapfDingbats >>")
    acroform = add(("<< /Fields [%s] /DA (/Helv 10 Tf 0 g) /DR << /Font << /Helv %d 0 R /ZaDb %d 0 R >> >> >>"
                    % (" ".join("%d 0 R" % f for f in fields), helv, zadb)).encode("latin-1"))
    catalog = add(("<< /Type /Catalog /Pages %d 0 R /AcroForm %d 0 R >>" % (pages, acroform)).encode("latin-1"))
    del page_ref

    objs = [o.replace(b"/P PAGE", b"/P %d 0 R" % page).replace(b"/Parent PAGES", b"/Parent %d 0 R" % pages)
            for o in objs]

    out = bytearray(b"%PDF-1.7\n%\xe2\xe3\xcf\xd3\n")
    offsets = []
    for i, body in enumerate(objs, start=1):
        offsets.append(len(out))
        out += b"%d 0 obj\n" % i + body + b"\nendobj\n"
    xref = len(out)
    out += b"xref\n0 %d\n0000000000 65535 f \n" % (len(objs) + 1)
    for off in offsets:
        out += b"%010d 00000 n \n" % off
    out += b"trailer\n<< /Size %d /Root %d 0 R >>\nstartxref\n%d\n%%%%EOF\n" % (len(objs) + 1, catalog, xref)
    return bytes(out)


def main():
    root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    out = sys.argv[1] if len(sys.argv) > 1 else os.path.join(root, "static", "sample-form.pdf")
    os.makedirs(os.path.dirname(out), exist_ok=True)
    with tempfile.TemporaryDirectory() as tmp:
        raw = os.path.join(tmp, "raw.pdf")
        with open(raw, "wb") as f:
            f.write(build())
        subprocess.run(["qpdf", "--deterministic-id", "--object-streams=disable", raw, out], check=True)
    subprocess.run(["qpdf", "--check", out], check=True, stdout=subprocess.DEVNULL)
    print(out)


if __name__ == "__main__":
    main()
