import { FilledForm } from './FilledForm';
import { SITE, useFormLoad } from './formLoad';
import { OpenForm } from './Landing';
import type { Refusal } from './refusal';

// A form that cannot be opened: what happened and what to do, in plain words.
function Refused({ refusal, noForm }: { refusal: Refusal; noForm: boolean }) {
  return (
    <section class="card" aria-labelledby="err-title">
      <h1 id="err-title">{refusal.title}</h1>
      <p class="error-text" role="alert">
        {refusal.message}
      </p>
      {refusal.next.length > 0 && (
        <>
          <h2 class="next-title">What you can do</h2>
          <ul class="next-steps">
            {refusal.next.map((n) => (
              <li key={n}>{n}</li>
            ))}
          </ul>
        </>
      )}
      {refusal.askAddress && <OpenForm autoFocus={noForm} />}
      <p>
        <a href="/">Go to the start page</a> to open another form.
      </p>
    </section>
  );
}

export function FormView() {
  const { phase, slow, elapsed, retryNote } = useFormLoad();
  return (
    <>
      <header class="site-header">
        <p class="brand">
          <img src="/assets/favicon.svg" alt="" width="22" height="22" />
          <span>{SITE}</span>
        </p>
      </header>
      <main id="main" class="page" tabIndex={-1}>
        {phase.kind === 'error' && <Refused refusal={phase.refusal} noForm={phase.noForm} />}
        {(phase.kind === 'starting' || phase.kind === 'processing' || phase.kind === 'loading-form') && (
          <Progress phase={phase.kind} slow={slow} elapsed={elapsed} note={retryNote} />
        )}
        {phase.kind === 'ready' && <FilledForm doc={phase.doc} html={phase.html} fields={phase.fields} docTitle={phase.docTitle} markdown={phase.markdown} lang={phase.lang} />}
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
