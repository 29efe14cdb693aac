import { describe, expect, it } from 'vitest';
import { newPasswordProblem } from './Account';

describe('newPasswordProblem', () => {
  it.each([
    ['short', 'short', /at least 12 characters/],
    // Twelve characters, some of them two bytes: long enough.
    ['ééééééfghijk', 'ééééééfghijk', /^$/],
    ['x'.repeat(73), 'x'.repeat(73), /too long/],
    ['a long password', 'a long passw0rd', /differ/],
    ['a long password', 'a long password', /^$/],
  ])('%s', (pw, again, want) => {
    expect(newPasswordProblem(pw, again)).toMatch(want);
  });
});
