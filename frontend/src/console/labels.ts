// A field's label written into a document's Markdown as the `label` attribute
// of its field shortcode: "[F54]" becomes "[field idx=54 label="cents"]", and
// a shortcode of the field gets its label set or replaced. The service reads
// that attribute over the label it infers from the page, so a label set here
// reaches the fields list, both views of the form and the filled PDF.
import { type FieldPlace, findFieldPlaces, formPlaces, type ShortcodeField } from '../shortcode';

export interface TextChange {
  from: number;
  to: number;
  insert: string;
}

export type LabelEdit =
  | { ok: true; text: string; changes: TextChange[]; places: number }
  | { ok: false; reason: 'not-placed' | 'unwritable'; message: string };

// The attribute scan of the shared reader, kept the same: key=value, the value
// double-quoted (a backslash pairs with the next character) or running to the
// next space.
const ATTR = /(\w+)=("(?:[^"\\]|\\[^\n])*"|[^ ]+)/g;
// What a quoted value may hold so that the reader, which keeps escapes as
// written, gives back exactly this text.
const QUOTABLE = /^(?:[^"\\\n]|\\[^\n])*$/;
// A placeholder in round brackets, or followed by empty ones: the form drops
// those brackets around a placeholder but not around a shortcode, so they go
// with the placeholder when it becomes a shortcode.
const WRAPPED_BEFORE = /\([\s*]*\[F(\d+)\][\s*]*\)/g;
const WRAPPED_AFTER = /\[F(\d+)\][\s*]*\([\s*]*\)/g;

// A label as one line: runs of white space (line breaks too) made one space, the ends trimmed.
export function normalizeLabel(label: string): string {
  return label.replace(/\s+/g, ' ').trim();
}

// The attribute value that the reader takes back as exactly this label, or why there is none.
export function labelValue(label: string): { value: string } | { error: string } {
  if (label.includes(']')) {
    return { error: 'A label cannot hold “]”: in the Markdown it ends the field’s shortcode.' };
  }
  if (QUOTABLE.test(label)) return { value: `"${label}"` };
  // Without a space the value needs no quotes, and may then hold any quote or backslash.
  if (label !== '' && !/[ \t\n]/.test(label) && !label.startsWith('"')) return { value: label };
  if (/(^|[^\\])(\\\\)*"/.test(label)) {
    return {
      error:
        'A label cannot hold a straight double quote (") where it has spaces or at its start: the Markdown would end the label there. Use “curly quotes” or \' instead.',
    };
  }
  return { error: 'A label with spaces cannot end in a backslash: the Markdown would read it as part of the closing quote.' };
}

// The label the Markdown gives the field, as the service reads it: that of its
// last field shortcode with a label; "" when none gives one.
export function markdownLabel(markdown: string, idx: number): string {
  let label = '';
  for (const p of findFieldPlaces(markdown)) {
    if (p.kind === 'shortcode' && p.field?.idx === idx && p.field.label.trim() !== '') label = p.field.label.trim();
  }
  return label;
}

// The Markdown with the field's label set at every place the form takes it
// from (all of them, since the form renders each place by the last one read),
// or removed when label is empty so that the label read from the page is used.
export function setFieldLabel(markdown: string, idx: number, rawLabel: string): LabelEdit {
  const label = normalizeLabel(rawLabel);
  const places = formPlaces(markdown).filter((p) => p.field.idx === idx);
  if (places.length === 0) {
    return {
      ok: false,
      reason: 'not-placed',
      message: `F${idx} is not in the Markdown, so there is nowhere to write its label. Place it first (pick its box and insert [F${idx}]).`,
    };
  }
  let value = '';
  if (label !== '') {
    const v = labelValue(label);
    if ('error' in v) return { ok: false, reason: 'unwritable', message: v.error };
    value = v.value;
  }
  const changes: TextChange[] = [];
  for (const p of places) {
    const c = p.kind === 'placeholder' ? placeholderChange(markdown, p, value) : shortcodeChange(p, value);
    if (c) changes.push(c);
  }
  const text = overlapping(changes) ? null : applyChanges(markdown, changes);
  if (text === null || !sameFields(markdown, text, idx) || !labelledEverywhere(text, idx, label)) {
    return {
      ok: false,
      reason: 'unwritable',
      message: `The label could not be written into F${idx}'s shortcode without changing how the rest of it reads. Edit it in the Markdown instead.`,
    };
  }
  return { ok: true, text, changes, places: places.length };
}

// A placeholder becomes a shortcode with the label; without a label it stays as it is.
function placeholderChange(markdown: string, p: FieldPlace, value: string): TextChange | null {
  if (value === '') return null;
  let { from, to } = p;
  for (const re of [WRAPPED_BEFORE, WRAPPED_AFTER]) {
    for (const m of markdown.matchAll(re)) {
      const start = m.index!;
      const end = start + m[0].length;
      if (start <= p.from && p.to <= end && m[1] === String(p.field!.idx)) {
        from = Math.min(from, start);
        to = Math.max(to, end);
      }
    }
  }
  return { from, to, insert: `[field idx=${p.field!.idx} label=${value}]` };
}

// The shortcode with its label attribute replaced (earlier repeats of it
// removed), added before the closing bracket, or removed when value is empty.
function shortcodeChange(p: FieldPlace, value: string): TextChange | null {
  const s = p.text;
  const inner = s.slice(1, -1);
  const space = inner.search(/[ \t]/);
  const labels: Array<{ from: number; to: number }> = [];
  if (space >= 0) {
    for (const m of inner.slice(space).matchAll(ATTR)) {
      if (m[1] !== 'label') continue;
      // Offsets in s: one for the opening bracket.
      const from = 1 + space + m.index!;
      labels.push({ from, to: from + m[0].length });
    }
  }
  let out = s;
  // From the last, so that earlier offsets stay right.
  for (let i = labels.length - 1; i >= 0; i--) {
    const { from, to } = labels[i];
    if (i === labels.length - 1 && value !== '') {
      out = out.slice(0, from) + `label=${value}` + out.slice(to);
    } else {
      // With the blank before it.
      const start = /[ \t]/.test(out[from - 1]) ? from - 1 : from;
      out = out.slice(0, start) + out.slice(to);
    }
  }
  if (labels.length === 0 && value !== '') out = `${s.slice(0, -1)} label=${value}]`;
  return out === s ? null : { from: p.from, to: p.to, insert: out };
}

function applyChanges(text: string, changes: TextChange[]): string {
  let out = text;
  for (const c of [...changes].sort((a, b) => b.from - a.from)) out = out.slice(0, c.from) + c.insert + out.slice(c.to);
  return out;
}

function overlapping(changes: TextChange[]): boolean {
  const sorted = [...changes].sort((a, b) => a.from - b.from);
  return sorted.some((c, i) => i > 0 && c.from < sorted[i - 1].to);
}

// What the places say, in text order: the other fields' whole, the field's own less its label.
function fieldsSaying(markdown: string, idx: number): string[] {
  return findFieldPlaces(markdown)
    .map((p) => p.field)
    .filter((f): f is ShortcodeField => !!f)
    .map((f) => JSON.stringify(f.idx === idx ? { ...f, label: '' } : f));
}

// Only the field's label changed: every other field, and the field's type and group, read as before.
function sameFields(before: string, after: string, idx: number): boolean {
  const a = fieldsSaying(before, idx);
  const b = fieldsSaying(after, idx);
  return a.length === b.length && a.every((x, i) => x === b[i]);
}

// Every place of the field in the form reads this label (an empty label: no place gives one).
function labelledEverywhere(markdown: string, idx: number, label: string): boolean {
  const places = formPlaces(markdown).filter((p) => p.field.idx === idx);
  return places.length > 0 && places.every((p) => (label === '' ? normalizeLabel(p.field.label) === '' : p.field.label === label));
}

