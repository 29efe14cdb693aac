import { useEffect, useRef, useState } from 'preact/hooks';
import { ApiError, NETWORK_MESSAGE } from '../api';
import { login } from '../endpoints';

export const SIGN_IN_PATH = '/admin/login';
export const SESSION_ENDED_TEXT = 'Your session has ended. Sign in again to go on.';

// The sign-in page's address for coming back to a console page: it returns
// there once signed in.
export function signInHref(back: string, ended: boolean): string {
  const q = new URLSearchParams();
  if (back && back !== '/admin') q.set('next', back);
  if (ended) q.set('ended', '1');
  const s = q.toString();
  return s ? `${SIGN_IN_PATH}?${s}` : SIGN_IN_PATH;
}

// Where to go once signed in: a console page of this site, never elsewhere.
export function afterSignIn(search: string, origin: string): string {
  const next = new URLSearchParams(search).get('next');
  if (!next || !next.startsWith('/') || next.startsWith('//')) return '/admin';
  try {
    const u = new URL(next, origin);
    const inConsole = u.pathname === '/admin' || u.pathname.startsWith('/admin/');
    if (u.origin !== origin || !inConsole || u.pathname.startsWith(SIGN_IN_PATH)) return '/admin';
    return u.pathname + u.search + u.hash;
  } catch {
    return '/admin';
  }
}

function signInError(err: unknown): string {
  const status = err instanceof ApiError ? err.status : 0;
  // Never say which of the two was wrong.
  const wait = err instanceof ApiError ? err.retryAfter : undefined;
  return status === 401 || status === 400
    ? 'Sign-in failed: the user name and password do not match an account.'
    : status === 429
      ? `Too many failed sign-ins. Wait ${wait ?? 'a few'} second${wait === 1 ? '' : 's'} and try again.`
      : status === 0
        ? NETWORK_MESSAGE
        : `Sign-in is not possible right now (${(err as Error).message}). Try again in a moment.`;
}

// The user name and password form; onSignedIn runs once the service has made a session.
export function SignInForm({ onSignedIn, username }: { onSignedIn: () => void; username?: string }) {
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState('');
  const errRef = useRef<HTMLParagraphElement>(null);

  const submit = async (e: Event) => {
    e.preventDefault();
    const form = e.currentTarget as HTMLFormElement;
    const data = new FormData(form);
    setBusy(true);
    setError('');
    try {
      await login(String(data.get('username') ?? ''), String(data.get('password') ?? ''));
      onSignedIn();
      return;
    } catch (err) {
      setError(signInError(err));
      setBusy(false);
      requestAnimationFrame(() => errRef.current?.focus());
    }
  };

  return (
    <form onSubmit={submit} class="stack">
      <label>
        User name
        <input name="username" autocomplete="username" required autoFocus={!username} defaultValue={username} />
      </label>
      <label>
        Password
        <input name="password" type="password" autocomplete="current-password" required autoFocus={!!username} />
      </label>
      {error && (
        <p ref={errRef} tabIndex={-1} class="form-error" role="alert">
          {error}
        </p>
      )}
      <button type="submit" class="primary" disabled={busy}>
        {busy ? 'Signing in…' : 'Sign in'}
      </button>
    </form>
  );
}

export function Login() {
  useEffect(() => {
    document.title = 'Sign in · PDF Velmar';
  }, []);
  const ended = new URLSearchParams(location.search).get('ended') === '1';

  return (
    <main id="main" class="page login-page">
      <section class="card login-card" aria-labelledby="login-title">
        <p class="brand">
          <img src="/assets/favicon.svg" alt="" width="22" height="22" />
          <span>PDF Velmar</span>
        </p>
        <h1 id="login-title">Sign in to the console</h1>
        {ended && (
          <p class="note" role="status">
            {SESSION_ENDED_TEXT}
          </p>
        )}
        <SignInForm onSignedIn={() => location.assign(afterSignIn(location.search, location.origin))} />
      </section>
    </main>
  );
}
