import { describe, expect, it } from 'vitest';
import { outOfOrderShare, readingOrder } from './reading';

type Box = { id: string; view: [number, number, number, number] };
const box = (id: string, l: number, t: number, r: number, b: number): Box => ({ id, view: [l, t, r, b] });
const ids = (boxes: Box[]) => readingOrder(boxes).map((b) => b.id);

describe('readingOrder', () => {
  it.each([
    {
      name: 'one column of boxes, a check box left of the others, read top to bottom',
      boxes: [box('comments', 0.26, 0.42, 0.86, 0.5), box('agree', 0.14, 0.33, 0.16, 0.35), box('name', 0.26, 0.2, 0.64, 0.22), box('email', 0.26, 0.24, 0.64, 0.26)],
      want: ['name', 'email', 'agree', 'comments'],
    },
    {
      name: 'three columns read one after the other, not row by row',
      boxes: [
        box('a1', 0.05, 0.1, 0.3, 0.12),
        box('b1', 0.36, 0.1, 0.62, 0.12),
        box('c1', 0.68, 0.1, 0.95, 0.12),
        box('a2', 0.05, 0.2, 0.3, 0.22),
        box('b2', 0.36, 0.21, 0.62, 0.23),
        box('c2', 0.68, 0.19, 0.95, 0.21),
        box('a3', 0.05, 0.3, 0.3, 0.32),
      ],
      want: ['a1', 'a2', 'a3', 'b1', 'b2', 'c1', 'c2'],
    },
    {
      name: 'a box across the page first, then the columns beneath it',
      boxes: [box('left', 0.05, 0.3, 0.45, 0.32), box('right', 0.55, 0.3, 0.95, 0.32), box('title', 0.05, 0.1, 0.95, 0.12), box('left2', 0.05, 0.4, 0.45, 0.42)],
      want: ['title', 'left', 'left2', 'right'],
    },
    {
      name: 'two boxes of one line, left to right',
      boxes: [box('last', 0.5, 0.1, 0.9, 0.12), box('first', 0.1, 0.1, 0.45, 0.12)],
      want: ['first', 'last'],
    },
  ])('$name', ({ boxes, want }) => {
    expect(ids(boxes)).toEqual(want);
  });
});

describe('outOfOrderShare', () => {
  it('counts the neighbours a list puts the other way round', () => {
    const rank = new Map([
      [1, 0],
      [2, 1],
      [3, 2],
      [4, 3],
    ]);
    expect(outOfOrderShare([1, 2, 3, 4], (n) => rank.get(n))).toBe(0);
    expect(outOfOrderShare([1, 3, 2, 4], (n) => rank.get(n))).toBeCloseTo(1 / 3);
    expect(outOfOrderShare([9, 8], (n) => rank.get(n))).toBe(0);
  });
});
