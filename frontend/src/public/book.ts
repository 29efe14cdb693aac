// The answers, one per field, as every view sees them. The form view's own
// controls hold them (the rendered text's and the further fields'); the page
// and guided views read them from here and write through here, so that all
// views, and every place one field shows, agree at once.
import { fieldControls, fieldId } from '../formdom';
import { answerSiblings } from './answers';
import { extraControls, extraId, type FieldInfo, initialValue } from './fields';

type Control = HTMLInputElement | HTMLTextAreaElement | HTMLSelectElement;

function isBox(el: Control): el is HTMLInputElement {
  return el instanceof HTMLInputElement && (el.type === 'checkbox' || el.type === 'radio');
}

export function controlValue(el: Control): string {
  return isBox(el) ? (el.checked ? '1' : '0') : el.value;
}

export function setControlValue(el: Control, v: string): void {
  if (isBox(el)) el.checked = v === '1';
  else el.value = v;
}

// The index a form-view control answers for, or undefined for any other element.
export function formIdx(el: Element): number | undefined {
  if (el.hasAttribute('data-mirror-id')) return undefined;
  if (el.hasAttribute('data-extra-id')) return extraId(el);
  return fieldId(el);
}

export class AnswerBook {
  private listeners = new Set<() => void>();
  private siblings: Map<number, number[]>;
  private byIdx: Map<number, FieldInfo>;

  constructor(
    fields: FieldInfo[],
    private roots: () => ParentNode[],
  ) {
    this.siblings = answerSiblings(fields);
    this.byIdx = new Map(fields.map((f) => [f.idx, f]));
  }

  // Field index -> its form-view controls, made once and again only when the form's controls change.
  private index?: Map<number, Control[]>;

  private controlIndex(fresh = false): Map<number, Control[]> {
    if (!this.index || fresh) {
      const index = new Map<number, Control[]>();
      for (const root of this.roots()) {
        for (const el of [...fieldControls(root), ...extraControls(root)]) {
          const i = formIdx(el);
          if (i === undefined) continue;
          const list = index.get(i) ?? [];
          list.push(el);
          index.set(i, list);
        }
      }
      this.index = index;
    }
    return this.index!;
  }

  // The form view's controls of a field and of every entry sharing its answer; the field's own first.
  controlsOf(idx: number): Control[] {
    const pick = (index: Map<number, Control[]>) => [
      ...(index.get(idx) ?? []),
      ...(this.siblings.get(idx) ?? []).filter((i) => i !== idx).flatMap((i) => index.get(i) ?? []),
    ];
    const found = pick(this.controlIndex());
    // A control no longer in the page means the form was laid out again: look afresh.
    return found.some((el) => !el.isConnected) ? pick(this.controlIndex(true)) : found;
  }

  get(idx: number): string {
    const el = this.controlsOf(idx)[0];
    if (el) return controlValue(el);
    const f = this.byIdx.get(idx);
    return f ? initialValue(f) : '';
  }

  // Sets a field's answer as if typed in its form-view control: the form's
  // rules, the saving and the other places follow from the events.
  set(idx: number, value: string): void {
    const el = this.controlsOf(idx)[0];
    if (!el) return;
    if (controlValue(el) === value) return;
    setControlValue(el, value);
    el.dispatchEvent(new Event('input', { bubbles: true }));
    el.dispatchEvent(new Event('change', { bubbles: true }));
  }

  // The message the form's rules give about a field's answer, if any.
  message(idx: number): string {
    const el = this.controlsOf(idx)[0];
    const ids = (el?.getAttribute('aria-describedby') ?? '').split(/\s+/).filter(Boolean);
    for (const id of ids) {
      const m = el!.ownerDocument.getElementById(id);
      if (m && (m.classList.contains('field-logic-message') || m.classList.contains('error-message')) && m.textContent) return m.textContent;
    }
    return '';
  }

  // After a change in a form-view control: every other control of the same answer takes its value.
  follow(changed: EventTarget | null): void {
    if (!(changed instanceof HTMLElement)) return;
    const idx = formIdx(changed);
    if (idx === undefined) return;
    const v = controlValue(changed as Control);
    for (const el of this.controlsOf(idx)) if (el !== changed) setControlValue(el, v);
  }

  subscribe(fn: () => void): () => void {
    this.listeners.add(fn);
    return () => this.listeners.delete(fn);
  }

  changed(): void {
    for (const fn of [...this.listeners]) fn();
  }
}
