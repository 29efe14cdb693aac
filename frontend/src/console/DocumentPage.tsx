import { qs, safeHref } from '../api';
import { titleFromURL } from '../public/names';
import { EditorPane, PagesPane, PreviewPane } from './DocumentPanes';
import { AdminPDF, formatDate, LLM_STATUS_TEXT, Org } from './model';
import type { Nav } from './nav';
import { useDocumentPage } from './useDocumentPage';

export function DocumentPage({ id, nav }: { id: number; orgs: Org[]; nav: Nav }) {
  const page = useDocumentPage(id);
  const { md, runner, pass } = page;
  return (
    <section aria-labelledby="doc-title" class="doc-page">
      <div class="page-head">
        <DocHead id={id} doc={pass.doc} nav={nav} />
        <PassBox
          id={id}
          pass={pass}
          canRun={md.loaded && !runner.busy && !pass.running}
          onRun={page.rerun}
          nav={nav}
        />
      </div>

      {md.loadError && (
        <p class="form-error" role="alert">
          {md.loadError}
        </p>
      )}

      <div class="workbench" hidden={!!md.loadError}>
        <EditorPane page={page} />
        <div class="side">
          <PagesPane id={id} page={page} />
          <PreviewPane preview={page.preview.preview} onRefresh={page.preview.load} />
        </div>
      </div>
    </section>
  );
}

function DocHead({ id, doc, nav }: { id: number; doc?: AdminPDF; nav: Nav }) {
  const original = doc ? safeHref(doc.url) : undefined;
  const publicHref = `/pdf?${qs({ id })}`;
  return (
    <div>
      <p class="crumbs">
        <a href="/admin" onClick={nav.link('/admin')}>
          Documents
        </a>{' '}
        / #{id}
      </p>
      <h1 id="doc-title">{doc && titleFromURL(doc.url) ? `${titleFromURL(doc.url)} (#${id})` : `Document #${id}`}</h1>
      {doc && (
        <p class="doc-source">
          {original ? (
            <a href={original} target="_blank" rel="noopener noreferrer">
              {doc.url}
            </a>
          ) : (
            doc.url
          )}{' '}
          · added {doc.added_by_visitor ? 'by a visitor of the public form page ' : ''}
          <time dateTime={doc.created_at}>{formatDate(doc.created_at)}</time> ·{' '}
          <a href={publicHref} target="_blank" rel="noopener">
            Open the public form
          </a>
        </p>
      )}
    </div>
  );
}

function PassBox(props: {
  id: number;
  pass: { doc?: AdminPDF; passOn?: boolean; running: boolean };
  canRun: boolean;
  onRun: () => void;
  nav: Nav;
}) {
  const { doc, passOn, running } = props.pass;
  const promptsHref = `/admin/prompts?${qs({ pdf: props.id })}`;
  return (
    <div class="llm-box" aria-labelledby="llm-title">
      <h2 id="llm-title" class="small-title">
        Formatting pass
      </h2>
      <p role="status">
        {passOn === false ? (
          'Off: no model key is set on the service, so the pass cannot run. Edit the Markdown by hand.'
        ) : running ? (
          'Running… this page checks again by itself.'
        ) : doc ? (
          <>
            <span class={`chip chip-${doc.llm_status}`}>{doc.llm_status}</span> {LLM_STATUS_TEXT[doc.llm_status] ?? ''}
          </>
        ) : (
          'Status not known.'
        )}
      </p>
      <p class="row">
        <button type="button" onClick={props.onRun} disabled={!props.canRun || passOn === false}>
          {passOn === false ? 'Formatting pass is off' : 'Re-run the formatting pass'}
        </button>
        <a href={promptsHref} onClick={props.nav.link(promptsHref)}>
          Prompt for this document
        </a>
      </p>
    </div>
  );
}
