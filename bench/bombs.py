#!/usr/bin/env python3
"""Small PDFs whose compressed streams decode to far more than they hold.

Each file is a one-page form with one text field; one of its streams is a bomb: its real
content followed by zero bytes (white space in a content stream), deflated twice
(/Filter [/FlateDecode /FlateDecode]), so that 1 GiB of decoded bytes takes a few kilobytes.

  bench/bombs.py DIR [GIB]     writes every placement as DIR/<placement>.pdf (default 1 GiB)

Placements: contents (the page's content stream), xobject (a form XObject the page draws),
appearance (the field's /AP /N), objstm (an object stream holding the field), xref (the
cross-reference stream, read as the file is opened), metadata (the
catalog's /Metadata), script (the field's keystroke JavaScript), printed (a page without fields
whose drawing is a bomb: the service reads it for places), many (200 form XObjects of 30 MiB
each, every one below the bound of one stream, together 6 GiB).
"""
import os
import sys
import zlib

CHUNK = 16 << 20
_cache = {}


def deflate_zeros(head, zeros):
    """head followed by zeros zero bytes, deflated once."""
    key = (head, zeros)
    if key not in _cache:
        c = zlib.compressobj(9)
        parts = [c.compress(head)]
        left = zeros
        block = bytes(min(CHUNK, zeros))
        while left > 0:
            n = min(left, len(block))
            parts.append(c.compress(block[:n]))
            left -= n
        parts.append(c.flush())
        _cache[key] = b"".join(parts)
    return _cache[key]


def bomb(head, zeros):
    """The stream body and its /Filter for head plus zeros zero bytes, deflated twice."""
    return zlib.compress(deflate_zeros(head, zeros), 9), b"[/FlateDecode /FlateDecode]"


class Writer:
    def __init__(self):
        self.objects = {}

    def obj(self, n, body):
        self.objects[n] = body

    def stream(self, n, extra, data, filt=None):
        d = b"<< /Length %d" % len(data)
        if filt:
            d += b" /Filter " + filt
        self.objects[n] = d + b" " + extra + b" >>\nstream\n" + data + b"\nendstream"

    def classic(self, root=1):
        out = bytearray(b"%PDF-1.7\n%\xe2\xe3\xcf\xd3\n")
        offsets = {}
        size = max(self.objects) + 1
        for n in sorted(self.objects):
            offsets[n] = len(out)
            out += b"%d 0 obj\n" % n + self.objects[n] + b"\nendobj\n"
        xref = len(out)
        out += b"xref\n0 %d\n0000000000 65535 f \n" % size
        for n in range(1, size):
            out += (b"%010d 00000 n \n" % offsets[n]) if n in offsets else b"0000000000 65535 f \n"
        out += b"trailer\n<< /Size %d /Root %d 0 R >>\nstartxref\n%d\n%%%%EOF\n" % (size, root, xref)
        return bytes(out)

    def with_xref_stream(self, zeros, root=1):
        """Every object at its offset, indexed by a cross-reference stream whose rows are
        followed by zeros zero bytes, deflated twice."""
        out = bytearray(b"%PDF-1.7\n%\xe2\xe3\xcf\xd3\n")
        offsets = {}
        for n in sorted(self.objects):
            offsets[n] = len(out)
            out += b"%d 0 obj\n" % n + self.objects[n] + b"\nendobj\n"
        xref_n = max(self.objects) + 1
        offsets[xref_n] = len(out)
        rows = bytearray()
        for n in range(xref_n + 1):
            if n in offsets:
                rows += bytes([1]) + offsets[n].to_bytes(4, "big") + bytes([0])
            else:
                rows += bytes([0, 0, 0, 0, 0, 255])
        data, filt = bomb(bytes(rows), zeros)
        out += (b"%d 0 obj\n<< /Type /XRef /Size %d /W [1 4 1] /Root %d 0 R /Filter %s /Length %d >>"
                b"\nstream\n" % (xref_n, xref_n + 1, root, filt, len(data))) + data + b"\nendstream\nendobj\n"
        out += b"startxref\n%d\n%%%%EOF\n" % offsets[xref_n]
        return bytes(out)

    def with_object_stream(self, packed, stm, zeros, root=1):
        """The objects numbered in packed go into object stream stm, its data followed by zeros
        zero bytes and deflated twice; a cross-reference stream indexes everything."""
        header, body = b"", b""
        for n in packed:
            header += b"%d %d " % (n, len(body))
            body += self.objects.pop(n) + b"\n"
        data, filt = bomb(header + body, zeros)
        self.stream(stm, b"/Type /ObjStm /N %d /First %d" % (len(packed), len(header)), data, filt)
        out = bytearray(b"%PDF-1.7\n%\xe2\xe3\xcf\xd3\n")
        offsets = {}
        for n in sorted(self.objects):
            offsets[n] = len(out)
            out += b"%d 0 obj\n" % n + self.objects[n] + b"\nendobj\n"
        xref_n = max(max(self.objects), max(packed)) + 1
        size = xref_n + 1
        offsets[xref_n] = len(out)
        rows = bytearray()
        for n in range(size):
            if n in offsets:
                rows += bytes([1]) + offsets[n].to_bytes(4, "big") + bytes([0])
            elif n in packed:
                rows += bytes([2]) + stm.to_bytes(4, "big") + bytes([packed.index(n)])
            else:
                rows += bytes([0, 0, 0, 0, 0, 255])
        rows = zlib.compress(bytes(rows))
        out += (b"%d 0 obj\n<< /Type /XRef /Size %d /W [1 4 1] /Root %d 0 R /Filter /FlateDecode /Length %d >>"
                b"\nstream\n" % (xref_n, size, root, len(rows))) + rows + b"\nendstream\nendobj\n"
        out += b"startxref\n%d\n%%%%EOF\n" % offsets[xref_n]
        return bytes(out)


PLACEMENTS = ["contents", "xobject", "appearance", "objstm", "xref", "metadata", "script", "printed", "many"]


def make(placement, gib=1.0):
    zeros = int(gib * (1 << 30))
    w = Writer()
    text = b"BT /F1 12 Tf 72 700 Td (Name:) Tj ET\n"
    printed = placement == "printed"
    catalog = b"<< /Type /Catalog /Pages 2 0 R"
    if not printed:
        catalog += b" /AcroForm 3 0 R"
    if placement == "metadata":
        catalog += b" /Metadata 9 0 R"
        data, filt = bomb(b"<?xpacket begin='' id='W5M0MpCehiHzreSzNTczkc9d'?><x:xmpmeta xmlns:x='adobe:ns:meta/'/>",
                          zeros)
        w.stream(9, b"/Type /Metadata /Subtype /XML", data, filt)
    w.obj(1, catalog + b" >>")
    w.obj(2, b"<< /Type /Pages /Kids [4 0 R] /Count 1 >>")
    w.obj(3, b"<< /Fields [6 0 R] /DA (/Helv 0 Tf 0 g) /DR << /Font << /Helv 5 0 R >> >> >>")
    xobjects = b""
    if placement == "xobject":
        xobjects = b" /XObject << /Fx 8 0 R >>"
        text += b"/Fx Do\n"
        data, filt = bomb(b"0 0 m 100 0 l S\n", zeros)
        w.stream(8, b"/Type /XObject /Subtype /Form /BBox [0 0 200 20] /Matrix [1 0 0 1 120 690]", data, filt)
    if placement == "many":
        names = []
        for i in range(200):
            names.append(b"/X%d %d 0 R" % (i, 20 + i))
            text += b"/X%d Do\n" % i
            data, filt = bomb(b"0 0 m 1 0 l S\n", 30 << 20)
            w.stream(20 + i, b"/Type /XObject /Subtype /Form /BBox [0 0 2 2]", data, filt)
        xobjects = b" /XObject << " + b" ".join(names) + b" >>"
    annots = b"" if printed else b" /Annots [6 0 R]"
    w.obj(4, b"<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Contents 7 0 R"
          b" /Resources << /Font << /F1 5 0 R >>" + xobjects + b" >>" + annots + b" >>")
    w.obj(5, b"<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica /Encoding /WinAnsiEncoding >>")
    widget = b"<< /Type /Annot /Subtype /Widget /FT /Tx /T (name) /F 4 /P 4 0 R /Rect [120 695 300 715]" \
             b" /DA (/Helv 12 Tf 0 g)"
    if placement == "appearance":
        widget += b" /AP << /N 10 0 R >>"
        data, filt = bomb(b"/Tx BMC EMC\n", zeros)
        w.stream(10, b"/Type /XObject /Subtype /Form /BBox [0 0 180 20]"
                 b" /Resources << /Font << /Helv 5 0 R >> >>", data, filt)
    if placement == "script":
        widget += b" /AA << /K << /S /JavaScript /JS 11 0 R >> >>"
        data, filt = bomb(b"AFNumber_Keystroke(2, 0, 0, 0, \"\", true);\n", zeros)
        w.stream(11, b"", data, filt)
    w.obj(6, widget + b" >>")
    if placement in ("contents", "printed"):
        if printed:
            # A line to write on beside a caption: a place the page-field finder reads.
            text += b"0 0 0 RG 1 w 120 697 m 300 697 l S\n"
        data, filt = bomb(text, zeros)
        w.stream(7, b"", data, filt)
    else:
        w.stream(7, b"", text)
    if placement == "objstm":
        return w.with_object_stream([5, 6], 12, zeros)
    if placement == "xref":
        return w.with_xref_stream(zeros)
    return w.classic()


def main():
    out = sys.argv[1]
    gib = float(sys.argv[2]) if len(sys.argv) > 2 else 1.0
    os.makedirs(out, exist_ok=True)
    for p in PLACEMENTS:
        data = make(p, gib)
        with open(os.path.join(out, p + ".pdf"), "wb") as f:
            f.write(data)
        print("%-11s %7d bytes" % (p, len(data)))


if __name__ == "__main__":
    main()
