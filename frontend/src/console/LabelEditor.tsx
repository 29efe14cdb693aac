import { useLayoutEffect, useRef, useState } from 'preact/hooks';
import { normalizeLabel } from './labels';
import type { PDFField } from './model';
import type { LabelOutcome } from './useDocumentPage';

// The small panel a field's box opens on the page: the caption people get
// for it now, a box to change it, and the way to its place in the Markdown.
// Escape or Cancel closes it; the caller returns the focus to the box.
export function LabelEditor(props: {
  field: PDFField;
  placed: boolean;
  // The label the editor's Markdown gives the field ("" when none).
  markdownLabel: string;
  unsaved: boolean;
  busy: boolean;
  // Where it sits on the page: under the box, or over it near the foot of the page.
  style: Record<string, string>;
  onSave: (label: string) => Promise<LabelOutcome>;
  onClose: (outcome?: LabelOutcome) => void;
  onFind: () => void;
  onInsert: () => void;
  // For a box found on a printed page: takes it out of the form (kept as a version, so it can come back).
  onRemove?: () => void;
}) {
  const { field, placed, markdownLabel } = props;
  const [value, setValue] = useState(markdownLabel || field.label);
  const [error, setError] = useState('');
  const input = useRef<HTMLInputElement>(null);
  const first = useRef<HTMLButtonElement>(null);

  // Before the panel is painted: the focus is in it as soon as it shows.
  useLayoutEffect(() => {
    if (input.current) {
      input.current.focus();
      input.current.select();
    } else first.current?.focus();
  }, [field.idx]);

  const save = async (label: string) => {
    if (props.busy) return;
    setError('');
    // Writing the caption people already get would only freeze it.
    if (!markdownLabel && normalizeLabel(label) === normalizeLabel(field.label)) {
      props.onClose({ ok: true, text: `F${field.idx} is labelled “${normalizeLabel(field.label)}” already; nothing changed.` });
      return;
    }
    const outcome = await props.onSave(label);
    if (outcome.ok) props.onClose(outcome);
    else setError(outcome.text);
  };

  const title = `label-editor-title-${field.idx}`;
  return (
    <div
      class="label-editor"
      role="dialog"
      aria-labelledby={title}
      style={props.style}
      onKeyDown={(e) => {
        if (e.key !== 'Escape') return;
        e.preventDefault();
        e.stopPropagation();
        props.onClose();
      }}
    >
      <h3 id={title} class="small-title">
        Label of F{field.idx}
      </h3>
      <p class="now">
        People get now: <q>{field.label || '(none)'}</q>
      </p>
      {placed ? (
        <form
          onSubmit={(e) => {
            e.preventDefault();
            void save(value);
          }}
        >
          <label for={`label-input-${field.idx}`}>Label</label>
          <input
            ref={input}
            id={`label-input-${field.idx}`}
            type="text"
            value={value}
            autocomplete="off"
            spellcheck
            aria-describedby={`label-hint-${field.idx}`}
            aria-invalid={error ? 'true' : undefined}
            onInput={(e) => setValue(e.currentTarget.value)}
          />
          <p class="hint" id={`label-hint-${field.idx}`}>
            {props.unsaved
              ? 'The Markdown has unsaved changes: the label is written into the editor beside them and stored when you save.'
              : 'Saved into the Markdown as a new version; the form and its fields list use it at once.'}
          </p>
          {error && (
            <p class="form-error" role="alert">
              {error}
            </p>
          )}
          <div class="row">
            {/* Kept enabled while saving, so that the focus stays on it; a second press is ignored. */}
            <button type="submit" class="primary small" aria-disabled={props.busy ? 'true' : undefined}>
              {props.busy ? 'Saving…' : props.unsaved ? 'Write into the editor' : 'Save label'}
            </button>
            {markdownLabel && (
              <button type="button" class="small" aria-disabled={props.busy ? 'true' : undefined} onClick={() => void save('')}>
                Use the label read from the page
              </button>
            )}
            <button type="button" class="small" onClick={() => props.onClose()}>
              Cancel
            </button>
          </div>
          <p>
            <button type="button" class="link-button" onClick={props.onFind}>
              Find F{field.idx} in the Markdown
            </button>
          </p>
        </form>
      ) : (
        <>
          <p>F{field.idx} is not in the Markdown, so the form has no place for it and its label has nowhere to go. Place it first.</p>
          <div class="row">
            <button ref={first} type="button" class="primary small" onClick={props.onInsert}>
              Insert [F{field.idx}] at the editor’s cursor
            </button>
            <button type="button" class="small" onClick={() => props.onClose()}>
              Cancel
            </button>
          </div>
        </>
      )}
      {props.onRemove && (
        <p class="remove-box">
          <button type="button" class="small danger" aria-disabled={props.busy ? 'true' : undefined} onClick={() => !props.busy && props.onRemove?.()}>
            Remove box F{field.idx}
          </button>{' '}
          <span class="hint">Not a place to write in? The form leaves it out; the versions of the boxes can bring it back.</span>
        </p>
      )}
    </div>
  );
}
