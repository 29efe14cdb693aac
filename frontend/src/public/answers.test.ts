import { describe, expect, it } from 'vitest';
import { field } from '../testing/fieldinfo';
import { answerable, answerSiblings } from './answers';
import { AnswerBook } from './book';
import { groupFieldsets, isExtra } from './fields';
import { cropAround, guidedSteps, pageSheets, questions, visibleView } from './pageview';

const at = (page: number, view: [number, number, number, number]) => ({ page, rect: [0, 0, 612 * (view[2] - view[0]), 792 * (view[3] - view[1])] as [number, number, number, number], view });

describe('one answer per field', () => {
  it('joins the entries of one field, and of boxes only those of one choice', () => {
    const fields = [
      field(0, { fully_qualified_name: 'NOM' }),
      field(1, { fully_qualified_name: 'NOM', page: 2 }),
      field(2, { fully_qualified_name: 'status', kind: 'radio', on_state: 'S' }),
      field(3, { fully_qualified_name: 'status', kind: 'radio', on_state: 'MJ' }),
      field(4, { fully_qualified_name: 'status', kind: 'radio', on_state: 'S', page: 2 }),
      field(5, { fully_qualified_name: '' }),
      field(6, { fully_qualified_name: '' }),
    ];
    const s = answerSiblings(fields);
    expect(s.get(1)).toEqual([0, 1]);
    expect(s.get(4)).toEqual([2, 4]);
    expect(s.get(3)).toEqual([3]);
    expect(s.get(6)).toEqual([6]);
  });

  it('tells what can be answered', () => {
    expect(answerable(field(0))).toBe('yes');
    expect(answerable(field(0, { read_only: true }))).toBe('no');
    expect(answerable(field(0, { read_only: true, unlockable: true }))).toBe('unlocked');
    expect(answerable(field(0, { kind: 'signature' }))).toBe('no');
    // The form view offers an unplaced field its script unlocks among its further fields, as the other views ask it.
    expect(isExtra(field(0, { read_only: true, unlockable: true }))).toBe(true);
    expect(isExtra(field(0, { read_only: true }))).toBe(false);
  });
});

describe('AnswerBook', () => {
  it('reads and writes a field through the form view, and keeps every place of it in step', () => {
    document.body.innerHTML =
      '<form id="f"><div id="body"><input id="a" data-field-id="0"><input id="m" data-mirror-id="0"></div>' +
      '<div id="extra"><input id="b" data-extra-id="1"><input id="c" data-extra-id="2"></div></form>';
    const fields = [field(0, { fully_qualified_name: 'NOM' }), field(1, { fully_qualified_name: 'NOM' }), field(2, { current_value: 'kept' })];
    const roots = [document.getElementById('body')!, document.getElementById('extra')!];
    const book = new AnswerBook([...fields, field(3, { current_value: 'in the PDF' })], () => roots);
    const seen: string[] = [];
    document.getElementById('f')!.addEventListener('input', (e) => {
      seen.push((e.target as HTMLElement).id);
      book.follow(e.target);
    });
    book.set(1, 'MARTIN');
    // The field's own control takes it, with the events a person's typing makes; the other place follows.
    expect(seen).toEqual(['b']);
    expect((document.getElementById('a') as HTMLInputElement).value).toBe('MARTIN');
    expect(book.get(0)).toBe('MARTIN');
    expect(book.controlsOf(0).map((e) => e.id)).toEqual(['a', 'b']);
    // A field without a control in the form view reads as the PDF holds it.
    expect(book.get(3)).toBe('in the PDF');
    let told = 0;
    const stop = book.subscribe(() => told++);
    book.changed();
    stop();
    book.changed();
    expect(told).toBe(1);
  });
});

describe('the page view and the guided view', () => {
  it('offer no place outside the page, and ask each answer once in reading order', () => {
    expect(visibleView([0.7, -0.19, 0.8, -0.14])).toBeUndefined();
    expect(visibleView([0.9, 0.1, 1.05, 0.2])).toEqual([0.9, 0.1, 1, 0.2]);
    const fields = [
      field(0, { label: 'Town', widgets: [at(1, [0.1, 0.3, 0.5, 0.32])] }),
      field(1, { label: 'Name', widgets: [at(1, [0.1, 0.1, 0.5, 0.12]), at(2, [0.1, 0.1, 0.5, 0.12])] }),
      field(2, { label: 'Off the page', widgets: [at(1, [0.7, -0.2, 0.8, -0.1])] }),
      field(3, { kind: 'radio', fully_qualified_name: 'g', on_state: 'A', label: 'A', widgets: [at(1, [0.1, 0.5, 0.12, 0.52])] }),
      field(4, { kind: 'radio', fully_qualified_name: 'g', on_state: 'B', label: 'B', group_label: 'Pick one', widgets: [at(1, [0.3, 0.5, 0.32, 0.52])] }),
      field(5, { label: 'Total', read_only: true, widgets: [at(1, [0.1, 0.7, 0.5, 0.72])] }),
    ];
    const sheets = pageSheets(fields);
    expect(sheets.map((s) => [s.page, s.boxes.map((b) => b.field.idx)])).toEqual([
      [1, [1, 0, 3, 4, 5]],
      [2, [1]],
    ]);
    expect(sheets[0].boxes.find((b) => b.field.idx === 5)!.answerable).toBe('no');
    const qs = questions(fields, sheets);
    // The field off the page is still asked, after those on it; the read-only one is not.
    expect(qs.map((q) => [q.kind, q.fields.map((f) => f.idx)])).toEqual([
      ['text', [1]],
      ['text', [0]],
      ['choice', [3, 4]],
      ['text', [2]],
    ]);
    expect(qs[2].caption).toBe('Pick one');
  });

  it('crops the page around a box, inside the page', () => {
    const [x0, y0, w, h] = cropAround({ page: 1, view: [0.9, 0.95, 0.98, 0.97], aspect: 612 / 792 }, 2, 0.4);
    expect(x0 + w).toBeLessThanOrEqual(1);
    expect(y0 + h).toBeLessThanOrEqual(1);
    expect(x0).toBeLessThanOrEqual(0.9);
    expect(y0).toBeLessThanOrEqual(0.95);
    expect(w).toBeGreaterThanOrEqual(0.4);
  });
});

describe('guidedSteps', () => {
  it('asks narrow boxes side by side on one line together, anything else alone', () => {
    const fields = [
      field(0, { label: 'Street', widgets: [at(1, [0.1, 0.1, 0.9, 0.12])] }),
      field(1, { label: 'City', widgets: [at(1, [0.1, 0.2, 0.3, 0.22])] }),
      field(2, { label: 'State', widgets: [at(1, [0.31, 0.2, 0.4, 0.22])] }),
      field(3, { label: 'ZIP', widgets: [at(1, [0.41, 0.2, 0.5, 0.22])] }),
      field(4, { label: 'Phone', widgets: [at(1, [0.1, 0.3, 0.3, 0.32])] }),
      // Far from the phone box on its line: a question of its own.
      field(5, { label: 'Fax', widgets: [at(1, [0.7, 0.3, 0.9, 0.32])] }),
      field(6, { label: 'Agree', kind: 'checkbox', on_state: 'Yes', widgets: [at(1, [0.31, 0.3, 0.33, 0.32])] }),
    ];
    const qs = questions(fields, pageSheets(fields));
    const steps = guidedSteps(qs).map((s) => s.map((i) => qs[i].fields[0].idx));
    expect(steps).toEqual([[0], [1, 2, 3], [4], [6], [5]]);
  });
});

describe('groupFieldsets', () => {
  it('makes a fieldset of a group standing alone in its paragraph, with its question as legend', () => {
    document.body.innerHTML =
      '<div id="root"><p>Sex: <input type="radio" data-field-id="0" id="field_0"> M <input type="radio" data-field-id="1" id="field_1"> F</p>' +
      '<p>Name <input type="text" data-field-id="2" id="field_2"> <input type="radio" data-field-id="3" id="field_3"> <input type="radio" data-field-id="4" id="field_4"></p></div>';
    const g = (idx: number, name: string, label?: string) => field(idx, { kind: 'radio', fully_qualified_name: name, on_state: `s${idx}`, group_label: label });
    groupFieldsets(document.getElementById('root')!, [g(0, 'sex', 'Sex'), g(1, 'sex', 'Sex'), field(2), g(3, 'y', 'Yes or no'), g(4, 'y', 'Yes or no')]);
    const sets = [...document.querySelectorAll('fieldset')];
    expect(sets.map((s) => s.querySelector('legend')!.textContent)).toEqual(['Sex']);
    expect(sets[0].querySelectorAll('input').length).toBe(2);
  });
});
