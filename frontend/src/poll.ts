// Polling with exponential back-off: quick at first (most documents are read
// in a second or two), then slower, never hammering the service.

export interface Backoff {
  initialMs: number;
  factor: number;
  maxMs: number;
}

export const DEFAULT_BACKOFF: Backoff = { initialMs: 500, factor: 1.6, maxMs: 5000 };

export function backoffDelay(attempt: number, b: Backoff = DEFAULT_BACKOFF): number {
  const d = b.initialMs * Math.pow(b.factor, Math.max(0, attempt));
  return Math.min(b.maxMs, Math.round(d));
}

export interface PollOptions<T> {
  backoff?: Backoff;
  signal?: AbortSignal;
  // Stop with an error after this many attempts (default: never).
  maxAttempts?: number;
  // Called with every answer, finished or not.
  onValue?: (value: T, attempt: number) => void;
  // Called when an attempt failed with an error worth retrying.
  onRetry?: (error: unknown, attempt: number) => void;
  // Which errors are retried; others end the polling at once.
  retryable?: (error: unknown) => boolean;
  sleep?: (ms: number, signal?: AbortSignal) => Promise<void>;
}

export class PollTimeout extends Error {
  constructor(attempts: number) {
    super(`still not finished after ${attempts} checks`);
    this.name = 'PollTimeout';
  }
}

export function sleep(ms: number, signal?: AbortSignal): Promise<void> {
  return new Promise((resolve, reject) => {
    if (signal?.aborted) return reject(new DOMException('aborted', 'AbortError'));
    const t = setTimeout(() => {
      signal?.removeEventListener('abort', onAbort);
      resolve();
    }, ms);
    const onAbort = () => {
      clearTimeout(t);
      reject(new DOMException('aborted', 'AbortError'));
    };
    signal?.addEventListener('abort', onAbort, { once: true });
  });
}

// Calls `check` until `done` holds for its answer, waiting backoffDelay(n)
// between attempts. The first check runs at once.
export async function pollUntil<T>(
  check: () => Promise<T>,
  done: (value: T) => boolean,
  opts: PollOptions<T> = {},
): Promise<T> {
  const wait = opts.sleep ?? sleep;
  const retryable = opts.retryable ?? (() => false);
  for (let attempt = 0; ; attempt++) {
    if (opts.signal?.aborted) throw new DOMException('aborted', 'AbortError');
    if (opts.maxAttempts !== undefined && attempt >= opts.maxAttempts) throw new PollTimeout(attempt);
    try {
      const value = await check();
      opts.onValue?.(value, attempt);
      if (done(value)) return value;
    } catch (e) {
      if (!retryable(e)) throw e;
      opts.onRetry?.(e, attempt);
    }
    await wait(backoffDelay(attempt, opts.backoff), opts.signal);
  }
}
