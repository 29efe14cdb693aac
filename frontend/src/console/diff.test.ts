import { describe, expect, it } from 'vitest';
import { diffParts, diffSummary, lineDiff } from './diff';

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

describe('diffParts', () => {
  // A part as text: shown lines with their numbers, a fold as how many lines it holds.
  const show = (before: string, after: string, context = 1) =>
    diffParts(lineDiff(before, after)!, context).map((p) =>
      p.kind === 'folded'
        ? `(${p.lines.length} folded from ${p.lines[0].before}/${p.lines[0].after})`
        : p.lines.map((l) => `${l.before ?? '.'}/${l.after ?? '.'}${l.kind === 'same' ? ' ' : l.kind === 'removed' ? '-' : '+'}${l.text}`).join(' '),
    );
  const lines = (n: number, change?: [number, string]) =>
    Array.from({ length: n }, (_, i) => (change && change[0] === i ? change[1] : `l${i}`)).join('\n');

  it.each([
    ['one change in the middle', lines(9), lines(9, [4, 'X']), ['(3 folded from 1/1)', '4/4 l3 5/.-l4 ./5+X 6/6 l5', '(3 folded from 7/7)']],
    ['a change at the start', lines(6), lines(6, [0, 'X']), ['1/.-l0 ./1+X 2/2 l1', '(4 folded from 3/3)']],
    // A single unchanged line left between changes, or at the end, is shown rather than folded.
    ['two changes, one line left over', lines(7), lines(7, [1, 'X']).replace('l4', 'Y'), ['1/1 l0 2/.-l1 ./2+X 3/3 l2 4/4 l3 5/.-l4 ./5+Y 6/6 l5 7/7 l6']],
    ['lines added at the end', lines(6), lines(6) + '\nA\nB', ['(5 folded from 1/1)', '6/6 l5 ./7+A ./8+B']],
    ['no change: everything folded', lines(5), lines(5), ['(5 folded from 1/1)']],
  ])('%s', (_name, before, after, want) => {
    expect(show(before, after)).toEqual(want);
  });

  it('keeps every line, in order, across its parts', () => {
    const before = Array.from({ length: 200 }, (_, i) => `line ${i % 13}`).join('\n');
    const after = Array.from({ length: 190 }, (_, i) => `line ${(i * 5) % 11}`).join('\n');
    const d = lineDiff(before, after)!;
    expect(diffParts(d).flatMap((p) => p.lines.map(({ kind, text }) => ({ kind, text })))).toEqual(d);
  });

  it.each([
    ['a\nb', 'a\nb', null],
    ['a\nb', 'a', '1 line removed'],
    ['a', 'a\nb\nc', '2 lines added'],
    ['a\nb', 'x\ny\nz', '2 lines removed, 3 added'],
  ])('summary of %j to %j', (before, after, want) => {
    expect(diffSummary(lineDiff(before, after)!)).toBe(want);
  });
});
