// The page view's model: one control over every place a field shows on the
// drawn page, bound to the same answer as the form view's controls.
import type { FieldInfo } from './fields';

export interface PagePlace {
  page: number;
  // Left, top, right, bottom as parts of the drawn page (0 to 1, from its top-left).
  view: [number, number, number, number];
}

export type PageControlKind = 'text' | 'textarea' | 'checkbox' | 'radio' | 'select' | 'readonly';

export interface PageControl {
  field: FieldInfo;
  place: PagePlace;
  kind: PageControlKind;
  // The radio group the control belongs to (its field's full name), or empty.
  group: string;
  key: string;
}

export interface PageSheet {
  page: number;
  controls: PageControl[];
}

function isBox(f: FieldInfo): boolean {
  return f.kind === 'checkbox' || f.kind === 'radio';
}

export function controlKind(f: FieldInfo): PageControlKind | undefined {
  if (f.kind === 'signature' || f.kind === 'pushbutton' || f.helper) return undefined;
  if (f.read_only) return isBox(f) ? undefined : 'readonly';
  if (f.kind === 'radio') return 'radio';
  if (f.kind === 'checkbox') return 'checkbox';
  if (f.kind === 'combo' || f.kind === 'list') return 'select';
  return f.multiline ? 'textarea' : 'text';
}

function placesOf(f: FieldInfo): PagePlace[] {
  const places = (f.widgets ?? []).filter((w) => Array.isArray(w.view) && w.view[2] > w.view[0] && w.view[3] > w.view[1]);
  return places.map((w) => ({ page: w.page, view: w.view }));
}

// The pages with their controls, in page order; on each page the controls
// follow `order` (field indexes in the form view's reading order), then the
// fields it does not show, by index.
export function pageSheets(fields: FieldInfo[], order: number[]): PageSheet[] {
  const rank = new Map<number, number>();
  order.forEach((idx, i) => {
    if (!rank.has(idx)) rank.set(idx, i);
  });
  const rankOf = (f: FieldInfo) => rank.get(f.idx) ?? order.length + f.idx;
  const pages = new Map<number, PageControl[]>();
  for (const f of fields) {
    const kind = controlKind(f);
    if (!kind) continue;
    placesOf(f).forEach((place, n) => {
      const list = pages.get(place.page) ?? [];
      pages.set(place.page, list);
      list.push({ field: f, place, kind, group: kind === 'radio' ? f.fully_qualified_name : '', key: `${f.idx}-${n}` });
    });
  }
  return [...pages.entries()]
    .sort((a, b) => a[0] - b[0])
    .map(([page, controls]) => ({
      page,
      controls: controls
        .map((c, i) => ({ c, i }))
        .sort((a, b) => rankOf(a.c.field) - rankOf(b.c.field) || a.i - b.i)
        .map(({ c }) => c),
    }));
}

// The width in device pixels to ask the service for: a step of 200 (so that
// near sizes share one cached image), at most 2000.
export function imageWidth(cssWidth: number, pixelRatio: number): number {
  const want = Math.max(1, cssWidth * Math.max(1, pixelRatio));
  return Math.min(2000, Math.ceil(want / 200) * 200);
}

// ---- binding the page view's controls to the form view's

type Control = HTMLInputElement | HTMLTextAreaElement | HTMLSelectElement;

function isCheck(el: Element): el is HTMLInputElement {
  return el instanceof HTMLInputElement && (el.type === 'checkbox' || el.type === 'radio');
}

function valueOf(el: Control): string {
  return isCheck(el) ? (el.checked ? '1' : '0') : el.value;
}

function setValue(el: Control, v: string): void {
  if (isCheck(el)) el.checked = v === '1';
  else el.value = v;
}

export function pageControls(root: ParentNode): Control[] {
  return [...root.querySelectorAll<Control>('[data-page-control]')];
}

// The form view's controls of one field: in its text (data-field-id) or among
// the extra fields (data-extra-id).
function formControlsOf(forms: ParentNode[], idx: number): Control[] {
  const out: Control[] = [];
  for (const root of forms) {
    root
      .querySelectorAll<Control>(`[data-field-id="${idx}"]:not([data-page-control]), [data-extra-id="${idx}"]`)
      .forEach((el) => out.push(el));
  }
  return out;
}

function idxOf(el: Element): number {
  return Number(el.getAttribute('data-field-id'));
}

// After a change in the page view: the other copies of the changed field take
// its value, then every page control hands its value to the form view.
export function pushToForm(changed: EventTarget | null, page: ParentNode, forms: ParentNode[]): void {
  const controls = pageControls(page);
  if (changed instanceof Element && changed.hasAttribute('data-page-control')) {
    const source = changed as Control;
    const v = valueOf(source);
    for (const el of controls) if (el !== source && idxOf(el) === idxOf(source)) setValue(el, v);
  }
  const done = new Set<number>();
  for (const el of controls) {
    const idx = idxOf(el);
    if (done.has(idx) || el.hasAttribute('readonly')) continue;
    done.add(idx);
    for (const f of formControlsOf(forms, idx)) setValue(f, valueOf(el));
  }
}

// After a change in the form view (or when the page view opens): every page
// control shows its field's value in the form view.
export function pullFromForm(page: ParentNode, forms: ParentNode[]): void {
  for (const el of pageControls(page)) {
    if (el.hasAttribute('readonly')) continue;
    const f = formControlsOf(forms, idxOf(el))[0];
    if (f) setValue(el, valueOf(f));
  }
}

// Check boxes of one field with different on-states are one choice: ticking
// one clears the others, in the page view as in the form view.
export function applyOneChoice(changed: EventTarget | null, page: ParentNode): void {
  if (!(changed instanceof HTMLInputElement) || changed.type !== 'checkbox' || !changed.checked) return;
  const group = changed.getAttribute('data-choice');
  if (!group) return;
  for (const el of pageControls(page)) {
    if (el !== changed && el instanceof HTMLInputElement && el.getAttribute('data-choice') === group && idxOf(el) !== idxOf(changed)) {
      el.checked = false;
    }
  }
}
