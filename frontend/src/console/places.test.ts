import { describe, expect, it } from 'vitest';
import { findPlaces, placeAt } from './places';

describe('findPlaces', () => {
  it('reads placeholders and field shortcodes with their offsets', () => {
    const text = 'Name [F0]\n[field idx=2 type=email label="E-mail [x"]\n[field idx="3"] [F12] [field type=text] [f1]';
    expect(findPlaces(text).map((p) => [p.idx, text.slice(p.from, p.to)])).toEqual([
      [0, '[F0]'],
      [2, '[field idx=2 type=email label="E-mail [x"]'],
      [3, '[field idx="3"]'],
      [12, '[F12]'],
    ]);
  });
});

describe('placeAt', () => {
  const text = 'a [F0] b\nno place here\nc [F1] d [F2]';
  const places = findPlaces(text);
  it.each([
    [3, 0],
    [6, 0],
    [0, 0],
    [12, undefined],
    [text.length, 2],
    [text.indexOf('c '), 1],
  ])('at %i', (pos, want) => {
    expect(placeAt(places, text, pos)?.idx).toBe(want);
  });
});
