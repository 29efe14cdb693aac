import { useEffect, useMemo, useState } from 'preact/hooks';
import { getJSON, qs } from '../api';
import type { Nav } from './Console';
import { AdminPDF, explain, filterDocs, formatDate, LLM_STATUS_TEXT, Org, SortDir, SortKey, sortDocs } from './model';

const COLUMNS: Array<[SortKey, string]> = [
  ['url', 'Document'],
  ['status', 'Status'],
  ['llm_status', 'Formatting pass'],
  ['created_at', 'Added'],
];

export function Documents({ org, nav }: { org: Org; nav: Nav }) {
  const [docs, setDocs] = useState<AdminPDF[] | null>(null);
  const [error, setError] = useState('');
  const [filter, setFilter] = useState('');
  const [sort, setSort] = useState<{ key: SortKey; dir: SortDir }>({ key: 'created_at', dir: 'descending' });

  useEffect(() => {
    getJSON<AdminPDF[] | null>(`/admin/api/pdfs?${qs({ org_id: org.id })}`)
      .then((d) => setDocs(d ?? []))
      .catch((e) => setError(explain(e, 'Loading the documents')));
  }, [org.id]);

  const shown = useMemo(
    () => (docs ? sortDocs(filterDocs(docs, filter), sort.key, sort.dir) : []),
    [docs, filter, sort],
  );

  const toggle = (key: SortKey) =>
    setSort((s) => ({
      key,
      dir: s.key === key ? (s.dir === 'ascending' ? 'descending' : 'ascending') : key === 'created_at' ? 'descending' : 'ascending',
    }));

  return (
    <section aria-labelledby="docs-title">
      <div class="page-head">
        <h1 id="docs-title">Documents of {org.name}</h1>
        <label class="filter">
          <span>Filter</span>
          <input type="search" value={filter} onInput={(e) => setFilter(e.currentTarget.value)} placeholder="address, status, date…" />
        </label>
      </div>
      {error && (
        <p class="form-error" role="alert">
          {error}
        </p>
      )}
      {docs === null && !error && <p role="status">Loading documents…</p>}
      {docs && (
        <p class="hint" role="status">
          {docs.length === 0
            ? 'No finished documents yet. A document appears here once its form fields have been read.'
            : filter
              ? `${shown.length} of ${docs.length} documents match.`
              : `${docs.length} document${docs.length === 1 ? '' : 's'}.`}
        </p>
      )}
      {docs && docs.length > 0 && (
        <div class="table-wrap">
          <table class="docs">
            <caption class="visually-hidden">Documents, sortable by each column</caption>
            <thead>
              <tr>
                {COLUMNS.map(([key, label]) => (
                  <th scope="col" key={key} aria-sort={sort.key === key ? sort.dir : undefined}>
                    <button type="button" class="sort" onClick={() => toggle(key)}>
                      {label}
                      <span aria-hidden="true" class="sort-mark">
                        {sort.key === key ? (sort.dir === 'ascending' ? '▲' : '▼') : '↕'}
                      </span>
                    </button>
                  </th>
                ))}
              </tr>
            </thead>
            <tbody>
              {shown.map((d) => {
                const href = `/admin/docs/${d.id}`;
                return (
                  <tr key={d.id}>
                    <td class="doc-url">
                      <a href={`${href}?${qs({ org: org.id })}`} onClick={nav.link(href)}>
                        {d.url}
                      </a>
                    </td>
                    <td>
                      <span class={`chip chip-${d.status}`}>{d.status}</span>
                    </td>
                    <td>
                      <span class={`chip chip-${d.llm_status}`} title={LLM_STATUS_TEXT[d.llm_status]}>
                        {d.llm_status}
                      </span>
                    </td>
                    <td>
                      <time dateTime={d.created_at}>{formatDate(d.created_at)}</time>
                    </td>
                  </tr>
                );
              })}
            </tbody>
          </table>
        </div>
      )}
    </section>
  );
}
