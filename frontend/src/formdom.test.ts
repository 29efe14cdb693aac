import { beforeEach, describe, expect, it } from 'vitest';
import {
  applyRadioRule,
  collectAnswers,
  controlsNamedIn,
  describeGroups,
  forgetAnswers,
  inlineControls,
  loadSaved,
  nameUnlabelled,
  restore,
  saveAnswers,
  snapshot,
} from './formdom';
// The controls as the service's renderer writes them.
import { checkbox as box, textarea as area, textInput as text } from './testing/controls';

function mount(html: string): HTMLElement {
  document.body.innerHTML = `<div id="root">${html}</div>`;
  return document.getElementById('root')!;
}

const el = <T extends HTMLElement>(id: string) => document.getElementById(id) as T;

describe('answers', () => {
  it('answers every control in page order, check boxes as "1" or "0"', () => {
    const root = mount(
      `<h1>Form</h1><p>Name: ${text(0)}</p><p>Notes</p>${area(3)}` +
        `<p>${box(1, { radio: 'g', label: 'Yes' })} ${box(2, { radio: 'g', label: 'No' })}</p>${box(5)}`,
    );
    el<HTMLInputElement>('field_0').value = 'Jane Doe';
    el<HTMLTextAreaElement>('field_3').value = 'line 1\nline 2';
    el<HTMLInputElement>('field_2').checked = true;
    expect(collectAnswers(root)).toEqual([
      { id: 0, value: 'Jane Doe' },
      { id: 3, value: 'line 1\nline 2' },
      { id: 1, value: '0' },
      { id: 2, value: '1' },
      { id: 5, value: '0' },
    ]);
  });

  it('ignores elements whose data-field-id is not an index', () => {
    const root = mount(`${text(0)}<input data-field-id="x" /><input data-field-id="" />`);
    expect(collectAnswers(root)).toEqual([{ id: 0, value: '' }]);
  });
});

describe('radio groups', () => {
  const group = (name: string, ids: number[]) =>
    ids.map((i) => box(i, { radio: name })).join('');

  beforeEach(() => {
    mount(group('a "b"', [0, 1, 2]) + group('other', [3, 4]) + box(5) + box(6, { group: 'a "b"' }));
    el<HTMLInputElement>('field_0').checked = true;
    el<HTMLInputElement>('field_3').checked = true;
    el<HTMLInputElement>('field_5').checked = true;
    el<HTMLInputElement>('field_6').checked = true;
  });

  it('ticking a box clears the others of its group only', () => {
    const root = document.getElementById('root')!;
    const b = el<HTMLInputElement>('field_2');
    b.checked = true;
    applyRadioRule(root, b);
    expect(collectAnswers(root).map((a) => a.value)).toEqual(['0', '0', '1', '1', '0', '1', '1']);
  });

  it('clearing the ticked box leaves the group empty', () => {
    const root = document.getElementById('root')!;
    const b = el<HTMLInputElement>('field_0');
    b.checked = false;
    applyRadioRule(root, b);
    expect(collectAnswers(root).map((a) => a.value)).toEqual(['0', '0', '0', '1', '0', '1', '1']);
  });

  it('describes each group to assistive technology', () => {
    const root = document.getElementById('root')!;
    describeGroups(root);
    const note = (id: string) => document.getElementById(el(id).getAttribute('aria-describedby') ?? '')?.textContent;
    expect(note('field_0')).toMatch(/clears the other boxes/);
    expect(el('field_0').getAttribute('aria-describedby')).toBe(el('field_2').getAttribute('aria-describedby'));
    expect(el('field_3').getAttribute('aria-describedby')).not.toBe(el('field_0').getAttribute('aria-describedby'));
    // A lone check-box group member and a box without group get no note.
    expect(el('field_5').hasAttribute('aria-describedby')).toBe(false);
    expect(el('field_6').hasAttribute('aria-describedby')).toBe(false);
  });
});

describe('accessible names', () => {
  it('keeps the controls inside their paragraph', () => {
    const html = `<p>Name: ${text(0)} and ${box(1, { label: 'Yes & no' })}</p>\n<div class="other">x</div>`;
    const root = mount(inlineControls(html));
    expect(root.querySelectorAll('p > span.field-group')).toHaveLength(2);
    expect(root.querySelector('p')!.textContent).toBe('Name:  and Yes & no');
    expect(root.querySelector('div.other')?.textContent).toBe('x');
    expect(collectAnswers(root)).toEqual([
      { id: 0, value: '' },
      { id: 1, value: '0' },
    ]);
  });

  it.each([
    ['as the service writes them', (h: string) => h],
    ['kept in their paragraphs', inlineControls],
  ])('names unlabelled controls from the nearby words, %s', (_how, prepare) => {
    const root = mount(prepare(
      `<p>Applicant name: ${text(0)}</p>` +
        `<p>Date of birth (__________): ${text(1)}</p>` +
        `<p>${box(2)} I agree to the terms</p>` +
        `<p>Driving licence: ${box(6)}\nLanguages:\n${box(7)} Deutsch ${box(8)} <strong>English</strong></p>` +
        `<p>Email</p>${text(3, 'E-mail address')}` +
        `${text(4)}${text(5)}`,
    ));
    nameUnlabelled(root);
    const name = (i: number) => el(`field_${i}`).getAttribute('aria-label');
    expect(name(0)).toBe('Applicant name');
    expect(name(1)).toBe('Date of birth');
    expect(name(2)).toBe('I agree to the terms');
    expect(name(3)).toBeNull(); // has its label element
    expect(name(4)).toBe('Field 5'); // the label of the control before it is not its name
    expect(name(5)).toBe('Field 6');
    expect([name(6), name(7), name(8)]).toEqual(['Driving licence', 'Deutsch', 'English']);
  });
});

describe('saved answers', () => {
  it('survive a reload through session storage until forgotten', () => {
    const root = mount(text(0) + box(1) + box(2) + area(3));
    el<HTMLInputElement>('field_0').value = 'x';
    el<HTMLInputElement>('field_2').checked = true;
    el<HTMLTextAreaElement>('field_3').value = 'a\nb';
    saveAnswers(7, snapshot(root));

    const again = mount(text(0) + box(1) + box(2) + area(3));
    restore(again, loadSaved(7)!);
    expect(collectAnswers(again)).toEqual([
      { id: 0, value: 'x' },
      { id: 1, value: '0' },
      { id: 2, value: '1' },
      { id: 3, value: 'a\nb' },
    ]);
    expect(loadSaved(8)).toBeUndefined();
    forgetAnswers(7);
    expect(loadSaved(7)).toBeUndefined();
  });

  it('a damaged entry counts as nothing saved', () => {
    sessionStorage.setItem('pdf-velmar:answers:9', '{not json');
    expect(loadSaved(9)).toBeUndefined();
  });
});

describe('controls named by a fill error', () => {
  it.each([
    ['only one option may be selected in group g 1', [0, 1]],
    ['at least one option must be selected in group c', [2, 3]],
    ['field idx 4 not found', [4]],
    ['field idx 9 out of range', []],
    ['filling PDF failed: no fields to fill', []],
  ])('%s', (message, ids) => {
    const root = mount(
      box(0, { radio: 'g 1' }) +
        box(1, { radio: 'g 1' }) +
        box(2, { group: 'c' }) +
        box(3, { group: 'c' }) +
        text(4),
    );
    expect(controlsNamedIn(root, message).map((c) => c.id)).toEqual(ids.map((i) => `field_${i}`));
  });
});
