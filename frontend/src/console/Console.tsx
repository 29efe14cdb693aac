import { render } from 'preact';
import { useCallback, useEffect, useState } from 'preact/hooks';
import { ApiError, qs } from '../api';
import { getOrgs, getUser, LOGOUT_PATH, logout } from '../endpoints';
import { anyDirty, clearDirty, confirmLeave, installUnloadGuard, LEAVE_QUESTION } from './dirty';
import { DocumentPage } from './DocumentPage';
import { Documents } from './Documents';
import { Account } from './Account';
import { Prompts } from './Prompts';
import { explain, Org } from './model';
import { Nav, parseRoute, Route, withOrg } from './nav';
import './console.css';

export function mountConsole(root: HTMLElement) {
  installUnloadGuard();
  render(<ConsoleApp />, root);
}

function ConsoleApp() {
  const [loc, setLoc] = useState({ path: location.pathname, search: location.search });
  const [user, setUser] = useState('');
  const [orgs, setOrgs] = useState<Org[] | null>(null);
  const [fatal, setFatal] = useState('');

  useEffect(() => {
    Promise.all([getUser(), getOrgs()])
      .then(([u, o]) => {
        setUser(u.username);
        setOrgs(o ?? []);
      })
      .catch((e) => {
        if (e instanceof ApiError && e.status === 401) {
          location.assign('/admin/login');
          return;
        }
        setFatal(explain(e, 'Loading the console'));
      });
  }, []);

  useEffect(() => {
    const onPop = () => {
      if (anyDirty() && !window.confirm(LEAVE_QUESTION)) {
        // Stay: put the address of the page still shown back in place.
        history.pushState(null, '', loc.path + loc.search);
        return;
      }
      clearDirty();
      setLoc({ path: location.pathname, search: location.search });
    };
    window.addEventListener('popstate', onPop);
    return () => window.removeEventListener('popstate', onPop);
  }, [loc]);

  const route = parseRoute(loc.path, loc.search);
  const orgParam = Number(new URLSearchParams(loc.search).get('org'));
  const org = orgs?.find((o) => o.id === orgParam) ?? orgs?.[0];

  const go = useCallback((href: string) => {
    if (!confirmLeave()) return;
    history.pushState(null, '', href);
    setLoc({ path: location.pathname, search: location.search });
    window.scrollTo(0, 0);
    document.getElementById('main')?.focus({ preventScroll: true });
  }, []);

  const link = useCallback(
    (href: string) => (e: MouseEvent) => {
      if (e.button !== 0 || e.metaKey || e.ctrlKey || e.shiftKey || e.altKey) return;
      e.preventDefault();
      go(href);
    },
    [go],
  );

  const nav: Nav = { org, go: (h) => go(withOrg(h, org)), link: (h) => link(withOrg(h, org)) };

  useEffect(() => {
    const names: Record<Route['name'], string> = {
      docs: 'Documents',
      doc: 'Document',
      prompts: 'Prompts',
      account: 'Account',
      missing: 'Not found',
    };
    document.title = `${names[route.name]}${org ? ' · ' + org.name : ''} · PDF Velmar console`;
  }, [route.name, org?.id]);

  const signOut = async (e: Event) => {
    e.preventDefault();
    if (!confirmLeave()) return;
    clearDirty();
    try {
      await logout();
    } catch (err) {
      setFatal(explain(err, 'Signing out'));
      return;
    }
    location.assign('/admin/login');
  };

  const docsHref = withOrg('/admin', org);
  const promptsHref = withOrg('/admin/prompts', org);

  return (
    <>
      <a class="skip-link" href="#main">
        Skip to content
      </a>
      <header class="console-header">
        <a class="brand" href={docsHref} onClick={link(docsHref)}>
          <img src="/assets/favicon.svg" alt="" width="22" height="22" />
          <span>PDF Velmar</span>
        </a>
        <nav aria-label="Console">
          <a href={docsHref} onClick={link(docsHref)} aria-current={route.name === 'docs' || route.name === 'doc' ? 'page' : undefined}>
            Documents
          </a>
          <a href={promptsHref} onClick={link(promptsHref)} aria-current={route.name === 'prompts' ? 'page' : undefined}>
            Prompts
          </a>
        </nav>
        <div class="header-end">
          {orgs && orgs.length > 1 && (
            <label class="org-pick">
              <span>Organisation</span>
              <select
                value={org?.id}
                onChange={(e) => {
                  const id = (e.currentTarget as HTMLSelectElement).value;
                  const target = route.name === 'prompts' ? '/admin/prompts' : '/admin';
                  go(`${target}?${qs({ org: id })}`);
                }}
              >
                {orgs.map((o) => (
                  <option value={o.id} key={o.id}>
                    {o.name}
                  </option>
                ))}
              </select>
            </label>
          )}
          {orgs && orgs.length === 1 && <span class="org-name">{orgs[0].name}</span>}
          {user && (
            <a class="user" href="/admin/account" onClick={link('/admin/account')} aria-current={route.name === 'account' ? 'page' : undefined}>
              Signed in as {user}
            </a>
          )}
          <form method="post" action={LOGOUT_PATH} onSubmit={signOut}>
            <button type="submit" class="link-button">
              Sign out
            </button>
          </form>
        </div>
      </header>
      <main id="main" class="console-main" tabIndex={-1}>
        {fatal && (
          <p class="form-error" role="alert">
            {fatal}
          </p>
        )}
        {!fatal && orgs === null && <p role="status">Loading…</p>}
        {orgs && orgs.length === 0 && (
          <section class="card">
            <h1>No organisation</h1>
            <p>Your account does not belong to any organisation yet. Ask whoever runs this service to add you to one.</p>
          </section>
        )}
        {orgs && org && route.name === 'docs' && <Documents key={org.id} org={org} nav={nav} />}
        {orgs && org && route.name === 'doc' && <DocumentPage key={route.id} id={route.id} orgs={orgs} nav={nav} />}
        {orgs && org && route.name === 'prompts' && <Prompts key={org.id} org={org} pdf={route.pdf} nav={nav} />}
        {orgs && route.name === 'account' && <Account user={user} />}
        {orgs && route.name === 'missing' && (
          <section class="card">
            <h1>Page not found</h1>
            <p>
              <a href={docsHref} onClick={link(docsHref)}>
                Go to the documents
              </a>
            </p>
          </section>
        )}
      </main>
    </>
  );
}
