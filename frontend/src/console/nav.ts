import type { Org } from './model';

// The console's pages and how they move between each other, shared by the
// shell (Console.tsx) and the pages it shows.

export type Route =
  | { name: 'docs' }
  | { name: 'doc'; id: number }
  | { name: 'prompts'; pdf?: number }
  | { name: 'account' }
  | { name: 'missing' };

export function parseRoute(pathname: string, search: string): Route {
  const p = pathname.replace(/\/+$/, '');
  const params = new URLSearchParams(search);
  if (p === '/admin' || p === '/admin/docs') return { name: 'docs' };
  const m = /^\/admin\/docs\/(\d+)$/.exec(p);
  if (m) return { name: 'doc', id: Number(m[1]) };
  if (p === '/admin/account') return { name: 'account' };
  if (p === '/admin/prompts') {
    const pdf = Number(params.get('pdf'));
    return { name: 'prompts', pdf: pdf > 0 ? pdf : undefined };
  }
  return { name: 'missing' };
}

export interface Nav {
  org?: Org;
  go: (href: string) => void;
  link: (href: string) => (e: MouseEvent) => void;
}

// A console address that keeps the chosen organisation.
export function withOrg(href: string, org?: Org): string {
  if (!org) return href;
  const u = new URL(href, location.origin);
  u.searchParams.set('org', String(org.id));
  return u.pathname + u.search;
}
