// The page view's model: the boxes of every field on the drawn pages, each
// page's boxes in reading order (from their places, column by column), and the
// same order over the whole form for the guided view.
import { answerable, type Answerable, answerKey } from './answers';
import { type FieldInfo, fieldTopic, groupTopic, oneChoiceNames } from './fields';
import { readingOrder } from './reading';

export interface PagePlace {
  page: number;
  // Left, top, right, bottom as parts of the drawn page (0 to 1, from its top-left).
  view: [number, number, number, number];
  // The page's width over its height, as the field's rectangle tells it.
  aspect: number;
}

export type PageControlKind = 'text' | 'textarea' | 'checkbox' | 'radio' | 'select';

export interface PageBox {
  field: FieldInfo;
  place: PagePlace;
  kind: PageControlKind;
  answerable: Answerable;
  // Boxes of one radio field (or check boxes that are one choice) share it; else empty.
  group: string;
  key: string;
}

export interface PageSheet {
  page: number;
  boxes: PageBox[];
}

export function controlKind(f: FieldInfo): PageControlKind | undefined {
  if (f.kind === 'signature' || f.kind === 'pushbutton' || f.helper) return undefined;
  if (f.kind === 'radio') return 'radio';
  if (f.kind === 'checkbox') return 'checkbox';
  if (f.kind === 'combo' || f.kind === 'list') return 'select';
  return f.multiline ? 'textarea' : 'text';
}

// Only the part of a box inside the page can be shown; a box mostly outside it
// (or of no size) has no place on the drawn page.
export function visibleView(v: [number, number, number, number]): [number, number, number, number] | undefined {
  const [l, t, r, b] = v;
  if (!(r > l && b > t)) return undefined;
  const cl = Math.max(0, l);
  const ct = Math.max(0, t);
  const cr = Math.min(1, r);
  const cb = Math.min(1, b);
  if (cr <= cl || cb <= ct) return undefined;
  if ((cr - cl) * (cb - ct) < 0.5 * (r - l) * (b - t)) return undefined;
  return [cl, ct, cr, cb];
}

function placesOf(f: FieldInfo): PagePlace[] {
  const out: PagePlace[] = [];
  for (const w of f.widgets ?? []) {
    if (!Array.isArray(w.view)) continue;
    const view = visibleView(w.view);
    if (!view) continue;
    const [x1, y1, x2, y2] = w.rect;
    const [l, t, r, b] = w.view;
    const aspect = Math.abs(x2 - x1) / Math.max(1e-9, r - l) / (Math.abs(y2 - y1) / Math.max(1e-9, b - t));
    out.push({ page: w.page, view, aspect: Number.isFinite(aspect) && aspect > 0.2 && aspect < 5 ? aspect : 612 / 792 });
  }
  return out;
}

// The pages with their boxes, in page order, each page's boxes in reading order.
export function pageSheets(fields: FieldInfo[]): PageSheet[] {
  const oneChoice = oneChoiceNames(fields);
  const pages = new Map<number, PageBox[]>();
  for (const f of fields) {
    const kind = controlKind(f);
    if (!kind) continue;
    const group = kind === 'radio' || (kind === 'checkbox' && oneChoice.has(f.fully_qualified_name)) ? f.fully_qualified_name : '';
    placesOf(f).forEach((place, n) => {
      const list = pages.get(place.page) ?? [];
      pages.set(place.page, list);
      list.push({ field: f, place, kind, answerable: answerable(f), group, key: `${f.idx}-${n}` });
    });
  }
  return [...pages.entries()]
    .sort((a, b) => a[0] - b[0])
    .map(([page, boxes]) => ({ page, boxes: readingOrder(boxes.map((b) => ({ ...b, view: b.place.view }))) }));
}

// ---- the guided view's questions

export type QuestionKind = 'text' | 'textarea' | 'select' | 'checkbox' | 'choice';

export interface Question {
  // One per answer: the field's answer key, or the group's name for boxes of one choice.
  key: string;
  kind: QuestionKind;
  // The entries answered by this question: one field, or every box of a group (one per choice).
  fields: FieldInfo[];
  caption: string;
  // Where it is first shown, when it is shown on a page.
  place?: PagePlace;
  page: number;
  unlocked: boolean;
}

// Every question the form asks, once each, in the pages' reading order; the
// answerable fields no page shows come last.
export function questions(fields: FieldInfo[], sheets: PageSheet[]): Question[] {
  const out: Question[] = [];
  const byKey = new Map<string, Question>();
  const oneChoice = oneChoiceNames(fields);
  const add = (f: FieldInfo, place: PagePlace | undefined) => {
    const a = answerable(f);
    const kind = controlKind(f);
    if (a === 'no' || !kind) return;
    const chooses = kind === 'radio' || (kind === 'checkbox' && oneChoice.has(f.fully_qualified_name));
    const key = chooses ? `choice\u0000${f.fully_qualified_name}` : answerKey(f);
    const known = byKey.get(key);
    if (known) {
      if (chooses && !known.fields.some((x) => answerKey(x) === answerKey(f))) known.fields.push(f);
      return;
    }
    const q: Question = {
      key,
      kind: chooses ? 'choice' : (kind as Exclude<PageControlKind, 'radio'>),
      fields: [f],
      caption: chooses ? (f.group_label ?? '').trim() || groupTopic(f) : fieldTopic(f),
      place,
      page: place?.page ?? f.page,
      unlocked: a === 'unlocked',
    };
    byKey.set(key, q);
    out.push(q);
  };
  for (const s of sheets) for (const b of s.boxes) add(b.field, b.place);
  for (const f of fields) add(f, undefined);
  // A group's question may be given with any of its boxes.
  for (const q of out) {
    const asked = q.kind === 'choice' ? q.fields.map((f) => (f.group_label ?? '').trim()).find(Boolean) : '';
    if (asked) q.caption = asked;
  }
  return out;
}

// The width in device pixels to ask the service for: a step of 200 (so that
// near sizes share one cached image), at most 2000.
export function imageWidth(cssWidth: number, pixelRatio: number): number {
  const want = Math.max(1, cssWidth * Math.max(1, pixelRatio));
  return Math.min(2000, Math.ceil(want / 200) * 200);
}

// The part of a page to show around a box: wide enough for its line and its
// neighbours' words, as parts of the page (left, top, width, height).
// `before` is the share of the room beside the box given to its left: a text
// box's caption usually stands before it, a check box's after it.
export function cropAround(place: PagePlace, wantAspect = 2.2, minWidth = 0.4, before = 0.5): [number, number, number, number] {
  const [l, t, r, b] = place.view;
  const bw = r - l;
  const bh = b - t;
  let cw = Math.min(1, Math.max(minWidth, bw * 1.4, bw + 0.2));
  // Height in parts of the page for the wanted shape (width over height of the crop in pixels).
  let ch = (cw * place.aspect) / wantAspect;
  if (ch < bh * 2) {
    ch = Math.min(1, bh * 2);
    cw = Math.min(1, Math.max(cw, (ch * wantAspect) / place.aspect));
  }
  ch = Math.min(1, ch);
  const x0 = Math.min(Math.max(0, l - (cw - bw) * before), 1 - cw);
  const y0 = Math.min(Math.max(0, (t + b) / 2 - ch / 2), 1 - ch);
  return [x0, y0, cw, ch];
}

// Boxes this narrow (parts of the page's width) standing on one line are parts of one answer's line.
const PART_WIDTH = 0.25;
const LINE_GAP = 0.04;
const MOST_IN_A_STEP = 4;

// The guided view's steps: one question each, except that text boxes standing
// side by side on one line ("City", "State", "ZIP") are asked together.
export function guidedSteps(qs: Question[]): number[][] {
  const steps: number[][] = [];
  const lineable = (q: Question) =>
    (q.kind === 'text' || q.kind === 'select') && !!q.place && q.place.view[2] - q.place.view[0] < PART_WIDTH;
  qs.forEach((q, i) => {
    const last = steps[steps.length - 1];
    const prev = last ? qs[last[last.length - 1]] : undefined;
    if (prev && last.length < MOST_IN_A_STEP && lineable(q) && lineable(prev) && prev.page === q.page) {
      const [pl, pt, pr, pb] = prev.place!.view;
      const [l, t, , b] = q.place!.view;
      const overlap = Math.min(pb, b) - Math.max(pt, t);
      const sameLine = overlap >= 0.6 * Math.min(pb - pt, b - t);
      if (sameLine && l >= pr - 0.001 && l - pr < LINE_GAP && pl < l) {
        last.push(i);
        return;
      }
    }
    steps.push([i]);
  });
  return steps;
}
