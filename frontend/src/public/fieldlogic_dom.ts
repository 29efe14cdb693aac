// The form's own logic on the page's controls: input hints, keystrokes the
// PDF's keystroke script would refuse, ranges checked before submit, and
// calculated fields kept read-only and up to date in the PDF's order.
import {
  calculate,
  calculationOrder,
  checkRange,
  commitValue,
  acceptsTyping,
  type FieldFormat,
  formatValue,
  isoDate,
  type LogicField,
} from './fieldlogic';
import { roomWarning } from './fields';

type Box = HTMLInputElement | HTMLTextAreaElement;

interface Answer {
  id: number;
  value: string;
}

const LAST_GOOD = 'data-logic-last';

// The text boxes of a field, in the form's text and in the extra sections.
function boxesOf(root: ParentNode, idx: number): Box[] {
  return [
    ...root.querySelectorAll<Box>(
      `input[data-field-id="${idx}"], textarea[data-field-id="${idx}"], input[data-extra-id="${idx}"], textarea[data-extra-id="${idx}"]`,
    ),
  ].filter((el) => !(el instanceof HTMLInputElement && (el.type === 'checkbox' || el.type === 'radio')));
}

function idxOf(el: Element): number | undefined {
  const raw = el.getAttribute('data-field-id') ?? el.getAttribute('data-extra-id') ?? '';
  return /^\d+$/.test(raw) ? Number(raw) : undefined;
}

// Only a keystroke script refuses what is typed; a format script alone shows.
const ruleOf = (f: LogicField | undefined): FieldFormat | undefined => f?.format?.keystroke;

function describe(rule: FieldFormat): string {
  switch (rule.kind) {
    case 'number':
      return `a number${(rule.sep_style ?? 0) >= 2 && rule.sep_style !== 4 ? ' with a decimal comma' : ''}`;
    case 'percent':
      return 'a number (a fraction: 0.5 is 50%)';
    case 'date':
      return `a date as ${rule.pattern}`;
    case 'time':
      return `a time as ${rule.pattern}`;
    default:
      return rule.special === 'mask' ? `the form ${rule.mask}` : `digits as ${rule.mask}`;
  }
}

// The message shown below a box; one per box, made when first needed.
function messageFor(el: Box): HTMLElement {
  const id = `${el.id || el.name}-logic-message`;
  let m = el.ownerDocument.getElementById(id);
  if (!m) {
    m = el.ownerDocument.createElement('span');
    m.id = id;
    m.className = 'field-logic-message';
    m.setAttribute('role', 'status');
    m.setAttribute('aria-live', 'polite');
    el.after(m);
    const described = el.getAttribute('aria-describedby');
    el.setAttribute('aria-describedby', described ? `${described} ${id}` : id);
  }
  return m;
}

function say(el: Box, text: string): void {
  messageFor(el).textContent = text;
}

// A field's room as the field list tells it.
export interface RoomField {
  idx: number;
  multiline: boolean;
  room_lines?: number | null;
  room_chars?: number | null;
}

// Warns beside a text box, in either view, while its answer will not fit the
// field's room on the page (the filled PDF shows whole lines only).
export function warnRoom(el: EventTarget | null, fields: RoomField[]): void {
  if (!(el instanceof HTMLInputElement || el instanceof HTMLTextAreaElement)) return;
  if (el instanceof HTMLInputElement && el.type !== 'text') return;
  const idx = idxOf(el);
  const f = idx === undefined ? undefined : fields.find((x) => x.idx === idx);
  if (!f) return;
  const text = roomWarning(f, el.value);
  const id = `${el.id || el.name || `field-${idx}`}-room-message`;
  let m = el.ownerDocument.getElementById(id);
  if (!text && !m) return;
  if (!m) {
    m = el.ownerDocument.createElement('span');
    m.id = id;
    m.className = 'field-room-message';
    m.setAttribute('role', 'status');
    m.setAttribute('aria-live', 'polite');
    // On the page view the box sits on its place of the page: the warning goes just below it.
    if (el.hasAttribute('data-page-control')) {
      m.classList.add('page-room-message');
      m.style.left = el.style.left;
      m.style.top = `calc(${el.style.top || '0%'} + ${el.style.height || '0%'})`;
    }
    el.after(m);
    const described = el.getAttribute('aria-describedby');
    el.setAttribute('aria-describedby', described ? `${described} ${id}` : id);
  }
  m.textContent = text;
}

function placeholderOf(f: FieldFormat): string {
  if (f.kind === 'number') return (f.sep_style ?? 0) === 2 || f.sep_style === 3 ? '1234,56' : '1234.56';
  if (f.kind === 'percent') return '0.5';
  if (f.kind === 'date' || f.kind === 'time') return f.pattern ?? '';
  if (f.kind === 'special') return f.mask ?? '';
  return '';
}

function patternOf(f: FieldFormat): string {
  if (f.kind === 'number' || f.kind === 'percent') {
    const mark = (f.sep_style ?? 0) === 2 || f.sep_style === 3 ? ',' : '\\.';
    return `[+\\-]?([0-9]+(${mark}[0-9]*)?|${mark}[0-9]+)`;
  }
  return '';
}

function inputModeOf(f: FieldFormat): string {
  if (f.kind === 'number' || f.kind === 'percent') return 'decimal';
  if (f.kind === 'special' && /^[9\W]*$/.test(f.mask ?? '')) return 'numeric';
  return '';
}

// Sets up every box of a field with logic: hints, a date picker beside a date
// box, and read-only calculated fields. Then runs the calculations once.
export function attachFieldLogic(root: ParentNode, fields: LogicField[], doc: Document = document): void {
  for (const f of fields) {
    const rule = f.format?.keystroke ?? (f.format?.kind !== 'script' ? f.format : undefined);
    for (const el of boxesOf(root, f.idx)) {
      if (el.hasAttribute(LAST_GOOD)) continue;
      el.setAttribute(LAST_GOOD, el.value);
      if (f.calculation && f.calculation.kind !== 'script' && f.calculation.order !== undefined) {
        el.readOnly = true;
        el.setAttribute('data-calculated', '');
        el.setAttribute('aria-readonly', 'true');
        continue;
      }
      if (!rule) continue;
      const mode = inputModeOf(rule);
      if (mode) el.setAttribute('inputmode', mode);
      const pattern = patternOf(rule);
      if (pattern && el instanceof HTMLInputElement) el.pattern = pattern;
      if (!el.placeholder) el.placeholder = placeholderOf(rule);
      el.title = `Takes ${describe(rule)}`;
      if (rule.kind === 'date' && el instanceof HTMLInputElement) {
        const picker = doc.createElement('input');
        picker.type = 'date';
        picker.className = 'date-picker';
        picker.setAttribute('aria-label', 'Pick the date from a calendar');
        picker.value = isoDate(el.value, rule.pattern ?? '');
        picker.addEventListener('change', () => {
          const c = commitValue(rule, picker.value);
          if (!c.ok) return;
          el.value = c.stored;
          el.setAttribute(LAST_GOOD, el.value);
          el.dispatchEvent(new Event('input', { bubbles: true }));
        });
        el.after(picker);
      }
    }
  }
  recalculate(root, fields);
}

// Keystrokes the rule refuses are undone with a message (kept until the value
// is left, so that it can be read); a value left is
// checked whole (stored the way the form stores it); totals follow.
export function onFieldLogicEvent(e: Event, root: ParentNode, fields: LogicField[]): void {
  const el = e.target;
  if (!(el instanceof HTMLInputElement || el instanceof HTMLTextAreaElement)) return;
  const idx = idxOf(el);
  if (idx === undefined) return;
  const f = fields.find((x) => x.idx === idx);
  const rule = ruleOf(f);
  if (rule) {
    if (e.type === 'input' && !acceptsTyping(rule, el.value)) {
      const refused = el.value;
      el.value = el.getAttribute(LAST_GOOD) ?? '';
      say(el, `"${refused}" was not accepted: this field takes ${describe(rule)}.`);
    } else if (e.type === 'change') {
      const c = commitValue(rule, el.value);
      if (c.ok) {
        el.value = c.stored;
        el.removeAttribute('aria-invalid');
        say(el, '');
      } else {
        el.setAttribute('aria-invalid', 'true');
        say(el, c.message);
      }
    }
    el.setAttribute(LAST_GOOD, el.value);
  }
  if (f?.range && e.type === 'change') {
    const problem = checkRange(f.range, el.value);
    if (problem) {
      el.setAttribute('aria-invalid', 'true');
      say(el, problem);
    }
  }
  recalculate(root, fields);
}

// Fills each calculated field from the current answers, in the PDF's order.
export function recalculate(root: ParentNode, fields: LogicField[]): void {
  if (!calculationOrder(fields).length) return;
  const values = new Map<string, string>();
  for (const f of fields) {
    if (!values.has(f.fully_qualified_name)) values.set(f.fully_qualified_name, f.current_value ?? '');
    const box = boxesOf(root, f.idx)[0];
    if (box && !box.hasAttribute('data-calculated')) values.set(f.fully_qualified_name, box.value);
  }
  const results = calculate(fields, values);
  for (const f of fields) {
    const r = results.get(f.fully_qualified_name);
    if (r === undefined) continue;
    const shown = f.format && f.format.kind !== 'script' ? formatValue(f.format, r) : r;
    for (const el of boxesOf(root, f.idx)) el.value = shown;
  }
}

// The first answer the form's keystroke or range rule refuses, before submit.
export function logicProblem(root: ParentNode, fields: LogicField[]): { el: Box; message: string } | null {
  for (const f of fields) {
    for (const el of boxesOf(root, f.idx)) {
      if (el.hasAttribute('data-calculated')) continue;
      const rule = ruleOf(f);
      const c = rule ? commitValue(rule, el.value) : null;
      if (c && !c.ok) return { el, message: `${f.fully_qualified_name}: ${c.message}` };
      const range = f.range ? checkRange(f.range, el.value) : null;
      if (range) return { el, message: `${f.fully_qualified_name}: ${range}` };
    }
  }
  return null;
}

// Calculated fields are the service's to compute; their shown text is no answer.
export function withoutCalculated<A extends Answer>(answers: A[], fields: LogicField[]): A[] {
  const calculated = new Set(calculationOrder(fields).flatMap((c) => fields.filter((f) => f.fully_qualified_name === c.fully_qualified_name).map((f) => f.idx)));
  return answers.filter((a) => !calculated.has(a.id));
}
