import { describe, expect, it } from 'vitest';
import { placeCases } from '../testing/shortcodeCases';
import { findPlaces, placeAt } from './places';

describe('findPlaces', () => {
  // The service's own tests read the same table.
  it('finds the places that name a field, as the service reads them', () => {
    for (const c of placeCases) {
      const want = c.places.filter((p) => p.field).map((p) => [p.field!.idx, p.from, p.text]);
      expect(
        findPlaces(c.markdown).map((p) => [p.idx, p.from, c.markdown.slice(p.from, p.to)]),
        c.markdown,
      ).toEqual(want);
    }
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
