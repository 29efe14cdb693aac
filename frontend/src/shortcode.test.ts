import { describe, expect, it } from 'vitest';
import { findFieldPlaces, formPlaces, parseAttrs } from './shortcode';
import { attrCases, placeCases } from './testing/shortcodeCases';

// The service's own tests read the same table: the browser finds the same places.
describe('shared place and shortcode cases', () => {
  it('reads the attributes of one shortcode', () => {
    expect(attrCases.length).toBeGreaterThan(0);
    for (const c of attrCases) {
      expect(Object.fromEntries(parseAttrs(c.shortcode)), JSON.stringify(c)).toEqual(c.attrs);
    }
  });

  it('finds every place in text order, with what it names', () => {
    expect(placeCases.length).toBeGreaterThan(0);
    for (const c of placeCases) {
      const got = findFieldPlaces(c.markdown).map((p) => ({ from: p.from, text: p.text, field: p.field }));
      expect(got, c.markdown).toEqual(c.places.map(({ from, text, field }) => ({ from, text, field })));
      for (const p of findFieldPlaces(c.markdown)) {
        expect(c.markdown.slice(p.from, p.to)).toBe(p.text);
        expect(p.kind).toBe(p.text.startsWith('[F') ? 'placeholder' : 'shortcode');
      }
    }
  });

  it('leaves out of the form the places that name nothing and those inside a shortcode', () => {
    for (const c of placeCases) {
      const want = c.places.filter((p) => p.field && !p.nested).map((p) => p.from);
      expect(
        formPlaces(c.markdown).map((p) => p.from),
        c.markdown,
      ).toEqual(want);
    }
  });
});
