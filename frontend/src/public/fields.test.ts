import { render } from 'preact';
import { h } from 'preact';
import { describe, expect, it } from 'vitest';
import { changedAnswers, collectAnswers, restore, snapshot } from '../formdom';
import { field } from '../testing/fieldinfo';
import { ExtraFields } from './ExtraFields';
import { warnRoom } from './fieldlogic_dom';
import { controlKind } from './pageview';
import {
  applyExtraGroupRule,
  changedExtra,
  collectExtra,
  decorateControls,
  extraAnswered,
  extraPages,
  type FieldInfo,
  fillableAnswers,
  linesNeeded,
  readableName,
  restoreExtra,
  roomWarning,
  snapshotExtra,
  startFromPDF,
} from './fields';

describe('readable field names', () => {
  it.each([
    ['form1[0].page1[0].textFieldAddress[0]', 'Text Field Address'],
    ['topmostSubform[0].Page1[0].f1_01[0]', 'F1 01'],
    ['Applicant DOB M', 'Applicant DOB M'],
    ['TextField-DefaultValue', 'Text Field Default Value'],
    ['SSNNumber', 'SSN Number'],
    ['first_name', 'First name'],
    ['form1[0].#subform[0].Name[0]', 'Name'],
    ['page1[0].123[0]', 'Page1'],
    ['投资者名称', '投资者名称'],
    ['[0]', ''],
  ])('%s', (raw, readable) => {
    expect(readableName(raw)).toBe(readable);
  });
});

const opts = [
  { export: 'fr', display: 'France' },
  { export: 'de', display: 'Germany' },
];

// A form whose text places fields 0 and 1; the rest are for the extra sections.
const FIELDS: FieldInfo[] = [
  field(0, { placed: true, tooltip: 'Your given name', max_len: 5, required: true }),
  field(1, { placed: true, kind: 'radio', type: 'button', name: '__unnamed_1', fully_qualified_name: 'Sex', on_state: 'M' }),
  field(2, { kind: 'radio', type: 'button', name: '__unnamed_2', fully_qualified_name: 'Sex', on_state: 'F', page: 2 }),
  field(3, { kind: 'radio', type: 'button', name: '__unnamed_3', fully_qualified_name: 'Sex', on_state: 'X', page: 2 }),
  field(4, { placed: true, kind: 'combo', type: 'choice', fully_qualified_name: 'form[0].countryOfBirth[0]', options: opts, current_value: 'de' }),
  field(5, { kind: 'checkbox', type: 'button', tooltip: 'I agree', on_state: 'Yes', page: 3 }),
  field(6, { tooltip: 'undefined', fully_qualified_name: 'phone_number', max_len: 12 }),
  field(7, { read_only: true }),
  field(8, { kind: 'signature', type: 'signature' }),
  field(9, { kind: 'pushbutton', type: 'button' }),
  field(10, { placed: true, kind: 'checkbox', type: 'button', fully_qualified_name: 'Pets', on_state: 'Cat', page: 3 }),
  field(11, { kind: 'checkbox', type: 'button', fully_qualified_name: 'Pets', on_state: 'Dog', page: 3, current_value: 'Dog' }),
  field(12, { kind: 'checkbox', type: 'button', fully_qualified_name: 'Pets', on_state: 'Cow', page: 3 }),
  field(13, { multiline: true, page: 2, current_value: 'as printed' }),
  field(14, { kind: 'combo', type: 'choice', editable: true, fully_qualified_name: 'Town', options: opts, current_value: 'Metz', page: 3 }),
];

describe('fields outside the form text', () => {
  it('groups them by page in page order, boxes of one field as one group, every drop-down included', () => {
    const summary = extraPages(FIELDS).map((p) => [
      p.page,
      p.items.map((i) =>
        i.kind === 'group' ? `${i.radio ? 'radio' : 'boxes'} ${i.label}: ${i.fields.map((f) => f.idx)}` : `${i.kind} ${i.label} ${i.field.idx}`,
      ),
    ]);
    expect(summary).toEqual([
      [1, ['select Country Of Birth 4', 'text Phone number 6']],
      [2, ['radio Sex: 2,3', 'text F13 13']],
      [3, ['checkbox I agree 5', 'boxes Pets: 11,12', 'select Town 14']],
    ]);
  });

  function mountExtra(): HTMLElement {
    document.body.innerHTML = '<div id="extra"></div>';
    const root = document.getElementById('extra')!;
    render(h(ExtraFields, { pages: extraPages(FIELDS) }), root);
    return root;
  }
  const byId = <T extends HTMLElement>(id: string) => document.getElementById(id) as T;

  it('start from the values the PDF holds and answer one value per field, boxes as "1" or "0"', () => {
    const root = mountExtra();
    expect(collectExtra(root)).toEqual([
      { id: 4, value: 'de' },
      { id: 6, value: '' },
      { id: 2, value: '0' },
      { id: 3, value: '0' },
      { id: 13, value: 'as printed' },
      { id: 5, value: '0' },
      { id: 11, value: '1' },
      { id: 12, value: '0' },
      { id: 14, value: 'Metz' },
    ]);
    expect(extraAnswered(root)).toBe(false);
    // An editable drop-down is a text box offering the options, its own value among them.
    const town = byId<HTMLInputElement>('extra_14');
    expect(town.tagName).toBe('INPUT');
    expect([...document.querySelectorAll('#extra_options_14 option')].map((o) => o.getAttribute('value'))).toEqual(['fr', 'de', 'Metz']);
    // The drop-down offers the export values with their display texts after an empty choice.
    const select = byId<HTMLSelectElement>('extra_4');
    expect([...select.options].map((o) => [o.value, o.text])).toEqual([
      ['', '\u2014'],
      ['fr', 'France'],
      ['de', 'Germany'],
    ]);
    expect(select.labels[0].textContent).toBe('Country Of Birth');
    expect(byId<HTMLInputElement>('extra_6').maxLength).toBe(12);
    expect(byId('extra_13').tagName).toBe('TEXTAREA');
    expect(document.querySelector('fieldset legend')?.textContent).toBe('Sex');
    expect(byId<HTMLInputElement>("extra_3").labels![0].textContent).toBe('X');

    select.value = 'fr';
    byId<HTMLInputElement>('extra_3').checked = true;
    byId<HTMLInputElement>('extra_5').checked = true;
    const cow = byId<HTMLInputElement>('extra_12');
    cow.checked = true;
    applyExtraGroupRule(cow, root);
    expect(extraAnswered(root)).toBe(true);
    const answers = collectExtra(root);
    expect(answers.filter((a) => [4, 2, 3, 5, 11, 12].includes(a.id))).toEqual([
      { id: 4, value: 'fr' },
      { id: 2, value: '0' },
      { id: 3, value: '1' },
      { id: 5, value: '1' },
      { id: 11, value: '0' },
      { id: 12, value: '1' },
    ]);

    // The answers survive a reload through the saved snapshot.
    const saved = snapshotExtra(root);
    const again = mountExtra();
    restoreExtra(again, saved);
    expect(collectExtra(again)).toEqual(answers);
  });

  it('a choice put back to where it started counts as not answered', () => {
    const root = mountExtra();
    const select = byId<HTMLSelectElement>('extra_4');
    select.value = '';
    expect(extraAnswered(root)).toBe(true);
    select.value = 'de';
    expect(extraAnswered(root)).toBe(false);
  });
});

describe('controls of the form text', () => {
  it('get the hint, limit and required mark of their field', () => {
    document.body.innerHTML =
      '<div id="root"><p>Name: <span class="field-group"><input type="text" name="field_0" id="field_0" data-field-id="0" aria-describedby="note"></span></p>' +
      '<p><span class="field-group"><input type="checkbox" name="field_1" id="field_1" data-field-id="1" value="1"></span></p>' +
      '<p><span class="field-group"><input type="text" name="field_99" id="field_99" data-field-id="99"></span></p></div>';
    const root = document.getElementById('root')!;
    decorateControls(root, FIELDS);
    const name = document.getElementById('field_0') as HTMLInputElement;
    const hint = (el: Element) =>
      (el.getAttribute('aria-describedby') ?? '')
        .split(' ')
        .map((id) => document.getElementById(id)?.textContent ?? `(${id})`);
    expect(hint(name)).toEqual(['(note)', 'Your given name']);
    expect(name.maxLength).toBe(5);
    expect(name.required).toBe(true);
    expect(name.parentElement!.querySelector('.required-mark')?.getAttribute('aria-hidden')).toBe('true');
    expect(hint(document.getElementById('field_1')!)).toEqual(['Sex: M']);
    expect(document.getElementById('field_99')!.hasAttribute('aria-describedby')).toBe(false);

    // Posting by index keeps only fields that exist and take a value, and of
    // the boxes of one field only the ticked one.
    expect(
      fillableAnswers(
        [
          ...collectAnswers(root),
          { id: 7, value: 'x' },
          { id: 8, value: 'x' },
          { id: 2, value: '0' },
          { id: 11, value: '0' },
          { id: 12, value: '0' },
        ],
        FIELDS,
      ),
    ).toEqual([
      { id: 0, value: '' },
      { id: 1, value: '0' },
      { id: 2, value: '0' },
      { id: 11, value: '0' },
      { id: 12, value: '0' },
    ]);
    expect(
      fillableAnswers(
        [
          { id: 1, value: '0' },
          { id: 2, value: '1' },
          { id: 3, value: '0' },
          { id: 5, value: '0' },
        ],
        FIELDS,
      ),
    ).toEqual([
      { id: 2, value: '1' },
      { id: 5, value: '0' },
    ]);
  });
});

describe('nothing erased', () => {
  // Field 0 holds text, 11 is the ticked box of Pets, 13 holds text, 5 is a box
  // off; field 6 is shown twice; a text box over the box field 10 and a box over
  // the text field 7 start empty.
  const HTML =
    '<div id="root">' +
    '<input type="text" data-field-id="0"><input type="checkbox" value="1" data-field-id="11">' +
    '<textarea data-field-id="13"></textarea><input type="checkbox" value="1" data-field-id="5">' +
    '<input type="text" data-field-id="6" id="a6"><input type="text" data-field-id="6" id="b6">' +
    '<input type="text" data-field-id="10"><input type="checkbox" value="1" data-field-id="7">' +
    '<input type="text" data-field-id="77">' +
    '</div>';
  const withValues = FIELDS.map((f) =>
    f.idx === 0 ? { ...f, current_value: 'Olena' } : f.idx === 6 ? { ...f, current_value: '555' } : f.idx === 10 ? { ...f, current_value: 'Cat' } : f.idx === 7 ? { ...f, current_value: 'x' } : f,
  );
  const mount = () => {
    document.body.innerHTML = HTML;
    const root = document.getElementById('root')!;
    startFromPDF(root, withValues);
    return root;
  };

  it("every control starts with its field's value and an untouched form answers nothing", () => {
    const root = mount();
    expect(collectAnswers(root)).toEqual([
      { id: 0, value: 'Olena' },
      { id: 11, value: '1' },
      { id: 13, value: 'as printed' },
      { id: 5, value: '0' },
      { id: 6, value: '555' },
      { id: 6, value: '555' },
      { id: 10, value: '' },
      { id: 7, value: '0' },
      { id: 77, value: '' },
    ]);
    expect(changedAnswers(root)).toEqual([]);
  });

  it('only what was changed is answered, whichever copy of a field was changed', () => {
    const root = mount();
    (root.querySelector('#b6') as HTMLInputElement).value = '556';
    (root.querySelector('[data-field-id="11"]') as HTMLInputElement).checked = false;
    (root.querySelector('[data-field-id="0"]') as HTMLInputElement).value = '';
    expect(changedAnswers(root)).toEqual([
      { id: 0, value: '' },
      { id: 11, value: '0' },
      { id: 6, value: '556' },
    ]);
    // Restored answers count as changed against the PDF, not against the restore.
    const saved = snapshot(root);
    const again = mount();
    restore(again, saved);
    expect(changedAnswers(again)).toEqual(changedAnswers(root));
    // Put back as it was, a field is untouched again.
    (again.querySelector('[data-field-id="0"]') as HTMLInputElement).value = 'Olena';
    expect(changedAnswers(again).map((a) => a.id)).toEqual([11, 6]);
  });

  it('the extra fields answer only what changed', () => {
    document.body.innerHTML = '<div id="extra"></div>';
    const root = document.getElementById('extra')!;
    render(h(ExtraFields, { pages: extraPages(FIELDS) }), root);
    expect(changedExtra(root)).toEqual([]);
    (document.getElementById('extra_12') as HTMLInputElement).checked = true;
    applyExtraGroupRule(document.getElementById('extra_12'), root);
    expect(changedExtra(root)).toEqual([
      { id: 11, value: '0' },
      { id: 12, value: '1' },
    ]);
  });
});

describe('hidden helpers of the form', () => {
  it('are offered nowhere: neither outside the form text nor on the page view', () => {
    const helper = field(0, { hidden: true, helper: true, current_value: '-1' });
    const total = field(1, { hidden: true, helper: false });
    const pages = extraPages([helper, total]);
    expect(pages.flatMap((p) => p.items.map((i) => (i.kind === 'group' ? -1 : i.field.idx)))).toEqual([1]);
    expect(controlKind(helper)).toBeUndefined();
    expect(controlKind(total)).toBe('text');
  });
});

describe("an answer's room", () => {
  it.each([
    ['one two three', 10, 2],
    ['one two three four', 9, 3],
    ['a\nb\n\nc', 5, 4],
    ['abcdefghijkl', 5, 3],
    ['', 5, 1],
  ])('%j at %i characters takes %i lines', (value, chars, lines) => {
    expect(linesNeeded(value, chars)).toBe(lines);
  });

  it('is warned about when the answer takes more than the field shows, in either view', () => {
    const notes = field(3, { multiline: true, room_lines: 2, room_chars: 10 });
    expect(roomWarning(notes, 'one two three')).toBe('');
    expect(roomWarning(notes, 'one two three four five')).toBe('This answer may not fit: the box shows 2 lines of about 10 characters.');
    expect(roomWarning(field(4, { room_lines: 1, room_chars: 5 }), 'abcdef')).toBe('This answer may not fit: the box shows about 5 characters.');
    expect(roomWarning(field(5), 'anything at all')).toBe('');

    document.body.innerHTML = '<textarea id="field_3" data-field-id="3"></textarea><textarea data-field-id="3" data-page-control=""></textarea>';
    for (const el of document.querySelectorAll('textarea')) {
      el.value = 'one two three four five';
      warnRoom(el, [notes]);
      const message = document.getElementById(el.getAttribute('aria-describedby')!.split(' ').pop()!);
      expect(message?.textContent).toContain('may not fit');
      el.value = 'short';
      warnRoom(el, [notes]);
      expect(message?.textContent).toBe('');
    }
  });
});
