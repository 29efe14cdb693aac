import { render } from 'preact';
import { type MutableRef, useCallback, useEffect, useRef, useState } from 'preact/hooks';
import { ApiError, onSessionEnded, qs } from '../api';
import { getOrgs, getUser, LOGOUT_PATH, logout } from '../endpoints';
import { SESSION_ENDED_TEXT, signInHref, SignInForm } from '../login/Login';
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

const PAGE_NAMES: Record<Route['name'], string> = {
  docs: 'Documents',
  doc: 'Document',
  prompts: 'Prompts',
  account: 'Account',
  missing: 'Not found',
};

function ConsoleApp() {
  const main = useRef<HTMLElement>(null);
  const { user, orgs, fatal, setFatal, ended, signedInAgain } = useSession();
  const { loc, go, link } = useHistory(main);
  const route = parseRoute(loc.path, loc.search);
  const orgParam = Number(new URLSearchParams(loc.search).get('org'));
  const org = orgs?.find((o) => o.id === orgParam) ?? orgs?.[0];
  const nav: Nav = { org, go: (h) => go(withOrg(h, org)), link: (h) => link(withOrg(h, org)) };

  useEffect(() => {
    document.title = `${PAGE_NAMES[route.name]}${org ? ' · ' + org.name : ''} · PDF Velmar console`;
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

  return (
    <>
      <a class="skip-link" href="#main">
        Skip to content
      </a>
      <ConsoleHeader route={route} org={org} orgs={orgs} user={ended ? '' : user} go={go} link={link} onSignOut={signOut} />
      {ended && <SignInAgain user={user} onSignedIn={signedInAgain} />}
      <main ref={main} id="main" class="console-main" tabIndex={-1}>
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
        {orgs && <ConsolePage route={route} org={org} orgs={orgs} user={user} nav={nav} docsHref={withOrg('/admin', org)} link={link} />}
      </main>
    </>
  );
}

// How often a return to the tab checks that the session still holds.
const SESSION_CHECK_MS = 10_000;

// The signed-in user and their organisations. Once any call finds the session
// ended (signed out in another tab, expired, ended by a password change), the
// sign-in page: at once, or over the page while it holds unsaved edits, so
// that signing in again lets them be saved.
function useSession() {
  const [user, setUser] = useState('');
  const [orgs, setOrgs] = useState<Org[] | null>(null);
  const [fatal, setFatal] = useState('');
  const [ended, setEnded] = useState(false);
  useEffect(() => {
    // Without a session from the start (a page kept by the browser, or an old
    // link), the sign-in page is all there is to say; one that ends later is said so.
    let started = false;
    onSessionEnded(() => {
      if (started) setEnded(true);
      else location.replace(signInHref(location.pathname + location.search, false));
    });
    Promise.all([getUser(), getOrgs()])
      .then(([u, o]) => {
        started = true;
        setUser(u.username);
        setOrgs(o ?? []);
      })
      .catch((e) => {
        if (e instanceof ApiError && e.status === 401) return;
        setFatal(explain(e, 'Loading the console'));
      });
    // Coming back to the tab tells at once whether the session still holds.
    let checked = Date.now();
    const check = () => {
      if (document.visibilityState !== 'visible' || Date.now() - checked < SESSION_CHECK_MS) return;
      checked = Date.now();
      getUser().catch(() => undefined);
    };
    document.addEventListener('visibilitychange', check);
    window.addEventListener('focus', check);
    return () => {
      onSessionEnded(null);
      document.removeEventListener('visibilitychange', check);
      window.removeEventListener('focus', check);
    };
  }, []);
  useEffect(() => {
    if (ended && !anyDirty()) location.replace(signInHref(location.pathname + location.search, true));
  }, [ended]);
  const signedInAgain = () => {
    setEnded(false);
    setFatal('');
    getUser()
      .then((u) => setUser(u.username))
      .catch(() => undefined);
  };
  return { user, orgs, fatal, setFatal, ended, signedInAgain };
}

// Signing in again over a page with unsaved edits; they stay in place.
function SignInAgain({ user, onSignedIn }: { user: string; onSignedIn: () => void }) {
  const dialog = useRef<HTMLDialogElement>(null);
  useEffect(() => {
    const d = dialog.current;
    if (d && !d.open) d.showModal();
  }, []);
  const leave = () => {
    if (!window.confirm('Leave for the sign-in page and lose your unsaved changes?')) return;
    clearDirty();
    location.replace(signInHref(location.pathname + location.search, true));
  };
  return (
    <dialog
      ref={dialog}
      class="session-dialog"
      aria-labelledby="session-title"
      // Escape would leave the page behind the dialog with nothing working.
      onCancel={(e) => e.preventDefault()}
    >
      <h2 id="session-title">Sign in again</h2>
      <p>{SESSION_ENDED_TEXT} Your unsaved changes are still here; once you are signed in, save them.</p>
      <SignInForm username={user} onSignedIn={onSignedIn} />
      <p>
        <button type="button" class="link-button" onClick={leave}>
          Leave without saving
        </button>
      </p>
    </dialog>
  );
}

// The address shown, moved by links and the browser's history; unsaved edits are asked about first.
function useHistory(main: MutableRef<HTMLElement | null>) {
  const [loc, setLoc] = useState({ path: location.pathname, search: location.search });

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

  const go = useCallback((href: string) => {
    if (!confirmLeave()) return;
    history.pushState(null, '', href);
    setLoc({ path: location.pathname, search: location.search });
    window.scrollTo(0, 0);
    main.current?.focus({ preventScroll: true });
  }, []);

  const link = useCallback(
    (href: string) => (e: MouseEvent) => {
      if (e.button !== 0 || e.metaKey || e.ctrlKey || e.shiftKey || e.altKey) return;
      e.preventDefault();
      go(href);
    },
    [go],
  );
  return { loc, go, link };
}

function ConsoleHeader(props: {
  route: Route;
  org?: Org;
  orgs: Org[] | null;
  user: string;
  go: (href: string) => void;
  link: (href: string) => (e: MouseEvent) => void;
  onSignOut: (e: Event) => void;
}) {
  const { route, org, orgs, user, link } = props;
  const docsHref = withOrg('/admin', org);
  const promptsHref = withOrg('/admin/prompts', org);
  return (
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
        {orgs && orgs.length > 1 && <OrgPick org={org} orgs={orgs} target={route.name === 'prompts' ? '/admin/prompts' : '/admin'} go={props.go} />}
        {orgs && orgs.length === 1 && <span class="org-name">{orgs[0].name}</span>}
        {user && (
          <a class="user" href="/admin/account" onClick={link('/admin/account')} aria-current={route.name === 'account' ? 'page' : undefined}>
            Signed in as {user}
          </a>
        )}
        <form method="post" action={LOGOUT_PATH} onSubmit={props.onSignOut}>
          <button type="submit" class="link-button">
            Sign out
          </button>
        </form>
      </div>
    </header>
  );
}

function OrgPick({ org, orgs, target, go }: { org?: Org; orgs: Org[]; target: string; go: (href: string) => void }) {
  return (
    <label class="org-pick">
      <span>Organisation</span>
      <select
        value={org?.id}
        onChange={(e) => {
          const id = (e.currentTarget as HTMLSelectElement).value;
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
  );
}

// The page the address names, once the organisations are known; the pages of
// an organisation need one.
function ConsolePage(props: {
  route: Route;
  org?: Org;
  orgs: Org[];
  user: string;
  nav: Nav;
  docsHref: string;
  link: (href: string) => (e: MouseEvent) => void;
}) {
  const { route, org, orgs, nav } = props;
  if (route.name === 'account') return <Account user={props.user} />;
  if (route.name === 'missing') {
    return (
      <section class="card">
        <h1>Page not found</h1>
        <p>
          <a href={props.docsHref} onClick={props.link(props.docsHref)}>
            Go to the documents
          </a>
        </p>
      </section>
    );
  }
  if (!org) return null;
  if (route.name === 'docs') return <Documents key={org.id} org={org} nav={nav} />;
  if (route.name === 'doc') return <DocumentPage key={route.id} id={route.id} orgs={orgs} nav={nav} />;
  return <Prompts key={org.id} org={org} pdf={route.pdf} nav={nav} />;
}
