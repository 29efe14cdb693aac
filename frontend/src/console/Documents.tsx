import { useEffect, useRef, useState } from 'preact/hooks';
import { ApiError, isTransient, qs } from '../api';
import { addOrgDocument, getAdminDocument, listDocuments, retryDocument } from '../endpoints';
import { pollUntil } from '../poll';
import { titleFromURL } from '../public/names';
import type { Nav } from './nav';
import { AdminPDF, DocumentPage as Page, explain, failureOf, formatDate, LLM_STATUS_TEXT, Org } from './model';

export const PAGE_SIZE = 50;

// Anyone can open a PDF of the organisation's site on the public form page; when
// such a visitor's document cannot be read, it is listed apart from the
// organisation's own failures.
const VIEWS: Array<[string, string]> = [
  ['completed', 'Ready'],
  ['processing', 'Being read'],
  ['failed', 'Failed'],
  ['visitors', 'Added by visitors'],
];
const isFailedView = (view: string) => view === 'failed' || view === 'visitors';

// While the "Being read" list shows documents, it is read again this often.
const READING_REFRESH_MS = 4000;

const isReading = (status: string) => status === 'pending' || status === 'processing';

// A note about one document that is being read: it changes when the reading ends.
export interface DocNote {
  kind: 'ok' | 'reading' | 'error';
  text: string;
  // The document it is about, when it can be opened.
  id?: number;
}

export function docName(d: Pick<AdminPDF, 'url' | 'id'> & { title?: string; heading?: string }): string {
  return d.title || titleFromURL(d.url) || d.heading || d.url || `#${d.id}`;
}

// What the note says once the document's reading has ended.
export function outcomeNote(d: AdminPDF, name: string): DocNote {
  if (d.status === 'completed') return { kind: 'ok', text: `“${name}” (#${d.id}) is ready: its fields were read.`, id: d.id };
  if (d.status === 'failed') return { kind: 'error', text: `“${name}” (#${d.id}) could not be read. ${failureOf(d.error).why}` };
  return { kind: 'reading', text: `“${name}” (#${d.id}): its fields are being read.`, id: d.id };
}

// The organisation's documents a page at a time, by state and search; adding
// one by its address and reading a failed one again.
function useDocumentList(org: Org) {
  const [view, setView] = useState('completed');
  const [search, setSearch] = useState('');
  const [query, setQuery] = useState('');
  const [offset, setOffset] = useState(0);
  const [page, setPage] = useState<Page | null>(null);
  const [error, setError] = useState('');
  const [note, setNoteState] = useState<DocNote | null>(null);
  const [reload, setReload] = useState(0);
  // The document the note follows while it is being read.
  const following = useRef<AbortController | null>(null);
  const setNote = (n: DocNote | null) => {
    following.current?.abort();
    following.current = null;
    setNoteState(n);
  };
  // Follows one document until its reading ends, then says how it ended and
  // shows the lists as they are now.
  const follow = (id: number, name: string) => {
    setNote({ kind: 'reading', text: `“${name}” (#${id}): its fields are being read. This note changes when they are.`, id });
    const ctrl = new AbortController();
    following.current = ctrl;
    pollUntil(() => getAdminDocument(id), (d) => !isReading(d.status), { signal: ctrl.signal, retryable: isTransient })
      .then((d) => {
        if (ctrl.signal.aborted) return;
        following.current = null;
        setNoteState(outcomeNote(d, name));
        setReload((n) => n + 1);
      })
      .catch((e) => {
        if (ctrl.signal.aborted || (e instanceof DOMException && e.name === 'AbortError')) return;
        following.current = null;
        setNoteState({ kind: 'error', text: explain(e, `Following “${name}” (#${id})`) });
      });
  };
  useEffect(() => () => following.current?.abort(), []);

  // The search goes to the service a moment after typing stops.
  useEffect(() => {
    const t = setTimeout(() => {
      setQuery(search.trim());
      setOffset(0);
    }, 250);
    return () => clearTimeout(t);
  }, [search]);

  useEffect(() => {
    const ctrl = new AbortController();
    setError('');
    listDocuments({ org_id: org.id, status: view, q: query, offset, limit: PAGE_SIZE }, ctrl.signal)
      .then(setPage)
      .catch((e) => {
        if (!(e instanceof DOMException && e.name === 'AbortError')) setError(explain(e, 'Loading the documents'));
      });
    return () => ctrl.abort();
  }, [org.id, view, query, offset, reload]);

  // The "Being read" list moves by itself: documents leave it as their reading ends.
  useEffect(() => {
    if (view !== 'processing' || !page?.documents.some((d) => isReading(d.status))) return;
    const t = setTimeout(() => setReload((n) => n + 1), READING_REFRESH_MS);
    return () => clearTimeout(t);
  }, [view, page]);

  const retry = async (d: AdminPDF) => {
    setNote(null);
    try {
      await retryDocument(d.id);
      setReload((n) => n + 1);
      follow(d.id, docName(d));
    } catch (e) {
      setError(explain(e, 'Retrying the document'));
    }
  };
  // A document whose stored file is gone comes back through its address.
  const downloadAgain = async (d: AdminPDF) => {
    setNote(null);
    try {
      const r = await addOrgDocument(org.id, d.url);
      setReload((n) => n + 1);
      if (isReading(r.status)) follow(r.id, docName(d));
      else setNote(outcomeNote({ ...d, id: r.id, status: r.status, error: undefined }, docName(d)));
    } catch (e) {
      setError(explain(e, 'Downloading the document again'));
    }
  };
  const showView = (key: string) => {
    setView(key);
    setOffset(0);
  };
  const added = (r: { id: number; status: string }, url: string) => {
    setReload((n) => n + 1);
    const name = titleFromURL(url) || url;
    if (isReading(r.status)) follow(r.id, name);
    else if (r.status === 'completed') setNote({ kind: 'ok', text: `That document is already here: “${name}” (#${r.id}).`, id: r.id });
    else setNote({ kind: 'error', text: `“${name}” (#${r.id}) is here but could not be read; see "Failed".` });
  };
  return { view, showView, search, setSearch, query, offset, setOffset, page, error, note, setNote, retry, downloadAgain, added };
}

export function Documents({ org, nav }: { org: Org; nav: Nav }) {
  const list = useDocumentList(org);
  const { view, page, error, note, offset } = list;
  const total = page?.total ?? 0;
  const docs = page?.documents ?? [];

  return (
    <section aria-labelledby="docs-title">
      <div class="page-head">
        <h1 id="docs-title">Documents of {org.name}</h1>
        <label class="filter">
          <span>Search</span>
          <input
            type="search"
            value={list.search}
            onInput={(e) => list.setSearch(e.currentTarget.value)}
            placeholder="title, heading or address"
          />
        </label>
      </div>
      <AddDocument org={org} onStart={() => list.setNote(null)} onAdded={list.added} />
      <div class="row tabs" role="group" aria-label="Which documents">
        {VIEWS.map(([key, label]) => (
          <button type="button" key={key} class={view === key ? 'tab on' : 'tab'} aria-pressed={view === key} onClick={() => list.showView(key)}>
            {label}
          </button>
        ))}
      </div>
      <div role="status" aria-live="polite">
        {note && <NoteLine note={note} org={org} nav={nav} />}
      </div>
      {error && (
        <p class="form-error" role="alert">
          {error}
        </p>
      )}
      {view === 'visitors' && (
        <p class="hint">
          Visitors opened these PDFs of your site on the public form page, and they could not be read. They are not counted
          among your failures. Retry one, or add its address yourself, and it becomes one of your documents.
        </p>
      )}
      {page === null && !error && <p role="status">Loading documents…</p>}
      {page && (
        <p class="hint" role="status">
          {total === 0
            ? list.query
              ? 'No document matches the search.'
              : view === 'completed'
                ? 'No finished documents yet. A document appears here once its form fields have been read.'
                : view === 'visitors'
                  ? 'No document a visitor added has failed.'
                  : 'None.'
            : `${offset + 1}–${Math.min(offset + docs.length, total)} of ${total} document${total === 1 ? '' : 's'}, newest first.`}
        </p>
      )}
      {docs.length > 0 && (
        <DocumentTable
          docs={docs}
          failedView={isFailedView(view)}
          org={org}
          nav={nav}
          onRetry={list.retry}
          onDownload={list.downloadAgain}
        />
      )}
      {total > PAGE_SIZE && <Pager offset={offset} total={total} onMove={list.setOffset} />}
    </section>
  );
}

function NoteLine({ note, org, nav }: { note: DocNote; org: Org; nav: Nav }) {
  const href = note.id !== undefined ? `/admin/docs/${note.id}` : '';
  return (
    <p class={`note ${note.kind === 'error' ? 'warn' : note.kind === 'ok' ? 'ok' : 'reading'}`}>
      {note.text}
      {href && note.kind === 'ok' && (
        <>
          {' '}
          <a href={`${href}?${qs({ org: org.id })}`} onClick={nav.link(href)}>
            Open it
          </a>
        </>
      )}
    </p>
  );
}

function AddDocument({
  org,
  onStart,
  onAdded,
}: {
  org: Org;
  onStart: () => void;
  onAdded: (r: { id: number; status: string }, url: string) => void;
}) {
  const [adding, setAdding] = useState(false);
  const [addError, setAddError] = useState('');
  const addRef = useRef<HTMLInputElement>(null);

  const add = async (e: Event) => {
    e.preventDefault();
    const url = addRef.current?.value.trim() ?? '';
    if (!url) return;
    setAdding(true);
    setAddError('');
    onStart();
    try {
      const r = await addOrgDocument(org.id, url);
      if (addRef.current) addRef.current.value = '';
      onAdded(r, url);
    } catch (err) {
      setAddError(err instanceof ApiError && err.status === 400 ? `Not added: ${err.message}.` : explain(err, 'Adding the document'));
    } finally {
      setAdding(false);
    }
  };

  return (
    <>
      <form class="row add-doc" onSubmit={add}>
        <label>
          <span>Add a document by its address</span>
          <input ref={addRef} type="url" name="url" placeholder="https://…/form.pdf" required />
        </label>
        <button type="submit" disabled={adding}>
          {adding ? 'Adding…' : 'Add'}
        </button>
      </form>
      {addError && (
        <p class="form-error" role="alert">
          {addError}
        </p>
      )}
    </>
  );
}

interface RowActions {
  onRetry: (d: AdminPDF) => void;
  onDownload: (d: AdminPDF) => void;
}

function DocumentTable(props: { docs: AdminPDF[]; failedView: boolean; org: Org; nav: Nav } & RowActions) {
  return (
    <div class="table-wrap">
      <table class="docs">
        <caption class="visually-hidden">Documents, newest first</caption>
        <thead>
          <tr>
            <th scope="col">Document</th>
            <th scope="col">Status</th>
            <th scope="col">{props.failedView ? 'Why' : 'Formatting pass'}</th>
            <th scope="col">Added</th>
          </tr>
        </thead>
        <tbody>
          {props.docs.map((d) => (
            <DocumentRow key={d.id} d={d} org={props.org} nav={props.nav} onRetry={props.onRetry} onDownload={props.onDownload} />
          ))}
        </tbody>
      </table>
    </div>
  );
}

function DocumentRow({ d, org, nav, onRetry, onDownload }: { d: AdminPDF; org: Org; nav: Nav } & RowActions) {
  const href = `/admin/docs/${d.id}`;
  const title = titleFromURL(d.url);
  const name = title || d.url;
  return (
    <tr>
      <td class="doc-url">
        <a href={`${href}?${qs({ org: org.id })}`} onClick={nav.link(href)}>
          {name}
        </a>
        {title && <span class="doc-address">{d.url}</span>}
        {(d.title || d.heading) && (
          <span class="doc-names">
            {d.title && <span>Title: {d.title}</span>}
            {d.heading && d.heading !== d.title && <span>First heading: {d.heading}</span>}
          </span>
        )}
      </td>
      <td>
        <span class={`chip chip-${d.status}`}>{d.status}</span>
      </td>
      <td>
        {d.status === 'failed' ? (
          <FailureCell d={d} name={name} onRetry={onRetry} onDownload={onDownload} />
        ) : (
          <span class={`chip chip-${d.llm_status}`} title={LLM_STATUS_TEXT[d.llm_status]}>
            {d.llm_status}
          </span>
        )}
      </td>
      <td>
        <time dateTime={d.created_at}>{formatDate(d.created_at)}</time>
      </td>
    </tr>
  );
}

function FailureCell({ d, name, onRetry, onDownload }: { d: AdminPDF; name: string } & RowActions) {
  const f = failureOf(d.error);
  return (
    <div class="doc-failure">
      <p class="doc-error">{f.why}</p>
      {(f.retry || f.download) && (
        <p class="row">
          {f.retry && (
            <button type="button" class="small" onClick={() => onRetry(d)} aria-label={`Retry reading ${name}`}>
              Retry
            </button>
          )}
          {f.download && (
            <button type="button" class="small" onClick={() => onDownload(d)} aria-label={`Download again: ${name}`}>
              Download again
            </button>
          )}
        </p>
      )}
      {d.error && (
        <details class="doc-error-detail">
          <summary>What the service recorded</summary>
          <code>{d.error}</code>
        </details>
      )}
    </div>
  );
}

function Pager({ offset, total, onMove }: { offset: number; total: number; onMove: (offset: number) => void }) {
  return (
    <nav class="row pager" aria-label="Pages">
      <button type="button" disabled={offset === 0} onClick={() => onMove(Math.max(0, offset - PAGE_SIZE))}>
        Newer
      </button>
      <span>
        Page {Math.floor(offset / PAGE_SIZE) + 1} of {Math.ceil(total / PAGE_SIZE)}
      </span>
      <button type="button" disabled={offset + PAGE_SIZE >= total} onClick={() => onMove(offset + PAGE_SIZE)}>
        Older
      </button>
    </nav>
  );
}
