// The PDF's own field list (/api/pdf/fields): hints, limits and required marks
// for the controls of the rendered form, and the fields the Markdown leaves
// out, which the page offers in sections of their own and fills by index
// through /api/pdf/fill-fields.
import { fieldControls, fieldId, markInitial, type Answer } from '../formdom';
import type { FieldCalculation, FieldFormat, FieldRange } from './fieldlogic';

export interface FieldOption {
  export: string;
  display: string;
}

// One place the field shows: its page, its rectangle in PDF units, and the
// same as parts of the drawn page (left, top, right, bottom from 0 to 1).
export interface WidgetPlace {
  page: number;
  rect: [number, number, number, number];
  view: [number, number, number, number];
}

export interface FieldInfo {
  idx: number;
  name: string;
  fully_qualified_name: string;
  type: string;
  kind: string;
  page: number;
  tooltip: string;
  max_len: number | null;
  multiline: boolean;
  required: boolean;
  read_only: boolean;
  editable: boolean;
  on_state: string;
  options: FieldOption[] | null;
  current_value: string;
  placed: boolean;
  // Not shown as the form stands (a total its scripts show later, or a helper).
  hidden?: boolean;
  // A helper of the form's scripts: no question for a person, it takes no answer.
  helper?: boolean;
  // A text field's room at its font size: whole lines, and characters a line.
  room_lines?: number | null;
  room_chars?: number | null;
  // What a visitor reads as the field's name (never its raw name).
  label?: string;
  widgets?: WidgetPlace[];
  format?: FieldFormat;
  range?: FieldRange;
  calculation?: FieldCalculation;
}

// A field name as people read it: the last part of a dotted name without its
// [n] indexes, words split at underscores and camel case.
// "form1[0].page1[0].textFieldAddress[0]" -> "Text Field Address".
export function readableName(name: string): string {
  const parts = name
    .split('.')
    .map((p) =>
      p
        .replace(/\[\d*\]/g, ' ')
        .replace(/^#/, '')
        .replace(/[_\s]+/g, ' ')
        .replace(/([a-z])([A-Z])/g, '$1 $2')
        .replace(/([A-Z]+)([A-Z][a-z])/g, '$1 $2')
        .replace(/([a-zA-Z])-(?=[A-Z])/g, '$1 ')
        .replace(/\s+/g, ' ')
        .trim(),
    )
    .filter((p) => /\p{L}/u.test(p));
  const last = parts.pop() ?? '';
  return last ? last[0].toUpperCase() + last.slice(1) : '';
}

// Some forms write the word "undefined" as the tooltip of every field.
function tooltipOf(f: FieldInfo): string {
  const t = (f.tooltip ?? '').replace(/\s+/g, ' ').trim();
  return t === 'undefined' ? '' : t;
}

// Whether the field is a box among several widgets of one field (a radio
// button, or a check box sharing its name), told apart by its on state.
function isKid(f: FieldInfo, shared: ReadonlySet<string>): boolean {
  return (f.kind === 'radio' || f.kind === 'checkbox') && !!f.on_state && shared.has(f.fully_qualified_name);
}

export function sharedNames(fields: FieldInfo[]): Set<string> {
  const seen = new Set<string>();
  const shared = new Set<string>();
  for (const f of fields) {
    if (seen.has(f.fully_qualified_name)) shared.add(f.fully_qualified_name);
    seen.add(f.fully_qualified_name);
  }
  return shared;
}

// What the field is about: its label, else its tooltip, else its name made readable.
export function fieldTopic(f: FieldInfo): string {
  return (f.label ?? '').trim() || tooltipOf(f) || readableName(f.fully_qualified_name || f.name) || readableName(f.name) || `Field ${f.idx + 1}`;
}

// Words for people, not a name in code ("F1 01", "c1_04"): letters, spaces and
// light punctuation, with a word of two letters at least.
function readsAsWords(text: string): boolean {
  return /^[\p{L}][\p{L}\p{M}\s'’,.()-]*$/u.test(text) && /\p{L}{2}/u.test(text);
}

// What a group of boxes of one field is about: the labels found beside its
// boxes name the choices, not the group.
export function groupTopic(f: FieldInfo): string {
  const readable = readableName(f.fully_qualified_name || f.name);
  return tooltipOf(f) || (readsAsWords(readable) ? readable : 'Choose one');
}

// The words beside one box of a group: its label, else its on-state.
export function boxLabel(f: FieldInfo): string {
  return (f.label ?? '').trim() || f.on_state;
}

// The hint shown beside a field's control; a box of a group adds its own value.
export function fieldHint(f: FieldInfo, shared: ReadonlySet<string>): string {
  const topic = fieldTopic(f);
  return isKid(f, shared) && !tooltipOf(f) && !f.label ? `${topic}: ${f.on_state}` : topic;
}

// Fields whose check boxes have different on-states: one choice among them,
// as a radio group is.
export function oneChoiceNames(fields: FieldInfo[]): Set<string> {
  const states = new Map<string, Set<string>>();
  for (const f of fields) {
    if (f.kind !== 'checkbox' || !f.on_state) continue;
    const s = states.get(f.fully_qualified_name) ?? new Set<string>();
    s.add(f.on_state);
    states.set(f.fully_qualified_name, s);
  }
  return new Set([...states.entries()].filter(([, s]) => s.size > 1).map(([name]) => name));
}

export function canTakeValue(f: FieldInfo): boolean {
  return !f.read_only && !f.helper && f.kind !== 'signature' && f.kind !== 'pushbutton';
}

// Lines an answer takes when wrapped at word boundaries to lines of `chars`
// characters (a word longer than a line takes lines of its own).
export function linesNeeded(value: string, chars: number): number {
  if (chars <= 0) return Infinity;
  let lines = 0;
  for (const para of value.split(/\r\n|\r|\n/)) {
    let used = 0;
    let n = 1;
    for (const word of para.split(/\s+/).filter((w) => w)) {
      const len = [...word].length;
      if (used > 0 && used + 1 + len <= chars) {
        used += 1 + len;
        continue;
      }
      if (used > 0) n++;
      n += Math.max(0, Math.ceil(len / chars) - 1);
      used = len % chars || chars;
    }
    lines += n;
  }
  return lines;
}

// The warning for an answer that will not fit its field's room, or '' when it
// fits (or the room is not known). The fill draws whole lines only: what does
// not fit is kept in the field's value but not shown on the page.
export function roomWarning(f: Pick<FieldInfo, 'multiline' | 'room_lines' | 'room_chars'>, value: string): string {
  const lines = f.room_lines ?? 0;
  const chars = f.room_chars ?? 0;
  if (!value || lines <= 0 || chars <= 0) return '';
  if (!f.multiline) {
    return [...value].length > chars ? `This answer may not fit: the box shows about ${chars} characters.` : '';
  }
  return linesNeeded(value, chars) > lines
    ? `This answer may not fit: the box shows ${lines} ${lines === 1 ? 'line' : 'lines'} of about ${chars} characters.`
    : '';
}

function isChoice(f: FieldInfo): boolean {
  return f.kind === 'combo' || f.kind === 'list';
}

// Fields offered outside the Markdown: every unplaced field that takes a value,
// and every drop-down or list (the rendered form has no control for them).
// Drop-downs placed in the text where their placeholder stands (inline) are
// not offered again.
export function isExtra(f: FieldInfo, inline?: ReadonlySet<number>): boolean {
  return canTakeValue(f) && (!f.placed || (isChoice(f) && !inline?.has(f.idx)));
}

export type ExtraItem =
  | { kind: 'text'; field: FieldInfo; label: string }
  | { kind: 'checkbox'; field: FieldInfo; label: string }
  | { kind: 'select'; field: FieldInfo; label: string; options: FieldOption[] }
  // Boxes of one field: radio buttons, or check boxes of which one is ticked.
  | { kind: 'group'; radio: boolean; name: string; label: string; fields: FieldInfo[] };

export interface ExtraPage {
  page: number;
  items: ExtraItem[];
}

// The extra fields by page, in page order; the boxes of one field form one
// group, placed where its first box is.
export function extraPages(fields: FieldInfo[], inline?: ReadonlySet<number>): ExtraPage[] {
  const shared = sharedNames(fields);
  const pages = new Map<number, ExtraItem[]>();
  const groups = new Map<string, Extract<ExtraItem, { kind: 'group' }>>();
  for (const f of fields) {
    if (!isExtra(f, inline)) continue;
    const items = pages.get(f.page) ?? [];
    pages.set(f.page, items);
    if (isKid(f, shared)) {
      const key = `${f.kind}\u0000${f.fully_qualified_name}`;
      const g = groups.get(key);
      if (g) {
        g.fields.push(f);
      } else {
        const item = {
          kind: 'group' as const,
          radio: f.kind === 'radio',
          name: f.fully_qualified_name,
          label: groupTopic(f),
          fields: [f],
        };
        groups.set(key, item);
        items.push(item);
      }
    } else if (isChoice(f)) {
      const options = [...(f.options ?? [])];
      // An editable drop-down may hold a value of its own; keep it on offer.
      if (f.editable && f.current_value && !options.some((o) => o.export === f.current_value)) {
        options.push({ export: f.current_value, display: f.current_value });
      }
      items.push({ kind: 'select', field: f, label: fieldTopic(f), options });
    } else if (f.kind === 'checkbox' || f.kind === 'radio') {
      items.push({ kind: 'checkbox', field: f, label: fieldTopic(f) });
    } else {
      items.push({ kind: 'text', field: f, label: fieldTopic(f) });
    }
  }
  return [...pages.entries()].sort((a, b) => a[0] - b[0]).map(([page, items]) => ({ page, items }));
}

// The value a field holds in the PDF, as its control starts: "1"/"0" for boxes.
export function initialValue(f: FieldInfo): string {
  if (f.kind === 'checkbox' || f.kind === 'radio') return f.on_state && f.current_value === f.on_state ? '1' : '0';
  if (isChoice(f)) {
    const ok = (f.options ?? []).some((o) => o.export === f.current_value) || f.editable;
    return ok ? f.current_value : '';
  }
  return f.current_value ?? '';
}

function isBoxField(f: FieldInfo): boolean {
  return f.kind === 'checkbox' || f.kind === 'radio';
}

// Every control of the rendered form starts with its field's value in the PDF.
// A control of another kind than its field (a text box over a check box) starts
// empty: no value of the one means anything in the other.
export function startFromPDF(root: ParentNode, fields: FieldInfo[]): void {
  const byIdx = new Map(fields.map((f) => [f.idx, f]));
  for (const el of fieldControls(root)) {
    const f = byIdx.get(fieldId(el)!);
    const box = el instanceof HTMLInputElement && (el.type === 'checkbox' || el.type === 'radio');
    const value = f && box === isBoxField(f) ? initialValue(f) : box ? '0' : '';
    markInitial(el, value);
  }
}

// The controls of the extra sections carry data-extra-id (the field index) and
// data-initial (the value they started with).
type ExtraControl = HTMLInputElement | HTMLTextAreaElement | HTMLSelectElement;

export function extraControls(root: ParentNode): ExtraControl[] {
  return [...root.querySelectorAll<ExtraControl>('input[data-extra-id], textarea[data-extra-id], select[data-extra-id]')];
}

function isBox(el: ExtraControl): el is HTMLInputElement {
  return el instanceof HTMLInputElement && (el.type === 'checkbox' || el.type === 'radio');
}

function valueOf(el: ExtraControl): string {
  return isBox(el) ? (el.checked ? '1' : '0') : el.value;
}

export function extraId(el: Element): number {
  return Number(el.getAttribute('data-extra-id'));
}

// One answer per extra field; each radio button and box answers "1" or "0".
export function collectExtra(root: ParentNode): Answer[] {
  return extraControls(root).map((el) => ({ id: extraId(el), value: valueOf(el) }));
}

// The answers of the extra fields that differ from how they started.
export function changedExtra(root: ParentNode): Answer[] {
  return extraControls(root)
    .filter((el) => valueOf(el) !== (el.getAttribute('data-initial') ?? ''))
    .map((el) => ({ id: extraId(el), value: valueOf(el) }));
}

// Whether any extra field differs from how it started.
export function extraAnswered(root: ParentNode): boolean {
  return extraControls(root).some((el) => valueOf(el) !== (el.getAttribute('data-initial') ?? ''));
}

// Ticking a box of a group of check boxes clears the others: the field holds one value.
export function applyExtraGroupRule(changed: EventTarget | null, root: ParentNode): void {
  if (!(changed instanceof HTMLInputElement) || changed.type !== 'checkbox' || !changed.checked) return;
  const group = changed.getAttribute('data-group');
  if (group === null) return;
  root.querySelectorAll<HTMLInputElement>('input[type="checkbox"][data-group]').forEach((el) => {
    if (el !== changed && el.getAttribute('data-group') === group) el.checked = false;
  });
}

const EXTRA_KEY = 'x';

export function snapshotExtra(root: ParentNode): Record<string, string> {
  const out: Record<string, string> = {};
  for (const a of collectExtra(root)) out[EXTRA_KEY + a.id] = a.value;
  return out;
}

export function restoreExtra(root: ParentNode, saved: Record<string, string>): void {
  for (const el of extraControls(root)) {
    const v = saved[EXTRA_KEY + extraId(el)];
    if (v === undefined) continue;
    if (isBox(el)) el.checked = v === '1';
    else el.value = v;
  }
}

// The extra controls a fill error names: "... field idx N ..." or a group.
export function extraNamedIn(root: ParentNode, message: string): ExtraControl[] {
  const g = /in group (.*)$/.exec(message);
  if (g) return extraControls(root).filter((el) => el.getAttribute('data-group') === g[1]);
  const f = /\bfield idx (\d+)\b/.exec(message);
  if (f) return extraControls(root).filter((el) => extraId(el) === Number(f[1]));
  return [];
}

// The answers /api/pdf/fill-fields takes: those of fields that exist and take
// a value. Of the boxes of one field, only the one ticked is sent when there is
// one: the service writes a field's value from a single answer, and an "off"
// of a sibling box would clear it.
export function fillableAnswers(answers: Answer[], fields: FieldInfo[]): Answer[] {
  const byIdx = new Map(fields.map((f) => [f.idx, f]));
  const box = (f: FieldInfo | undefined) => !!f && (f.kind === 'radio' || f.kind === 'checkbox');
  const ticked = new Set<string>();
  for (const a of answers) {
    const f = byIdx.get(a.id);
    if (box(f) && a.value === '1') ticked.add(f!.fully_qualified_name);
  }
  return answers.filter((a) => {
    const f = byIdx.get(a.id);
    if (!f || !canTakeValue(f)) return false;
    return !(box(f) && a.value !== '1' && ticked.has(f.fully_qualified_name));
  });
}

function textNode(doc: Document, tag: string, cls: string, text: string): HTMLElement {
  const el = doc.createElement(tag);
  el.className = cls;
  el.textContent = text;
  return el;
}

// Each control of the rendered form gets its field's hint beside it (and as
// its accessible description), the field's length limit and its required mark.
export function decorateControls(root: ParentNode, fields: FieldInfo[], doc: Document = document): void {
  const byIdx = new Map(fields.map((f) => [f.idx, f]));
  const shared = sharedNames(fields);
  for (const el of fieldControls(root)) {
    const f = byIdx.get(fieldId(el)!);
    if (!f) continue;
    const group = el.closest('.field-group');
    let anchor: Element = el;
    const place = (n: HTMLElement) => {
      if (group) group.append(n);
      else anchor.after(n);
      anchor = n;
    };
    const hint = textNode(doc, 'span', 'field-hint', fieldHint(f, shared));
    hint.id = `field-hint-${f.idx}`;
    // A control named by its label shows it as its caption; read out once is enough.
    if (el.getAttribute('aria-label') !== hint.textContent) {
      const described = el.getAttribute('aria-describedby');
      el.setAttribute('aria-describedby', described ? `${described} ${hint.id}` : hint.id);
    } else {
      hint.setAttribute('aria-hidden', 'true');
    }
    if (f.required) {
      el.required = true;
      const mark = textNode(doc, 'span', 'required-mark', '*');
      mark.setAttribute('aria-hidden', 'true');
      place(mark);
    }
    place(hint);
    // A text area may stand for several lines of fields; only a one-line box takes one field's limit.
    if (f.max_len && f.max_len > 0 && el instanceof HTMLInputElement && el.type !== 'checkbox' && el.type !== 'radio') {
      el.maxLength = f.max_len;
    }
  }
}

// A radio field (or check boxes that are one choice) may have buttons both in
// the form's text and outside it; one button on clears the field's other
// buttons wherever they are.
export function applyKidRule(changed: EventTarget | null, body: ParentNode, extra: ParentNode, fields: FieldInfo[]): void {
  if (!(changed instanceof HTMLInputElement) || !changed.checked) return;
  const byIdx = new Map(fields.map((f) => [f.idx, f]));
  const inBody = fieldId(changed);
  const f = byIdx.get(inBody ?? extraId(changed));
  const oneChoice = oneChoiceNames(fields);
  const chooses = (x: FieldInfo | undefined) => !!x && (x.kind === 'radio' || (x.kind === 'checkbox' && oneChoice.has(x.fully_qualified_name)));
  if (!f || !chooses(f)) return;
  for (const el of fieldControls(body)) {
    const other = byIdx.get(fieldId(el)!);
    if (
      el !== changed &&
      el instanceof HTMLInputElement &&
      chooses(other) &&
      other!.idx !== f.idx &&
      other!.kind === f.kind &&
      other!.fully_qualified_name === f.fully_qualified_name
    ) {
      el.checked = false;
    }
  }
  if (inBody !== undefined) {
    extra.querySelectorAll<HTMLInputElement>('input[data-group]').forEach((el) => {
      if (el.getAttribute('data-group') === f.fully_qualified_name) el.checked = false;
    });
  }
}

// The form's own controls made the kind their field is: a radio button of a
// field (or of a radio group of the form's text) becomes a radio input of one
// name per field or group, a one-line box of a multi-line field a text area.
// Names, ids and data attributes stay, so labels and answers are unchanged.
export function upgradeControls(root: ParentNode, fields: FieldInfo[], doc: Document = document): void {
  const byIdx = new Map(fields.map((f) => [f.idx, f]));
  for (const el of fieldControls(root)) {
    const f = byIdx.get(fieldId(el)!);
    if (el instanceof HTMLInputElement && el.type === 'checkbox') {
      const group = el.getAttribute('data-radio-group');
      if (group !== null) {
        el.type = 'radio';
        el.name = `radio_group_${group}`;
      } else if (f?.kind === 'radio' && !el.hasAttribute('data-checkbox-group')) {
        el.type = 'radio';
        el.name = `radio_field_${f.fully_qualified_name}`;
      }
    } else if (el instanceof HTMLInputElement && el.type === 'text' && f?.multiline) {
      const area = doc.createElement('textarea');
      for (const a of [...el.attributes]) if (a.name !== 'type') area.setAttribute(a.name, a.value);
      area.rows = 3;
      el.replaceWith(area);
    }
  }
}

// Controls the form's text gives no label of their own are named by their
// field's label: the words beside a box in the text may be another box's.
export function nameFromFields(root: ParentNode, fields: FieldInfo[]): void {
  const byIdx = new Map(fields.map((f) => [f.idx, f]));
  const shared = sharedNames(fields);
  for (const el of fieldControls(root)) {
    if ((el.labels?.length ?? 0) > 0 || el.hasAttribute('aria-label') || el.hasAttribute('aria-labelledby')) continue;
    const f = byIdx.get(fieldId(el)!);
    if (f?.label) el.setAttribute('aria-label', fieldHint(f, shared));
  }
}
