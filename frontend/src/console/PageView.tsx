import type { ComponentChildren } from 'preact';
import { useEffect, useRef, useState } from 'preact/hooks';
import { pageImageURL } from '../endpoints';
import { dragView, type View } from './boxes';
import type { PDFField } from './model';

// Drawing a new box on a page: while on, a drag on a page spans the box; the
// box in hand (drawn or typed) is outlined where it will go.
export interface DrawState {
  on: boolean;
  page?: number;
  view?: View;
  onDraw: (page: number, view: View) => void;
  onCancel: () => void;
}

// A drag shorter than this part of the page each way is a slip, not a box.
const MIN_DRAG = 0.004;

// Pages are drawn this wide; the pane scales them down.
const PAGE_WIDTH = 900;

// A box below this share of its page's height opens its panel above itself.
const OPEN_ABOVE = 0.7;

// The field box whose panel is open: its field and which of its boxes.
interface OpenBox {
  idx: number;
  key: string;
}

// The document's pages with every field's box outlined and numbered. A box
// placed nowhere in the Markdown is marked; picking a box (a click, or Enter
// or Space on it) opens its field's panel beside it, and closing the panel
// brings the focus back to the box.
export function PageView(props: {
  id: number;
  pages: number;
  fields: PDFField[];
  placed: Set<number>;
  selected?: number;
  onPick: (idx: number) => void;
  // close(false) leaves the focus where the panel sent it (to the editor).
  panel: (field: PDFField, style: Record<string, string>, close: (refocus?: boolean) => void) => ComponentChildren;
  draw?: DrawState;
}) {
  const host = useRef<HTMLDivElement>(null);
  const [open, setOpen] = useState<OpenBox | null>(null);

  // The box of the field picked in the editor comes into view.
  useEffect(() => {
    if (props.selected === undefined) return;
    const box = host.current?.querySelector<HTMLElement>(`[data-idx="${props.selected}"]`);
    box?.scrollIntoView({ block: 'nearest', inline: 'nearest' });
  }, [props.selected]);

  const close = (at: OpenBox, refocus = true) => {
    setOpen(null);
    // After the panel is gone, so that nothing takes the focus back.
    if (refocus) requestAnimationFrame(() => host.current?.querySelector<HTMLElement>(`[data-box="${at.key}"]`)?.focus());
  };

  // A found box staff removed keeps its index but is shown nowhere.
  const shown = props.fields.filter((f) => !(f.detected && f.helper));
  const missing = shown.filter((f) => f.extracted && !props.placed.has(f.idx)).length;
  const draw = props.draw;
  const [dragging, setDragging] = useState<{ page: number; x0: number; y0: number; view: View } | null>(null);
  const partsOf = (e: PointerEvent) => {
    const r = (e.currentTarget as HTMLElement).getBoundingClientRect();
    return [(e.clientX - r.left) / r.width, (e.clientY - r.top) / r.height] as const;
  };
  return (
    <div ref={host} class="page-view">
      <p class="hint">
        Pick a box to change its label or find its field in the Markdown; the cursor on a field in the editor marks its box.{' '}
        {missing > 0 && (
          <strong>
            {missing} field{missing === 1 ? ' is' : 's are'} not in the Markdown (dashed).
          </strong>
        )}
      </p>
      {Array.from({ length: props.pages }, (_, i) => i + 1).map((page) => (
        <figure class="page-sheet" key={page}>
          <div class="page-frame">
            <img
              src={pageImageURL(props.id, page, PAGE_WIDTH)}
              alt={`Page ${page} of the PDF`}
              loading="lazy"
              width={PAGE_WIDTH}
            />
            {draw?.on && (
              <div
                class="draw-layer"
                aria-hidden="true"
                onPointerDown={(e) => {
                  if (e.button !== 0) return;
                  e.preventDefault();
                  (e.currentTarget as HTMLElement).setPointerCapture(e.pointerId);
                  const [x, y] = partsOf(e);
                  setDragging({ page, x0: x, y0: y, view: [x, y, x, y] });
                }}
                onPointerMove={(e) => {
                  if (!dragging || dragging.page !== page) return;
                  const [x, y] = partsOf(e);
                  setDragging({ ...dragging, view: dragView(dragging.x0, dragging.y0, x, y) });
                }}
                onPointerUp={(e) => {
                  if (!dragging || dragging.page !== page) return;
                  const [x, y] = partsOf(e);
                  const v = dragView(dragging.x0, dragging.y0, x, y);
                  setDragging(null);
                  if (v[2] - v[0] >= MIN_DRAG && v[3] - v[1] >= MIN_DRAG) draw.onDraw(page, v);
                }}
                onPointerCancel={() => setDragging(null)}
              />
            )}
            {(() => {
              const v = dragging?.page === page ? dragging.view : draw?.page === page ? draw.view : undefined;
              if (!v) return null;
              return (
                <div
                  class="draw-box"
                  aria-hidden="true"
                  style={{ left: `${v[0] * 100}%`, top: `${v[1] * 100}%`, width: `${(v[2] - v[0]) * 100}%`, height: `${(v[3] - v[1]) * 100}%` }}
                />
              );
            })()}
            {shown.flatMap((f) =>
              f.extracted
                ? f.widgets
                    .map((w, k) => ({ w, key: `${f.idx}-${k}` }))
                    .filter(({ w }) => w.page === page)
                    .flatMap(({ w, key }) => {
                      const [l, t, r, b] = w.view;
                      const off = !props.placed.has(f.idx);
                      const isOpen = open?.key === key;
                      const box = (
                        <button
                          type="button"
                          key={key}
                          data-idx={f.idx}
                          data-box={key}
                          class={`field-box${off ? ' missing' : ''}${props.selected === f.idx ? ' selected' : ''}`}
                          style={{
                            left: `${l * 100}%`,
                            top: `${t * 100}%`,
                            width: `${Math.max(0, r - l) * 100}%`,
                            height: `${Math.max(0, b - t) * 100}%`,
                          }}
                          title={`F${f.idx}: ${f.label}${off ? ' (not in the Markdown)' : ''}`}
                          aria-label={`F${f.idx}: ${f.label}${off ? ', not in the Markdown' : ''}`}
                          aria-haspopup="dialog"
                          aria-expanded={isOpen}
                          onClick={() => {
                            props.onPick(f.idx);
                            setOpen(isOpen ? null : { idx: f.idx, key });
                          }}
                        >
                          <span class="field-tag" aria-hidden="true">
                            F{f.idx}
                          </span>
                        </button>
                      );
                      if (!isOpen) return [box];
                      const below = b < OPEN_ABOVE;
                      const style: Record<string, string> = {
                        left: `clamp(0px, ${l * 100}%, calc(100% - min(21rem, 100%)))`,
                        ...(below ? { top: `calc(${b * 100}% + 4px)` } : { bottom: `calc(${(1 - t) * 100}% + 4px)` }),
                      };
                      return [box, <div key={`${key}-panel`}>{props.panel(f, style, (refocus) => close({ idx: f.idx, key }, refocus))}</div>];
                    })
                : [],
            )}
          </div>
          <figcaption>Page {page}</figcaption>
        </figure>
      ))}
    </div>
  );
}
