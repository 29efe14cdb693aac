import { describe, expect, it } from 'vitest';
import { collectAnswers } from '../formdom';
import { choiceSlots, placeChoices } from './choices';
import type { FieldInfo } from './fields';
import { textInput as input } from '../testing/controls';
import { field } from '../testing/fieldinfo';
import { placeCases } from '../testing/shortcodeCases';

const options = [
  { export: 'fr', display: 'France' },
  { export: 'de', display: 'Germany' },
];
const combo = (idx: number, p: Partial<FieldInfo> = {}) => field(idx, { type: 'choice', kind: 'combo', options, ...p });

// The service's own tests read the same table: a drop-down goes where the
// rendered form left its place, the first time its field is placed.
describe('the places of the form', () => {
  it('are the places the service reads, less those inside a shortcode', () => {
    for (const c of placeCases) {
      const want: number[] = [];
      const seen = new Set<number>();
      for (const p of c.places) {
        if (!p.field || p.nested || seen.has(p.field.idx)) continue;
        seen.add(p.field.idx);
        want.push(p.from);
      }
      expect(
        choiceSlots(c.markdown, () => true).map((s) => s.at),
        c.markdown,
      ).toEqual(want);
    }
  });
});

describe('drop-downs where the text places them', () => {
  it.each([
    {
      name: 'after the words before it',
      markdown: 'Name: [F0]\n\nCountry: [F1]\n\nCity: [F2]',
      html: `<p>Name: ${input(0)}</p><p>Country: </p><p>City: ${input(2)}</p>`,
      fields: [field(0), combo(1), field(2)],
      text: 'Name: Country: [1] City:',
    },
    {
      name: 'words in marks, and the same words earlier on the page',
      markdown: 'Country of birth: [F0]\n\n**Country**: [F1] (as in your passport)',
      html: `<p>Country of birth: ${input(0)}</p><p><strong>Country</strong>:  (as in your passport)</p>`,
      fields: [field(0), combo(1)],
      text: 'Country of birth: Country: [1] (as in your passport)',
    },
    {
      name: 'two on one line, after a text box',
      markdown: 'City: [F0] Region: [F1] Sex: [F2]',
      html: `<p>City: ${input(0)} Region:  Sex: </p>`,
      fields: [field(0), combo(1), combo(2, { kind: 'list' })],
      text: 'City: Region: [1] Sex: [2]',
    },
    {
      name: 'the same words several times, with no control after them',
      markdown: 'Country: see the notes.\n\n## Applicant\n\nCountry: [F0]\n\n## Employer\n\nCountry: [F1]',
      html: '<p>Country: see the notes.</p> <h2>Applicant</h2> <p>Country: </p> <h2>Employer</h2> <p>Country: </p>',
      fields: [combo(0), combo(1)],
      text: 'Country: see the notes. Applicant Country: [0] Employer Country: [1]',
    },
    {
      name: 'placed by field shortcodes, and not again where a shortcode gave its own type',
      markdown: 'Name: [field idx=0 label=Name]\n\nCountry: [field idx=1 label="Country of birth"]\n\nRegion: [field idx=2 type=text]',
      html: `<p>Name: ${input(0)}</p><p>Country: </p><p>Region: ${input(2)}</p>`,
      fields: [field(0), combo(1), combo(2)],
      text: 'Name: Country: [1] Region:',
    },
    {
      name: 'not found, read-only or without options: left for the further fields',
      markdown: 'Country: [F0]\n\n[F1]\n\nState: [F2]\n\nYear: [F3]',
      html: '<p>Nation: </p><p></p><p>State: </p><p>Year: </p>',
      fields: [combo(0), combo(1), combo(2, { read_only: true }), combo(3, { options: [] })],
      text: 'Nation: State: Year:',
    },
  ])('$name', ({ markdown, html, fields, text }) => {
    const body = document.createElement('div');
    body.innerHTML = html;
    const placed = placeChoices(body, fields, markdown);
    // The page's words, with [n] where the drop-down of field n stands.
    const copy = body.cloneNode(true) as HTMLElement;
    copy.querySelectorAll('[data-field-id]').forEach((c) => {
      c.replaceWith(c.tagName === 'SELECT' ? ` [${c.getAttribute('data-field-id')}] ` : ' ');
    });
    expect(copy.textContent!.replace(/\s+/g, ' ').trim()).toBe(text);
    const selects = [...body.querySelectorAll('select')].map((s) => Number(s.getAttribute('data-field-id')));
    expect([...placed].sort()).toEqual(selects.sort());
  });

  it('offers the options, keeps a value of its own for an editable one, and answers like other controls', () => {
    const body = document.body.appendChild(document.createElement('div'));
    body.innerHTML = '<p>Country: </p><p>Town: </p>';
    placeChoices(body, [combo(0), combo(1, { editable: true })], 'Country: [F0]\n\nTown: [F1]');
    const select = body.querySelector('select')!;
    expect([...select.options].map((o) => [o.value, o.textContent])).toEqual([
      ['', '\u2014'],
      ['fr', 'France'],
      ['de', 'Germany'],
    ]);
    select.value = 'de';
    const town = body.querySelector<HTMLInputElement>('input[data-field-id="1"]')!;
    expect(town.list?.id).toBe('field_1_options');
    town.value = 'Lyon';
    expect(collectAnswers(body)).toEqual([
      { id: 0, value: 'de' },
      { id: 1, value: 'Lyon' },
    ]);
  });
});
