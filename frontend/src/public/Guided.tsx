import type { Ref } from 'preact';
import { useEffect, useLayoutEffect, useMemo, useRef, useState } from 'preact/hooks';
import { pageImageURL } from '../endpoints';
import { AnswerControl } from './AnswerControl';
import { descriptionOf } from './answers';
import type { AnswerBook } from './book';
import { boxLabel } from './fields';
import { cropAround, guidedSteps, imageWidth, type PagePlace, type Question } from './pageview';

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

// The part of the page around a step's boxes, every box outlined.
function Crop({ docId, places, boxes }: { docId: number; places: PagePlace[]; boxes: boolean }) {
  // The page's shape from the boxes until the image tells it (a turned page).
  const [drawn, setDrawn] = useState(0);
  if (places.length === 0) return null;
  const first = places[0];
  const all: PagePlace = {
    page: first.page,
    aspect: drawn || first.aspect,
    view: [
      Math.min(...places.map((p) => p.view[0])),
      Math.min(...places.map((p) => p.view[1])),
      Math.max(...places.map((p) => p.view[2])),
      Math.max(...places.map((p) => p.view[3])),
    ],
  };
  // A phone shows a closer crop: the words around the box must stay readable.
  const narrow = typeof window !== 'undefined' && window.innerWidth < 600;
  const before = boxes ? 0.3 : 0.65;
  const [x0, y0, cw, ch] = narrow ? cropAround(all, 1.8, 0.3, before) : cropAround(all, 2, 0.45, before);
  const px = imageWidth(Math.min(2000, CROP_WIDTH / cw), 1);
  const pct = (v: number) => `${v * 100}%`;
  return (
    <figure class="guided-crop">
      <div class="crop-window" style={{ aspectRatio: `${cw * all.aspect} / ${ch}` }}>
        <img
          onLoad={(e) => {
            const img = e.currentTarget as HTMLImageElement;
            if (img.naturalWidth > 0 && img.naturalHeight > 0) setDrawn(img.naturalWidth / img.naturalHeight);
          }}
          src={pageImageURL(docId, first.page, px)}
          alt={`The place of ${places.length === 1 ? 'this question' : 'these questions'} on page ${first.page} of the PDF`}
          style={{ width: pct(1 / cw), left: pct(-x0 / cw), top: pct(-y0 / ch) }}
        />
        {places.map((p, i) => {
          const [l, t, r, b] = p.view;
          return (
            <span
              key={i}
              class="crop-outline"
              aria-hidden="true"
              style={{ left: pct((l - x0) / cw), top: pct((t - y0) / ch), width: pct((r - l) / cw), height: pct((b - t) / ch) }}
            />
          );
        })}
      </div>
      <figcaption>Page {first.page}</figcaption>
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
  // Step n shows the questions of steps[n]; the step after the last is the check of the answers.
  const steps = useMemo(() => guidedSteps(questions), [questions]);
  const stepOf = useMemo(() => {
    const m = new Map<number, number>();
    steps.forEach((s, n) => s.forEach((i) => m.set(i, n)));
    return m;
  }, [steps]);
  const [step, setStep] = useState(0);
  const [, redraw] = useState(0);
  const heading = useRef<HTMLHeadingElement>(null);
  const moved = useRef(false);
  useEffect(() => book.subscribe(() => redraw((n) => n + 1)), [book]);
  useEffect(() => {
    if (goTo) go(stepOf.get(goTo.step) ?? 0);
  }, [goTo?.n]);
  useLayoutEffect(() => {
    if (moved.current) heading.current?.focus();
    moved.current = false;
  }, [step]);
  const go = (n: number) => {
    moved.current = true;
    setStep(Math.max(0, Math.min(steps.length, n)));
  };
  // The pages' sections: their questions, and the first step of each.
  const sections = useMemo(() => {
    const out: Array<{ page: number; first: number; count: number; step: number }> = [];
    questions.forEach((q, i) => {
      const last = out[out.length - 1];
      if (last && last.page === q.page) last.count++;
      else out.push({ page: q.page, first: i, count: 1, step: stepOf.get(i) ?? 0 });
    });
    return out;
  }, [questions, stepOf]);

  if (questions.length === 0) return <p class="hint">This form asks nothing that can be answered here.</p>;
  const checking = step >= steps.length;
  const shown = steps[Math.min(step, steps.length - 1)].map((i) => questions[i]);
  const page = shown[0].page;
  const section = sections.findIndex((s) => s.page === page && step >= s.step);

  const nav = (
    <div class="guided-jump" lang="en">
      <label for="guided-section">Go to</label>
      <select
        id="guided-section"
        value={checking ? 'check' : String(section)}
        onChange={(e) => {
          const v = (e.target as HTMLSelectElement).value;
          go(v === 'check' ? steps.length : sections[Number(v)].step);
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
                      <button type="button" class="link" onClick={() => go(stepOf.get(s.first + j) ?? 0)}>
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
          <button type="button" onClick={() => go(steps.length - 1)}>
            Back
          </button>
        </div>
      </div>
    );
  }

  const together = shown.length > 1;
  return (
    <div class="guided" lang="en">
      {nav}
      <p class="guided-progress">
        {together ? 'Questions' : 'Question'} {steps[step][0] + 1}
        {together ? `\u2013${steps[step][steps[step].length - 1] + 1}` : ''} of {questions.length}
        <progress max={steps.length} value={step + 1} aria-hidden="true" />
      </p>
      <div class="guided-step">
        <Crop key={shown.map((q) => q.key).join('|')} docId={docId} places={shown.flatMap((q) => (q.place ? [q.place] : []))}
          boxes={shown.every((q) => q.kind === 'choice' || q.kind === 'checkbox')}
        />
        <div class="guided-question" lang={lang}>
          {together && (
            <h2 ref={heading} tabIndex={-1} class="guided-title">
              {shown.map((q) => q.caption).join(', ')}
            </h2>
          )}
          {shown.map((q, n) => (
            <Ask key={q.key} q={q} book={book} lang={lang} headingRef={!together && n === 0 ? heading : undefined} small={together} />
          ))}
        </div>
      </div>
      <div class="guided-nav">
        <button type="button" onClick={() => go(step - 1)} disabled={step === 0}>
          Back
        </button>
        <button type="button" class="primary" onClick={() => go(step + 1)}>
          {step === steps.length - 1 ? 'Check your answers' : 'Next'}
        </button>
      </div>
    </div>
  );
}

// One question of a step: its caption (the step's heading when it is asked alone), its description, its control.
function Ask(props: { q: Question; book: AnswerBook; lang?: string; headingRef?: Ref<HTMLHeadingElement>; small: boolean }) {
  const { q, book, headingRef, small } = props;
  const id = `guided-${q.fields[0].idx}`;
  const about = descriptionOf(q.fields[0], q.caption);
  const message = book.message(q.fields[0].idx);
  const described = [about ? `${id}-about` : '', message ? `${id}-message` : ''].filter(Boolean).join(' ');
  const boxes = q.kind === 'choice' || q.kind === 'checkbox';
  const Caption = small ? 'h3' : 'h2';
  return (
    <div class="guided-ask">
      <Caption ref={headingRef} tabIndex={headingRef ? -1 : undefined} class={small ? 'guided-part' : 'guided-title'} id={`${id}-title`}>
        {boxes ? q.caption : <label for={id}>{q.caption}</label>}
        {q.fields.some((f) => f.required) && (
          <span class="required-mark" aria-hidden="true">
            {' '}*
          </span>
        )}
      </Caption>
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
  );
}
