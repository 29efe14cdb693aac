import { useEffect, useLayoutEffect, useRef, useState } from 'preact/hooks';
import { ApiError, isTransient, qs, safeHref } from '../api';
import {
  getAdminDocument,
  getDocument,
  getFieldBoxes,
  getLLMState,
  getMarkdown,
  getPreview,
  getVersion,
  getVersions,
  reprocess,
  saveMarkdown,
  SaveAnswer,
} from '../endpoints';
import { titleFromURL } from '../public/names';
import { describeGroups, inlineControls, nameUnlabelled } from '../formdom';
import { pollUntil, sleep } from '../poll';
import type { Nav } from './nav';
import { createEditor, EditorHandle } from './Editor';
import { setDirty } from './dirty';
import { lineDiff } from './diff';
import { PageView } from './PageView';
import { findPlaces, placeAt } from './places';
import { AdminPDF, explain, formatDate, LLM_STATUS_TEXT, MarkdownVersion, Org, PDFField } from './model';

const DIRTY_KEY = 'markdown';


interface Note {
  kind: 'ok' | 'error';
  text: string;
}

// One finding of the service's check of a saved Markdown.
export interface MarkdownNote {
  line?: number;
  message: string;
}

function notesOf(v: unknown): MarkdownNote[] {
  return Array.isArray(v) ? v.filter((n) => n && typeof n.message === 'string') : [];
}

export function DocumentPage({ id, nav }: { id: number; orgs: Org[]; nav: Nav }) {
  const editorHost = useRef<HTMLDivElement>(null);
  const editor = useRef<EditorHandle | null>(null);
  const baseline = useRef('');
  const previewRef = useRef<HTMLDivElement>(null);
  const [doc, setDoc] = useState<AdminPDF | undefined>();
  const [loadError, setLoadError] = useState('');
  const [loaded, setLoaded] = useState(false);
  const [dirty, setDirtyState] = useState(false);
  const [busy, setBusy] = useState('');
  const [note, setNote] = useState<Note | null>(null);
  const [versions, setVersions] = useState<MarkdownVersion[] | null>(null);
  const [viewing, setViewing] = useState<MarkdownVersion | null>(null);
  const [showDiff, setShowDiff] = useState(false);
  // The version whose text is live, when the live text is a saved one.
  const [liveVersion, setLiveVersion] = useState<number | undefined>();
  const [preview, setPreview] = useState<{ html?: string; error?: string }>({});
  const [llmRunning, setLlmRunning] = useState(false);
  const [problems, setProblems] = useState<MarkdownNote[]>([]);
  // The pages beside the editor: the PDF's fields and where the editor text places them.
  const [fields, setFields] = useState<PDFField[] | null>(null);
  const [pageCount, setPageCount] = useState(0);
  const [text, setText] = useState('');
  const [picked, setPicked] = useState<number | undefined>();
  const [pagesError, setPagesError] = useState('');
  const [warnings, setWarnings] = useState<MarkdownNote[]>([]);
  // Whether the service has a model key; unknown until asked.
  const [passOn, setPassOn] = useState<boolean | undefined>();

  const markDirty = (on: boolean) => {
    setDirty(DIRTY_KEY, on);
    setDirtyState(on);
  };

  const loadVersions = () =>
    getVersions(id)
      .then((v) => setVersions(v ?? []))
      .catch((e) => setNote({ kind: 'error', text: explain(e, 'Loading the versions') }));

  const loadPreview = () =>
    getPreview(id)
      .then((p) => setPreview({ html: p.html }))
      .catch((e) => setPreview({ error: explain(e, 'Rendering the preview') }));

  const loadMarkdown = async () => {
    const m = await getMarkdown(id);
    baseline.current = m.markdown;
    setLiveVersion(m.version_id);
    editor.current?.setText(m.markdown);
    markDirty(false);
  };

  // After a save the live version is the newest; the answer says which one.
  const loadLive = () =>
    getMarkdown(id)
      .then((m) => setLiveVersion(m.version_id))
      .catch(() => undefined);

  useEffect(() => {
    let alive = true;
    (async () => {
      try {
        const m = await getMarkdown(id);
        if (!alive) return;
        baseline.current = m.markdown;
        setLiveVersion(m.version_id);
        setText(m.markdown);
        editor.current = createEditor(editorHost.current!, m.markdown, {
          label: 'Markdown of the document',
          onChange: (t) => {
            markDirty(t !== baseline.current);
            setText(t);
          },
          onCursor: (pos, t) => {
            const at = placeAt(findPlaces(t), t, pos);
            if (at) setPicked(at.idx);
          },
          onSave: () => document.getElementById('save-button')?.click(),
        });
        setLoaded(true);
      } catch (e) {
        if (alive) setLoadError(explain(e, 'Opening the document'));
        return;
      }
      loadVersions();
      loadPreview();
      Promise.all([getFieldBoxes(id), getDocument(id)])
        .then(([f, v]) => {
          if (!alive) return;
          setFields(f);
          setPageCount(Math.max(v.page_count ?? 0, ...f.flatMap((x) => x.widgets.map((w) => w.page))));
        })
        .catch((e) => alive && setPagesError(explain(e, 'Loading the pages')));
      getLLMState()
        .then((st) => alive && setPassOn(st.enabled))
        .catch(() => undefined);
      getAdminDocument(id)
        .then((d) => alive && setDoc(d))
        .catch(() => undefined);
    })();
    return () => {
      alive = false;
      setDirty(DIRTY_KEY, false);
      editor.current?.destroy();
      editor.current = null;
    };
  }, [id]);

  useLayoutEffect(() => {
    const el = previewRef.current;
    if (el && preview.html !== undefined) {
      nameUnlabelled(el);
      describeGroups(el);
    }
  }, [preview.html]);

  const run = async (label: string, work: () => Promise<string>) => {
    setBusy(label);
    setNote(null);
    try {
      setNote({ kind: 'ok', text: await work() });
    } catch (e) {
      setNote({ kind: 'error', text: explain(e, label) });
    } finally {
      setBusy('');
    }
  };

  const showCheck = (found: MarkdownNote[], warned: MarkdownNote[]) => {
    setProblems(found);
    setWarnings(warned);
    editor.current?.markLines(found.map((p) => p.line ?? 0));
  };

  const saveText = async (text: string) => {
    let answer: SaveAnswer;
    try {
      answer = await saveMarkdown(id, text);
    } catch (e) {
      if (e instanceof ApiError && e.status === 400 && e.body && Array.isArray(e.body.problems)) {
        showCheck(notesOf(e.body.problems), notesOf(e.body.warnings));
      }
      throw e;
    }
    showCheck([], notesOf(answer.warnings));
    baseline.current = text;
    markDirty(editor.current?.text() !== text);
  };

  const save = () => {
    const text = editor.current?.text() ?? '';
    if (text === '') {
      reset();
      return;
    }
    run('Saving', async () => {
      await saveText(text);
      await Promise.all([loadVersions(), loadPreview(), loadLive()]);
      return `Saved at ${new Date().toLocaleTimeString()}; a new version was added and the preview shows it.`;
    });
  };

  const reset = () => {
    if (!window.confirm('Go back to the Markdown generated from the PDF? The editor text is replaced; saved versions stay in the list.')) return;
    run('Resetting', async () => {
      await saveMarkdown(id, '');
      showCheck([], []);
      await loadMarkdown();
      await Promise.all([loadVersions(), loadPreview()]);
      return 'The document uses the generated Markdown again.';
    });
  };

  const readVersion = (v: MarkdownVersion) =>
    run('Reading the version', async () => {
      const full = await getVersion(v.id);
      setViewing(full);
      requestAnimationFrame(() => document.getElementById('version-title')?.focus());
      return `Showing the version of ${formatDate(full.created_at)}.`;
    });

  const restoreVersion = (v: MarkdownVersion) => {
    if (dirty && !window.confirm('Restoring replaces your unsaved changes in the editor. Go on?')) return;
    run('Restoring', async () => {
      const text = v.markdown ?? '';
      editor.current?.setText(text);
      await saveText(text);
      setViewing(null);
      await Promise.all([loadVersions(), loadPreview(), loadLive()]);
      return `The version of ${formatDate(v.created_at)} is restored and saved as the newest version.`;
    });
  };

  const rerun = () => {
    const q =
      'Run the formatting pass again? When the model answers, the current Markdown is replaced by a fresh formatting of the text read from the PDF; until then it stays live, and saved versions stay.' +
      (dirty ? ' Your unsaved changes will be lost.' : '');
    if (!window.confirm(q)) return;
    run('Starting the formatting pass', async () => {
      setLlmRunning(true);
      let last: AdminPDF | undefined;
      try {
        try {
          await reprocess(id);
        } catch (e) {
          if (e instanceof ApiError && e.status === 409) setPassOn(false);
          throw e;
        }
        setDoc((d) => (d ? { ...d, llm_status: 'pending' } : d));
        // The pass records its first state a moment after the answer.
        await sleep(800);
        last = await pollUntil(
          () => getAdminDocument(id),
          (d) => !d || d.llm_status !== 'pending',
          { retryable: isTransient, maxAttempts: 120, onValue: (d) => d && setDoc(d) },
        );
      } finally {
        setLlmRunning(false);
      }
      await loadMarkdown();
      await Promise.all([loadVersions(), loadPreview()]);
      return `Formatting pass finished: ${last ? LLM_STATUS_TEXT[last.llm_status] ?? last.llm_status : 'status unknown'}.`;
    });
  };

  const places = findPlaces(text);
  const placed = new Set(places.map((p) => p.idx));

  // A box clicked on the page: its placeholder is selected in the editor, or
  // offered for insertion at the cursor when the Markdown lacks it.
  const pick = (idx: number) => {
    setPicked(idx);
    const at = places.find((p) => p.idx === idx);
    if (at) {
      editor.current?.select(at.from, at.to);
      return;
    }
    if (window.confirm(`F${idx} is not in the Markdown. Insert [F${idx}] at the cursor?`)) editor.current?.insert(`[F${idx}]`);
  };

  const original = doc ? safeHref(doc.url) : undefined;
  const publicHref = `/pdf?${qs({ id })}`;
  const diff = viewing && showDiff ? lineDiff(viewing.markdown ?? '', baseline.current) : null;
  const promptsHref = `/admin/prompts?${qs({ pdf: id })}`;

  return (
    <section aria-labelledby="doc-title" class="doc-page">
      <div class="page-head">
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
              · added <time dateTime={doc.created_at}>{formatDate(doc.created_at)}</time> ·{' '}
              <a href={publicHref} target="_blank" rel="noopener">
                Open the public form
              </a>
            </p>
          )}
        </div>
        <div class="llm-box" aria-labelledby="llm-title">
          <h2 id="llm-title" class="small-title">
            Formatting pass
          </h2>
          <p role="status">
            {passOn === false ? (
              'Off: no model key is set on the service, so the pass cannot run. Edit the Markdown by hand.'
            ) : llmRunning ? (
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
            <button type="button" onClick={rerun} disabled={!loaded || !!busy || llmRunning || passOn === false}>
              {passOn === false ? 'Formatting pass is off' : 'Re-run the formatting pass'}
            </button>
            <a href={promptsHref} onClick={nav.link(promptsHref)}>
              Prompt for this document
            </a>
          </p>
        </div>
      </div>

      {loadError && (
        <p class="form-error" role="alert">
          {loadError}
        </p>
      )}

      <div class="workbench" hidden={!!loadError}>
        <section class="pane editor-pane" aria-labelledby="editor-title">
          <div class="pane-head">
            <h2 id="editor-title">Markdown</h2>
            <span class={dirty ? 'dirty-mark on' : 'dirty-mark'} aria-live="polite">
              {dirty ? 'Unsaved changes' : loaded ? 'All changes saved' : ''}
            </span>
          </div>
          <div ref={editorHost} class="editor-host" />
          {!loaded && !loadError && <p role="status">Loading the Markdown…</p>}
          <div class="row toolbar">
            <button id="save-button" type="button" class="primary" onClick={save} disabled={!loaded || !!busy || !dirty}>
              {busy === 'Saving' ? 'Saving…' : 'Save'}
            </button>
            <button type="button" onClick={reset} disabled={!loaded || !!busy}>
              Reset to the generated Markdown
            </button>
            <span class="hint">Ctrl+S saves. Tab leaves the editor.</span>
          </div>
          <div role="status" aria-live="polite" class="note-slot">
            {note && note.kind === 'ok' && <p class="note ok">{note.text}</p>}
          </div>
          {note && note.kind === 'error' && problems.length === 0 && (
            <p class="form-error" role="alert">
              {note.text}
            </p>
          )}
          {problems.length > 0 && (
            <div class="check-list problems" role="alert">
              <p>Not saved: fix these places first.</p>
              <ul>
                {problems.map((p, i) => (
                  <li key={i}>
                    {p.line ? (
                      <button type="button" class="link-button" onClick={() => editor.current?.goToLine(p.line!)}>
                        Line {p.line}
                      </button>
                    ) : null}{' '}
                    {p.message}
                  </li>
                ))}
              </ul>
            </div>
          )}
          {warnings.length > 0 && (
            <details class="check-list warnings">
              <summary>
                {warnings.length === 1 ? '1 field is' : `${warnings.length} fields are`} not in the Markdown (saved anyway)
              </summary>
              <ul>
                {warnings.map((w, i) => (
                  <li key={i}>{w.message}</li>
                ))}
              </ul>
            </details>
          )}

          <section class="versions" aria-labelledby="versions-title">
            <h2 id="versions-title">Versions</h2>
            {versions === null && <p class="hint">Loading…</p>}
            {versions && versions.length === 0 && <p class="hint">No saved versions yet: each save adds one.</p>}
            {versions && versions.length > 0 && (
              <ol class="version-list">
                {versions.map((v, i) => (
                  <li key={v.id}>
                    <span>
                      <time dateTime={v.created_at}>{formatDate(v.created_at)}</time>
                      {i === 0 && <span class="chip">newest</span>}
                      {v.id === liveVersion && <span class="chip chip-live">live</span>}
                    </span>
                    <button type="button" class="small" onClick={() => readVersion(v)} aria-label={`Read the version of ${formatDate(v.created_at)}`}>
                      Read
                    </button>
                  </li>
                ))}
              </ol>
            )}
            {viewing && (
              <div class="version-view">
                <h3 id="version-title" tabIndex={-1}>
                  Version of {formatDate(viewing.created_at)}
                </h3>
                <label class="row diff-toggle">
                  <input type="checkbox" checked={showDiff} onChange={(e) => setShowDiff(e.currentTarget.checked)} />
                  Show the changes from this version to the live text
                </label>
                {showDiff && diff === null && <p class="hint">The two texts differ too much to compare line by line.</p>}
                {diff ? (
                  <pre class="version-text diff" tabIndex={0} aria-label="Changes from this version to the live text">
                    {diff.map((l, i) => (
                      <span key={i} class={`diff-${l.kind}`}>
                        {l.kind === 'same' ? '  ' : l.kind === 'removed' ? '- ' : '+ '}
                        {l.text}
                      </span>
                    ))}
                  </pre>
                ) : (
                  <pre class="version-text" tabIndex={0} aria-label="Text of this version">
                    {viewing.markdown ?? ''}
                  </pre>
                )}
                <p class="row">
                  <button type="button" class="primary" onClick={() => restoreVersion(viewing)} disabled={!!busy}>
                    Restore this version
                  </button>
                  <button type="button" onClick={() => setViewing(null)}>
                    Close
                  </button>
                </p>
              </div>
            )}
          </section>
        </section>

        <div class="side">
        <section class="pane pages-pane" aria-labelledby="pages-title">
          <div class="pane-head">
            <h2 id="pages-title">Pages</h2>
          </div>
          {pagesError && (
            <p class="form-error" role="alert">
              {pagesError}
            </p>
          )}
          {!fields && !pagesError && <p class="hint">Loading the pages…</p>}
          {fields && (
            <PageView id={id} pages={pageCount} fields={fields} placed={placed} selected={picked} onPick={pick} />
          )}
        </section>
        <section class="pane preview-pane" aria-labelledby="preview-title">
          <div class="pane-head">
            <h2 id="preview-title">Form preview</h2>
            <button type="button" class="small" onClick={loadPreview}>
              Refresh
            </button>
          </div>
          <p class="hint">Shows the saved Markdown as people see the form; it refreshes after each save.</p>
          {preview.error && (
            <p class="form-error" role="alert">
              {preview.error}
            </p>
          )}
          {preview.html !== undefined && (
            <div ref={previewRef} class="form-body preview-body" dangerouslySetInnerHTML={{ __html: inlineControls(preview.html) }} />
          )}
        </section>
        </div>
      </div>
    </section>
  );
}
