import { useEffect, useLayoutEffect, useMemo, useRef, useState } from 'preact/hooks';
import { pageImageURL } from '../endpoints';
import { AnswerControl } from './AnswerControl';
import { descriptionOf } from './answers';
import type { AnswerBook } from './book';
import { boxLabel } from './fields';
import { cropAround, imageWidth, type Question } from './pageview';

// One question at a time, in the pages' reading order, each beside the part of
// the page it is asked on (its box outlined), so the person sees the original:
// Back and Next, the progress, a way to jump to any page's questions, and a
// last step that lists every answer with a way to change it before the filled
// PDF is made.

interface Props {
  docId: number;
  questions: Question[];
  book: AnswerBook;
  lang?: string;
  // Asked to go to a question by a link elsewhere (the error summary): its index.
  goTo?: { step: number; n: number };
}

const CROP_WIDTH = 1000;

function Crop({ docId, q }: { docId: number; q: Question }) {
  // The page's shape from the box until the image tells it (a turned page).
  const [drawn, setDrawn] = useState(0);
  if (!q.place) return null;
  const place = drawn ? { ...q.place, aspect: drawn } : q.place;
  // A phone shows a closer crop: the words around the box must stay readable.
  const narrow = typeof window !== 'undefined' && window.innerWidth < 600;
  const [x0, y0, cw, ch] = narrow ? cropAround(place, 1.8, 0.3) : cropAround(place, 2, 0.45);
  const [l, t, r, b] = q.place.view;
  const px = imageWidth(CROP_WIDTH / cw > 2000 ? 2000 : CROP_WIDTH / cw, 1);
  const pct = (v: number) => `${v * 100}%`;
  return (
    <figure class="guided-crop">
      <div class="crop-window" style={{ aspectRatio: `${cw * place.aspect} / ${ch}` }}>
        <img
          onLoad={(e) => {
            const img = e.currentTarget as HTMLImageElement;
            if (img.naturalWidth > 0 && img.naturalHeight > 0) setDrawn(img.naturalWidth / img.naturalHeight);
          }}
          src={pageImageURL(docId, q.place.page, px)}
          alt={`The place of this question on page ${q.place.page} of the PDF`}
          style={{ width: pct(1 / cw), left: pct(-x0 / cw), top: pct(-y0 / ch) }}
        />
        <span
          class="crop-outline"
          aria-hidden="true"
          style={{ left: pct((l - x0) / cw), top: pct((t - y0) / ch), width: pct((r - l) / cw), height: pct((b - t) / ch) }}
        />
      </div>
      <figcaption>Page {q.place.page}</figcaption>
    </figure>
  );
}

function answerText(q: Question, book: AnswerBook): string {
  if (q.kind === 'choice') {
    const on = q.fields.filter((f) => book.get(f.idx) === '1');
    return on.map(boxLabel).join(', ');
  }
  const v = book.get(q.fields[0].idx);
  if (q.kind === 'checkbox') return v === '1' ? 'Yes (ticked)' : '';
  if (q.kind === 'select') {
    const o = (q.fields[0].options ?? []).find((x) => x.export === v);
    return o ? o.display || o.export : v;
  }
  return v;
}

export function Guided({ docId, questions, book, lang, goTo }: Props) {
  // Step n shows question n; the step after the last is the check of the answers.
  const [step, setStep] = useState(0);
  const [, redraw] = useState(0);
  const heading = useRef<HTMLHeadingElement>(null);
  const moved = useRef(false);
  useEffect(() => book.subscribe(() => redraw((n) => n + 1)), [book]);
  useEffect(() => {
    if (goTo) go(goTo.step);
  }, [goTo?.n]);
  useLayoutEffect(() => {
    if (moved.current) heading.current?.focus();
    moved.current = false;
  }, [step]);
  const go = (n: number) => {
    moved.current = true;
    setStep(Math.max(0, Math.min(questions.length, n)));
  };
  // The pages' sections: the first question of each page.
  const sections = useMemo(() => {
    const out: Array<{ page: number; first: number; count: number }> = [];
    questions.forEach((q, i) => {
      const last = out[out.length - 1];
      if (last && last.page === q.page) last.count++;
      else out.push({ page: q.page, first: i, count: 1 });
    });
    return out;
  }, [questions]);

  if (questions.length === 0) return <p class="hint">This form asks nothing that can be answered here.</p>;
  const checking = step >= questions.length;
  const q = questions[Math.min(step, questions.length - 1)];
  const section = sections.findIndex((s) => step >= s.first && step < s.first + s.count);

  const nav = (
    <div class="guided-jump" lang="en">
      <label for="guided-section">Go to</label>
      <select
        id="guided-section"
        value={checking ? 'check' : String(section)}
        onChange={(e) => {
          const v = (e.target as HTMLSelectElement).value;
          go(v === 'check' ? questions.length : sections[Number(v)].first);
        }}
      >
        {sections.map((s, i) => (
          <option key={s.page} value={String(i)}>
            Page {s.page} ({s.count} {s.count === 1 ? 'question' : 'questions'})
          </option>
        ))}
        <option value="check">Check your answers</option>
      </select>
    </div>
  );

  if (checking) {
    return (
      <div class="guided" lang="en">
        {nav}
        <h2 ref={heading} tabIndex={-1} class="guided-title">
          Check your answers
        </h2>
        <p>Look through your answers. When they are right, make the filled PDF with the button below.</p>
        {sections.map((s) => (
          <section key={s.page} aria-labelledby={`check-page-${s.page}`}>
            <h3 id={`check-page-${s.page}`}>Page {s.page}</h3>
            <dl class="check-list">
              {questions.slice(s.first, s.first + s.count).map((cq, j) => {
                const a = answerText(cq, book);
                return (
                  <div class="check-row" key={cq.key}>
                    <dt lang={lang}>{cq.caption}</dt>
                    <dd lang={a ? lang : undefined}>{a || <span class="hint">Not answered</span>}</dd>
                    <dd class="check-change">
                      <button type="button" class="link" onClick={() => go(s.first + j)}>
                        Change<span class="visually-hidden"> {cq.caption}</span>
                      </button>
                    </dd>
                  </div>
                );
              })}
            </dl>
          </section>
        ))}
        <div class="guided-nav">
          <button type="button" onClick={() => go(questions.length - 1)}>
            Back
          </button>
        </div>
      </div>
    );
  }

  const id = `guided-${q.fields[0].idx}`;
  const about = descriptionOf(q.fields[0], q.caption);
  const message = book.message(q.fields[0].idx);
  const described = [about ? `${id}-about` : '', message ? `${id}-message` : ''].filter(Boolean).join(' ');
  const boxes = q.kind === 'choice' || q.kind === 'checkbox';
  return (
    <div class="guided" lang="en">
      {nav}
      <p class="guided-progress">
        Question {step + 1} of {questions.length}
        <progress max={questions.length} value={step + 1} aria-hidden="true" />
      </p>
      <div class="guided-step">
        <Crop key={q.key} docId={docId} q={q} />
        <div class="guided-question" lang={lang}>
          <h2 ref={heading} tabIndex={-1} class="guided-title" id={`${id}-title`}>
            {boxes ? q.caption : <label for={id}>{q.caption}</label>}
            {q.fields.some((f) => f.required) && (
              <span class="required-mark" aria-hidden="true">
                {' '}*
              </span>
            )}
          </h2>
          {about && (
            <p class="field-description" id={`${id}-about`}>
              {about}
            </p>
          )}
          {q.unlocked && (
            <p class="hint" lang="en">
              The PDF keeps this box locked until its own script opens it; your answer is written into it all the same.
            </p>
          )}
          <AnswerControl
            kind={q.kind}
            fields={q.fields}
            caption={q.kind === 'checkbox' ? 'Yes' : q.caption}
            book={book}
            id={id}
            legendId={`${id}-title`}
            describedBy={described}
          />
          {message && (
            <p class="field-logic-message" id={`${id}-message`} lang="en">
              {message}
            </p>
          )}
        </div>
      </div>
      <div class="guided-nav">
        <button type="button" onClick={() => go(step - 1)} disabled={step === 0}>
          Back
        </button>
        <button type="button" class="primary" onClick={() => go(step + 1)}>
          {step === questions.length - 1 ? 'Check your answers' : 'Next'}
        </button>
      </div>
    </div>
  );
}
