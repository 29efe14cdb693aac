import { type MutableRef, useEffect, useLayoutEffect, useMemo, useRef, useState } from 'preact/hooks';
import { safeHref } from '../api';
import { fillPDF } from '../endpoints';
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
import { type DocView, setTitle } from './formLoad';
import { PageView } from './PageView';
import { applyOneChoice, pageSheets, pullFromForm, pushToForm } from './pageview';
import { attachFieldLogic, logicProblem, onFieldLogicEvent, warnRoom, withoutCalculated } from './fieldlogic_dom';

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
}

// The form's parts: the whole form, the rendered text, the further fields and the drawn pages.
interface Roots {
  form: MutableRef<HTMLFormElement | null>;
  body: MutableRef<HTMLDivElement | null>;
  extra: MutableRef<HTMLDivElement | null>;
  page: MutableRef<HTMLDivElement | null>;
}

export function FilledForm(props: Props) {
  const { doc, html, fields } = props;
  const roots: Roots = { form: useRef(null), body: useRef(null), extra: useRef(null), page: useRef(null) };
  const { title, inline, controls, order } = usePreparedForm(props, roots);
  const pages = useMemo(() => extraPages(fields, inline), [fields, inline]);
  const [view, setView] = useState<'form' | 'page'>('form');
  const sheets = useMemo(() => pageSheets(fields, order), [fields, order]);
  const oneChoice = useMemo(() => oneChoiceNames(fields), [fields]);
  const hasPages = sheets.length > 0;
  const fill = useFill(doc, fields, roots);
  const showAnswers = () => {
    if (roots.page.current) pullFromForm(roots.page.current, formRoots(roots));
  };

  return (
    <article class="form-sheet" aria-labelledby="form-title">
      <FormHead title={title} original={safeHref(doc.url ?? '')} />
      <form ref={roots.form} class="pdf-form" onSubmit={fill.submit} onInput={fill.remember} onChange={fill.remember} noValidate>
        {fields.some((f) => f.required) && (
          <p class="hint">
            <span class="required-mark" aria-hidden="true">
              *
            </span>{' '}
            marks a required field.
          </p>
        )}
        {hasPages && <ViewTabs view={view} onView={setView} />}
        <div id="panel-form" role={hasPages ? 'tabpanel' : undefined} aria-labelledby={hasPages ? 'tab-form' : undefined} hidden={view !== 'form'}>
          <div ref={roots.body} class="form-body" dangerouslySetInnerHTML={{ __html: inlineControls(html) }} />
          <div ref={roots.extra} class="form-extra">
            <ExtraFields pages={pages} />
          </div>
        </div>
        {hasPages && (
          <div id="panel-page" role="tabpanel" aria-labelledby="tab-page" hidden={view !== 'page'}>
            {view === 'page' && <PageView docId={doc.id} sheets={sheets} oneChoice={oneChoice} rootRef={roots.page} onRendered={showAnswers} />}
          </div>
        )}
        {controls === 0 && <p class="hint">This form has no fields that can be filled in here.</p>}
        <div class="form-actions">
          <button type="submit" class="primary" disabled={fill.busy}>
            {fill.busy ? 'Making the PDF…' : 'Make the filled PDF'}
          </button>
          <p class="hint">Your answers stay in this browser tab until you download the filled PDF.</p>
        </div>
        <div ref={fill.errorRef} tabIndex={-1} class="form-error" role="alert" hidden={!fill.error}>
          {fill.error && (
            <>
              <strong>The PDF could not be filled:</strong> {fill.error}
            </>
          )}
        </div>
      </form>
      {fill.filled && <FilledResult filled={fill.filled} headingRef={fill.resultRef} onDownload={() => forgetAnswers(doc.id)} />}
    </article>
  );
}

const formRoots = (r: Roots) => [r.body.current!, r.extra.current!];

// Makes the rendered form the page's own once it is in place: its title, the
// drop-downs, names and hints from the field list, the PDF's values or the
// answers saved in this tab, and the form's rules.
function usePreparedForm({ doc, html, fields, docTitle, markdown }: Props, roots: Roots) {
  const [title, setTitleText] = useState('');
  // Drop-downs placed in the form's text, where its placeholders put them.
  const [inline, setInline] = useState<ReadonlySet<number>>(new Set());
  const [controls, setControls] = useState(0);
  const [order, setOrder] = useState<number[]>([]);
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
    decorateControls(body, fields);
    startFromPDF(body, fields);
    const saved = loadSaved(doc.id);
    if (saved) {
      restore(body, saved);
      restoreExtra(extra, saved);
    }
    attachFieldLogic(roots.form.current!, fields);
    setControls(collectAnswers(body).length + collectExtra(extra).length);
    // The page view's tab order follows the form's reading order.
    setOrder([...collectAnswers(body), ...collectExtra(extra)].map((a) => a.id));
  }, [html, fields, docTitle, markdown]);
  return { title, inline, controls, order };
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
function useFill(doc: DocView, fields: FieldInfo[], roots: Roots) {
  const resultRef = useRef<HTMLHeadingElement>(null);
  const errorRef = useRef<HTMLDivElement>(null);
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState('');
  const [filled, setFilled] = useState<Filled | null>(null);

  // A new filled PDF replaces the last one; only then is the old one let go.
  const href = filled?.href;
  useEffect(() => () => href && URL.revokeObjectURL(href), [href]);

  const remember = (e: Event) => {
    followEdit(e, fields, roots);
    saveAnswers(doc.id, { ...snapshot(roots.body.current!), ...snapshotExtra(roots.extra.current!) });
    setFilled((f) => (f && !f.stale ? { ...f, stale: true } : f));
  };

  const submit = async (e: Event) => {
    e.preventDefault();
    const form = roots.form.current!;
    form.querySelectorAll('[aria-invalid]').forEach((el) => el.removeAttribute('aria-invalid'));
    setError('');
    const problem = logicProblem(form, fields);
    if (problem) {
      problem.el.setAttribute('aria-invalid', 'true');
      setError(problem.message);
      requestAnimationFrame(() => problem.el.focus());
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
  return { busy, error, filled, resultRef, errorRef, remember, submit };
}

// A changed box is judged afresh, by the form's own rules first: a keystroke
// they refuse never reaches the other view. Then the views and the groups
// follow it.
function followEdit(e: Event, fields: FieldInfo[], roots: Roots) {
  (e.target as Element).removeAttribute?.('aria-invalid');
  onFieldLogicEvent(e, roots.form.current!, fields);
  warnRoom(e.target, fields);
  const page = roots.page.current;
  if (page && e.target instanceof Node && page.contains(e.target)) {
    applyOneChoice(e.target, page);
    pushToForm(e.target, page, formRoots(roots));
  }
  applyRadioRule(roots.body.current!, e.target);
  applyExtraGroupRule(e.target, roots.extra.current!);
  applyKidRule(e.target, roots.body.current!, roots.extra.current!, fields);
  if (page && !(e.target instanceof Node && page.contains(e.target))) pullFromForm(page, formRoots(roots));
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

function FormHead({ title, original }: { title: string; original?: string }) {
  return (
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
  );
}

const VIEWS = ['form', 'page'] as const;

// The form as text or on its pages; the arrow keys move between the two tabs.
function ViewTabs({ view, onView }: { view: 'form' | 'page'; onView: (v: 'form' | 'page') => void }) {
  const tabs = { form: useRef<HTMLButtonElement>(null), page: useRef<HTMLButtonElement>(null) };
  return (
    <div class="view-tabs" role="tablist" aria-label="How to show the form">
      {VIEWS.map((v) => (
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
            const next = view === 'form' ? 'page' : 'form';
            onView(next);
            requestAnimationFrame(() => tabs[next].current?.focus());
          }}
        >
          {v === 'form' ? 'Form view' : 'Page view'}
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
