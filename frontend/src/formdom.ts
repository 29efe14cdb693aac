// Everything the page does with the form HTML that the service renders: the
// controls carry data-field-id (the field index), check boxes send "1" when
// ticked, and boxes of one data-radio-group act as radio buttons.

export interface Answer {
  id: number;
  value: string;
}

type Control = HTMLInputElement | HTMLTextAreaElement | HTMLSelectElement;

export function fieldControls(root: ParentNode): Control[] {
  const out: Control[] = [];
  root.querySelectorAll<HTMLElement>('input[data-field-id], textarea[data-field-id], select[data-field-id]').forEach((el) => {
    if (fieldId(el) !== undefined) out.push(el as Control);
  });
  return out;
}

export function fieldId(el: Element): number | undefined {
  const raw = el.getAttribute('data-field-id') ?? '';
  if (!/^\d+$/.test(raw)) return undefined;
  return Number(raw);
}

// Check boxes, and the radio buttons the page makes of some of them: both answer "1" or "0".
function isCheckbox(el: Control): el is HTMLInputElement {
  return el instanceof HTMLInputElement && (el.type === 'checkbox' || el.type === 'radio');
}

// One answer per control, in page order; a check box answers "1" or "0".
export function collectAnswers(root: ParentNode): Answer[] {
  return fieldControls(root).map((el) => ({
    id: fieldId(el)!,
    value: isCheckbox(el) ? (el.checked ? '1' : '0') : el.value,
  }));
}

// Each control remembers the value it started with (data-initial), so that
// only what the person changed is written into the PDF.
export function markInitial(el: Control, value: string): void {
  if (isCheckbox(el)) el.checked = value === '1';
  else el.value = value;
  el.setAttribute('data-initial', value);
}

// The answers of the controls whose value differs from the one they started
// with; of several controls of one field, a changed one speaks for it.
export function changedAnswers(root: ParentNode): Answer[] {
  const out = new Map<number, string>();
  for (const el of fieldControls(root)) {
    const value = isCheckbox(el) ? (el.checked ? '1' : '0') : el.value;
    const initial = el.getAttribute('data-initial') ?? (isCheckbox(el) ? '0' : '');
    if (value !== initial) out.set(fieldId(el)!, value);
  }
  return [...out.entries()].map(([id, value]) => ({ id, value }));
}

function groupMembers(root: ParentNode, attr: string, name: string): HTMLInputElement[] {
  return fieldControls(root).filter(
    (el): el is HTMLInputElement => isCheckbox(el) && el.getAttribute(attr) === name,
  );
}

// Ticking a box of a radio group clears the other boxes of that group. The
// group may still be left with no box ticked, which the service accepts.
export function applyRadioRule(root: ParentNode, changed: EventTarget | null): void {
  if (!(changed instanceof HTMLInputElement) || !isCheckbox(changed) || !changed.checked) return;
  const group = changed.getAttribute('data-radio-group');
  if (group === null) return;
  for (const other of groupMembers(root, 'data-radio-group', group)) {
    if (other !== changed) other.checked = false;
  }
}

// The service wraps each control in <div class="field-group">, which a
// browser's parser hoists out of the paragraph the control stands in, cutting
// "Name: [box]" apart. As spans the controls stay in their line of text.
const FIELD_GROUP_RE = /<div class="field-group">((?:(?!<\/?div[\s>]).)*?)<\/div>/gs;

export function inlineControls(html: string): string {
  return html.replace(FIELD_GROUP_RE, '<span class="field-group">$1</span>');
}

export type Saved = Record<string, string>;

export function snapshot(root: ParentNode): Saved {
  const out: Saved = {};
  for (const a of collectAnswers(root)) out[String(a.id)] = a.value;
  return out;
}

export function restore(root: ParentNode, saved: Saved): void {
  for (const el of fieldControls(root)) {
    const v = saved[String(fieldId(el))];
    if (v === undefined) continue;
    if (isCheckbox(el)) el.checked = v === '1';
    else el.value = v;
  }
}

const STORE_PREFIX = 'pdf-velmar:answers:';

export function loadSaved(docId: number, store: Storage | undefined = safeSession()): Saved | undefined {
  try {
    const raw = store?.getItem(STORE_PREFIX + docId);
    if (!raw) return undefined;
    const v = JSON.parse(raw);
    return v && typeof v === 'object' ? (v as Saved) : undefined;
  } catch {
    return undefined;
  }
}

export function saveAnswers(docId: number, saved: Saved, store: Storage | undefined = safeSession()): void {
  try {
    store?.setItem(STORE_PREFIX + docId, JSON.stringify(saved));
  } catch {
    // A full or disabled storage only loses the reload safety net.
  }
}

export function forgetAnswers(docId: number, store: Storage | undefined = safeSession()): void {
  try {
    store?.removeItem(STORE_PREFIX + docId);
  } catch {
    // As above.
  }
}

function safeSession(): Storage | undefined {
  try {
    return window.sessionStorage;
  } catch {
    return undefined;
  }
}

const MAX_NAME = 80;

function clean(text: string): string {
  return text
    .replace(/[_.…]{2,}/g, ' ')
    .replace(/\(\s*\)|\[\s*\]/g, ' ')
    .replace(/\s+/g, ' ')
    .replace(/^[\s:;,*•·-]+|[\s:;,*•·(\[-]+$/g, '')
    .trim();
}

function lastWords(text: string): string {
  const lines = text.split(/\n/).map(clean).filter(Boolean);
  let t = lines.length ? lines[lines.length - 1] : '';
  if (t.length > MAX_NAME) {
    t = t.slice(t.length - MAX_NAME);
    const sp = t.indexOf(' ');
    if (sp > 0 && sp < 20) t = t.slice(sp + 1);
  }
  return t;
}

function firstWords(text: string): string {
  const lines = text.split(/\n/).map(clean).filter(Boolean);
  let t = lines.length ? lines[0] : '';
  if (t.length > MAX_NAME) {
    t = t.slice(0, MAX_NAME);
    const sp = t.lastIndexOf(' ');
    if (sp > MAX_NAME - 20) t = t.slice(0, sp);
  }
  return t;
}

function isFieldGroup(n: Node): boolean {
  return n instanceof Element && (n.classList.contains('field-group') || n.querySelector('[data-field-id]') !== null);
}

function textBefore(node: Node, root: Node): string {
  for (let cur: Node | null = node; cur && cur !== root; cur = cur.parentNode) {
    for (let s = cur.previousSibling; s; s = s.previousSibling) {
      if (isFieldGroup(s)) return '';
      const t = lastWords(s.textContent ?? '');
      if (t) return t;
    }
  }
  return '';
}

const INLINE = /^(A|ABBR|B|CODE|EM|I|SPAN|STRONG|SUB|SUP|U)$/;

// The words after a control; with sameLine, only those before the next line
// break or block, which a check box's own label text usually is.
function textAfter(node: Node, sameLine: boolean): string {
  for (let s = node.nextSibling; s; s = s.nextSibling) {
    if (isFieldGroup(s)) return '';
    const inline = s.nodeType === Node.TEXT_NODE || (s instanceof Element && INLINE.test(s.tagName));
    if (sameLine && !inline) return '';
    const raw = s.textContent ?? '';
    if (sameLine) {
      const br = raw.indexOf('\n');
      if (br >= 0) {
        const t = firstWords(raw.slice(0, br));
        return t;
      }
    }
    const t = firstWords(raw);
    if (t) return t;
  }
  return '';
}

function hasName(el: Control): boolean {
  return (el.labels?.length ?? 0) > 0 || !!el.getAttribute('aria-label') || !!el.getAttribute('aria-labelledby');
}

// Controls written without a label get an accessible name from the words next
// to them in the document (a text box from the words before it, a check box
// first from the words after it on the same line), or "Field N".
export function nameUnlabelled(root: ParentNode & Node): void {
  for (const el of fieldControls(root)) {
    if (hasName(el)) continue;
    const host = el.closest('.field-group') ?? el;
    const name = isCheckbox(el)
      ? textAfter(host, true) || textBefore(host, root) || textAfter(host, false)
      : textBefore(host, root) || textAfter(host, false);
    el.setAttribute('aria-label', name || `Field ${fieldId(el)! + 1}`);
  }
}

// Each radio or check-box group gets a short hidden note, read out with every
// box of the group, saying how the group behaves.
export function describeGroups(root: ParentNode & Node, doc: Document = document): void {
  const notes: Array<[string, string]> = [
    ['data-radio-group', 'Choose one: ticking this box clears the other boxes of its group.'],
    ['data-checkbox-group', 'Tick at least one box of this group.'],
  ];
  let n = 0;
  for (const [attr, text] of notes) {
    const names = new Set<string>();
    for (const el of fieldControls(root)) {
      const g = el.getAttribute(attr);
      if (g !== null) names.add(g);
    }
    for (const name of names) {
      const members = groupMembers(root, attr, name);
      if (members.length < 2) continue;
      const note = doc.createElement('span');
      note.id = `velmar-group-note-${n++}`;
      note.className = 'visually-hidden';
      note.textContent = `${text} (${members.length} boxes.)`;
      root.appendChild(note);
      for (const m of members) m.setAttribute('aria-describedby', note.id);
    }
  }
}

// Controls that a fill error names: a group in "... in group NAME", a field in
// "field idx N ...". Empty when the message names none.
export function controlsNamedIn(root: ParentNode, message: string): Control[] {
  const g = /(?:only one option may be selected|at least one option must be selected) in group (.*)$/.exec(message);
  if (g) {
    const name = g[1];
    return fieldControls(root).filter(
      (el) => el.getAttribute('data-radio-group') === name || el.getAttribute('data-checkbox-group') === name,
    );
  }
  const f = /^(?:value of )?field idx (-?\d+) /.exec(message);
  if (f) return fieldControls(root).filter((el) => fieldId(el) === Number(f[1]));
  return [];
}
