import { useEffect, useState } from 'preact/hooks';
import { savePrompt } from '../endpoints';
import { setDirty } from './dirty';
import { AdminPDF, explain, formatDate, Org, PromptOverride, PromptVersion } from './model';
import type { Nav } from './nav';
import { type Status, useDirtyMark, useOverride, usePrompts } from './promptState';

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
  const { data, docs, error, loaded, passOn, reload } = usePrompts(org.id);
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
        types.map((type) => (
          <PromptType
            key={type}
            type={type}
            def={data.defaults?.[type] ?? ''}
            overrides={overrides.filter((o) => o.prompt_type === type)}
            {...{ org, pdf, nav, docs, loaded, reload }}
          />
        ))}
    </section>
  );
}

// The prompts of one type: the default, the organisation's and each document's.
function PromptType(props: {
  type: string;
  def: string;
  overrides: PromptOverride[];
  org: Org;
  pdf?: number;
  nav: Nav;
  docs: AdminPDF[];
  loaded: number;
  reload: () => void;
}) {
  const { type, def, org, docs, loaded, reload } = props;
  const orgWide = props.overrides.find((o) => o.pdf_id === undefined);
  const perDoc = props.overrides.filter((o) => o.pdf_id !== undefined);
  return (
    <div class="prompt-type">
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
        <OverrideCard key={o.id + ':' + loaded} ov={o} org={org} title={`Prompt of document ${docName(docs, o.pdf_id)}`} onChanged={reload} nav={props.nav} />
      ))}
      <NewOverride
        key={'doc' + loaded}
        org={org}
        type={type}
        initial={orgWide?.prompt_content || def}
        docs={docs.filter((d) => !perDoc.some((o) => o.pdf_id === d.id))}
        scope="doc"
        preselect={props.pdf}
        onSaved={reload}
      />
    </div>
  );
}
function OverrideCard(props: { ov: PromptOverride; org: Org; title: string; onChanged: () => void; nav?: Nav }) {
  const { ov } = props;
  const card = useOverride(ov, props.org.id, props.title, props.onChanged);
  const { text, busy, dirty } = card;
  const fieldId = `prompt-text-${ov.id}`;
  return (
    <section class="card override" aria-label={props.title}>
      <div class="pane-head">
        <h4>{props.title}</h4>
        <label class="switch">
          <input type="checkbox" checked={card.wantActive ?? ov.is_active} disabled={busy} onChange={(e) => card.toggle(e.currentTarget.checked)} />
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
      <textarea id={fieldId} rows={8} value={text} onInput={(e) => card.setText(e.currentTarget.value)} />
      <p class="row">
        <button type="button" class="primary" onClick={card.save} disabled={busy || !dirty}>
          Save
        </button>
        {dirty && (
          <button type="button" onClick={() => card.setText(ov.prompt_content)}>
            Undo changes
          </button>
        )}
        <button type="button" class="danger" onClick={card.remove} disabled={busy}>
          Delete
        </button>
        <button type="button" class="small" onClick={card.loadVersions} disabled={busy}>
          {card.versions ? 'Reload versions' : 'Show versions'}
        </button>
        {dirty && <span class="dirty-mark on">Unsaved changes</span>}
      </p>
      <StatusLine status={card.status} />
      {card.versions && (
        <PromptVersions versions={card.versions} shown={card.shown} onRead={card.readVersion} onUse={card.setText} onClose={() => card.setShown(null)} />
      )}
    </section>
  );
}

function PromptVersions(props: {
  versions: PromptVersion[];
  shown: PromptVersion | null;
  onRead: (v: PromptVersion) => void;
  onUse: (text: string) => void;
  onClose: () => void;
}) {
  const { versions, shown } = props;
  return (
    <div class="versions">
      {versions.length === 0 ? (
        <p class="hint">No versions.</p>
      ) : (
        <ol class="version-list">
          {versions.map((v) => (
            <li key={v.id}>
              <time dateTime={v.created_at}>{formatDate(v.created_at)}</time>
              <button type="button" class="small" onClick={() => props.onRead(v)} aria-label={`Read the version of ${formatDate(v.created_at)}`}>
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
            <button type="button" onClick={() => props.onUse(shown.prompt_content)}>
              Put this text in the editor
            </button>
            <button type="button" onClick={props.onClose}>
              Close
            </button>
          </p>
        </div>
      )}
    </div>
  );
}

interface NewOverrideProps {
  org: Org;
  type: string;
  initial: string;
  docs: AdminPDF[];
  scope: 'org' | 'doc';
  preselect?: number;
  onSaved: () => void;
}

function NewOverride(props: NewOverrideProps) {
  const form = useNewOverride(props);
  const { text, setText, pdf } = form;
  const base = `${props.scope}-${props.type}`;
  if (!form.open) {
    return (
      <p>
        <button type="button" onClick={() => form.setOpen(true)}>
          {props.scope === 'org' ? 'Write a prompt for the organisation' : 'Add a prompt for one document'}
        </button>
      </p>
    );
  }
  return (
    <form class="card override new" onSubmit={form.save}>
      <h4>{props.scope === 'org' ? 'New organisation prompt' : 'New document prompt'}</h4>
      {props.scope === 'doc' && <DocPick id={`${base}-pdf`} value={pdf} docs={props.docs} preselect={props.preselect} onPick={form.setPdf} />}
      <label for={`${base}-text`}>Prompt text</label>
      <textarea id={`${base}-text`} rows={8} value={text} onInput={(e) => setText(e.currentTarget.value)} />
      <p class="row">
        <button type="submit" class="primary" disabled={form.busy}>
          Save and use it
        </button>
        <button type="button" onClick={form.cancel}>
          Cancel
        </button>
      </p>
      <StatusLine status={form.status} />
    </form>
  );
}

function useNewOverride(props: NewOverrideProps) {
  const key = `new-prompt-${props.scope}-${props.type}`;
  const [open, setOpen] = useState(props.scope === 'doc' && props.preselect !== undefined);
  const [text, setText] = useState(props.initial);
  const [pdf, setPdf] = useState<number | undefined>(props.preselect);
  const [status, setStatus] = useState<Status | null>(null);
  const [busy, setBusy] = useState(false);
  useDirtyMark(key, open && text !== props.initial);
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

  const cancel = () => {
    setOpen(false);
    setText(props.initial);
    setStatus(null);
  };
  return { open, setOpen, text, setText, pdf, setPdf, status, busy, save, cancel };
}

function DocPick(props: { id: string; value?: number; docs: AdminPDF[]; preselect?: number; onPick: (id: number | undefined) => void }) {
  const { preselect } = props;
  return (
    <p>
      <label for={props.id}>Document</label>
      <select id={props.id} value={props.value ?? ''} onChange={(e) => props.onPick(Number(e.currentTarget.value) || undefined)}>
        <option value="">Choose a document…</option>
        {preselect !== undefined && !props.docs.some((d) => d.id === preselect) && <option value={preselect}>#{preselect}</option>}
        {props.docs.map((d) => (
          <option key={d.id} value={d.id}>
            #{d.id} {d.url}
          </option>
        ))}
      </select>
    </p>
  );
}
