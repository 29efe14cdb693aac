import type { MutableRef } from 'preact/hooks';
import { useEffect, useLayoutEffect, useMemo, useRef, useState } from 'preact/hooks';
import { likelyKind, type View } from './boxes';
import { type BoxDraft, BoxTools } from './BoxTools';
import { describeGroups, inlineControls, nameUnlabelled } from '../formdom';
import { type DiffPart, diffParts, diffSummary, lineDiff, type NumberedLine } from './diff';
import type { MarkdownNote, Preview } from './documentState';
import { LabelEditor } from './LabelEditor';
import { markdownLabel } from './labels';
import { type BoxKind, formatDate, MarkdownVersion, type PDFField } from './model';
import { PageView } from './PageView';
import type { useDocumentPage } from './useDocumentPage';

type Page = ReturnType<typeof useDocumentPage>;

// The Markdown editor with its toolbar, the outcome of the last action and the versions.
export function EditorPane({ page }: { page: Page }) {
  const { md, runner, check } = page;
  const { busy, note } = runner;
  return (
    <section class="pane editor-pane" aria-labelledby="editor-title">
      <div class="pane-head">
        <h2 id="editor-title">Markdown</h2>
        <span class={md.dirty ? 'dirty-mark on' : 'dirty-mark'} aria-live="polite">
          {md.dirty ? 'Unsaved changes' : md.loaded ? 'All changes saved' : ''}
        </span>
      </div>
      <div ref={md.host} class="editor-host" />
      {!md.loaded && !md.loadError && <p role="status">Loading the Markdown…</p>}
      <div class="row toolbar">
        <button ref={page.saveButton} type="button" class="primary" onClick={page.save} disabled={!md.loaded || !!busy || page.labelBusy || !md.dirty}>
          {busy === 'Saving' ? 'Saving…' : 'Save'}
        </button>
        <button type="button" onClick={page.reset} disabled={!md.loaded || !!busy}>
          Reset to the generated Markdown
        </button>
        <span class="hint">Ctrl+S saves. Tab leaves the editor.</span>
      </div>
      <div role="status" aria-live="polite" class="note-slot">
        {note && note.kind === 'ok' && <p class="note ok">{note.text}</p>}
      </div>
      {note && note.kind === 'error' && check.problems.length === 0 && (
        <p class="form-error" role="alert">
          {note.text}
        </p>
      )}
      <CheckList problems={check.problems} warnings={check.warnings} onLine={(line) => md.editor.current?.goToLine(line)} />
      <Versions page={page} />
    </section>
  );
}

// What the service's check of the last save found.
function CheckList(props: { problems: MarkdownNote[]; warnings: MarkdownNote[]; onLine: (line: number) => void }) {
  const { problems, warnings } = props;
  return (
    <>
      {problems.length > 0 && (
        <div class="check-list problems" role="alert">
          <p>Not saved: fix these places first.</p>
          <ul>
            {problems.map((p, i) => (
              <li key={i}>
                {p.line ? (
                  <button type="button" class="link-button" onClick={() => props.onLine(p.line!)}>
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
    </>
  );
}

function Versions({ page }: { page: Page }) {
  const { versions, viewing } = page.versions;
  return (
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
                {v.id === page.md.liveVersion && <span class="chip chip-live">live</span>}
              </span>
              <button type="button" class="small" onClick={() => page.readVersion(v)} aria-label={`Read the version of ${formatDate(v.created_at)}`}>
                Read
              </button>
            </li>
          ))}
        </ol>
      )}
      {viewing && <VersionView page={page} viewing={viewing} titleRef={page.versionTitle} />}
    </section>
  );
}

// One saved version: its changes to the live text (lines near each change,
// the rest folded and opened on request), or its whole text.
function VersionView({ page, viewing, titleRef }: { page: Page; viewing: MarkdownVersion; titleRef: MutableRef<HTMLHeadingElement | null> }) {
  const { showDiff, setShowDiff, setViewing } = page.versions;
  const live = page.md.baseline.current;
  const diff = useMemo(() => (showDiff ? lineDiff(viewing.markdown ?? '', live) : null), [showDiff, viewing, live]);
  const summary = diff && diffSummary(diff);
  return (
    <div class="version-view">
      <h3 ref={titleRef} id="version-title" tabIndex={-1}>
        Version of {formatDate(viewing.created_at)}
      </h3>
      <label class="row diff-toggle">
        <input type="checkbox" checked={showDiff} onChange={(e) => setShowDiff(e.currentTarget.checked)} />
        Show the changes from this version to the live text
      </label>
      {showDiff && diff === null && <p class="hint">The two texts differ too much to compare line by line; here is the whole version.</p>}
      {diff && !summary && <p class="hint">This version is the same as the live text.</p>}
      {diff && summary && <ChangeView key={viewing.id} diff={diff} summary={summary} />}
      {!diff && (
        <pre class="version-text" tabIndex={0} aria-label="Text of this version">
          {viewing.markdown ?? ''}
        </pre>
      )}
      <p class="row">
        <button type="button" class="primary" onClick={() => page.restoreVersion(viewing)} disabled={!!page.runner.busy}>
          Restore this version
        </button>
        <button type="button" onClick={() => setViewing(null)}>
          Close
        </button>
      </p>
    </div>
  );
}

function ChangeView({ diff, summary }: { diff: NonNullable<ReturnType<typeof lineDiff>>; summary: string }) {
  const parts = useMemo(() => diffParts(diff), [diff]);
  // The folds a person opened, by their place among the parts.
  const [opened, setOpened] = useState<ReadonlySet<number>>(new Set());
  const folds = parts.filter((p) => p.kind === 'folded').length;
  const open = (i: number) => setOpened((o) => new Set([...o, i]));
  return (
    <div class="diff-view">
      <p class="row diff-head">
        <span>
          Changes to the live text: {summary}
          {folds > 0 ? `; unchanged lines further than three from a change are folded.` : '.'}
        </span>
        {folds > 0 && opened.size < folds && (
          <button type="button" class="small" onClick={() => setOpened(new Set(parts.map((_, i) => i)))}>
            Show every line
          </button>
        )}
      </p>
      <div class="version-text diff" tabIndex={0} role="group" aria-label="Changes from this version to the live text">
        {parts.map((p, i) => (p.kind === 'folded' && !opened.has(i) ? <Fold key={i} part={p} onOpen={() => open(i)} /> : <Lines key={i} lines={p.lines} />))}
      </div>
    </div>
  );
}

function Fold({ part, onOpen }: { part: DiffPart; onOpen: () => void }) {
  // Folded lines are unchanged: each has its number in the live text.
  const first = part.lines[0].after;
  const last = part.lines[part.lines.length - 1].after;
  return (
    <button type="button" class="diff-fold" onClick={onOpen}>
      Show {part.lines.length} unchanged lines ({first}–{last} of the live text)
    </button>
  );
}

const MARK = { same: '  ', removed: '- ', added: '+ ' } as const;

// Each line with its number in the live text (a removed line has none) before it.
function Lines({ lines }: { lines: NumberedLine[] }) {
  return (
    <pre class="diff-lines">
      {lines.map((l, i) => (
        <span key={i} class={`diff-row row-${l.kind}`}>
          <span class="diff-num" aria-hidden="true">
            {l.after ?? ''}
          </span>
          <span class={`diff-${l.kind}`}>
            {MARK[l.kind]}
            {l.text}
          </span>
        </span>
      ))}
    </pre>
  );
}

// The pages with the fields' boxes; a box opens the panel that sets its
// field's label, and what came of the last change is said here. For a printed
// form, whose boxes were found on its pages, the boxes can be corrected: one
// removed from its panel, one added by a drag on a page or by its numbers.
export function PagesPane({ id, page }: { id: number; page: Page }) {
  const { fields, pageCount, error } = page.pages;
  const { md } = page;
  const { boxes } = page.boxes;
  const [said, setSaid] = useState('');
  const [drawing, setDrawing] = useState(false);
  const [drawn, setDrawn] = useState<{ page: number; view: View; kind: BoxKind; n: number } | undefined>();
  const [draft, setDraft] = useState<BoxDraft | undefined>();
  // The box to take the focus once the fields are read again (one just added).
  const [focusIdx, setFocusIdx] = useState<number | undefined>();
  const boxTitle = useRef<HTMLHeadingElement>(null);
  const host = useRef<HTMLDivElement>(null);
  const editable = !!boxes?.editable;
  const placed = new Set(page.places.map((p) => p.idx));

  useEffect(() => {
    if (focusIdx === undefined || !fields?.some((f) => f.idx === focusIdx)) return;
    const box = host.current?.querySelector<HTMLElement>(`.field-box[data-idx="${focusIdx}"]`);
    if (!box) return;
    box.scrollIntoView({ block: 'nearest' });
    box.focus();
    setFocusIdx(undefined);
  }, [fields, focusIdx]);

  const panel = (f: PDFField, style: Record<string, string>, close: (refocus?: boolean) => void) => (
    <LabelEditor
      key={f.idx}
      field={f}
      placed={placed.has(f.idx)}
      markdownLabel={markdownLabel(md.text, f.idx)}
      unsaved={md.dirty}
      busy={page.labelBusy || !!page.runner.busy || page.boxBusy}
      style={style}
      onSave={(label) => page.setLabel(f.idx, label)}
      onClose={(outcome) => {
        setSaid(outcome?.text ?? '');
        close();
      }}
      onFind={() => {
        close(false);
        page.find(f.idx);
      }}
      onInsert={() => {
        close(false);
        page.insertPlace(f.idx);
      }}
      onRemove={
        editable && f.detected
          ? () => {
              void page.removeFoundBox(f.idx).then((outcome) => {
                setSaid(outcome.text);
                if (!outcome.ok) return;
                close(false);
                requestAnimationFrame(() => boxTitle.current?.focus());
              });
            }
          : undefined
      }
    />
  );
  return (
    <section class="pane pages-pane" aria-labelledby="pages-title">
      <div class="pane-head">
        <h2 id="pages-title">Pages</h2>
      </div>
      {(error || page.boxes.error) && (
        <p class="form-error" role="alert">
          {error || page.boxes.error}
        </p>
      )}
      <p role="status" class="note-slot">
        {said && <span class="note ok">{said}</span>}
      </p>
      {editable && boxes && (
        <BoxTools
          boxes={boxes}
          pages={pageCount}
          busy={page.boxBusy}
          drawing={drawing}
          setDrawing={setDrawing}
          drawn={drawn}
          onDraft={setDraft}
          titleRef={boxTitle}
          onAdd={async (p, view, kind) => {
            const outcome = await page.addNewBox(p, view, kind);
            setSaid(outcome.ok ? outcome.text : '');
            if (outcome.ok && outcome.change?.idx !== undefined) setFocusIdx(outcome.change.idx);
            return outcome;
          }}
          onRestore={async (version) => {
            const outcome = await page.restoreBoxVersion(version);
            setSaid(outcome.text);
            return outcome;
          }}
        />
      )}
      {!fields && !error && <p class="hint">Loading the pages…</p>}
      {fields && (
        <div ref={host}>
          <PageView
            id={id}
            pages={pageCount}
            fields={fields}
            placed={placed}
            selected={md.picked}
            onPick={(idx) => {
              setSaid('');
              page.pick(idx);
            }}
            panel={panel}
            draw={
              editable
                ? {
                    on: drawing,
                    page: draft?.page,
                    view: draft?.view,
                    onDraw: (p, view) => {
                      setDrawing(false);
                      const img = host.current?.querySelector<HTMLImageElement>('.page-frame img');
                      const aspect = img && img.naturalHeight ? img.naturalWidth / img.naturalHeight : 612 / 792;
                      setDrawn((d) => ({ page: p, view, kind: likelyKind(view, aspect), n: (d?.n ?? 0) + 1 }));
                    },
                    onCancel: () => setDrawing(false),
                  }
                : undefined
            }
          />
        </div>
      )}
    </section>
  );
}

// The saved Markdown as people see the form, named and described as the public page does.
export function PreviewPane({ preview, onRefresh }: { preview: Preview; onRefresh: () => void }) {
  const body = useRef<HTMLDivElement>(null);
  useLayoutEffect(() => {
    const el = body.current;
    if (el && preview.html !== undefined) {
      nameUnlabelled(el);
      describeGroups(el);
    }
  }, [preview.html]);
  return (
    <section class="pane preview-pane" aria-labelledby="preview-title">
      <div class="pane-head">
        <h2 id="preview-title">Form preview</h2>
        <button type="button" class="small" onClick={onRefresh}>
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
        <div ref={body} class="form-body preview-body" dangerouslySetInnerHTML={{ __html: inlineControls(preview.html) }} />
      )}
    </section>
  );
}
