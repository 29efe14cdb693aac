import { FilledForm } from './FilledForm';
import { NO_FORM, SITE, useFormLoad } from './formLoad';
import { OpenForm } from './Landing';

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
