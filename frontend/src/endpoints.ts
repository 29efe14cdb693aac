// Every endpoint of the service the front end calls, with the shapes of its
// requests and answers. Pages call these functions and never build an API
// address themselves; errors arrive as ApiError (see api.ts).
import { getJSON, postJSON, qs, send } from './api';
import type { Answer } from './formdom';
import type { FieldInfo } from './public/fields';
import type {
  AdminPDF,
  BoxChange,
  BoxKind,
  BoxState,
  DocumentPage,
  MarkdownVersion,
  Org,
  PDFField,
  PromptsAnswer,
  PromptVersion,
} from './console/model';

const PUBLIC = {
  document: '/api/pdf',
  form: '/api/pdf/form',
  fields: '/api/pdf/fields',
  info: '/api/pdf/info',
  page: '/api/pdf/page',
  fill: '/api/pdf/fill',
  fillFields: '/api/pdf/fill-fields',
} as const;

const CONSOLE = {
  login: '/admin/api/login',
  logout: '/admin/api/logout',
  user: '/admin/api/user',
  orgs: '/admin/api/orgs',
  password: '/admin/api/password',
  documents: '/admin/api/documents',
  retry: '/admin/api/documents/retry',
  add: '/admin/api/documents/add',
  document: '/admin/api/document',
  pdfs: '/admin/api/pdfs',
  markdown: '/admin/api/markdown',
  save: '/admin/api/save',
  versions: '/admin/api/versions',
  version: '/admin/api/versions/get',
  preview: '/admin/api/preview',
  boxes: '/admin/api/boxes',
  boxAdd: '/admin/api/boxes/add',
  boxRemove: '/admin/api/boxes/remove',
  boxRestore: '/admin/api/boxes/restore',
  llm: '/admin/api/llm',
  reprocess: '/admin/api/llm/reprocess',
  prompts: '/admin/api/prompts',
  promptSave: '/admin/api/prompts/save',
  promptToggle: '/admin/api/prompts/toggle',
  promptDelete: '/admin/api/prompts/delete',
  promptVersions: '/admin/api/prompt-versions',
  promptVersion: '/admin/api/prompt-versions/get',
} as const;

const at = (path: string, params: Record<string, string | number>) => `${path}?${qs(params)}`;

// ---- The public form ----

// A document as the public routes show it; adding one answers only id and status.
export interface PublicDocument {
  id: number;
  url?: string;
  status: string;
  error?: string;
  page_count?: number;
}

// The stored document's own title and the Markdown its form is made from.
export interface DocumentInfo {
  title?: string;
  markdown?: string;
  // The language the document declares (/Lang), or empty.
  lang?: string;
}

export const getDocument = (id: number, signal?: AbortSignal) =>
  getJSON<PublicDocument>(at(PUBLIC.document, { id }), signal);

export async function addDocument(url: string): Promise<PublicDocument> {
  const res = await send(at(PUBLIC.document, { url }), { method: 'POST' });
  return (await res.json()) as PublicDocument;
}

export async function getFormHTML(id: number, signal?: AbortSignal): Promise<string> {
  return (await send(at(PUBLIC.form, { id }), { signal })).text();
}

export const getFields = (id: number, signal?: AbortSignal) => getJSON<FieldInfo[]>(at(PUBLIC.fields, { id }), signal);

// The same list as the console reads it: the boxes of each field.
export const getFieldBoxes = (id: number) => getJSON<PDFField[]>(at(PUBLIC.fields, { id }));

export const getDocumentInfo = (id: number, signal?: AbortSignal) =>
  getJSON<DocumentInfo>(at(PUBLIC.info, { id }), signal);

// The address of a drawn page, for an <img>.
export const pageImageURL = (id: number, page: number, width: number) => at(PUBLIC.page, { id, page, width });

// The filled PDF: answers by the form's controls, or by field index when
// byIndex (fields outside the form's text were answered).
export async function fillPDF(id: number, answers: Answer[], byIndex: boolean): Promise<Blob> {
  const res = await send(at(byIndex ? PUBLIC.fillFields : PUBLIC.fill, { id }), {
    method: 'POST',
    headers: { 'Content-Type': 'application/json' },
    body: JSON.stringify(answers),
  });
  return res.blob();
}

// ---- The console ----

export interface MarkdownAnswer {
  markdown: string;
  source?: 'custom' | 'generated';
  version_id?: number;
}

export interface SaveAnswer {
  warnings?: unknown;
}

export interface PromptSave {
  org_id: number;
  pdf_id?: number;
  prompt_type: string;
  prompt_content: string;
}

export const login = (username: string, password: string) => postJSON<unknown>(CONSOLE.login, { username, password });

// The address the sign-out form posts to when scripts do not run.
export const LOGOUT_PATH = CONSOLE.logout;

// The service takes the sign-out only as JSON from its own pages.
export const logout = () =>
  send(CONSOLE.logout, { method: 'POST', headers: { 'Content-Type': 'application/json' }, body: '{}' });

export const getUser = () => getJSON<{ username: string }>(CONSOLE.user);

export const getOrgs = () => getJSON<Org[] | null>(CONSOLE.orgs);

export const changePassword = (current: string, next: string) =>
  postJSON<unknown>(CONSOLE.password, { current_password: current, new_password: next });

export const listDocuments = (
  q: { org_id: number; status: string; q: string; offset: number; limit: number },
  signal?: AbortSignal,
) => getJSON<DocumentPage>(at(CONSOLE.documents, q), signal);

export const retryDocument = (id: number) => postJSON<unknown>(at(CONSOLE.retry, { id }));

export const addOrgDocument = (orgId: number, url: string) =>
  postJSON<{ id: number; status: string }>(CONSOLE.add, { org_id: orgId, url });

export const getAdminDocument = (id: number) => getJSON<AdminPDF>(at(CONSOLE.document, { id }));

export const getOrgPDFs = (orgId: number) => getJSON<AdminPDF[] | null>(at(CONSOLE.pdfs, { org_id: orgId }));

export const getMarkdown = (id: number) => getJSON<MarkdownAnswer>(at(CONSOLE.markdown, { id }));

// An empty Markdown goes back to the one generated from the PDF.
export const saveMarkdown = (id: number, markdown: string) => postJSON<SaveAnswer>(at(CONSOLE.save, { id }), { markdown });

export const getVersions = (id: number) => getJSON<MarkdownVersion[] | null>(at(CONSOLE.versions, { id }));

export const getVersion = (versionId: number) => getJSON<MarkdownVersion>(at(CONSOLE.version, { version_id: versionId }));

export const getPreview = (id: number) => getJSON<{ html: string }>(at(CONSOLE.preview, { id }));

export const getLLMState = () => getJSON<{ enabled: boolean }>(CONSOLE.llm);

export const reprocess = (id: number) => postJSON<unknown>(at(CONSOLE.reprocess, { id }));

export const getPrompts = (orgId: number) => getJSON<PromptsAnswer>(at(CONSOLE.prompts, { org_id: orgId }));

export const savePrompt = (p: PromptSave) => postJSON<unknown>(CONSOLE.promptSave, p);

export const togglePrompt = (overrideId: number, active: boolean) =>
  postJSON<unknown>(CONSOLE.promptToggle, { override_id: overrideId, active });

export const deletePrompt = (id: number) => postJSON<unknown>(CONSOLE.promptDelete, { id });

export const getPromptVersions = (overrideId: number) =>
  getJSON<PromptVersion[] | null>(at(CONSOLE.promptVersions, { override_id: overrideId }));

export const getPromptVersion = (versionId: number) =>
  getJSON<PromptVersion>(at(CONSOLE.promptVersion, { version_id: versionId }));

// The boxes found on a printed form's pages as staff corrected them.
export const getBoxes = (id: number) => getJSON<BoxState>(at(CONSOLE.boxes, { id }));

export const addBox = (id: number, page: number, view: [number, number, number, number], kind: BoxKind) =>
  postJSON<BoxChange>(at(CONSOLE.boxAdd, { id }), { page, view, kind });

export const removeBox = (id: number, idx: number) => postJSON<BoxChange>(at(CONSOLE.boxRemove, { id }), { idx });

export const restoreBoxes = (id: number, version: number) => postJSON<BoxChange>(at(CONSOLE.boxRestore, { id }), { version });
