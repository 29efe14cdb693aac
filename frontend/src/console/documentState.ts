// The state of the console's document page beside its editor: the running
// action and its note, the service's check of a save, the versions, the
// preview, the pages and the formatting pass.
import { useEffect, useState } from 'preact/hooks';
import { ApiError, isTransient } from '../api';
import { getAdminDocument, getBoxes, getDocument, getFieldBoxes, getLLMState, getPreview, getVersions, reprocess } from '../endpoints';
import { pollUntil, sleep } from '../poll';
import { AdminPDF, BoxState, explain, MarkdownVersion, PDFField } from './model';

export interface Note {
  kind: 'ok' | 'error';
  text: string;
}

// One finding of the service's check of a saved Markdown.
export interface MarkdownNote {
  line?: number;
  message: string;
}

export function notesOf(v: unknown): MarkdownNote[] {
  return Array.isArray(v) ? v.filter((n) => n && typeof n.message === 'string') : [];
}

// One action at a time: its label while it runs, then what came of it.
export function useRunner() {
  const [busy, setBusy] = useState('');
  const [note, setNote] = useState<Note | null>(null);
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
  return { busy, note, setNote, run };
}

// The lines a refused save names, and the fields a save left out.
export function useCheck(markLines: (lines: number[]) => void) {
  const [problems, setProblems] = useState<MarkdownNote[]>([]);
  const [warnings, setWarnings] = useState<MarkdownNote[]>([]);
  const show = (found: MarkdownNote[], warned: MarkdownNote[]) => {
    setProblems(found);
    setWarnings(warned);
    markLines(found.map((p) => p.line ?? 0));
  };
  return { problems, warnings, show };
}

export function useVersions(id: number, onError: (text: string) => void) {
  const [versions, setVersions] = useState<MarkdownVersion[] | null>(null);
  const [viewing, setViewing] = useState<MarkdownVersion | null>(null);
  const [showDiff, setShowDiff] = useState(false);
  const load = () =>
    getVersions(id)
      .then((v) => setVersions(v ?? []))
      .catch((e) => onError(explain(e, 'Loading the versions')));
  return { versions, viewing, setViewing, showDiff, setShowDiff, load };
}

export interface Preview {
  html?: string;
  error?: string;
}

export function usePreview(id: number) {
  const [preview, setPreview] = useState<Preview>({});
  const load = () =>
    getPreview(id)
      .then((p) => setPreview({ html: p.html }))
      .catch((e) => setPreview({ error: explain(e, 'Rendering the preview') }));
  return { preview, load };
}

// The PDF's fields and pages, read once the Markdown is there; the fields
// again after each save, since the Markdown can set their labels.
export function usePages(id: number, ready: boolean) {
  const [fields, setFields] = useState<PDFField[] | null>(null);
  const [pageCount, setPageCount] = useState(0);
  const [error, setError] = useState('');
  useEffect(() => {
    if (!ready) return;
    let alive = true;
    Promise.all([getFieldBoxes(id), getDocument(id)])
      .then(([f, v]) => {
        if (!alive) return;
        setFields(f);
        setPageCount(Math.max(v.page_count ?? 0, ...f.flatMap((x) => x.widgets.map((w) => w.page))));
      })
      .catch((e) => alive && setError(explain(e, 'Loading the pages')));
    return () => {
      alive = false;
    };
  }, [id, ready]);
  const reload = () =>
    getFieldBoxes(id).then(
      (f) => {
        setFields(f);
        setError('');
      },
      (e) => setError(explain(e, 'Reading the fields again')),
    );
  return { fields, pageCount, error, reload };
}

// The corrections of the boxes found on a printed form's pages, read once the
// Markdown is there; a fillable form's own fields are not editable here.
export function useBoxes(id: number, ready: boolean) {
  const [boxes, setBoxes] = useState<BoxState | null>(null);
  const [error, setError] = useState('');
  const load = () =>
    getBoxes(id).then(
      (b) => {
        setBoxes(b);
        setError('');
      },
      (e) => setError(explain(e, 'Reading the box corrections')),
    );
  useEffect(() => {
    if (ready) void load();
  }, [id, ready]);
  return { boxes, error, load };
}

// The document's record with its pass state, and whether the service can run
// the pass at all (unknown until asked); both read once the Markdown is there.
// A pass still running when the page opens is followed to its end, and
// onFinished told what it came to.
export function useFormattingPass(id: number, ready: boolean, onFinished?: (d: AdminPDF) => void) {
  const [doc, setDoc] = useState<AdminPDF | undefined>();
  const [passOn, setPassOn] = useState<boolean | undefined>();
  const [running, setRunning] = useState(false);
  useEffect(() => {
    if (!ready) return;
    let alive = true;
    const ctrl = new AbortController();
    getLLMState()
      .then((st) => alive && setPassOn(st.enabled))
      .catch(() => undefined);
    getAdminDocument(id)
      .then(async (d) => {
        if (!alive) return;
        setDoc(d);
        if (d.llm_status !== 'pending') return;
        setRunning(true);
        try {
          const last = await pollUntil(
            () => getAdminDocument(id),
            (x) => x.llm_status !== 'pending',
            { signal: ctrl.signal, retryable: isTransient, onValue: (x) => alive && setDoc(x) },
          );
          if (alive) onFinished?.(last);
        } finally {
          if (alive) setRunning(false);
        }
      })
      .catch(() => undefined);
    return () => {
      alive = false;
      ctrl.abort();
    };
  }, [id, ready]);

  // Starts the pass and follows it until it leaves "pending"; the last record read.
  const start = async (): Promise<AdminPDF | undefined> => {
    setRunning(true);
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
      return await pollUntil(
        () => getAdminDocument(id),
        (d) => !d || d.llm_status !== 'pending',
        { retryable: isTransient, maxAttempts: 120, onValue: (d) => d && setDoc(d) },
      );
    } finally {
      setRunning(false);
    }
  };
  return { doc, passOn, running, start };
}
