import { describe, expect, it } from 'vitest';
import { dragView, likelyKind, numbersOfView, viewOfNumbers } from './boxes';

describe('boxes drawn or typed on a page', () => {
  it('orders and clamps the corners of a drag', () => {
    expect(dragView(0.6, 0.4, 0.2, 0.1)).toEqual([0.2, 0.1, 0.6, 0.4]);
    expect(dragView(-0.2, 0.5, 1.3, 0.7)).toEqual([0, 0.5, 1, 0.7]);
  });

  it('gives typed numbers back as the drawn box, and says what is wrong with bad ones', () => {
    const typed = numbersOfView([0.18, 0.3, 0.41, 0.33]);
    expect(typed).toEqual({ left: '18', top: '30', width: '23', height: '3' });
    const back = viewOfNumbers(typed).view!;
    [0.18, 0.3, 0.41, 0.33].forEach((v, i) => expect(back[i]).toBeCloseTo(v, 6));
    expect(viewOfNumbers({ left: '10,5', top: '20', width: '5', height: '2' }).view![0]).toBeCloseTo(0.105, 6);
    const cases: Array<[Record<string, string>, RegExp]> = [
      [{ left: '', top: '1', width: '1', height: '1' }, /From the left must be a number/],
      [{ left: 'x', top: '1', width: '1', height: '1' }, /From the left must be a number/],
      [{ left: '1', top: '101', width: '1', height: '1' }, /between 0 and 100/],
      [{ left: '1', top: '1', width: '0', height: '1' }, /more than 0/],
      [{ left: '90', top: '1', width: '20', height: '1' }, /inside the page/],
    ];
    for (const [n, error] of cases) expect(viewOfNumbers(n as never).error).toMatch(error);
  });

  it('guesses the kind from the shape', () => {
    const aspect = 612 / 792;
    expect(likelyKind([0.1, 0.1, 0.1 + 0.02 / aspect, 0.12], aspect)).toBe('checkbox');
    expect(likelyKind([0.1, 0.1, 0.5, 0.12], aspect)).toBe('text');
    expect(likelyKind([0.1, 0.1, 0.5, 0.3], aspect)).toBe('textarea');
  });
});
