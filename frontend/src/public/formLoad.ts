// Opening the form the address names: the document found or added, waited
// for while the service reads its fields, then its form, fields and details.
import { useEffect, useState } from 'preact/hooks';
import { ApiError, isTransient } from '../api';
import {
  addDocument,
  getDocument,
  getDocumentInfo,
  getFields,
  getFormHTML,
  type PublicDocument as DocView,
} from '../endpoints';
import { backoffDelay, pollUntil } from '../poll';
import type { FieldInfo } from './fields';
import { explain, NO_FORM_TITLE, type Refusal } from './refusal';

export type { DocView };

export type Phase =
  | { kind: 'starting' }
  | { kind: 'processing'; doc: DocView }
  | { kind: 'loading-form'; doc: DocView }
  | { kind: 'ready'; doc: DocView; html: string; fields: FieldInfo[]; docTitle: string; markdown: string; lang: string }
  | { kind: 'error'; refusal: Refusal; noForm: boolean };

export const SITE = 'PDF Velmar';
export const NO_FORM = 'No form was named. Give the address of a PDF form below to open it.';
const FAILED =
  'The service could not read the form fields of this PDF (status: failed). It may have no fillable fields, or the file may be damaged.';

export function setTitle(t: string) {
  document.title = t ? `${t} · ${SITE}` : SITE;
}

function parseId(raw: string | null): number | undefined {
  if (!raw || !/^\s*\d+/.test(raw)) return undefined;
  return parseInt(raw, 10);
}

const isAbort = (e: unknown) => e instanceof DOMException && e.name === 'AbortError';

export function useFormLoad() {
  const [phase, setPhase] = useState<Phase>({ kind: 'starting' });
  const [slow, setSlow] = useState(false);
  const [elapsed, setElapsed] = useState(0);
  const [retryNote, setRetryNote] = useState('');

  useEffect(() => {
    const ctrl = new AbortController();
    setTitle('Opening form');
    (async () => {
      let doc = await openNamed(ctrl.signal);
      const done = (d: DocView) => d.status === 'completed' || d.status === 'failed';
      if (!done(doc)) {
        setPhase({ kind: 'processing', doc });
        const started = Date.now();
        const timer = setInterval(() => setElapsed(Math.round((Date.now() - started) / 1000)), 1000);
        try {
          doc = await pollUntil(() => getDocument(doc.id, ctrl.signal), done, {
            signal: ctrl.signal,
            retryable: isTransient,
            onValue: (_v, n) => {
              setRetryNote('');
              if (backoffDelay(n) >= 5000 || Date.now() - started > 20000) setSlow(true);
            },
            onRetry: (e) => setRetryNote(`${(e as Error).message} Trying again…`),
          });
        } finally {
          clearInterval(timer);
        }
      }
      if (doc.status === 'failed') throw new ApiError(FAILED, 422);
      setPhase({ kind: 'loading-form', doc });
      setPhase(await loadForm(doc, ctrl.signal));
    })().catch((e) => {
      if (isAbort(e)) return;
      setTitle('Form not available');
      const noForm = e instanceof ApiError && e.message === NO_FORM;
      const refusal: Refusal = noForm
        ? { title: NO_FORM_TITLE, message: NO_FORM, next: [], askAddress: true }
        : explain(e, new URLSearchParams(location.search).get('url') ?? '');
      setPhase({ kind: 'error', refusal, noForm });
    });
    return () => ctrl.abort();
  }, []);

  return { phase, slow, elapsed, retryNote };
}

// The document the address names by id, or adds by its url.
async function openNamed(signal: AbortSignal): Promise<DocView> {
  const params = new URLSearchParams(location.search);
  const url = params.get('url') ?? '';
  const id = parseId(params.get('id'));
  // A number in the link that cannot be read is the link's fault, not a missing form.
  if (id === undefined && (params.get('id') ?? '').trim() && !url) throw new ApiError('invalid id', 400);
  let doc: DocView;
  if (id !== undefined) doc = await getDocument(id, signal);
  else if (url) doc = await addDocument(url);
  else throw new ApiError(NO_FORM, 400);
  // The add answer carries only the id and status; the view adds the address.
  return doc.url ? doc : { ...doc, url };
}

async function loadForm(doc: DocView, signal: AbortSignal): Promise<Phase> {
  // The field list and the page's details only add to the form: without them it still works.
  const optional = <T,>(p: Promise<T>, fallback: T) =>
    p.catch((e) => {
      if (isAbort(e)) throw e;
      return fallback;
    });
  const [html, fields, info] = await Promise.all([
    getFormHTML(doc.id, signal),
    optional(getFields(doc.id, signal), [] as FieldInfo[]),
    optional(getDocumentInfo(doc.id, signal), {}),
  ]);
  return {
    kind: 'ready',
    doc,
    html,
    fields: Array.isArray(fields) ? fields : [],
    docTitle: typeof info?.title === 'string' ? info.title : '',
    markdown: typeof info?.markdown === 'string' ? info.markdown : '',
    lang: typeof info?.lang === 'string' ? info.lang : '',
  };
}
