import { Component, type RefObject } from 'preact';
import { useEffect, useLayoutEffect, useRef, useState } from 'preact/hooks';
import { pageImageURL } from '../endpoints';
import { AnswerControl } from './AnswerControl';
import { descriptionOf } from './answers';
import type { AnswerBook } from './book';
import { boxLabel, fieldTopic, groupTopic } from './fields';
import { imageWidth, type PageBox, type PageSheet, type QuestionKind } from './pageview';

// The drawn pages, as wide as the screen allows, with every box of the form
// where the PDF draws it. A page's boxes are one list for the keyboard and for
// screen readers (Tab reaches the page, the arrow keys its boxes in reading
// order, Enter fills one in); a tap or click on a box, however small, opens a
// large editor for it beside the box (a sheet on a phone). Boxes placed
// outside the visible page are not offered here; the other views keep them.

const ZOOMS = [1, 1.5, 2, 3];
// A tap this close to a box (in CSS pixels) is a tap on it.
const REACH = 14;
// Boxes drawn at least this large take a tick straight away.
const TARGET = 24;

interface Props {
  docId: number;
  sheets: PageSheet[];
  book: AnswerBook;
  lang?: string;
  rootRef: RefObject<HTMLDivElement>;
}

interface State {
  zoom: number;
  width: number;
  editing: { box: PageBox; from: HTMLElement; group: PageBox[] } | null;
  note: string;
}

// What a box is, in words: its caption and what it holds.
function boxCaption(b: PageBox): string {
  if (b.kind === 'radio' || (b.kind === 'checkbox' && b.group)) {
    const q = (b.field.group_label ?? '').trim() || groupTopic(b.field);
    return `${q}: ${boxLabel(b.field)}`;
  }
  return fieldTopic(b.field);
}

function shownValue(b: PageBox, v: string): string {
  if (b.kind === 'checkbox' || b.kind === 'radio') return v === '1' ? '\u2713' : '';
  if (b.kind === 'select') {
    const o = (b.field.options ?? []).find((x) => x.export === v);
    return o ? o.display || o.export : v;
  }
  return v;
}

function spokenValue(b: PageBox, v: string): string {
  if (b.kind === 'checkbox' || b.kind === 'radio') return v === '1' ? 'ticked' : 'not ticked';
  return v ? shownValue(b, v) : 'empty';
}

function optionLabel(b: PageBox, v: string): string {
  const state = b.answerable === 'no' ? ', cannot be changed' : b.answerable === 'unlocked' ? ', unlocked by the form' : '';
  return `${boxCaption(b)}: ${spokenValue(b, v)}${state}`;
}

function isBox(b: PageBox) {
  return b.kind === 'checkbox' || b.kind === 'radio';
}

interface SheetProps {
  docId: number;
  sheet: PageSheet;
  css: number;
  book: AnswerBook;
  onOpen: (box: PageBox, from: HTMLElement) => void;
  onNote: (text: string) => void;
}

function Sheet({ docId, sheet, css, book, onOpen, onNote }: SheetProps) {
  const [active, setActive] = useState(0);
  const list = useRef<HTMLDivElement>(null);
  // The page's shape from its boxes until its image tells it (a turned page among them).
  const [drawn, setDrawn] = useState(0);
  const aspect = drawn || (sheet.boxes[0]?.place.aspect ?? 612 / 792);
  const height = css / aspect;
  const px = imageWidth(css, typeof devicePixelRatio === 'number' ? devicePixelRatio : 1);
  const optionId = (i: number) => `page-box-${sheet.page}-${i}`;

  useLayoutEffect(() => {
    if (list.current && document.activeElement === list.current) {
      list.current.querySelector(`#${optionId(active)}`)?.scrollIntoView({ block: 'nearest', inline: 'nearest' });
    }
  }, [active]);

  // A tick for a box large enough to hit; the editor for any other.
  const use = (i: number, byTap: boolean) => {
    const b = sheet.boxes[i];
    setActive(i);
    if (b.answerable === 'no') {
      onNote(`${boxCaption(b)}: this box is filled in by the form itself and cannot be changed here.`);
      return;
    }
    const el = list.current?.querySelector<HTMLElement>(`#${optionId(i)}`);
    const [l, t, r, bt] = b.place.view;
    const big = (r - l) * css >= TARGET && (bt - t) * height >= TARGET;
    if (isBox(b) && (!byTap || big)) {
      const on = book.get(b.field.idx) === '1';
      if (b.kind === 'radio' && on) return;
      book.set(b.field.idx, on ? '0' : '1');
      return;
    }
    if (el) onOpen(b, el);
  };

  const onKeyDown = (e: KeyboardEvent) => {
    const n = sheet.boxes.length;
    const go = (i: number) => {
      e.preventDefault();
      setActive(Math.max(0, Math.min(n - 1, i)));
    };
    switch (e.key) {
      case 'ArrowDown':
      case 'ArrowRight':
        return go(active + 1);
      case 'ArrowUp':
      case 'ArrowLeft':
        return go(active - 1);
      case 'PageDown':
        return go(active + 10);
      case 'PageUp':
        return go(active - 10);
      case 'Home':
        return go(0);
      case 'End':
        return go(n - 1);
      case 'Enter':
      case 'F2':
        e.preventDefault();
        if (sheet.boxes[active] && !isBox(sheet.boxes[active])) use(active, false);
        else if (sheet.boxes[active]) {
          const el = list.current?.querySelector<HTMLElement>(`#${optionId(active)}`);
          if (sheet.boxes[active].answerable !== 'no' && el) onOpen(sheet.boxes[active], el);
          else use(active, false);
        }
        return;
      case ' ':
        e.preventDefault();
        use(active, false);
        return;
    }
  };

  // The box under (or nearest within reach of) the tap.
  const onClick = (e: MouseEvent) => {
    const canvas = (e.currentTarget as HTMLElement).getBoundingClientRect();
    const x = e.clientX - canvas.left;
    const y = e.clientY - canvas.top;
    const height = canvas.height;
    let best = -1;
    let bestD = Infinity;
    sheet.boxes.forEach((b, i) => {
      const [l, t, r, bt] = b.place.view;
      const dx = Math.max(l * css - x, 0, x - r * css);
      const dy = Math.max(t * height - y, 0, y - bt * height);
      const d = Math.hypot(dx, dy);
      // Inside several (boxes drawn over others): the smallest is meant.
      const tie = d === 0 ? (r - l) * (bt - t) : 0;
      if (d <= REACH && d + tie < bestD) {
        best = i;
        bestD = d + tie;
      }
    });
    if (best >= 0) use(best, true);
  };

  const label = `Boxes on page ${sheet.page}`;
  return (
    <section class="page-sheet" aria-label={`Page ${sheet.page}`}>
      <div class="page-canvas" style={{ width: `${css}px` }}>
        <img
          onLoad={(e) => {
            const img = e.currentTarget as HTMLImageElement;
            if (img.naturalWidth > 0 && img.naturalHeight > 0) setDrawn(img.naturalWidth / img.naturalHeight);
          }}
          class="page-image"
          src={pageImageURL(docId, sheet.page, px)}
          alt=""
          width={css}
          height={Math.round(height)}
          loading="lazy"
          decoding="async"
        />
        <div
          ref={list}
          role="listbox"
          tabIndex={0}
          class="page-boxes"
          aria-label={label}
          aria-activedescendant={sheet.boxes.length ? optionId(active) : undefined}
          onKeyDown={onKeyDown}
          onClick={onClick}
        >
          {sheet.boxes.map((b, i) => {
            const [l, t, r, bt] = b.place.view;
            const v = book.get(b.field.idx);
            const boxHeight = (bt - t) * height;
            return (
              <div
                key={b.key}
                id={optionId(i)}
                role="option"
                aria-selected={i === active}
                aria-label={optionLabel(b, v)}
                data-box-id={b.field.idx}
                class={`page-box page-box-${b.kind}${i === active ? ' active' : ''}${b.answerable === 'no' ? ' locked' : ''}${b.answerable === 'unlocked' ? ' unlocked' : ''}${isBox(b) && v === '1' ? ' on' : ''}`}
                style={{
                  left: `${l * 100}%`,
                  top: `${t * 100}%`,
                  width: `${(r - l) * 100}%`,
                  height: `${(bt - t) * 100}%`,
                  fontSize: `${Math.max(6, Math.min(16, boxHeight * (isBox(b) ? 0.9 : 0.7)))}px`,
                }}
              >
                <span aria-hidden="true">{shownValue(b, v)}</span>
              </div>
            );
          })}
        </div>
      </div>
    </section>
  );
}

// The editor of one box: a dialog beside the box (a sheet along the bottom of
// a phone's screen), focus in its control, Escape or Cancel puts the answer
// back as it was, Done keeps it; focus then returns to the page.
function BoxEditor({ box, group, from, book, lang, onClose }: { box: PageBox; group: PageBox[]; from: HTMLElement; book: AnswerBook; lang?: string; onClose: () => void }) {
  const ref = useRef<HTMLDialogElement>(null);
  const fields = group.length ? group.map((b) => b.field) : [box.field];
  const before = useRef(fields.map((f) => [f.idx, book.get(f.idx)] as const));
  const [, redraw] = useState(0);
  useEffect(() => book.subscribe(() => redraw((n) => n + 1)), [book]);
  useLayoutEffect(() => {
    const d = ref.current!;
    if (!d.open) d.showModal?.();
    // Beside its box when there is room; a phone's sheet is placed by the style sheet.
    if (window.innerWidth >= 600) {
      const r = from.getBoundingClientRect();
      const w = d.offsetWidth;
      const h = d.offsetHeight;
      const below = r.bottom + 8 + h <= window.innerHeight;
      const top = below ? r.bottom + 8 : Math.max(8, r.top - h - 8);
      const left = Math.max(8, Math.min(r.left, window.innerWidth - w - 8));
      d.style.margin = '0';
      d.style.top = `${top}px`;
      d.style.left = `${left}px`;
    }
    d.querySelector<HTMLElement>('input:checked, input, textarea, select')?.focus();
  }, []);
  const close = (keep: boolean) => {
    // Leaving the control first: its last change event must not come after the answer is put back.
    const focused = ref.current?.contains(document.activeElement) ? (document.activeElement as HTMLElement) : null;
    focused?.blur();
    if (!keep) {
      // Radio answers go back in an order that ends with the one that was on.
      const back = [...before.current].sort((a, b) => Number(a[1] === '1') - Number(b[1] === '1'));
      for (const [idx, v] of back) book.set(idx, v);
    }
    ref.current?.close();
    onClose();
    from.closest<HTMLElement>('[role="listbox"]')?.focus();
  };
  const kind: QuestionKind = box.group ? 'choice' : box.kind === 'radio' ? 'checkbox' : box.kind;
  const caption = kind === 'choice' ? (box.field.group_label ?? '').trim() || groupTopic(box.field) : fieldTopic(box.field);
  const about = descriptionOf(box.field, caption);
  const message = book.message(box.field.idx);
  return (
    <dialog
      ref={ref}
      class="box-editor"
      aria-labelledby="box-editor-title"
      onCancel={(e) => {
        e.preventDefault();
        close(false);
      }}
      onKeyDown={(e) => {
        if (e.key === 'Enter' && e.target instanceof HTMLInputElement && e.target.type !== 'checkbox' && e.target.type !== 'radio') {
          e.preventDefault();
          close(true);
        }
      }}
    >
      <div lang={lang}>
        <h2 id="box-editor-title" class="box-editor-title">
          {kind === 'checkbox' ? 'Tick or clear the box' : kind === 'choice' ? caption : <label for="box-editor-control">{caption}</label>}
        </h2>
        {about && (
          <p id="box-editor-about" class="field-description">
            {about}
          </p>
        )}
      </div>
      {box.answerable === 'unlocked' && (
        <p class="hint">The PDF keeps this box locked until its own script opens it; your answer is written into it all the same.</p>
      )}
      <div lang={lang}>
        <AnswerControl
          kind={kind}
          fields={fields}
          caption={caption}
          book={book}
          id="box-editor-control"
          legendId="box-editor-title"
          describedBy={[about ? 'box-editor-about' : '', message ? 'box-editor-message' : ''].filter(Boolean).join(' ')}
        />
      </div>
      {message && (
        <p id="box-editor-message" class="field-logic-message">
          {message}
        </p>
      )}
      <div class="editor-actions">
        <button type="button" class="primary" onClick={() => close(true)}>
          Done
        </button>
        <button type="button" onClick={() => close(false)}>
          Cancel
        </button>
      </div>
    </dialog>
  );
}

export class PageView extends Component<Props, State> {
  state: State = { zoom: 1, width: 0, editing: null, note: '' };
  private observer?: ResizeObserver;
  private unsubscribe?: () => void;

  componentDidMount() {
    const root = this.props.rootRef.current;
    this.unsubscribe = this.props.book.subscribe(() => this.forceUpdate());
    if (!root) return;
    const measure = () => {
      const w = root.clientWidth;
      if (w > 0 && Math.abs(w - this.state.width) > 1) this.setState({ width: w });
    };
    measure();
    if (typeof ResizeObserver !== 'undefined') {
      this.observer = new ResizeObserver(measure);
      this.observer.observe(root);
    }
  }

  componentWillUnmount() {
    this.observer?.disconnect();
    this.unsubscribe?.();
  }

  private zoomBy(step: number) {
    const i = ZOOMS.indexOf(this.state.zoom);
    const next = ZOOMS[Math.min(ZOOMS.length - 1, Math.max(0, i + step))];
    this.setState({ zoom: next });
  }

  private open = (box: PageBox, from: HTMLElement) => {
    const group = box.group ? this.groupOf(box) : [];
    this.setState({ editing: { box, from, group }, note: '' });
  };

  // Every box of the box's group, one per choice, wherever they are drawn.
  private groupOf(box: PageBox): PageBox[] {
    const seen = new Set<number>();
    const out: PageBox[] = [];
    for (const s of this.props.sheets) {
      for (const b of s.boxes) {
        if (b.group === box.group && b.kind === box.kind && b.answerable !== 'no' && !seen.has(b.field.idx)) {
          seen.add(b.field.idx);
          out.push(b);
        }
      }
    }
    return out;
  }

  render({ docId, sheets, book, lang, rootRef }: Props, { zoom, width, editing, note }: State) {
    const css = Math.max(200, Math.round(width * zoom));
    return (
      <div class="page-view">
        <div class="page-tools">
          <div class="zoom" role="group" aria-label="Zoom">
            <button type="button" onClick={() => this.zoomBy(-1)} disabled={zoom === ZOOMS[0]} aria-label="Zoom out">
              −
            </button>
            <output aria-live="polite" aria-label="Zoom level">
              {Math.round(zoom * 100)}%
            </output>
            <button type="button" onClick={() => this.zoomBy(1)} disabled={zoom === ZOOMS[ZOOMS.length - 1]} aria-label="Zoom in">
              +
            </button>
          </div>
          <p class="page-caption" id="page-help">
            Tap or click a box to fill it in. With a keyboard: Tab to a page, the arrow keys to a box, Enter to fill it in.
          </p>
        </div>
        <p class="page-note" role="status">
          {note}
        </p>
        <div ref={rootRef} class="page-scroller" lang={lang}>
          {width > 0 &&
            sheets.map((s) => (
              <Sheet key={s.page} docId={docId} sheet={s} css={css} book={book} onOpen={this.open} onNote={(t) => this.setState({ note: t })} />
            ))}
          {sheets.length === 0 && <p class="hint">No field of this form has a place on its pages.</p>}
        </div>
        {editing && (
          <BoxEditor
            key={editing.box.key}
            box={editing.box}
            group={editing.group}
            from={editing.from}
            book={book}
            lang={lang}
            onClose={() => this.setState({ editing: null })}
          />
        )}
      </div>
    );
  }
}
