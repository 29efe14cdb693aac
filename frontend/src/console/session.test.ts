import { afterEach, describe, expect, it, vi } from 'vitest';
import { ApiError, onSessionEnded, send } from '../api';

// A 401 from a console call means the session is gone; from the sign-in it means a wrong password.
describe('an ended session', () => {
  afterEach(() => {
    onSessionEnded(null);
    vi.unstubAllGlobals();
  });

  it.each([
    ['/admin/api/documents?org_id=1', 401, true],
    ['/admin/api/save?id=1', 401, true],
    ['/admin/api/login', 401, false],
    ['/admin/api/documents?org_id=1', 403, false],
    ['/api/pdf?id=1', 401, false],
  ])('%s answered %i', async (path, status, ended) => {
    vi.stubGlobal('fetch', async () => new Response('{"error":"unauthorized"}', { status, headers: { 'Content-Type': 'application/json' } }));
    const seen = vi.fn();
    onSessionEnded(seen);
    await expect(send(path)).rejects.toBeInstanceOf(ApiError);
    expect(seen).toHaveBeenCalledTimes(ended ? 1 : 0);
  });
});
