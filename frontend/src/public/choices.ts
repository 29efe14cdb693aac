// Drop-downs where the form's text places them. The rendered form has no
// control for a choice field: its placeholder (or field shortcode) leaves
// nothing behind, so the words that asked for it ("Country:") would stand
// alone while the choice waited at the end of the page. The form's Markdown
// says where each one stood: after the words before its place on its line,
// between the controls placed before and after it.
import { formPlaces } from '../shortcode';
import { canTakeValue, type FieldInfo } from './fields';

const IGNORED = /[\s*_`|]/;
const IGNORED_ALL = /[\s*_`|]+/g;

interface Slot {
  idx: number;
  // The words just before the place on its line, as the page shows them.
  lead: string;
  // Where its place starts in the text.
  at: number;
  // The places before it (with where each ends) and after it, nearest first.
  before: { idx: number; end: number }[];
  after: number[];
}

// Markdown's marks around words, which the page does not show as text.
function shownText(md: string): string {
  return md
    .replace(/^\s{0,3}(#{1,6}\s+|>\s*|[-*+]\s+|\d+[.)]\s+)/, '')
    .replace(/[*_`|]+/g, ' ')
    .replace(/\\(.)/g, '$1')
    .replace(/\s+/g, ' ')
    .trim();
}

// The form's text between two offsets without the places in it.
function textBetween(markdown: string, from: number, to: number): string {
  let out = '';
  let pos = from;
  for (const p of formPlaces(markdown)) {
    if (p.to <= pos || p.from >= to) continue;
    out += markdown.slice(pos, Math.max(pos, p.from));
    pos = Math.max(pos, p.to);
  }
  return out + markdown.slice(pos, Math.max(pos, to));
}

export function choiceSlots(markdown: string, isChoice: (idx: number) => boolean): Slot[] {
  const all = formPlaces(markdown).map((p) => ({ idx: p.field.idx, at: p.from, end: p.to }));
  const slots: Slot[] = [];
  const seen = new Set<number>();
  all.forEach((p, i) => {
    if (!isChoice(p.idx) || seen.has(p.idx)) return;
    seen.add(p.idx);
    const lineStart = markdown.lastIndexOf('\n', p.at - 1) + 1;
    const prev = all[i - 1];
    const from = prev && prev.end > lineStart ? prev.end : lineStart;
    slots.push({
      idx: p.idx,
      lead: shownText(markdown.slice(from, p.at)),
      at: p.at,
      before: all
        .slice(0, i)
        .map((q) => ({ idx: q.idx, end: q.end }))
        .reverse(),
      after: all.slice(i + 1).map((q) => q.idx),
    });
  });
  return slots;
}

// The first of the given fields that has a control in root, with its place in the list.
function firstControl(root: ParentNode, ids: number[]): { el: Element; at: number } | null {
  for (let i = 0; i < ids.length; i++) {
    const el = root.querySelector(`[data-field-id="${ids[i]}"]`);
    if (el) return { el, at: i };
  }
  return null;
}

function occurrences(hay: string, needle: string): number {
  let n = 0;
  for (let i = hay.indexOf(needle); i >= 0; i = hay.indexOf(needle, i + needle.length)) n++;
  return n;
}

// The text position just after the nth match of lead in the text after start
// and before stop (either may be absent; the last match when there are fewer),
// or null when it is not there.
function afterLead(root: Node, lead: string, nth: number, start: Element | null, stop: Element | null, doc: Document) {
  const nodes: Text[] = [];
  const walker = doc.createTreeWalker(root, NodeFilter.SHOW_TEXT);
  for (let n = walker.nextNode(); n; n = walker.nextNode()) {
    if (start && !(start.compareDocumentPosition(n) & Node.DOCUMENT_POSITION_FOLLOWING)) continue;
    if (start && start.contains(n)) continue;
    if (stop && !(stop.compareDocumentPosition(n) & Node.DOCUMENT_POSITION_PRECEDING)) break;
    // Captions and hints the page adds are not the form's words.
    if (n.parentElement?.closest('.field-hint, .required-mark, label')) continue;
    nodes.push(n as Text);
  }
  // Compared without spaces and Markdown's marks, which the text and the page
  // may place differently ("**Country**:" shows as "Country:").
  const text = nodes.map((n) => n.data).join('');
  const kept: number[] = [];
  let key = '';
  for (let i = 0; i < text.length; i++) {
    if (IGNORED.test(text[i])) continue;
    key += text[i];
    kept.push(i);
  }
  const want = lead.replace(IGNORED_ALL, '');
  let found = -1;
  for (let i = want ? key.indexOf(want) : -1, n = 0; i >= 0 && n < nth; i = key.indexOf(want, i + want.length), n++) found = i;
  if (found < 0) return null;
  let end = kept[found + want.length - 1] + 1;
  for (const n of nodes) {
    if (end <= n.data.length) return { node: n, offset: end };
    end -= n.data.length;
  }
  return null;
}

function makeControl(f: FieldInfo, doc: Document): HTMLElement {
  const id = `field_${f.idx}`;
  const options = f.options ?? [];
  if (f.editable) {
    // A drop-down that takes a value of its own: a text box offering the options.
    const input = doc.createElement('input');
    input.type = 'text';
    input.setAttribute('list', `${id}_options`);
    const list = doc.createElement('datalist');
    list.id = `${id}_options`;
    for (const o of options) {
      const opt = doc.createElement('option');
      opt.value = o.export;
      if (o.display && o.display !== o.export) opt.label = o.display;
      list.append(opt);
    }
    input.id = id;
    input.name = id;
    input.setAttribute('data-field-id', String(f.idx));
    const wrap = doc.createElement('span');
    wrap.append(input, list);
    return wrap;
  }
  const select = doc.createElement('select');
  select.id = id;
  select.name = id;
  select.setAttribute('data-field-id', String(f.idx));
  const none = doc.createElement('option');
  none.value = '';
  none.textContent = '\u2014';
  select.append(none);
  for (const o of options) {
    const opt = doc.createElement('option');
    opt.value = o.export;
    opt.textContent = o.display || o.export;
    select.append(opt);
  }
  return select;
}

// Puts a control for each drop-down and list of the text where its
// place stood; returns the fields so placed. A choice whose place cannot
// be found in the page is left to the sections of further fields.
export function placeChoices(body: HTMLElement, fields: FieldInfo[], markdown: string, doc: Document = document): Set<number> {
  const byIdx = new Map(fields.map((f) => [f.idx, f]));
  const choice = (idx: number) => {
    const f = byIdx.get(idx);
    return !!f && (f.kind === 'combo' || f.kind === 'list') && canTakeValue(f) && (f.options?.length ?? 0) > 0;
  };
  const placed = new Set<number>();
  for (const slot of choiceSlots(markdown, choice)) {
    // A shortcode that gives the field a type of its own has its control already.
    if (!slot.lead || body.querySelector(`[data-field-id="${slot.idx}"]`)) continue;
    const start = firstControl(
      body,
      slot.before.map((b) => b.idx),
    );
    const stop = firstControl(body, slot.after);
    // The words may stand more than once after the control before: the text
    // says which time is this place's.
    const from = start ? slot.before[start.at].end : 0;
    const nth = occurrences(textBetween(markdown, from, slot.at).replace(IGNORED_ALL, ''), slot.lead.replace(IGNORED_ALL, ''));
    const at = afterLead(body, slot.lead, Math.max(nth, 1), start?.el ?? null, stop?.el ?? null, doc);
    if (!at) continue;
    const group = doc.createElement('span');
    group.className = 'field-group inline-choice';
    group.append(makeControl(byIdx.get(slot.idx)!, doc));
    const rest = at.node.splitText(at.offset);
    rest.before(doc.createTextNode(' '), group);
    placed.add(slot.idx);
  }
  return placed;
}
