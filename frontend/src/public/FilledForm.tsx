import { type MutableRef, useEffect, useLayoutEffect, useMemo, useRef, useState } from 'preact/hooks';
import { ApiError, NETWORK_MESSAGE, safeHref } from '../api';
import { fillPDF } from '../endpoints';
import {
  applyRadioRule,
  changedAnswers,
  collectAnswers,
  controlsNamedIn,
  describeGroups,
  fieldId,
  forgetAnswers,
  inlineControls,
  loadSaved,
  nameUnlabelled,
  restore,
  saveAnswers,
  snapshot,
} from '../formdom';
import { filledFileName, sameWords, titleFromURL } from './names';
import {
  applyExtraGroupRule,
  applyKidRule,
  changedExtra,
  collectExtra,
  decorateControls,
  extraId,
  extraNamedIn,
  extraPages,
  type FieldInfo,
  fieldTopic,
  fillableAnswers,
  restoreExtra,
  nameFromFields,
  snapshotExtra,
  startFromPDF,
  dropShownValues,
  groupFieldsets,
  upgradeControls,
} from './fields';
import { ExtraFields } from './ExtraFields';
import { placeChoices } from './choices';
import { type DocView, setTitle } from './formLoad';
import { PageView } from './PageView';
import { Guided } from './Guided';
import { AnswerBook, controlValue } from './book';
import { pageSheets, questions as questionsOf } from './pageview';
import { outOfOrderShare } from './reading';
import { cleanTag, detectLanguage } from './language';
import {
  attachFieldLogic,
  clearErrors,
  logicProblems,
  onFieldLogicEvent,
  showError,
  warnRoom,
  withoutCalculated,
} from './fieldlogic_dom';

interface Filled {
  href: string;
  fileName: string;
  stale: boolean;
}

interface Props {
  doc: DocView;
  html: string;
  fields: FieldInfo[];
  docTitle: string;
  markdown: string;
  // The language the document declares, or empty.
  lang: string;
}

// The form's parts: the whole form, the rendered text, the further fields and the drawn pages.
interface Roots {
  form: MutableRef<HTMLFormElement | null>;
  body: MutableRef<HTMLDivElement | null>;
  extra: MutableRef<HTMLDivElement | null>;
  page: MutableRef<HTMLDivElement | null>;
}

export type View = 'form' | 'page' | 'guided';

// A refused answer: its control in the form view, what is wrong, in words.
export interface Problem {
  el: HTMLElement;
  idx: number;
  message: string;
}

// Below this width, and for forms the form view shows out of order or too long
// to read through, the guided view comes first.
const NARROW = 600;
const OUT_OF_ORDER = 0.2;
const SCREENS = 5;
// A form of fewer answers is taken in at a glance, in whatever order.
const FEW = 12;

export function FilledForm(props: Props) {
  const { doc, html, fields } = props;
  const roots: Roots = { form: useRef(null), body: useRef(null), extra: useRef(null), page: useRef(null) };
  const book = useMemo(() => new AnswerBook(fields, () => formRoots(roots)), [fields]);
  const sheets = useMemo(() => pageSheets(fields), [fields]);
  const questions = useMemo(() => questionsOf(fields, sheets), [fields, sheets]);
  const { title, inline, controls, lang, guidedFirst } = usePreparedForm(props, roots, questions);
  const pages = useMemo(() => extraPages(fields, inline), [fields, inline]);
  // The view the person chose stays chosen through a reload of the tab.
  const [chosen, setChosen] = useState<View | null>(() => savedView(doc.id));
  const setView = (v: View) => {
    setChosen(v);
    saveView(doc.id, v);
  };
  const views: View[] = ['form', ...(sheets.length > 0 ? (['page'] as const) : []), ...(questions.length > 0 ? (['guided'] as const) : [])];
  const view: View = chosen && views.includes(chosen) ? chosen : guidedFirst && views.includes('guided') ? 'guided' : 'form';
  const [goTo, setGoTo] = useState<{ step: number; n: number } | undefined>();
  const fill = useFill(doc, fields, roots, book);
  const tabbed = views.length > 1;

  // A link of the error summary: the box in the view being used (the form view for the page view).
  const fix = (p: Problem) => {
    if (view === 'guided') {
      const step = questions.findIndex((q) => q.fields.some((f) => (book.controlsOf(f.idx)[0] ?? null) === p.el || f.idx === p.idx));
      if (step >= 0) {
        setGoTo({ step, n: (goTo?.n ?? 0) + 1 });
        return;
      }
    }
    setView('form');
    requestAnimationFrame(() => {
      p.el.scrollIntoView({ block: 'center' });
      p.el.focus();
    });
  };

  return (
    <article class={`form-sheet${view === 'page' ? ' wide' : ''}`} aria-labelledby="form-title">
      <FormHead title={title} lang={lang} original={safeHref(doc.url ?? '')} />
      <form
        ref={roots.form}
        class="pdf-form"
        lang={lang || undefined}
        onSubmit={fill.submit}
        onInput={fill.remember}
        onChange={fill.remember}
        noValidate
      >
        <ErrorSummary problems={fill.problems} summaryRef={fill.summaryRef} onFix={fix} lang={lang} />
        {fields.some((f) => f.required) && (
          <p class="hint" lang="en">
            <span class="required-mark" aria-hidden="true">
              *
            </span>{' '}
            marks a required field.
          </p>
        )}
        {tabbed && <ViewTabs views={views} view={view} onView={setView} />}
        <div id="panel-form" role={tabbed ? 'tabpanel' : undefined} aria-labelledby={tabbed ? 'tab-form' : undefined} hidden={view !== 'form'}>
          <div ref={roots.body} class="form-body" dangerouslySetInnerHTML={{ __html: inlineControls(html) }} />
          <div ref={roots.extra} class="form-extra">
            <ExtraFields pages={pages} />
          </div>
        </div>
        {views.includes('page') && (
          <div id="panel-page" role="tabpanel" aria-labelledby="tab-page" hidden={view !== 'page'} lang="en">
            {view === 'page' && <PageView docId={doc.id} sheets={sheets} book={book} lang={lang} rootRef={roots.page} />}
          </div>
        )}
        {views.includes('guided') && (
          <div id="panel-guided" role="tabpanel" aria-labelledby="tab-guided" hidden={view !== 'guided'}>
            {view === 'guided' && <Guided docId={doc.id} questions={questions} book={book} lang={lang} goTo={goTo} />}
          </div>
        )}
        {controls === 0 && (
          <p class="hint" lang="en">
            This form has no fields that can be filled in here.
          </p>
        )}
        <div class="form-actions" lang="en">
          <button type="submit" class="primary" disabled={fill.busy}>
            {fill.busy ? 'Making the PDF…' : 'Make the filled PDF'}
          </button>
          <p class="hint">Your answers stay in this browser tab until you download the filled PDF.</p>
        </div>
        <div ref={fill.errorRef} tabIndex={-1} class="form-error" role="alert" hidden={!fill.error} lang="en">
          {fill.error && (
            <>
              <strong>The filled PDF could not be made.</strong> {fill.error}
            </>
          )}
        </div>
      </form>
      {fill.filled && <FilledResult filled={fill.filled} headingRef={fill.resultRef} onDownload={() => forgetAnswers(doc.id)} />}
    </article>
  );
}

const VIEW_KEY = 'pdf-velmar:view:';

function savedView(id: number): View | null {
  try {
    const v = window.sessionStorage.getItem(VIEW_KEY + id);
    return v === 'form' || v === 'page' || v === 'guided' ? v : null;
  } catch {
    return null;
  }
}

function saveView(id: number, v: View): void {
  try {
    window.sessionStorage.setItem(VIEW_KEY + id, v);
  } catch {
    // Without storage a reload only opens the first view again.
  }
}

const formRoots = (r: Roots) => [r.body.current, r.extra.current].filter((x): x is HTMLDivElement => !!x);

// The summary of refused answers at the top of the form: a link to each box.
function ErrorSummary(props: { problems: Problem[]; summaryRef: MutableRef<HTMLDivElement | null>; onFix: (p: Problem) => void; lang: string }) {
  const { problems } = props;
  return (
    <div ref={props.summaryRef} class="error-summary" role="alert" tabIndex={-1} aria-labelledby="error-summary-title" hidden={problems.length === 0} lang="en">
      {problems.length > 0 && (
        <>
          <h2 id="error-summary-title">There is a problem</h2>
          <p>Correct {problems.length === 1 ? 'this answer' : `these ${problems.length} answers`}, then make the filled PDF again.</p>
          <ul>
            {problems.map((p, i) => (
              <li key={i}>
                <a
                  href={`#${p.el.id}`}
                  onClick={(e) => {
                    e.preventDefault();
                    props.onFix(p);
                  }}
                >
                  {p.message}
                </a>
              </li>
            ))}
          </ul>
        </>
      )}
    </div>
  );
}

// Makes the rendered form the page's own once it is in place: its title, the
// drop-downs, names and hints from the field list, the PDF's values or the
// answers saved in this tab, and the form's rules.
function usePreparedForm({ doc, html, fields, docTitle, markdown, lang: declared }: Props, roots: Roots, questions: ReturnType<typeof questionsOf>) {
  const [title, setTitleText] = useState('');
  // Drop-downs placed in the form's text, where its placeholders put them.
  const [inline, setInline] = useState<ReadonlySet<number>>(new Set());
  const [controls, setControls] = useState(0);
  const [lang, setLang] = useState('');
  const [guidedFirst, setGuidedFirst] = useState(false);
  useLayoutEffect(() => {
    const body = roots.body.current!;
    const extra = roots.extra.current!;
    const t = takeTitle(body, docTitle) || titleFromURL(doc.url ?? '') || `Form ${doc.id}`;
    setTitleText(t);
    setTitle(t);
    setInline(placeChoices(body, fields, markdown));
    upgradeControls(body, fields);
    nameFromFields(body, fields);
    nameUnlabelled(body);
    describeGroups(body);
    groupFieldsets(body, fields);
    decorateControls(body, fields);
    startFromPDF(body, fields);
    dropShownValues(body);
    const saved = loadSaved(doc.id);
    if (saved) {
      restore(body, saved);
      restoreExtra(extra, saved);
    }
    attachFieldLogic(roots.form.current!, fields);
    const answers = [...collectAnswers(body), ...collectExtra(extra)];
    setControls(answers.length);
    setLang(cleanTag(declared) || detectLanguage(`${body.textContent ?? ''} ${fields.map((f) => f.label ?? '').join(' ')}`));
    // The guided view first on a phone, and where reading the form view through would mislead or tire.
    const rank = new Map<number, number>();
    questions.forEach((q, i) => q.fields.forEach((f) => rank.set(f.idx, i)));
    const disordered = answers.length >= FEW && outOfOrderShare(answers.map((a) => a.id), (n) => rank.get(n)) > OUT_OF_ORDER;
    const long = body.scrollHeight + extra.scrollHeight > SCREENS * window.innerHeight;
    setGuidedFirst(window.innerWidth < NARROW || disordered || long);
  }, [html, fields, docTitle, markdown]);
  return { title, inline, controls, lang, guidedFirst };
}

// The document's own title names the form, else its first heading, which
// then moves up to the page title (as it does when it says the same).
function takeTitle(body: HTMLElement, docTitle: string): string {
  const first = body.firstElementChild;
  let t = docTitle.trim();
  // A heading that holds a control stays: moving it would drop the field.
  if (first && /^H[1-3]$/.test(first.tagName) && first.textContent?.trim() && !first.querySelector('[data-field-id]')) {
    const heading = first.textContent.trim();
    if (!t || sameWords(t, heading)) {
      t = heading;
      first.remove();
    }
  }
  return t;
}

// Answers kept in step between the views and saved in the tab; the filled PDF asked for.
function useFill(doc: DocView, fields: FieldInfo[], roots: Roots, book: AnswerBook) {
  const resultRef = useRef<HTMLHeadingElement>(null);
  const errorRef = useRef<HTMLDivElement>(null);
  const summaryRef = useRef<HTMLDivElement>(null);
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState('');
  const [problems, setProblems] = useState<Problem[]>([]);
  const [filled, setFilled] = useState<Filled | null>(null);
  const byIdx = useMemo(() => new Map(fields.map((f) => [f.idx, f])), [fields]);

  // A new filled PDF replaces the last one; only then is the old one let go.
  const href = filled?.href;
  useEffect(() => () => href && URL.revokeObjectURL(href), [href]);

  const remember = (e: Event) => {
    const t = e.target;
    // A control of the page or guided view: its answer goes to the form's own control, whose events follow.
    if (t instanceof HTMLElement && t.hasAttribute('data-mirror-id')) {
      book.set(Number(t.getAttribute('data-mirror-id')), controlValue(t as HTMLInputElement));
      book.changed();
      return;
    }
    followEdit(e, fields, roots, book);
    saveAnswers(doc.id, { ...snapshot(roots.body.current!), ...snapshotExtra(roots.extra.current!) });
    setFilled((f) => (f && !f.stale ? { ...f, stale: true } : f));
  };

  const refuse = (found: Problem[]) => {
    for (const p of found) showError(p.el, p.message);
    setProblems(found);
    requestAnimationFrame(() => summaryRef.current?.focus());
  };

  const submit = async (e: Event) => {
    e.preventDefault();
    const form = roots.form.current!;
    clearErrors(form);
    setError('');
    setProblems([]);
    const found = logicProblems(form, fields).map((p) => ({ el: p.el as HTMLElement, idx: p.idx, message: `${topicOf(byIdx.get(p.idx))}${p.message}` }));
    if (found.length) {
      refuse(found);
      book.changed();
      return;
    }
    setBusy(true);
    try {
      const blob = await fillFromForm(doc.id, fields, roots);
      const pdf = blob.type === 'application/pdf' ? blob : new Blob([blob], { type: 'application/pdf' });
      setFilled({ href: URL.createObjectURL(pdf), fileName: filledFileName(doc.url ?? '', doc.id), stale: false });
      requestAnimationFrame(() => resultRef.current?.focus());
    } catch (err) {
      const msg = err instanceof Error ? err.message : String(err);
      const named: HTMLElement[] = [...controlsNamedIn(roots.body.current!, msg), ...extraNamedIn(roots.extra.current!, msg)];
      if (named.length) {
        const idx = (el: HTMLElement) => fieldId(el) ?? extraId(el);
        refuse(named.map((el) => ({ el, idx: idx(el), message: `${topicOf(byIdx.get(idx(el)))}${serviceWords(msg)}` })));
      } else {
        setError(fillTrouble(err));
        requestAnimationFrame(() => errorRef.current?.focus());
      }
    } finally {
      setBusy(false);
    }
  };
  return { busy, error, problems, filled, resultRef, errorRef, summaryRef, remember, submit };
}

// A failure to make the PDF that names no box, in words that say what to do;
// the answers are never lost by it.
function fillTrouble(err: unknown): string {
  const kept = 'Your answers are kept in this tab.';
  if (err instanceof ApiError && (err.status === 503 || err.status === 429)) return `PDF Velmar is busy. Try again in a minute. ${kept}`;
  if (err instanceof Error && err.message === NETWORK_MESSAGE) return `${NETWORK_MESSAGE} ${kept}`;
  if (err instanceof ApiError && err.status === 400) return `An answer could not be written into this PDF. Check your answers and try again. ${kept}`;
  if (err instanceof ApiError && err.status === 404) return `This form is no longer stored here. Open it again from the address of its PDF. ${kept}`;
  return `Something went wrong on our side. Try again in a few minutes. ${kept}`;
}

const topicOf = (f: FieldInfo | undefined) => (f ? `${fieldTopic(f)}: ` : '');

// The fill endpoint's refusals, in words that say what to do.
function serviceWords(msg: string): string {
  if (/only one option may be selected/.test(msg)) return 'choose only one of these boxes';
  if (/at least one option must be selected/.test(msg)) return 'tick at least one of these boxes';
  const long = /longer than (\d+) characters/.exec(msg);
  if (long) return `make the answer ${long[1]} characters or fewer`;
  if (/not one of its options/.test(msg)) return 'choose one of the options offered';
  if (/read-only/.test(msg)) return 'this box cannot be changed; clear your answer';
  return msg;
}

// A changed box is judged afresh, by the form's own rules first: a keystroke
// they refuse never reaches the other views. Then the groups, every other place
// of the same field, and the other views follow it.
function followEdit(e: Event, fields: FieldInfo[], roots: Roots, book: AnswerBook) {
  (e.target as Element).removeAttribute?.('aria-invalid');
  onFieldLogicEvent(e, roots.form.current!, fields);
  warnRoom(e.target, fields);
  applyRadioRule(roots.body.current!, e.target);
  applyExtraGroupRule(e.target, roots.extra.current!);
  applyKidRule(e.target, roots.body.current!, roots.extra.current!, fields);
  book.follow(e.target);
  book.changed();
}

// Only what the person changed is written: every other field keeps the value
// the PDF holds. The form's own rules (groups, lines spread over several
// fields) hold only for its text; once a field outside it is changed, or
// nothing is, every answer goes by field index (no answer at all gives the
// document as it is). Totals are left to the service, which works them out
// from the answers.
function fillFromForm(id: number, fields: FieldInfo[], roots: Roots): Promise<Blob> {
  const markdown = withoutCalculated(changedAnswers(roots.body.current!), fields);
  const extras = withoutCalculated(changedExtra(roots.extra.current!), fields);
  const byIndex = extras.length > 0 || markdown.length === 0;
  const answers = byIndex ? fillableAnswers([...markdown, ...extras], fields) : markdown;
  return fillPDF(id, answers, byIndex);
}

function FormHead({ title, lang, original }: { title: string; lang: string; original?: string }) {
  return (
    <header class="form-head">
      <h1 id="form-title" lang={lang || undefined}>
        {title}
      </h1>
      {original && (
        <p class="source">
          <a href={original} target="_blank" rel="noopener noreferrer">
            Open the original PDF
          </a>
        </p>
      )}
    </header>
  );
}

const VIEW_NAMES: Record<View, string> = { form: 'Form', page: 'Page', guided: 'Guided' };

// The form as text, on its pages, or one question at a time; the arrow keys move between the tabs.
function ViewTabs({ views, view, onView }: { views: View[]; view: View; onView: (v: View) => void }) {
  const tabs = { form: useRef<HTMLButtonElement>(null), page: useRef<HTMLButtonElement>(null), guided: useRef<HTMLButtonElement>(null) };
  return (
    <div class="view-tabs" role="tablist" aria-label="How to show the form" lang="en">
      {views.map((v) => (
        <button
          type="button"
          role="tab"
          ref={tabs[v]}
          id={`tab-${v}`}
          aria-controls={`panel-${v}`}
          aria-selected={view === v}
          tabIndex={view === v ? 0 : -1}
          onClick={() => onView(v)}
          onKeyDown={(e) => {
            if (e.key !== 'ArrowLeft' && e.key !== 'ArrowRight') return;
            const i = views.indexOf(view);
            const next = views[(i + (e.key === 'ArrowRight' ? 1 : views.length - 1)) % views.length];
            onView(next);
            requestAnimationFrame(() => tabs[next].current?.focus());
          }}
        >
          {VIEW_NAMES[v]}
        </button>
      ))}
    </div>
  );
}

function FilledResult(props: { filled: Filled; headingRef: MutableRef<HTMLHeadingElement | null>; onDownload: () => void }) {
  const { filled } = props;
  return (
    <section class="result" aria-labelledby="result-title">
      <h2 id="result-title" ref={props.headingRef} tabIndex={-1}>
        Your filled PDF is ready
      </h2>
      {filled.stale && <p class="hint warn">You changed answers since it was made: make it again to include them.</p>}
      <p class="result-actions">
        <a class="button" href={filled.href} target="_blank" rel="noopener">
          Open the filled PDF
        </a>
        <a class="button primary" href={filled.href} download={filled.fileName} onClick={props.onDownload}>
          Download {filled.fileName}
        </a>
      </p>
    </section>
  );
}
