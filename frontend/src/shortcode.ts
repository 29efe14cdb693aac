// Field places in a document's Markdown, read exactly as the service reads
// them: the placeholder "[F3]" and the field shortcode
// "[field idx=3 type=email label=Email group=contact]". The console's editor
// and the public form both take their places from here, so neither can find a
// field where the service sees none (or the other way round).

export interface ShortcodeField {
  idx: number;
  type: string;
  label: string;
  group: string;
}

export interface FieldPlace {
  // Offsets in the text (UTF-16 units, as JavaScript strings count).
  from: number;
  to: number;
  text: string;
  kind: 'placeholder' | 'shortcode';
  // What it names; null for a field shortcode whose idx is missing or not a number.
  field: ShortcodeField | null;
}

// A tag of lower-case letters, then anything up to the first "]" (line breaks included).
const SHORTCODES = /\[([a-z]+)[^\]]*\]/g;
const PLACEHOLDER = /\[F(\d+)\]/g;
// key=value, the value double-quoted (a backslash escapes the next character
// on its line) or running to the next space.
const ATTR = /(\w+)=("(?:[^"\\]|\\[^\n])*"|[^ ]+)/g;
const FIELD_TAG = 'field';

// A whole decimal integer within the range a field index can take here. The
// service reads 64 bits; numbers past 2^53 name no field of any real PDF.
function integer(s: string, signed: boolean): number | null {
  if (!(signed ? /^[+-]?\d+$/ : /^\d+$/).test(s)) return null;
  const n = Number(s);
  // Adding 0 turns "-0" into 0.
  return Number.isSafeInteger(n) ? n + 0 : null;
}

// The attributes of one whole shortcode, brackets included. Outer double
// quotes are removed, escapes are kept as written, a repeated key keeps its
// last value, and text that is not key=value is passed over.
export function parseAttrs(shortcode: string): Map<string, string> {
  const attrs = new Map<string, string>();
  const inner = shortcode.slice(1, -1);
  const space = inner.search(/[ \t]/);
  if (space < 0) return attrs;
  for (const m of inner.slice(space).matchAll(ATTR)) {
    let value = m[2];
    if (value.length >= 2 && value.startsWith('"') && value.endsWith('"')) value = value.slice(1, -1);
    attrs.set(m[1], value);
  }
  return attrs;
}

function shortcodeField(shortcode: string): ShortcodeField | null {
  const attrs = parseAttrs(shortcode);
  const idx = integer(attrs.get('idx') ?? '', true);
  if (idx === null) return null;
  return { idx, type: attrs.get('type') ?? '', label: attrs.get('label') ?? '', group: attrs.get('group') ?? '' };
}

// Every placeholder and field shortcode of the text, in text order. A
// placeholder written inside a shortcode's own text is listed as well.
export function findFieldPlaces(markdown: string): FieldPlace[] {
  const places: FieldPlace[] = [];
  for (const m of markdown.matchAll(SHORTCODES)) {
    if (m[1] !== FIELD_TAG) continue;
    const from = m.index!;
    places.push({ from, to: from + m[0].length, text: m[0], kind: 'shortcode', field: shortcodeField(m[0]) });
  }
  for (const m of markdown.matchAll(PLACEHOLDER)) {
    const idx = integer(m[1], false);
    if (idx === null) continue;
    const from = m.index!;
    places.push({ from, to: from + m[0].length, text: m[0], kind: 'placeholder', field: { idx, type: '', label: '', group: '' } });
  }
  // Stable: a shortcode and a placeholder never start at one offset.
  return places.sort((a, b) => a.from - b.from);
}

// The places the rendered form puts a control in: those that name a field,
// less a placeholder inside a field shortcode's text, which the form leaves as
// part of that shortcode.
export function formPlaces(markdown: string): (FieldPlace & { field: ShortcodeField })[] {
  const out: (FieldPlace & { field: ShortcodeField })[] = [];
  let end = 0;
  for (const p of findFieldPlaces(markdown)) {
    if (!p.field || p.from < end) continue;
    out.push(p as FieldPlace & { field: ShortcodeField });
    end = p.to;
  }
  return out;
}
