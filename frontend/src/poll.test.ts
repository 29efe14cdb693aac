import { describe, expect, it } from 'vitest';
import { ApiError, isTransient } from './api';
import { backoffDelay, pollUntil, PollTimeout } from './poll';

describe('backoffDelay', () => {
  it('grows by the factor and stops at the ceiling', () => {
    const delays = Array.from({ length: 8 }, (_, n) => backoffDelay(n));
    expect(delays).toEqual([500, 800, 1280, 2048, 3277, 5000, 5000, 5000]);
    expect(backoffDelay(3, { initialMs: 100, factor: 2, maxMs: 10000 })).toBe(800);
  });
});

function script<T>(steps: Array<T | Error>) {
  let i = 0;
  return {
    calls: () => i,
    check: async () => {
      const s = steps[Math.min(i++, steps.length - 1)];
      if (s instanceof Error) throw s;
      return s;
    },
  };
}

describe('pollUntil', () => {
  it('checks at once, then waits longer between each check until done', async () => {
    const waits: number[] = [];
    const s = script(['processing', 'processing', 'processing', 'completed']);
    const seen: string[] = [];
    const v = await pollUntil(s.check, (x) => x === 'completed', {
      sleep: async (ms) => void waits.push(ms),
      onValue: (x) => seen.push(x),
    });
    expect(v).toBe('completed');
    expect(s.calls()).toBe(4);
    expect(waits).toEqual([500, 800, 1280]);
    expect(seen).toEqual(['processing', 'processing', 'processing', 'completed']);
  });

  it('waits out network and server failures, but not other errors', async () => {
    const retried: unknown[] = [];
    const s = script<string>([new ApiError('down', 0), new ApiError('boom', 502), 'completed']);
    const v = await pollUntil(s.check, (x) => x === 'completed', {
      sleep: async () => {},
      retryable: isTransient,
      onRetry: (e) => retried.push(e),
    });
    expect(v).toBe('completed');
    expect(retried).toHaveLength(2);

    const notFound = script<string>([new ApiError('pdf not found: 3', 404), 'completed']);
    await expect(
      pollUntil(notFound.check, () => true, { sleep: async () => {}, retryable: isTransient }),
    ).rejects.toThrow('pdf not found: 3');
    expect(notFound.calls()).toBe(1);
  });

  it('gives up after maxAttempts', async () => {
    const s = script(['processing']);
    await expect(pollUntil(s.check, () => false, { sleep: async () => {}, maxAttempts: 3 })).rejects.toBeInstanceOf(
      PollTimeout,
    );
    expect(s.calls()).toBe(3);
  });

  it('stops when aborted during a wait', async () => {
    const ctrl = new AbortController();
    const s = script(['processing']);
    const p = pollUntil(s.check, () => false, { signal: ctrl.signal, backoff: { initialMs: 60000, factor: 1, maxMs: 60000 } });
    await new Promise((r) => setTimeout(r, 10));
    ctrl.abort();
    await expect(p).rejects.toMatchObject({ name: 'AbortError' });
    expect(s.calls()).toBe(1);
  });
});
