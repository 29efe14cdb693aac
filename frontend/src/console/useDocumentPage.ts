import { type MutableRef, useEffect, useRef, useState } from 'preact/hooks';
import { ApiError } from '../api';
import { addBox, getVersion, removeBox, restoreBoxes, saveMarkdown, type SaveAnswer } from '../endpoints';
import type { View } from './boxes';
import {
  notesOf,
  useBoxes,
  useCheck,
  useFormattingPass,
  usePages,
  usePreview,
  useRunner,
  useVersions,
} from './documentState';
import { type BoxChange, type BoxKind, explain, formatDate, LLM_STATUS_TEXT, MarkdownVersion } from './model';
import { normalizeLabel, setFieldLabel } from './labels';
import { findPlaces, type Place } from './places';
import { useMarkdownEditor } from './useMarkdownEditor';

// Everything the document page shows and does: its parts' state, and the
// actions that touch several of them.
export function useDocumentPage(id: number) {
  const saveButton = useRef<HTMLButtonElement>(null);
  const versionTitle = useRef<HTMLHeadingElement>(null);
  // Ctrl+S does what the Save button does, and nothing while it is disabled.
  const md = useMarkdownEditor(id, () => saveButton.current?.click());
  const runner = useRunner();
  const check = useCheck((lines) => md.editor.current?.markLines(lines));
  const versions = useVersions(id, (text) => runner.setNote({ kind: 'error', text }));
  const preview = usePreview(id);
  useEffect(() => {
    if (!md.loaded) return;
    versions.load();
    preview.load();
  }, [md.loaded]);
  const pages = usePages(id, md.loaded);
  const boxes = useBoxes(id, md.loaded);
  // A pass that ends while the page is open replaces the Markdown: the editor
  // shows it unless it holds changes of the person's own.
  const pass = useFormattingPass(id, md.loaded, (d) => {
    const said = LLM_STATUS_TEXT[d.llm_status] ?? d.llm_status;
    if (d.llm_status !== 'completed') {
      runner.setNote({ kind: 'ok', text: `The formatting pass ended: ${said}.` });
      return;
    }
    if (md.editor.current && md.editor.current.text() !== md.baseline.current) {
      runner.setNote({
        kind: 'ok',
        text: 'The formatting pass has stored a new Markdown. Your unsaved changes stay in the editor; saving them replaces it.',
      });
      versions.load();
      return;
    }
    md.reload()
      .then(() => Promise.all([versions.load(), preview.load()]))
      .then(() => runner.setNote({ kind: 'ok', text: 'The formatting pass finished: the editor shows its Markdown.' }))
      .catch((e) => runner.setNote({ kind: 'error', text: explain(e, 'Reading the new Markdown') }));
  });
  const parts = { md, runner, check, versions, preview, pass, pages, boxes };
  // Where the editor text places each field.
  const places = findPlaces(md.text);
  return {
    ...parts,
    places,
    saveButton,
    versionTitle,
    ...savingActions(id, parts),
    ...otherActions(parts, places, versionTitle),
    ...boxActions(id, parts),
  };
}

type Parts = {
  md: ReturnType<typeof useMarkdownEditor>;
  runner: ReturnType<typeof useRunner>;
  check: ReturnType<typeof useCheck>;
  versions: ReturnType<typeof useVersions>;
  preview: ReturnType<typeof usePreview>;
  pass: ReturnType<typeof useFormattingPass>;
  pages: ReturnType<typeof usePages>;
  boxes: ReturnType<typeof useBoxes>;
};

// What came of setting a field's label, in words for the person who set it.
export interface LabelOutcome {
  ok: boolean;
  text: string;
}

function savingActions(id: number, { md, runner, check, versions, preview, pages }: Parts) {
  // Saves the text; a refusal marks the lines the service names.
  const saveText = async (text: string) => {
    let answer: SaveAnswer;
    try {
      answer = await saveMarkdown(id, text);
    } catch (e) {
      if (e instanceof ApiError && e.status === 400 && e.body && Array.isArray(e.body.problems)) {
        check.show(notesOf(e.body.problems), notesOf(e.body.warnings));
      }
      throw e;
    }
    check.show([], notesOf(answer.warnings));
    md.baseline.current = text;
    md.markDirty(md.editor.current?.text() !== text);
  };

  const reset = () => {
    if (!window.confirm('Go back to the Markdown generated from the PDF? The editor text is replaced; saved versions stay in the list.')) return;
    runner.run('Resetting', async () => {
      await saveMarkdown(id, '');
      check.show([], []);
      await md.reload();
      await Promise.all([versions.load(), preview.load(), pages.reload()]);
      return 'The document uses the generated Markdown again.';
    });
  };

  const save = () => {
    const text = md.editor.current?.text() ?? '';
    if (text === '') {
      reset();
      return;
    }
    runner.run('Saving', async () => {
      await saveText(text);
      await Promise.all([versions.load(), preview.load(), md.refreshLive(), pages.reload()]);
      return `Saved at ${new Date().toLocaleTimeString()}; a new version was added and the preview shows it.`;
    });
  };

  const restoreVersion = (v: MarkdownVersion) => {
    if (md.dirty && !window.confirm('Restoring replaces your unsaved changes in the editor. Go on?')) return;
    runner.run('Restoring', async () => {
      const text = v.markdown ?? '';
      md.editor.current?.setText(text);
      await saveText(text);
      versions.setViewing(null);
      await Promise.all([versions.load(), preview.load(), md.refreshLive(), pages.reload()]);
      return `The version of ${formatDate(v.created_at)} is restored and saved as the newest version.`;
    });
  };

  // A field's label set from its box on the page, written into the Markdown.
  // With the editor saved, the new text is saved at once as a new version.
  // With unsaved edits in the editor, the label goes into the editor beside
  // them, and is stored when the person saves: their half-done text is never
  // saved without being asked.
  const [labelBusy, setLabelBusy] = useState(false);
  const setLabel = async (idx: number, label: string): Promise<LabelOutcome> => {
    const editor = md.editor.current;
    if (!editor || !md.loaded) return { ok: false, text: 'The Markdown is not loaded yet.' };
    const before = editor.text();
    const unsaved = before !== md.baseline.current;
    const edit = setFieldLabel(before, idx, label);
    if (!edit.ok) return { ok: false, text: edit.message };
    const said = normalizeLabel(label);
    const what = said ? `F${idx} is labelled “${said}”` : `F${idx} has its label read from the page again`;
    if (edit.text === before) return { ok: true, text: `${what} already; nothing changed.` };
    editor.apply(edit.changes);
    if (unsaved) return { ok: true, text: `${what} in the editor, beside your unsaved changes: save the Markdown to store it.` };
    setLabelBusy(true);
    try {
      await saveText(edit.text);
      await Promise.all([versions.load(), preview.load(), md.refreshLive(), pages.reload()]);
      return { ok: true, text: `${what}: saved as a new version of the Markdown.` };
    } catch (e) {
      return { ok: false, text: `${explain(e, 'Saving the label')} The label stays in the editor, unsaved.` };
    } finally {
      setLabelBusy(false);
    }
  };

  return { save, reset, restoreVersion, setLabel, labelBusy };
}

function otherActions({ md, runner, versions, preview, pass }: Parts, places: Place[], versionTitle: MutableRef<HTMLHeadingElement | null>) {
  const readVersion = (v: MarkdownVersion) =>
    runner.run('Reading the version', async () => {
      const full = await getVersion(v.id);
      versions.setViewing(full);
      requestAnimationFrame(() => versionTitle.current?.focus());
      return `Showing the version of ${formatDate(full.created_at)}.`;
    });

  const rerun = () => {
    const q =
      'Run the formatting pass again? When the model answers, the current Markdown is replaced by a fresh formatting of the text read from the PDF; until then it stays live, and saved versions stay.' +
      (md.dirty ? ' Your unsaved changes will be lost.' : '');
    if (!window.confirm(q)) return;
    runner.run('Starting the formatting pass', async () => {
      const last = await pass.start();
      await md.reload();
      await Promise.all([versions.load(), preview.load()]);
      return `Formatting pass finished: ${last ? LLM_STATUS_TEXT[last.llm_status] ?? last.llm_status : 'status unknown'}.`;
    });
  };

  // A box picked on the page marks its field as the one in hand (its panel
  // opens there); find selects the field's place in the editor, insertPlace
  // puts a new place at the editor's cursor.
  const pick = (idx: number) => md.setPicked(idx);
  const find = (idx: number) => {
    md.setPicked(idx);
    const at = places.find((p) => p.idx === idx);
    if (at) md.editor.current?.select(at.from, at.to);
  };
  const insertPlace = (idx: number) => {
    md.setPicked(idx);
    md.editor.current?.insert(`[F${idx}]`);
  };

  return { readVersion, rerun, pick, find, insertPlace };
}

// Corrections of the boxes found on a printed form's pages. Each is stored at
// once as a new version of the boxes; the fields, the preview and the Markdown
// follow. A saved Markdown the service changed to match (a new Markdown
// version) replaces the editor's text unless the person has unsaved changes,
// which then stay and are told of.
function boxActions(id: number, { md, versions, preview, pages, boxes }: Parts) {
  const [boxBusy, setBoxBusy] = useState(false);
  const change = async (what: string, work: () => Promise<BoxChange>, said: (c: BoxChange) => string): Promise<LabelOutcome & { change?: BoxChange }> => {
    if (boxBusy) return { ok: false, text: 'Another change of the boxes is on its way.' };
    setBoxBusy(true);
    try {
      const c = await work();
      const jobs: Promise<unknown>[] = [pages.reload(), boxes.load(), preview.load(), versions.load()];
      let after = '';
      if (!md.dirty) jobs.push(md.reload());
      else if (c.markdown_version_id) after = ' The saved Markdown was changed to match, as a new version; your unsaved changes stay in the editor, and saving them replaces it.';
      if (!md.dirty && c.markdown_version_id) after = ' The Markdown was changed to match and saved as a new version.';
      await Promise.all(jobs);
      return { ok: true, text: said(c) + after, change: c };
    } catch (e) {
      return { ok: false, text: explain(e, what) };
    } finally {
      setBoxBusy(false);
    }
  };
  const addNewBox = (page: number, view: View, kind: BoxKind) =>
    change('Adding the box', () => addBox(id, page, view, kind), (c) => `Box F${c.idx} added on page ${page}: the form and its fields list have it now.`);
  const removeFoundBox = (idx: number) =>
    change('Removing the box', () => removeBox(id, idx), () => `Box F${idx} removed: the form leaves it out. Its index is kept, so answers and versions never point at another box.`);
  const restoreBoxVersion = (version: number) =>
    change(
      'Restoring the boxes',
      () => restoreBoxes(id, version),
      (c) => (c.status === 'unchanged' ? 'The boxes are like that already; nothing changed.' : version === 0 ? 'The boxes are as found again, saved as a new version.' : `The boxes of version ${version} are back, saved as a new version.`),
    );
  return { boxBusy, addNewBox, removeFoundBox, restoreBoxVersion };
}
