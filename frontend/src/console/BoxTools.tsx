import type { MutableRef } from 'preact/hooks';
import { useEffect, useRef, useState } from 'preact/hooks';
import { type BoxNumbers, KIND_NAMES, numbersOfView, type View, viewOfNumbers } from './boxes';
import { type BoxKind, type BoxState, formatDate } from './model';
import type { LabelOutcome } from './useDocumentPage';

const EMPTY: BoxNumbers = { left: '', top: '', width: '', height: '' };
const NUMBER_FIELDS: Array<[keyof BoxNumbers, string]> = [
  ['left', 'From the left'],
  ['top', 'From the top'],
  ['width', 'Width'],
  ['height', 'Height'],
];

// The box in hand, drawn on a page or typed: where the page view outlines it.
export interface BoxDraft {
  page: number;
  view?: View;
}

// Corrections of the boxes found on a printed form's pages: a new box drawn on
// a page (a drag, once "Draw a box" is on) or typed as per cent of the page,
// added with its kind; and the versions of the boxes, any of which can be
// brought back. Removing a box is done from its own panel on the page.
export function BoxTools(props: {
  boxes: BoxState;
  pages: number;
  busy: boolean;
  drawing: boolean;
  setDrawing: (on: boolean) => void;
  // A drag on a page hands its box here (page, view), once per drag.
  drawn?: { page: number; view: View; kind: BoxKind; n: number };
  onDraft: (draft: BoxDraft | undefined) => void;
  onAdd: (page: number, view: View, kind: BoxKind) => Promise<LabelOutcome>;
  onRestore: (version: number) => Promise<LabelOutcome>;
  titleRef: MutableRef<HTMLHeadingElement | null>;
}) {
  const [page, setPage] = useState(1);
  const [numbers, setNumbers] = useState<BoxNumbers>(EMPTY);
  const [kind, setKind] = useState<BoxKind>('text');
  const [error, setError] = useState('');
  const kindSelect = useRef<HTMLSelectElement>(null);
  const drawButton = useRef<HTMLButtonElement>(null);

  // A box drawn by a drag fills the numbers and the likely kind; the person checks them and adds it.
  useEffect(() => {
    const d = props.drawn;
    if (!d) return;
    setPage(d.page);
    setNumbers(numbersOfView(d.view));
    setKind(d.kind);
    setError('');
    kindSelect.current?.focus();
  }, [props.drawn?.n]);

  // Escape stops drawing, wherever the focus is.
  useEffect(() => {
    if (!props.drawing) return;
    const stop = (e: KeyboardEvent) => {
      if (e.key !== 'Escape') return;
      props.setDrawing(false);
      drawButton.current?.focus();
    };
    document.addEventListener('keydown', stop);
    return () => document.removeEventListener('keydown', stop);
  }, [props.drawing]);

  const typed = viewOfNumbers(numbers);
  const started = Object.values(numbers).some((v) => v.trim() !== '');
  useEffect(() => props.onDraft(started && typed.view ? { page, view: typed.view } : undefined), [page, numbers.left, numbers.top, numbers.width, numbers.height]);

  const add = async () => {
    if (props.busy) return;
    if (!typed.view) {
      setError(started ? typed.error ?? 'The box is not complete.' : 'Draw the box on a page, or type where it is.');
      return;
    }
    setError('');
    const outcome = await props.onAdd(page, typed.view, kind);
    if (outcome.ok) setNumbers(EMPTY);
    else setError(outcome.text);
  };

  const { boxes } = props;
  const versions = boxes.versions ?? [];
  return (
    <section class="box-tools" aria-labelledby="box-tools-title">
      <h3 id="box-tools-title" class="small-title" ref={props.titleRef} tabIndex={-1}>
        Boxes found on the pages
      </h3>
      <p class="hint">
        This PDF has no fillable fields of its own: its {boxes.found} boxes were found on its pages. A box that is no place to write in is removed from its panel; a
        missing one is added here. Each change is kept as a version of the boxes.
      </p>
      <p class="row">
        <button ref={drawButton} type="button" class="small" aria-pressed={props.drawing} onClick={() => props.setDrawing(!props.drawing)}>
          {props.drawing ? 'Stop drawing' : 'Draw a box on a page'}
        </button>
        <span class="hint" role="status">
          {props.drawing ? 'Drag on a page from one corner of the box to the other; Escape stops.' : ''}
        </span>
      </p>
      <form
        class="box-form"
        noValidate
        onSubmit={(e) => {
          e.preventDefault();
          void add();
        }}
      >
        <fieldset>
          <legend>New box, in per cent of the page from its top-left corner</legend>
          <div class="box-numbers">
            <label>
              Page
              <select value={String(page)} onChange={(e) => setPage(Number(e.currentTarget.value))}>
                {Array.from({ length: Math.max(1, props.pages) }, (_, i) => (
                  <option key={i} value={String(i + 1)}>
                    {i + 1}
                  </option>
                ))}
              </select>
            </label>
            {NUMBER_FIELDS.map(([key, name]) => (
              <label key={key}>
                {name}
                <input
                  type="text"
                  inputMode="decimal"
                  autocomplete="off"
                  size={5}
                  value={numbers[key]}
                  aria-invalid={error && started && !typed.view ? 'true' : undefined}
                  aria-describedby={error ? 'box-form-error' : undefined}
                  onInput={(e) => setNumbers({ ...numbers, [key]: e.currentTarget.value })}
                />
              </label>
            ))}
            <label>
              Kind
              <select ref={kindSelect} value={kind} onChange={(e) => setKind(e.currentTarget.value as BoxKind)}>
                {(Object.keys(KIND_NAMES) as BoxKind[]).map((k) => (
                  <option key={k} value={k}>
                    {KIND_NAMES[k]}
                  </option>
                ))}
              </select>
            </label>
          </div>
          {error && (
            <p class="form-error" role="alert" id="box-form-error">
              {error}
            </p>
          )}
          <p class="row">
            {/* Kept enabled while adding, so that the focus stays on it; a second press is ignored. */}
            <button type="submit" class="primary small" aria-disabled={props.busy ? 'true' : undefined}>
              {props.busy ? 'Working…' : 'Add the box'}
            </button>
            <button
              type="button"
              class="small"
              onClick={() => {
                setNumbers(EMPTY);
                setError('');
              }}
            >
              Clear
            </button>
          </p>
        </fieldset>
      </form>
      <h4 class="small-title">Versions of the boxes</h4>
      {versions.length === 0 ? (
        <p class="hint">None yet: the boxes are as found.</p>
      ) : (
        <ol class="version-list box-versions">
          {versions.map((v, i) => (
            <li key={v.version}>
              <span>
                Version {v.version}, <time dateTime={v.created_at}>{formatDate(v.created_at)}</time>: {v.added} added, {v.removed} removed
                {i === 0 && <span class="chip chip-live">live</span>}
              </span>
              {i > 0 && (
                <button type="button" class="small" aria-disabled={props.busy ? 'true' : undefined} onClick={() => !props.busy && void props.onRestore(v.version)}>
                  Restore version {v.version}
                </button>
              )}
            </li>
          ))}
          <li>
            <span>As found on the pages</span>
            <button type="button" class="small" aria-disabled={props.busy ? 'true' : undefined} onClick={() => !props.busy && void props.onRestore(0)}>
              Restore the boxes as found
            </button>
          </li>
        </ol>
      )}
    </section>
  );
}
