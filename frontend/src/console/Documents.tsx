import { useEffect, useRef, useState } from 'preact/hooks';
import { ApiError, qs } from '../api';
import { addOrgDocument, listDocuments, retryDocument } from '../endpoints';
import { titleFromURL } from '../public/names';
import type { Nav } from './nav';
import { AdminPDF, DocumentPage as Page, explain, formatDate, LLM_STATUS_TEXT, Org } from './model';

export const PAGE_SIZE = 50;

const VIEWS: Array<[string, string]> = [
  ['completed', 'Ready'],
  ['processing', 'Being read'],
  ['failed', 'Failed'],
];

// The organisation's documents a page at a time, by state and search; adding
// one by its address and reading a failed one again.
function useDocumentList(org: Org) {
  const [view, setView] = useState('completed');
  const [search, setSearch] = useState('');
  const [query, setQuery] = useState('');
  const [offset, setOffset] = useState(0);
  const [page, setPage] = useState<Page | null>(null);
  const [error, setError] = useState('');
  const [note, setNote] = useState('');
  const [reload, setReload] = useState(0);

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

  const retry = async (d: AdminPDF) => {
    setNote('');
    try {
      await retryDocument(d.id);
      setNote(`Reading ${titleFromURL(d.url) || d.url} again; it moves to "Being read".`);
      setReload((n) => n + 1);
    } catch (e) {
      setError(explain(e, 'Retrying the document'));
    }
  };
  const showView = (key: string) => {
    setView(key);
    setOffset(0);
  };
  const added = (text: string) => {
    setNote(text);
    setReload((n) => n + 1);
  };
  return { view, showView, search, setSearch, query, offset, setOffset, page, error, note, setNote, retry, added };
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
          <input type="search" value={list.search} onInput={(e) => list.setSearch(e.currentTarget.value)} placeholder="title or address" />
        </label>
      </div>
      <AddDocument org={org} onStart={() => list.setNote('')} onAdded={list.added} />
      <div class="row tabs" role="group" aria-label="Which documents">
        {VIEWS.map(([key, label]) => (
          <button type="button" key={key} class={view === key ? 'tab on' : 'tab'} aria-pressed={view === key} onClick={() => list.showView(key)}>
            {label}
          </button>
        ))}
      </div>
      <div role="status" aria-live="polite">
        {note && <p class="note ok">{note}</p>}
      </div>
      {error && (
        <p class="form-error" role="alert">
          {error}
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
                : 'None.'
            : `${offset + 1}–${Math.min(offset + docs.length, total)} of ${total} document${total === 1 ? '' : 's'}, newest first.`}
        </p>
      )}
      {docs.length > 0 && <DocumentTable docs={docs} failedView={view === 'failed'} org={org} nav={nav} onRetry={list.retry} />}
      {total > PAGE_SIZE && <Pager offset={offset} total={total} onMove={list.setOffset} />}
    </section>
  );
}

function AddDocument({ org, onStart, onAdded }: { org: Org; onStart: () => void; onAdded: (note: string) => void }) {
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
      onAdded(
        r.status === 'completed'
          ? `That document is already here (#${r.id}).`
          : `Added as #${r.id}; its fields are being read (see "Being read").`,
      );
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

function DocumentTable(props: { docs: AdminPDF[]; failedView: boolean; org: Org; nav: Nav; onRetry: (d: AdminPDF) => void }) {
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
            <DocumentRow key={d.id} d={d} org={props.org} nav={props.nav} onRetry={props.onRetry} />
          ))}
        </tbody>
      </table>
    </div>
  );
}

function DocumentRow({ d, org, nav, onRetry }: { d: AdminPDF; org: Org; nav: Nav; onRetry: (d: AdminPDF) => void }) {
  const href = `/admin/docs/${d.id}`;
  const title = titleFromURL(d.url);
  return (
    <tr>
      <td class="doc-url">
        <a href={`${href}?${qs({ org: org.id })}`} onClick={nav.link(href)}>
          {title || d.url}
        </a>
        {title && <span class="doc-address">{d.url}</span>}
      </td>
      <td>
        <span class={`chip chip-${d.status}`}>{d.status}</span>
      </td>
      <td>
        {d.status === 'failed' ? (
          <>
            <span class="doc-error">{d.error || 'no reason recorded'}</span>{' '}
            <button type="button" class="small" onClick={() => onRetry(d)} aria-label={`Retry ${title || d.url}`}>
              Retry
            </button>
          </>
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
