import { useEffect, useRef } from 'preact/hooks';
import { pageImageURL } from '../endpoints';
import type { PDFField } from './model';

// Pages are drawn this wide; the pane scales them down.
const PAGE_WIDTH = 900;

// The document's pages with every field's box outlined and numbered. A box
// placed nowhere in the Markdown is marked; clicking a box picks its field.
export function PageView(props: {
  id: number;
  pages: number;
  fields: PDFField[];
  placed: Set<number>;
  selected?: number;
  onPick: (idx: number) => void;
}) {
  const host = useRef<HTMLDivElement>(null);

  // The box of the field picked in the editor comes into view.
  useEffect(() => {
    if (props.selected === undefined) return;
    const box = host.current?.querySelector<HTMLElement>(`[data-idx="${props.selected}"]`);
    box?.scrollIntoView({ block: 'nearest', inline: 'nearest' });
  }, [props.selected]);

  const missing = props.fields.filter((f) => f.extracted && !props.placed.has(f.idx)).length;
  return (
    <div ref={host} class="page-view">
      <p class="hint">
        Click a box to find its field in the Markdown; click a field in the editor to see its box.{' '}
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
            {props.fields.flatMap((f) =>
              f.extracted
                ? f.widgets
                    .filter((w) => w.page === page)
                    .map((w, k) => {
                      const [l, t, r, b] = w.view;
                      const off = !props.placed.has(f.idx);
                      return (
                        <button
                          type="button"
                          key={`${f.idx}-${k}`}
                          data-idx={f.idx}
                          class={`field-box${off ? ' missing' : ''}${props.selected === f.idx ? ' selected' : ''}`}
                          style={{
                            left: `${l * 100}%`,
                            top: `${t * 100}%`,
                            width: `${Math.max(0, r - l) * 100}%`,
                            height: `${Math.max(0, b - t) * 100}%`,
                          }}
                          title={`F${f.idx}: ${f.label}${off ? ' (not in the Markdown)' : ''}`}
                          aria-label={`F${f.idx}: ${f.label}${off ? ', not in the Markdown' : ''}`}
                          aria-pressed={props.selected === f.idx}
                          onClick={() => props.onPick(f.idx)}
                        >
                          <span class="field-tag" aria-hidden="true">
                            F{f.idx}
                          </span>
                        </button>
                      );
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
