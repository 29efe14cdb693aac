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
      return `${what} failed: your session has ended. Sign in again (keep this tab open to copy any unsaved text).`;
    case e.status === 403:
      return `${what} failed: you have no access to this (${e.message}).`;
    case e.status >= 500:
      return `${what} failed: the service had a problem (${e.message}). Try again in a moment.`;
    default:
      return `${what} failed: ${e.message}.`;
  }
}
