// One answer per PDF field: every entry of the field list that stands for the
// same field (the same fully qualified name; for boxes, the same name and
// on-state) shares one value, whichever of its places, or views, it is given in.
import type { FieldInfo } from './fields';

export function answerKey(f: FieldInfo): string {
  const name = f.fully_qualified_name || '';
  if (!name) return `#${f.idx}`;
  if (f.kind === 'checkbox' || f.kind === 'radio') return `${name}\u0000${f.on_state}`;
  return name;
}

// Field index -> the indexes of every entry sharing its answer (itself included).
export function answerSiblings(fields: FieldInfo[]): Map<number, number[]> {
  const byKey = new Map<string, number[]>();
  for (const f of fields) {
    const k = answerKey(f);
    const list = byKey.get(k) ?? [];
    list.push(f.idx);
    byKey.set(k, list);
  }
  const out = new Map<number, number[]>();
  for (const list of byKey.values()) for (const idx of list) out.set(idx, list);
  return out;
}

// How far a field can be answered: freely, once the form's own script unlocks
// it (the PDF marks it read-only until then), or not at all (read-only for good,
// or no value to give).
export type Answerable = 'yes' | 'unlocked' | 'no';

export function answerable(f: FieldInfo): Answerable {
  if (f.kind === 'signature' || f.kind === 'pushbutton' || f.helper) return 'no';
  if (!f.read_only) return 'yes';
  return f.unlockable ? 'unlocked' : 'no';
}

// The words a person reads about a field beside its caption: the description
// the PDF gives it (its tooltip), unless the caption already says it.
export function descriptionOf(f: FieldInfo, caption: string): string {
  const raw = (f.description ?? f.tooltip ?? '').replace(/\s+/g, ' ').trim();
  if (!raw || raw === 'undefined') return '';
  return saysTheSame(caption, raw) ? '' : raw;
}

// The words of a text, without the numbers and single letters that number a
// form's boxes ("301", "b").
const words = (s: string) =>
  s
    .toLowerCase()
    .normalize('NFKC')
    .replace(/[^\p{L}\p{N}]+/gu, ' ')
    .split(' ')
    .filter((w) => w.length > 1 && !/^\d+$/.test(w))
    .join(' ');

// Whether the first text already holds every word of the second, in order
// (so showing the second beside it only repeats it).
export function saysTheSame(shown: string, other: string): boolean {
  const x = words(shown);
  const y = words(other);
  if (!x || !y) return false;
  return ` ${x} `.includes(` ${y} `);
}
