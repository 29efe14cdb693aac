import { useEffect, useLayoutEffect, useMemo, useRef, useState } from 'preact/hooks';
import { ApiError, isTransient, safeHref } from '../api';
import {
  addDocument,
  fillPDF,
  getDocument,
  getDocumentInfo,
  getFields,
  getFormHTML,
  type PublicDocument as DocView,
} from '../endpoints';
import { backoffDelay, pollUntil } from '../poll';
import {
  applyRadioRule,
  changedAnswers,
  collectAnswers,
  controlsNamedIn,
  describeGroups,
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
  extraNamedIn,
  extraPages,
  type FieldInfo,
  fillableAnswers,
  restoreExtra,
  nameFromFields,
  oneChoiceNames,
  snapshotExtra,
  startFromPDF,
  upgradeControls,
} from './fields';
import { ExtraFields } from './ExtraFields';
import { placeChoices } from './choices';
import { OpenForm } from './Landing';
import { PageView } from './PageView';
import { applyOneChoice, pageSheets, pullFromForm, pushToForm } from './pageview';
import { attachFieldLogic, logicProblem, onFieldLogicEvent, withoutCalculated } from './fieldlogic_dom';

type Phase =
  | { kind: 'starting' }
  | { kind: 'processing'; doc: DocView }
  | { kind: 'loading-form'; doc: DocView }
  | { kind: 'ready'; doc: DocView; html: string; fields: FieldInfo[]; docTitle: string; markdown: string }
  | { kind: 'error'; title: string; message: string };

interface Filled {
  href: string;
  fileName: string;
  stale: boolean;
}

const SITE = 'PDF Velmar';
const NO_FORM = 'No form was named. Give the address of a PDF form below to open it.';

function setTitle(t: string) {
  document.title = t ? `${t} · ${SITE}` : SITE;
}

function parseId(raw: string | null): number | undefined {
  if (!raw || !/^\s*\d+/.test(raw)) return undefined;
  return parseInt(raw, 10);
}

export function FormView() {
  const [phase, setPhase] = useState<Phase>({ kind: 'starting' });
  const [slow, setSlow] = useState(false);
  const [elapsed, setElapsed] = useState(0);
  const [retryNote, setRetryNote] = useState('');

  useEffect(() => {
    const ctrl = new AbortController();
    const params = new URLSearchParams(location.search);
    const url = params.get('url') ?? '';
    const id = parseId(params.get('id'));
    setTitle('Opening form');

    (async () => {
      let doc: DocView;
      if (id !== undefined) {
        doc = await getDocument(id, ctrl.signal);
      } else if (url) {
        doc = await addDocument(url);
      } else {
        throw new ApiError(NO_FORM, 400);
      }
      // The add answer carries only the id and status; the view adds the address.
      if (!doc.url) doc = { ...doc, url };
      const started = Date.now();
      const done = (d: DocView) => d.status === 'completed' || d.status === 'failed';
      if (!done(doc)) {
        setPhase({ kind: 'processing', doc });
        const timer = setInterval(() => setElapsed(Math.round((Date.now() - started) / 1000)), 1000);
        try {
          doc = await pollUntil(() => getDocument(doc.id, ctrl.signal), done, {
            signal: ctrl.signal,
            retryable: isTransient,
            onValue: (_v, n) => {
              setRetryNote('');
              if (backoffDelay(n) >= 5000 || Date.now() - started > 20000) setSlow(true);
            },
            onRetry: (e) => setRetryNote(`${(e as Error).message} Trying again…`),
          });
        } finally {
          clearInterval(timer);
        }
      }
      if (doc.status === 'failed') {
        throw new ApiError(
          'The service could not read the form fields of this PDF (status: failed). It may have no fillable fields, or the file may be damaged.',
          422,
        );
      }
      setPhase({ kind: 'loading-form', doc });
      // The field list only adds to the form: without it the form still works.
      // The field list and the page's details only add to the form: without them it still works.
      const optional = <T,>(p: Promise<T>, fallback: T) =>
        p.catch((e) => {
          if (e instanceof DOMException && e.name === 'AbortError') throw e;
          return fallback;
        });
      const [html, fields, info] = await Promise.all([
        getFormHTML(doc.id, ctrl.signal),
        optional(getFields(doc.id, ctrl.signal), [] as FieldInfo[]),
        optional(getDocumentInfo(doc.id, ctrl.signal), {}),
      ]);
      setPhase({
        kind: 'ready',
        doc,
        html,
        fields: Array.isArray(fields) ? fields : [],
        docTitle: typeof info?.title === 'string' ? info.title : '',
        markdown: typeof info?.markdown === 'string' ? info.markdown : '',
      });
    })().catch((e) => {
      if (e instanceof DOMException && e.name === 'AbortError') return;
      setTitle('Form not available');
      setPhase({
        kind: 'error',
        title: 'This form cannot be shown',
        message: e instanceof Error ? e.message : String(e),
      });
    });
    return () => ctrl.abort();
  }, []);

  return (
    <>
      <header class="site-header">
        <p class="brand">
          <img src="/assets/favicon.svg" alt="" width="22" height="22" />
          <span>{SITE}</span>
        </p>
      </header>
      <main id="main" class="page" tabIndex={-1}>
        {phase.kind === 'error' && (
          <section class="card" aria-labelledby="err-title">
            <h1 id="err-title">{phase.title}</h1>
            <p class="error-text" role="alert">
              {phase.message}
            </p>
            {phase.message === NO_FORM ? (
              <OpenForm autoFocus />
            ) : (
              <p class="hint">
                Check the address of the PDF, or try again later. <a href="/">Open another form</a>
              </p>
            )}
          </section>
        )}
        {(phase.kind === 'starting' || phase.kind === 'processing' || phase.kind === 'loading-form') && (
          <Progress phase={phase.kind} slow={slow} elapsed={elapsed} note={retryNote} />
        )}
        {phase.kind === 'ready' && <FilledForm doc={phase.doc} html={phase.html} fields={phase.fields} docTitle={phase.docTitle} markdown={phase.markdown} />}
      </main>
    </>
  );
}

function Progress(props: { phase: string; slow: boolean; elapsed: number; note: string }) {
  const text =
    props.phase === 'starting'
      ? 'Fetching the PDF…'
      : props.phase === 'processing'
        ? 'Reading the form fields of the PDF…'
        : 'Laying out the form…';
  return (
    <section class="card progress-card" aria-labelledby="progress-title" aria-busy="true">
      <h1 id="progress-title">Preparing your form</h1>
      <progress aria-labelledby="progress-status" />
      <p id="progress-status" role="status">
        {text}
      </p>
      {props.phase === 'processing' && props.elapsed > 2 && (
        <p class="hint">
          {props.elapsed} seconds so far.
          {props.slow ? ' Large forms can take a minute; this page keeps checking by itself.' : ''}
        </p>
      )}
      {props.elapsed > 180 && (
        <p class="hint warn">
          This is taking much longer than usual. You can keep this page open, or come back later with the same address.
        </p>
      )}
      {props.note && <p class="hint warn">{props.note}</p>}
    </section>
  );
}

function FilledForm(props: { doc: DocView; html: string; fields: FieldInfo[]; docTitle: string; markdown: string }) {
  const { doc, html, fields, docTitle, markdown } = props;
  const formRef = useRef<HTMLFormElement>(null);
  const bodyRef = useRef<HTMLDivElement>(null);
  const extraRef = useRef<HTMLDivElement>(null);
  // Drop-downs placed in the form's text, where its placeholders put them.
  const [inline, setInline] = useState<ReadonlySet<number>>(new Set());
  const pages = useMemo(() => extraPages(fields, inline), [fields, inline]);
  const resultRef = useRef<HTMLHeadingElement>(null);
  const errorRef = useRef<HTMLDivElement>(null);
  const [title, setTitleText] = useState('');
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState('');
  const [filled, setFilled] = useState<Filled | null>(null);
  const [controls, setControls] = useState(0);
  const [view, setView] = useState<'form' | 'page'>('form');
  const [order, setOrder] = useState<number[]>([]);
  const pageRef = useRef<HTMLDivElement>(null);
  const sheets = useMemo(() => pageSheets(fields, order), [fields, order]);
  const oneChoice = useMemo(() => oneChoiceNames(fields), [fields]);
  const hasPages = sheets.length > 0;

  useLayoutEffect(() => {
    const body = bodyRef.current!;
    // The document's own title names the form, else its first heading, which
    // then moves up to the page title (as it does when it says the same).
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
    t = t || titleFromURL(doc.url ?? '') || `Form ${doc.id}`;
    setTitleText(t);
    setTitle(t);
    setInline(placeChoices(body, fields, markdown));
    upgradeControls(body, fields);
    nameFromFields(body, fields);
    nameUnlabelled(body);
    describeGroups(body);
    decorateControls(body, fields);
    startFromPDF(body, fields);
    const saved = loadSaved(doc.id);
    if (saved) {
      restore(body, saved);
      restoreExtra(extraRef.current!, saved);
    }
    attachFieldLogic(formRef.current!, fields);
    setControls(collectAnswers(body).length + collectExtra(extraRef.current!).length);
    // The page view's tab order follows the form's reading order.
    setOrder([...collectAnswers(body), ...collectExtra(extraRef.current!)].map((a) => a.id));
  }, [html, fields, docTitle, markdown]);

  const formRoots = () => [bodyRef.current!, extraRef.current!];
  const showAnswers = () => {
    if (pageRef.current) pullFromForm(pageRef.current, formRoots());
  };

  // A new filled PDF replaces the last one; only then is the old one let go.
  const href = filled?.href;
  useEffect(() => () => href && URL.revokeObjectURL(href), [href]);

  const remember = (e: Event) => {
    // A changed box is judged afresh, by the form's own rules first: a
    // keystroke they refuse never reaches the other view.
    (e.target as Element).removeAttribute?.('aria-invalid');
    onFieldLogicEvent(e, formRef.current!, fields);
    const page = pageRef.current;
    if (page && e.target instanceof Node && page.contains(e.target)) {
      applyOneChoice(e.target, page);
      pushToForm(e.target, page, formRoots());
    }
    applyRadioRule(bodyRef.current!, e.target);
    applyExtraGroupRule(e.target, extraRef.current!);
    applyKidRule(e.target, bodyRef.current!, extraRef.current!, fields);
    if (page && !(e.target instanceof Node && page.contains(e.target))) pullFromForm(page, formRoots());
    saveAnswers(doc.id, { ...snapshot(bodyRef.current!), ...snapshotExtra(extraRef.current!) });
    setFilled((f) => (f && !f.stale ? { ...f, stale: true } : f));
  };

  const submit = async (e: Event) => {
    e.preventDefault();
    const body = bodyRef.current!;
    const extra = extraRef.current!;
    formRef.current!.querySelectorAll('[aria-invalid]').forEach((el) => el.removeAttribute('aria-invalid'));
    setError('');
    const problem = logicProblem(formRef.current!, fields);
    if (problem) {
      problem.el.setAttribute('aria-invalid', 'true');
      setError(problem.message);
      requestAnimationFrame(() => problem.el.focus());
      return;
    }
    setBusy(true);
    try {
      // Only what the person changed is written: every other field keeps the
      // value the PDF holds. The form's own rules (groups, lines spread over
      // several fields) hold only for its text; once a field outside it is
      // changed, or nothing is, every answer goes by field index (no answer
      // at all gives the document as it is). Totals are left to the service,
      // which works them out from the answers.
      const markdown = withoutCalculated(changedAnswers(body), fields);
      const extras = withoutCalculated(changedExtra(extra), fields);
      const byIndex = extras.length > 0 || markdown.length === 0;
      const answers = byIndex ? fillableAnswers([...markdown, ...extras], fields) : markdown;
      const blob = await fillPDF(doc.id, answers, byIndex);
      const pdf = blob.type === 'application/pdf' ? blob : new Blob([blob], { type: 'application/pdf' });
      setFilled({ href: URL.createObjectURL(pdf), fileName: filledFileName(doc.url ?? '', doc.id), stale: false });
      requestAnimationFrame(() => resultRef.current?.focus());
    } catch (err) {
      const msg = err instanceof Error ? err.message : String(err);
      const named: HTMLElement[] = [...controlsNamedIn(body, msg), ...extraNamedIn(extra, msg)];
      named.forEach((el) => el.setAttribute('aria-invalid', 'true'));
      setError(msg);
      requestAnimationFrame(() => {
        if (named.length) named[0].focus();
        else errorRef.current?.focus();
      });
    } finally {
      setBusy(false);
    }
  };

  const original = safeHref(doc.url ?? '');
  return (
    <article class="form-sheet" aria-labelledby="form-title">
      <header class="form-head">
        <h1 id="form-title">{title}</h1>
        {original && (
          <p class="source">
            <a href={original} target="_blank" rel="noopener noreferrer">
              Open the original PDF
            </a>
          </p>
        )}
      </header>
      <form ref={formRef} class="pdf-form" onSubmit={submit} onInput={remember} onChange={remember} noValidate>
        {fields.some((f) => f.required) && (
          <p class="hint">
            <span class="required-mark" aria-hidden="true">
              *
            </span>{' '}
            marks a required field.
          </p>
        )}
        {hasPages && (
          <div class="view-tabs" role="tablist" aria-label="How to show the form">
            {(['form', 'page'] as const).map((v) => (
              <button
                type="button"
                role="tab"
                id={`tab-${v}`}
                aria-controls={`panel-${v}`}
                aria-selected={view === v}
                tabIndex={view === v ? 0 : -1}
                onClick={() => setView(v)}
                onKeyDown={(e) => {
                  if (e.key !== 'ArrowLeft' && e.key !== 'ArrowRight') return;
                  const next = view === 'form' ? 'page' : 'form';
                  setView(next);
                  requestAnimationFrame(() => document.getElementById(`tab-${next}`)?.focus());
                }}
              >
                {v === 'form' ? 'Form view' : 'Page view'}
              </button>
            ))}
          </div>
        )}
        <div id="panel-form" role={hasPages ? 'tabpanel' : undefined} aria-labelledby={hasPages ? 'tab-form' : undefined} hidden={view !== 'form'}>
          <div ref={bodyRef} class="form-body" dangerouslySetInnerHTML={{ __html: inlineControls(html) }} />
          <div ref={extraRef} class="form-extra">
            <ExtraFields pages={pages} />
          </div>
        </div>
        {hasPages && (
          <div id="panel-page" role="tabpanel" aria-labelledby="tab-page" hidden={view !== 'page'}>
            {view === 'page' && (
              <PageView docId={doc.id} sheets={sheets} oneChoice={oneChoice} rootRef={pageRef} onRendered={showAnswers} />
            )}
          </div>
        )}
        {controls === 0 && <p class="hint">This form has no fields that can be filled in here.</p>}
        <div class="form-actions">
          <button type="submit" class="primary" disabled={busy}>
            {busy ? 'Making the PDF…' : 'Make the filled PDF'}
          </button>
          <p class="hint">Your answers stay in this browser tab until you download the filled PDF.</p>
        </div>
        <div ref={errorRef} tabIndex={-1} class="form-error" role="alert" hidden={!error}>
          {error && (
            <>
              <strong>The PDF could not be filled:</strong> {error}
            </>
          )}
        </div>
      </form>
      {filled && (
        <section class="result" aria-labelledby="result-title">
          <h2 id="result-title" ref={resultRef} tabIndex={-1}>
            Your filled PDF is ready
          </h2>
          {filled.stale && (
            <p class="hint warn">You changed answers since it was made: make it again to include them.</p>
          )}
          <p class="result-actions">
            <a class="button" href={filled.href} target="_blank" rel="noopener">
              Open the filled PDF
            </a>
            <a class="button primary" href={filled.href} download={filled.fileName} onClick={() => forgetAnswers(doc.id)}>
              Download {filled.fileName}
            </a>
          </p>
        </section>
      )}
    </article>
  );
}
