import { useRef, useState } from 'preact/hooks';
import { ApiError } from '../api';
import { changePassword } from '../endpoints';
import { explain } from './model';

export const MIN_PASSWORD_CHARS = 12;

// What is wrong with the two entries of a new password, or '' when they may be sent.
export function newPasswordProblem(pw: string, again: string): string {
  if ([...pw].length < MIN_PASSWORD_CHARS) return `The new password needs at least ${MIN_PASSWORD_CHARS} characters.`;
  if (new TextEncoder().encode(pw).length > 72) return 'The new password is too long (at most 72 bytes).';
  if (pw !== again) return 'The two entries of the new password differ.';
  return '';
}

export function Account({ user }: { user: string }) {
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState('');
  const [done, setDone] = useState('');
  const errRef = useRef<HTMLParagraphElement>(null);

  const submit = async (e: Event) => {
    e.preventDefault();
    const form = e.currentTarget as HTMLFormElement;
    const data = new FormData(form);
    const current = String(data.get('current') ?? '');
    const pw = String(data.get('new') ?? '');
    const again = String(data.get('again') ?? '');
    setDone('');
    const problem = newPasswordProblem(pw, again);
    if (problem) {
      setError(problem);
      requestAnimationFrame(() => errRef.current?.focus());
      return;
    }
    setBusy(true);
    setError('');
    try {
      await changePassword(current, pw);
      form.reset();
      setDone('Your password is changed. Every other session of your account was signed out.');
    } catch (err) {
      setError(
        err instanceof ApiError && (err.status === 403 || err.status === 400 || err.status === 429)
          ? `${err.message.charAt(0).toUpperCase()}${err.message.slice(1)}.`
          : explain(err, 'Changing the password'),
      );
      requestAnimationFrame(() => errRef.current?.focus());
    } finally {
      setBusy(false);
    }
  };

  return (
    <section class="card account" aria-labelledby="account-title">
      <h1 id="account-title">Your account</h1>
      <p>Signed in as {user}.</p>
      <h2>Change your password</h2>
      <form onSubmit={submit} class="stack">
        <input type="text" name="username" autocomplete="username" value={user} hidden readOnly />
        <label>
          Current password
          <input name="current" type="password" autocomplete="current-password" required />
        </label>
        <label>
          New password (at least {MIN_PASSWORD_CHARS} characters)
          <input name="new" type="password" autocomplete="new-password" required minLength={MIN_PASSWORD_CHARS} />
        </label>
        <label>
          New password again
          <input name="again" type="password" autocomplete="new-password" required />
        </label>
        {error && (
          <p ref={errRef} tabIndex={-1} class="form-error" role="alert">
            {error}
          </p>
        )}
        <div role="status" aria-live="polite">
          {done && <p class="note ok">{done}</p>}
        </div>
        <button type="submit" class="primary" disabled={busy}>
          {busy ? 'Changing…' : 'Change the password'}
        </button>
      </form>
    </section>
  );
}
