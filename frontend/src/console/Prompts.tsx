import { useEffect, useState } from 'preact/hooks';
import {
  deletePrompt,
  getLLMState,
  getOrgPDFs,
  getPrompts,
  getPromptVersion,
  getPromptVersions,
  savePrompt,
  togglePrompt,
} from '../endpoints';
import type { Nav } from './nav';
import { setDirty } from './dirty';
import { AdminPDF, explain, formatDate, Org, PromptOverride, PromptsAnswer, PromptVersion } from './model';

interface Status {
  kind: 'ok' | 'error';
  text: string;
}

function StatusLine({ status }: { status: Status | null }) {
  return (
    <>
      <div role="status" aria-live="polite">
        {status?.kind === 'ok' && <p class="note ok">{status.text}</p>}
      </div>
      {status?.kind === 'error' && (
        <p class="form-error" role="alert">
          {status.text}
        </p>
      )}
    </>
  );
}

function docName(docs: AdminPDF[], id?: number): string {
  const d = docs.find((x) => x.id === id);
  return d ? `#${id} ${d.url}` : `#${id}`;
}

export function Prompts({ org, pdf, nav }: { org: Org; pdf?: number; nav: Nav }) {
  const [data, setData] = useState<PromptsAnswer | null>(null);
  const [docs, setDocs] = useState<AdminPDF[]>([]);
  const [error, setError] = useState('');
  const [generation, setGeneration] = useState(0);
  // Counts answers, not requests: cards start afresh only once the new
  // answer is here, so a switch never flips back to the old state meanwhile.
  const [loaded, setLoaded] = useState(0);
  const [passOn, setPassOn] = useState<boolean | undefined>();

  useEffect(() => {
    getLLMState()
      .then((st) => setPassOn(st.enabled))
      .catch(() => undefined);
  }, []);

  useEffect(() => {
    getPrompts(org.id)
      .then((d) => {
        setData(d);
        setLoaded((n) => n + 1);
      })
      .catch((e) => setError(explain(e, 'Loading the prompts')));
    getOrgPDFs(org.id)
      .then((d) => setDocs(d ?? []))
      .catch(() => setDocs([]));
  }, [org.id, generation]);

  const reload = () => setGeneration((g) => g + 1);
  const types = data ? Object.keys(data.defaults ?? {}) : [];
  if (!types.length) types.push('formatting');
  const overrides = data?.overrides ?? [];

  return (
    <section aria-labelledby="prompts-title" class="prompts">
      <div class="page-head">
        <h1 id="prompts-title">Prompts of {org.name}</h1>
      </div>
      <p class="hint">
        The formatting pass cleans the Markdown of each new document with a model. It uses the prompt of the document when
        one is active, else the prompt of the organisation, else the default.
      </p>
      {passOn === false && (
        <p class="note warn" role="status">
          The formatting pass is off: no model key is set on the service, so these prompts are not used until one is.
          Documents keep the Markdown read from the PDF, which you can edit by hand.
        </p>
      )}
      {error && (
        <p class="form-error" role="alert">
          {error}
        </p>
      )}
      {!data && !error && <p role="status">Loading prompts…</p>}
      {data &&
        types.map((type) => {
          const orgWide = overrides.find((o) => o.prompt_type === type && o.pdf_id === undefined);
          const perDoc = overrides.filter((o) => o.prompt_type === type && o.pdf_id !== undefined);
          const def = data.defaults?.[type] ?? '';
          return (
            <div key={type} class="prompt-type">
              <h2>
                Prompt type: <code>{type}</code>
              </h2>
              <details class="card default-prompt">
                <summary>Default prompt (used when no other prompt applies)</summary>
                {def ? <pre tabIndex={0} aria-label="Default prompt text">{def}</pre> : <p class="hint">The service has no default prompt file.</p>}
              </details>

              <h3>For the whole organisation</h3>
              {orgWide ? (
                <OverrideCard key={orgWide.id + ':' + loaded} ov={orgWide} org={org} title="Organisation prompt" onChanged={reload} />
              ) : (
                <NewOverride key={'org' + loaded} org={org} type={type} initial={def} docs={docs} scope="org" onSaved={reload} />
              )}

              <h3>For single documents</h3>
              {perDoc.length === 0 && <p class="hint">No document has a prompt of its own.</p>}
              {perDoc.map((o) => (
                <OverrideCard key={o.id + ':' + loaded} ov={o} org={org} title={`Prompt of document ${docName(docs, o.pdf_id)}`} onChanged={reload} nav={nav} />
              ))}
              <NewOverride
                key={'doc' + loaded}
                org={org}
                type={type}
                initial={orgWide?.prompt_content || def}
                docs={docs.filter((d) => !perDoc.some((o) => o.pdf_id === d.id))}
                scope="doc"
                preselect={pdf}
                onSaved={reload}
              />
            </div>
          );
        })}
    </section>
  );
}

function OverrideCard(props: { ov: PromptOverride; org: Org; title: string; onChanged: () => void; nav?: Nav }) {
  const { ov } = props;
  const key = `prompt-${ov.id}`;
  const [text, setText] = useState(ov.prompt_content);
  const [status, setStatus] = useState<Status | null>(null);
  const [busy, setBusy] = useState(false);
  const [versions, setVersions] = useState<PromptVersion[] | null>(null);
  const [shown, setShown] = useState<PromptVersion | null>(null);
  // The switch follows a click at once; the label waits for the service.
  const [wantActive, setWantActive] = useState<boolean | null>(null);
  const dirty = text !== ov.prompt_content;
  const fieldId = `prompt-text-${ov.id}`;

  useEffect(() => {
    setDirty(key, dirty);
  }, [dirty]);
  useEffect(() => () => setDirty(key, false), []);
  // A reload that brings the same state back must not undo a switch still on its way.
  useEffect(() => setWantActive(null), [ov.id, ov.is_active]);

  const act = async (what: string, work: () => Promise<string | void>, reload = true) => {
    setBusy(true);
    setStatus(null);
    try {
      const msg = await work();
      if (msg) setStatus({ kind: 'ok', text: msg });
      if (reload) {
        setDirty(key, false);
        props.onChanged();
      }
    } catch (e) {
      setStatus({ kind: 'error', text: explain(e, what) });
    } finally {
      setBusy(false);
    }
  };

  const save = () => {
    if (!text.trim()) {
      setStatus({ kind: 'error', text: 'A prompt cannot be empty. To stop using it, switch it off or delete it.' });
      return;
    }
    act('Saving the prompt', async () => {
      await savePrompt({
        org_id: ov.org_id ?? props.org.id,
        ...(ov.pdf_id !== undefined ? { pdf_id: ov.pdf_id } : {}),
        prompt_type: ov.prompt_type,
        prompt_content: text,
      });
    });
  };

  const toggle = (active: boolean) => {
    setWantActive(active);
    return act('Switching the prompt', async () => {
      try {
        await togglePrompt(ov.id, active);
      } catch (e) {
        setWantActive(null);
        throw e;
      }
    });
  };

  const remove = () => {
    if (!window.confirm(`Delete "${props.title}" and all its versions?`)) return;
    act('Deleting the prompt', async () => {
      await deletePrompt(ov.id);
    });
  };

  const loadVersions = () =>
    act(
      'Loading the versions',
      async () => {
        const v = await getPromptVersions(ov.id);
        setVersions(v ?? []);
      },
      false,
    );

  const readVersion = (v: PromptVersion) =>
    act(
      'Reading the version',
      async () => {
        setShown(await getPromptVersion(v.id));
      },
      false,
    );

  return (
    <section class="card override" aria-label={props.title}>
      <div class="pane-head">
        <h4>{props.title}</h4>
        <label class="switch">
          <input type="checkbox" checked={wantActive ?? ov.is_active} disabled={busy} onChange={(e) => toggle(e.currentTarget.checked)} />
          <span>{ov.is_active ? 'In use' : 'Switched off'}</span>
        </label>
      </div>
      <p class="hint">
        Last changed <time dateTime={ov.updated_at}>{formatDate(ov.updated_at)}</time>
        {props.nav && ov.pdf_id !== undefined && (
          <>
            {' · '}
            <a href={`/admin/docs/${ov.pdf_id}`} onClick={props.nav.link(`/admin/docs/${ov.pdf_id}`)}>
              open the document
            </a>
          </>
        )}
      </p>
      <label for={fieldId} class="visually-hidden">
        {props.title}: text
      </label>
      <textarea id={fieldId} rows={8} value={text} onInput={(e) => setText(e.currentTarget.value)} />
      <p class="row">
        <button type="button" class="primary" onClick={save} disabled={busy || !dirty}>
          Save
        </button>
        {dirty && (
          <button type="button" onClick={() => setText(ov.prompt_content)}>
            Undo changes
          </button>
        )}
        <button type="button" class="danger" onClick={remove} disabled={busy}>
          Delete
        </button>
        <button type="button" class="small" onClick={loadVersions} disabled={busy}>
          {versions ? 'Reload versions' : 'Show versions'}
        </button>
        {dirty && <span class="dirty-mark on">Unsaved changes</span>}
      </p>
      <StatusLine status={status} />
      {versions && (
        <div class="versions">
          {versions.length === 0 ? (
            <p class="hint">No versions.</p>
          ) : (
            <ol class="version-list">
              {versions.map((v) => (
                <li key={v.id}>
                  <time dateTime={v.created_at}>{formatDate(v.created_at)}</time>
                  <button type="button" class="small" onClick={() => readVersion(v)} aria-label={`Read the version of ${formatDate(v.created_at)}`}>
                    Read
                  </button>
                </li>
              ))}
            </ol>
          )}
          {shown && (
            <div class="version-view">
              <pre tabIndex={0} aria-label={`Prompt version of ${formatDate(shown.created_at)}`}>
                {shown.prompt_content}
              </pre>
              <p class="row">
                <button type="button" onClick={() => setText(shown.prompt_content)}>
                  Put this text in the editor
                </button>
                <button type="button" onClick={() => setShown(null)}>
                  Close
                </button>
              </p>
            </div>
          )}
        </div>
      )}
    </section>
  );
}

function NewOverride(props: {
  org: Org;
  type: string;
  initial: string;
  docs: AdminPDF[];
  scope: 'org' | 'doc';
  preselect?: number;
  onSaved: () => void;
}) {
  const key = `new-prompt-${props.scope}-${props.type}`;
  const [open, setOpen] = useState(props.scope === 'doc' && props.preselect !== undefined);
  const [text, setText] = useState(props.initial);
  const [pdf, setPdf] = useState<number | undefined>(props.preselect);
  const [status, setStatus] = useState<Status | null>(null);
  const [busy, setBusy] = useState(false);
  const dirty = open && text !== props.initial;
  const base = `${props.scope}-${props.type}`;

  useEffect(() => {
    setDirty(key, dirty);
  }, [dirty]);
  useEffect(() => () => setDirty(key, false), []);
  useEffect(() => setText(props.initial), [props.initial]);

  const save = async (e: Event) => {
    e.preventDefault();
    if (!text.trim()) {
      setStatus({ kind: 'error', text: 'Write the prompt first: it cannot be empty.' });
      return;
    }
    if (props.scope === 'doc' && !pdf) {
      setStatus({ kind: 'error', text: 'Choose the document this prompt is for.' });
      return;
    }
    setBusy(true);
    setStatus(null);
    try {
      await savePrompt({
        org_id: props.org.id,
        ...(props.scope === 'doc' ? { pdf_id: pdf } : {}),
        prompt_type: props.type,
        prompt_content: text,
      });
      setDirty(key, false);
      props.onSaved();
    } catch (err) {
      setStatus({ kind: 'error', text: explain(err, 'Saving the prompt') });
    } finally {
      setBusy(false);
    }
  };

  if (!open) {
    return (
      <p>
        <button type="button" onClick={() => setOpen(true)}>
          {props.scope === 'org' ? 'Write a prompt for the organisation' : 'Add a prompt for one document'}
        </button>
      </p>
    );
  }
  return (
    <form class="card override new" onSubmit={save}>
      <h4>{props.scope === 'org' ? 'New organisation prompt' : 'New document prompt'}</h4>
      {props.scope === 'doc' && (
        <p>
          <label for={`${base}-pdf`}>Document</label>
          <select id={`${base}-pdf`} value={pdf ?? ''} onChange={(e) => setPdf(Number(e.currentTarget.value) || undefined)}>
            <option value="">Choose a document…</option>
            {props.preselect !== undefined && !props.docs.some((d) => d.id === props.preselect) && (
              <option value={props.preselect}>#{props.preselect}</option>
            )}
            {props.docs.map((d) => (
              <option key={d.id} value={d.id}>
                #{d.id} {d.url}
              </option>
            ))}
          </select>
        </p>
      )}
      <label for={`${base}-text`}>Prompt text</label>
      <textarea id={`${base}-text`} rows={8} value={text} onInput={(e) => setText(e.currentTarget.value)} />
      <p class="row">
        <button type="submit" class="primary" disabled={busy}>
          Save and use it
        </button>
        <button
          type="button"
          onClick={() => {
            setOpen(false);
            setText(props.initial);
            setStatus(null);
          }}
        >
          Cancel
        </button>
      </p>
      <StatusLine status={status} />
    </form>
  );
}
