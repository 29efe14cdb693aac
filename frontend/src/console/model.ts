import { ApiError, NETWORK_MESSAGE } from '../api';

export interface Org {
  id: number;
  name: string;
}

export interface AdminPDF {
  id: number;
  url: string;
  status: string;
  llm_status: string;
  created_at: string;
  org_id: number;
  error?: string;
  // Added by a visitor of the public form page, and no user of the console has
  // added or retried it since.
  added_by_visitor?: boolean;
  // What a search read besides the address: the PDF's own title and the first
  // heading of its Markdown, when it has them.
  title?: string;
  heading?: string;
}

// One page of the console's document list.
export interface DocumentPage {
  documents: AdminPDF[];
  total: number;
  offset: number;
  limit: number;
}

// One field of the document as the console reads the field list: its boxes.
export interface PDFField {
  idx: number;
  label: string;
  kind: string;
  extracted: boolean;
  widgets: Array<{ page: number; view: [number, number, number, number] }>;
  // Found on a printed page, and not shown (a box staff removed keeps its index, hidden).
  detected?: boolean;
  helper?: boolean;
}

export type BoxKind = 'text' | 'textarea' | 'checkbox';

// The corrections of a printed form's found boxes, as the service keeps them.
export interface BoxState {
  editable: boolean;
  reason?: string;
  found?: number;
  version?: number;
  removed?: number[];
  versions?: Array<{ version: number; created_at: string; added: number; removed: number }>;
}

export interface BoxChange {
  status: 'added' | 'removed' | 'restored' | 'unchanged';
  version: number;
  idx?: number;
  markdown_version_id?: number;
}

export interface MarkdownVersion {
  id: number;
  pdf_id: number;
  markdown?: string;
  created_at: string;
}

export interface PromptOverride {
  id: number;
  org_id?: number;
  pdf_id?: number;
  prompt_type: string;
  prompt_content: string;
  is_active: boolean;
  created_at: string;
  updated_at: string;
}

export interface PromptVersion {
  id: number;
  override_id: number;
  prompt_content: string;
  created_at: string;
}

export interface PromptsAnswer {
  defaults: Record<string, string>;
  overrides: PromptOverride[] | null;
}

export type SortKey = 'url' | 'status' | 'llm_status' | 'created_at';
export type SortDir = 'ascending' | 'descending';

export function filterDocs(docs: AdminPDF[], text: string): AdminPDF[] {
  const words = text.toLowerCase().split(/\s+/).filter(Boolean);
  if (!words.length) return docs;
  return docs.filter((d) => {
    const hay = `${d.id} ${d.url} ${d.status} ${d.llm_status} ${d.created_at}`.toLowerCase();
    return words.every((w) => hay.includes(w));
  });
}

export function sortDocs(docs: AdminPDF[], key: SortKey, dir: SortDir): AdminPDF[] {
  const sign = dir === 'ascending' ? 1 : -1;
  // Ties keep the service's order (newest first).
  return docs
    .map((d, i) => ({ d, i }))
    .sort((a, b) => {
      const x = String(a.d[key]);
      const y = String(b.d[key]);
      const c = key === 'created_at' ? (x < y ? -1 : x > y ? 1 : 0) : x.localeCompare(y, undefined, { sensitivity: 'base' });
      return c !== 0 ? c * sign : a.i - b.i;
    })
    .map((p) => p.d);
}

export function formatDate(text: string): string {
  const d = new Date(text);
  if (Number.isNaN(d.getTime())) return text;
  return d.toLocaleString(undefined, { dateStyle: 'medium', timeStyle: 'medium' });
}

export const LLM_STATUS_TEXT: Record<string, string> = {
  pending: 'running or waiting',
  skipped: 'skipped (no model key set on the service)',
  completed: 'done',
  failed: 'failed',
};

// A message a person can act on, from an API error.
export function explain(e: unknown, what: string): string {
  if (!(e instanceof ApiError)) return `${what} failed: ${e instanceof Error ? e.message : String(e)}`;
  switch (true) {
    case e.status === 0:
      return `${what} failed. ${NETWORK_MESSAGE}`;
    case e.status === 401:
      return `${what} failed: your session has ended. Sign in again to go on; unsaved text stays on this page.`;
    case e.status === 403:
      return `${what} failed: you have no access to this (${e.message}).`;
    case e.status >= 500:
      return `${what} failed: the service had a problem (${e.message}). Try again in a moment.`;
    default:
      return `${what} failed: ${e.message}.`;
  }
}

// Why a document could not be read, in words for the person who added it, and
// what may help. Reading is deterministic: a file that cannot be read fails
// the same way again, so Retry is offered only where the cause lay elsewhere
// (the service stopped, or hit a problem of its own).
export interface Failure {
  why: string;
  // Reading the stored file again may succeed.
  retry: boolean;
  // The stored file is gone: downloading it again from its address helps.
  download: boolean;
}

const FAILURES: Array<{ match: RegExp; failure: Failure }> = [
  {
    match: /no form fields found|no AcroForm in PDF catalog|no Fields array in AcroForm/i,
    failure: {
      why: 'This PDF has no fillable fields, so there is nothing to make a web form of. Add a version of the form that has fillable boxes.',
      retry: false,
      download: false,
    },
  },
  {
    match: /password|encrypt/i,
    failure: {
      why: 'This PDF is locked with a password, so its fields cannot be read. Add a copy without the password.',
      retry: false,
      download: false,
    },
  },
  {
    match: /stored file missing|PDF file not found/i,
    failure: {
      why: 'The downloaded file is no longer stored on the service. Download it again from its address.',
      retry: false,
      download: true,
    },
  },
  {
    match: /processing was interrupted (\d+) times/i,
    failure: {
      why: 'The service stopped several times while reading this PDF. If it was restarted meanwhile, try again; if it fails again, the file itself is the trouble.',
      retry: true,
      download: false,
    },
  },
  {
    match: /opening PDF|reading PDF|getting form fields array|dereferencing|AcroForm is not|is not an array|not a PDF/i,
    failure: {
      why: 'This PDF is damaged or not built the way the PDF standard says, so its fields cannot be read. Add a repaired or re-saved copy.',
      retry: false,
      download: false,
    },
  },
];

export function failureOf(error: string | undefined): Failure {
  const text = error?.trim() ?? '';
  if (!text) {
    return { why: 'Reading this PDF stopped on an unexpected problem of the service. Try again.', retry: true, download: false };
  }
  for (const f of FAILURES) if (f.match.test(text)) return f.failure;
  return { why: 'The service could not read this PDF’s fields. Try again; if it fails again, the file itself is the trouble.', retry: true, download: false };
}
