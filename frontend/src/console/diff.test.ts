import { describe, expect, it } from 'vitest';
import { lineDiff } from './diff';

const show = (before: string, after: string) =>
  lineDiff(before, after)
    ?.map((l) => (l.kind === 'same' ? ' ' : l.kind === 'removed' ? '-' : '+') + l.text)
    .join('\n');

describe('lineDiff', () => {
  it.each([
    ['same text', 'a\nb', 'a\nb', ' a\n b'],
    ['a line changed', 'a\nb\nc', 'a\nB\nc', ' a\n-b\n+B\n c'],
    ['a line added at the end', 'a', 'a\nb', ' a\n+b'],
    ['a line removed at the start', 'x\na\nb', 'a\nb', '-x\n a\n b'],
    ['moved block keeps the longest common part', 'a\nb\nc\nd', 'c\nd\na\nb', '-a\n-b\n c\n d\n+a\n+b'],
    ['empty before', '', 'a', '-\n+a'],
  ])('%s', (_name, before, after, want) => {
    expect(show(before, after)).toBe(want);
  });

  it('keeps every line of both texts, in order', () => {
    const before = Array.from({ length: 300 }, (_, i) => `line ${i % 17}`).join('\n');
    const after = Array.from({ length: 280 }, (_, i) => `line ${(i * 7) % 19}`).join('\n');
    const d = lineDiff(before, after)!;
    expect(d.filter((l) => l.kind !== 'added').map((l) => l.text).join('\n')).toBe(before);
    expect(d.filter((l) => l.kind !== 'removed').map((l) => l.text).join('\n')).toBe(after);
  });

  it('gives up on texts too different to compare', () => {
    const many = (p: string) => Array.from({ length: 3000 }, (_, i) => `${p}${i}`).join('\n');
    expect(lineDiff(many('a'), many('b'))).toBeNull();
  });
});
