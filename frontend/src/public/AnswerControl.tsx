import type { AnswerBook } from './book';
import { autocompleteFor } from './autofill';
import { boxLabel, type FieldInfo } from './fields';
import type { QuestionKind } from './pageview';

// One question's control, large, bound to the shared answers: the guided view's
// and the page view's editor. Its elements carry data-mirror-id (the field
// index), so their events reach the form, which writes them through the book.

interface Props {
  kind: QuestionKind;
  fields: FieldInfo[];
  caption: string;
  book: AnswerBook;
  id: string;
  describedBy?: string;
  // For boxes: the question's caption is the group's legend, given by the caller.
  legendId?: string;
}

function limitOf(f: FieldInfo): number | undefined {
  return f.max_len && f.max_len > 0 ? f.max_len : undefined;
}

// Lines a text box has room for: the room the form gives it, else a guess from being multi-line.
function rowsOf(f: FieldInfo): number {
  if (f.room_lines && f.room_lines > 1) return Math.min(10, f.room_lines);
  return 4;
}

export function AnswerControl({ kind, fields, caption, book, id, describedBy, legendId }: Props) {
  const f = fields[0];
  const common = {
    id,
    'data-mirror-id': f.idx,
    'aria-describedby': describedBy || undefined,
    required: f.required,
  };
  if (kind === 'choice') {
    return (
      <div class="answer-boxes" role="radiogroup" aria-labelledby={legendId} aria-describedby={describedBy || undefined}>
        {fields.map((b, i) => (
          <label class="answer-box" key={b.idx}>
            <input
              type="radio"
              name={`${id}-choice`}
              id={i === 0 ? id : `${id}-${i}`}
              data-mirror-id={b.idx}
              value="1"
              checked={book.get(b.idx) === '1'}
            />
            <span>{boxLabel(b)}</span>
          </label>
        ))}
      </div>
    );
  }
  if (kind === 'checkbox') {
    return (
      <label class="answer-box">
        <input {...common} type="checkbox" value="1" checked={book.get(f.idx) === '1'} />
        <span>{caption}</span>
      </label>
    );
  }
  if (kind === 'select') {
    const options = [...(f.options ?? [])];
    const v = book.get(f.idx);
    if (v && !options.some((o) => o.export === v)) options.push({ export: v, display: v });
    return (
      <select {...common} class="answer-input" value={v}>
        <option value="">{'\u2014'}</option>
        {options.map((o, i) => (
          <option key={i} value={o.export}>
            {o.display || o.export}
          </option>
        ))}
      </select>
    );
  }
  const token = autocompleteFor(caption) || undefined;
  if (kind === 'textarea') {
    return <textarea {...common} class="answer-input" rows={rowsOf(f)} maxLength={limitOf(f)} value={book.get(f.idx)} autoComplete={token} />;
  }
  const chars = f.room_chars && f.room_chars > 0 ? f.room_chars : limitOf(f);
  return (
    <input
      {...common}
      type={token === 'email' ? 'email' : token === 'tel' ? 'tel' : 'text'}
      class="answer-input"
      maxLength={limitOf(f)}
      size={chars ? Math.min(40, Math.max(4, chars + 1)) : undefined}
      value={book.get(f.idx)}
      autoComplete={token}
      spellcheck={token ? false : undefined}
    />
  );
}
