import { describe, expect, it } from 'vitest';
import { afterSignIn, signInHref } from './Login';

describe('the way back after signing in', () => {
  const origin = 'https://forms.example.org';
  it.each([
    ['', '/admin'],
    ['?next=%2Fadmin%2Fdocs%2F5%3Forg%3D2', '/admin/docs/5?org=2'],
    ['?next=/admin/prompts&ended=1', '/admin/prompts'],
    // Never away from the console, nor back to the sign-in page.
    ['?next=https://evil.example/admin', '/admin'],
    ['?next=//evil.example/admin', '/admin'],
    ['?next=/\\evil.example/admin', '/admin'],
    ['?next=/pdf?id=1', '/admin'],
    ['?next=/administrator', '/admin'],
    ['?next=/admin/login?next=/admin', '/admin'],
  ])('%s', (search, want) => {
    expect(afterSignIn(search, origin)).toBe(want);
  });

  it('is carried by the sign-in address', () => {
    expect(signInHref('/admin', false)).toBe('/admin/login');
    expect(signInHref('/admin', true)).toBe('/admin/login?ended=1');
    const href = signInHref('/admin/docs/5?org=2', true);
    expect(afterSignIn(new URL(href, origin).search, origin)).toBe('/admin/docs/5?org=2');
  });
});
