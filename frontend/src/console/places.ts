// Where each field is placed in a Markdown text: "[F3]" placeholders and
// "[field idx=3 ...]" shortcodes, with their offsets, as the service reads them.

export interface Place {
  idx: number;
  from: number;
  to: number;
}

const PLACES = /\[F(\d+)\]|\[field\b[^\]]*\]/g;
const IDX_ATTR = /(?:^|\s)idx=(?:"([+-]?\d+)"|([+-]?\d+))(?=\s|\]|$)/;

export function findPlaces(text: string): Place[] {
  const out: Place[] = [];
  for (const m of text.matchAll(PLACES)) {
    const from = m.index ?? 0;
    let idx: number | undefined;
    if (m[1] !== undefined) idx = Number(m[1]);
    else {
      const a = IDX_ATTR.exec(m[0].slice(6, -1));
      if (a) idx = Number(a[1] ?? a[2]);
    }
    if (idx !== undefined && Number.isSafeInteger(idx)) out.push({ idx, from, to: from + m[0].length });
  }
  return out;
}

// The place the cursor is in or beside, else the first place on its line.
export function placeAt(places: Place[], text: string, pos: number): Place | undefined {
  const inside = places.find((p) => pos >= p.from && pos <= p.to);
  if (inside) return inside;
  const lineStart = text.lastIndexOf('\n', pos - 1) + 1;
  let lineEnd = text.indexOf('\n', pos);
  if (lineEnd < 0) lineEnd = text.length;
  return places.find((p) => p.from >= lineStart && p.to <= lineEnd);
}
