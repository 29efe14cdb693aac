// Where each field is placed in a Markdown text: "[F3]" placeholders and
// "[field idx=3 ...]" shortcodes, with their offsets, as the service reads them.
import { findFieldPlaces } from '../shortcode';

export interface Place {
  idx: number;
  from: number;
  to: number;
}

// The places that name a field; a shortcode without a usable idx names none
// and stays plain text in the form.
export function findPlaces(text: string): Place[] {
  const out: Place[] = [];
  for (const p of findFieldPlaces(text)) if (p.field) out.push({ idx: p.field.idx, from: p.from, to: p.to });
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
