// Thin fetch helpers. The service answers errors either as JSON {"error": "..."}
// or as plain text; both become an ApiError carrying the service's own words.

export class ApiError extends Error {
  constructor(
    message: string,
    readonly status: number,
    // The JSON error body, when the service sent one (it may carry details beside "error").
    readonly body?: Record<string, unknown>,
    // Seconds the service asks to wait before trying again (Retry-After), when it says.
    readonly retryAfter?: number,
  ) {
    super(message);
    this.name = 'ApiError';
  }
}

export const NETWORK_MESSAGE = 'Could not reach the service. Check your connection and try again.';

async function readError(res: Response): Promise<{ message: string; body?: Record<string, unknown> }> {
  let text = '';
  try {
    text = await res.text();
  } catch {
    // A broken body still leaves the status to report.
  }
  if ((res.headers.get('content-type') ?? '').includes('json')) {
    try {
      const body = JSON.parse(text);
      if (body && typeof body.error === 'string' && body.error) return { message: body.error, body };
    } catch {
      // Fall through to the raw text.
    }
  }
  const trimmed = text.trim();
  return { message: trimmed || `The service answered ${res.status}${res.statusText ? ' ' + res.statusText : ''}.` };
}

export async function errorText(res: Response): Promise<string> {
  return (await readError(res)).message;
}

// Called when a console call finds its session ended (401 from anything but
// the sign-in itself, where 401 means a wrong password).
const CONSOLE_API = '/admin/api/';
const SIGN_IN = '/admin/api/login';
let sessionEnded: (() => void) | null = null;
export function onSessionEnded(fn: (() => void) | null): void {
  sessionEnded = fn;
}

export async function send(path: string, init?: RequestInit): Promise<Response> {
  let res: Response;
  try {
    res = await fetch(path, { credentials: 'same-origin', ...init });
  } catch (e) {
    if (e instanceof DOMException && e.name === 'AbortError') throw e;
    throw new ApiError(NETWORK_MESSAGE, 0);
  }
  if (!res.ok) {
    if (res.status === 401 && path.startsWith(CONSOLE_API) && !path.startsWith(SIGN_IN)) sessionEnded?.();
    const { message, body } = await readError(res);
    const wait = Number(res.headers.get('Retry-After') ?? '');
    throw new ApiError(message, res.status, body, Number.isFinite(wait) && wait > 0 ? wait : undefined);
  }
  return res;
}

export async function getJSON<T>(path: string, signal?: AbortSignal): Promise<T> {
  const res = await send(path, { signal });
  return (await res.json()) as T;
}

// Always a JSON body: the console takes state changes only as JSON from its own pages.
export async function postJSON<T>(path: string, body: unknown = {}): Promise<T> {
  const res = await send(path, {
    method: 'POST',
    headers: { 'Content-Type': 'application/json' },
    body: JSON.stringify(body),
  });
  return (await res.json()) as T;
}

// Errors worth waiting out: the network or the service itself failing.
export function isTransient(e: unknown): boolean {
  return e instanceof ApiError && (e.status === 0 || e.status >= 500);
}

export function qs(params: Record<string, string | number>): string {
  return new URLSearchParams(Object.entries(params).map(([k, v]) => [k, String(v)])).toString();
}

// Only http(s) addresses become links; anything else is shown as text.
export function safeHref(url: string): string | undefined {
  try {
    const u = new URL(url);
    return u.protocol === 'http:' || u.protocol === 'https:' ? u.href : undefined;
  } catch {
    return undefined;
  }
}
