import { useEffect, useRef, useState } from 'preact/hooks';
import { ApiError, NETWORK_MESSAGE } from '../api';
import { login } from '../endpoints';

export function Login() {
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState('');
  const errRef = useRef<HTMLParagraphElement>(null);

  useEffect(() => {
    document.title = 'Sign in · PDF Velmar';
  }, []);

  const submit = async (e: Event) => {
    e.preventDefault();
    const form = e.currentTarget as HTMLFormElement;
    const data = new FormData(form);
    setBusy(true);
    setError('');
    try {
      await login(String(data.get('username') ?? ''), String(data.get('password') ?? ''));
      location.assign('/admin');
      return;
    } catch (err) {
      const status = err instanceof ApiError ? err.status : 0;
      // Never say which of the two was wrong.
      const wait = err instanceof ApiError ? err.retryAfter : undefined;
      setError(
        status === 401 || status === 400
          ? 'Sign-in failed: the user name and password do not match an account.'
          : status === 429
            ? `Too many failed sign-ins. Wait ${wait ?? 'a few'} second${wait === 1 ? '' : 's'} and try again.`
          : status === 0
            ? NETWORK_MESSAGE
            : `Sign-in is not possible right now (${(err as Error).message}). Try again in a moment.`,
      );
      setBusy(false);
      requestAnimationFrame(() => errRef.current?.focus());
    }
  };

  return (
    <main id="main" class="page login-page">
      <section class="card login-card" aria-labelledby="login-title">
        <p class="brand">
          <img src="/assets/favicon.svg" alt="" width="22" height="22" />
          <span>PDF Velmar</span>
        </p>
        <h1 id="login-title">Sign in to the console</h1>
        <form onSubmit={submit} class="stack">
          <label>
            User name
            <input name="username" autocomplete="username" required autoFocus />
          </label>
          <label>
            Password
            <input name="password" type="password" autocomplete="current-password" required />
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
      </section>
    </main>
  );
}
