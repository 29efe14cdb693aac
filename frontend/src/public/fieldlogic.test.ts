import { describe, expect, it } from 'vitest';
import cases from '../../../tests/field_logic_cases.json';
import {
  acceptsTyping,
  calculate,
  commitValue,
  evaluate,
  type FieldCalculation,
  type FieldFormat,
  formatValue,
  isoDate,
  type LogicField,
  numberText,
  readNumber,
} from './fieldlogic';
import { attachFieldLogic, logicProblem, onFieldLogicEvent, withoutCalculated } from './fieldlogic_dom';

// The table the service's own tests read: the browser shows, stores and computes the same.
describe('shared cases of the standard form functions', () => {
  it('formats as the format call shows', () => {
    expect(cases.format.length).toBeGreaterThan(0);
    for (const c of cases.format) {
      expect(formatValue(c.format as FieldFormat, c.value), JSON.stringify(c)).toBe(c.display);
    }
  });
  it('stores or refuses as the keystroke call does', () => {
    for (const c of cases.commit) {
      const got = commitValue(c.rule as FieldFormat, c.value);
      if (c.stored === null) {
        expect(got.ok, JSON.stringify(c)).toBe(false);
        if (!got.ok) expect(got.message).toContain(c.value);
      } else {
        expect(got, JSON.stringify(c)).toEqual({ ok: true, stored: c.stored });
      }
    }
  });
  it('computes as the calculation does', () => {
    for (const c of cases.calculate) {
      const values = c.values as unknown as Record<string, string>;
      const got = evaluate(c.calculation as FieldCalculation, (name) => [readNumber(values[name] ?? '') ?? 0]);
      expect(got, JSON.stringify(c)).not.toBeNull();
      expect(numberText(got!), JSON.stringify(c)).toBe(c.result);
    }
  });
});

describe('typing', () => {
  const money: FieldFormat = { kind: 'number', sep_style: 0 };
  const comma: FieldFormat = { kind: 'number', sep_style: 2 };
  const mask: FieldFormat = { kind: 'special', special: 'mask', mask: '999-AA' };
  const zip: FieldFormat = { kind: 'special', special: 'zip', mask: '99999' };
  it.each([
    [money, '-12.', true],
    [money, '12a', false],
    [money, '1,234', false],
    [comma, '12,5', true],
    [comma, '12.5', false],
    [mask, '12', true],
    [mask, '123-a', true],
    [mask, '123a', true],
    [mask, '12a', false],
    [mask, '123-ab1', false],
    [zip, '1234', true],
    [zip, '123456', false],
    [zip, '12a', false],
  ])('%j accepts %s: %s', (rule, text, ok) => {
    expect(acceptsTyping(rule as FieldFormat, text as string)).toBe(ok);
  });
  it('reads a date of the PDF pattern for the picker', () => {
    expect(isoDate('5/6/2024', 'mm/dd/yyyy')).toBe('2024-05-06');
    expect(isoDate('31.12.24', 'dd.mm.yyyy')).toBe('2024-12-31');
    expect(isoDate('nonsense', 'dd.mm.yyyy')).toBe('');
  });
});

const num = (decimals: number): FieldFormat => ({ kind: 'number', decimals, sep_style: 0, neg_style: 0, currency: '', currency_prepend: true });

// a, b, total = a + b (second), double = total * 2 (first by name order, last by /CO).
const fields: LogicField[] = [
  { idx: 0, fully_qualified_name: 'a', current_value: '', format: { ...num(2), keystroke: num(2) } },
  { idx: 1, fully_qualified_name: 'b', current_value: '5', format: { ...num(2), keystroke: num(2) }, range: { kind: 'range', min: 0, max: 100 } },
  { idx: 2, fully_qualified_name: 'double', current_value: '', format: num(2), calculation: { kind: 'expression', fields: ['total'], program: [{ field: 'total' }, { number: 2 }, { op: '*' }], order: 1 } },
  { idx: 3, fully_qualified_name: 'total', current_value: '', format: num(2), calculation: { kind: 'sum', fields: ['a', 'b'], order: 0 } },
];

describe('calculations in order', () => {
  it('runs each in /CO order over the answers', () => {
    const out = calculate(fields, new Map([['a', '1.5'], ['b', '2'], ['total', ''], ['double', '']]));
    expect(out.get('total')).toBe('3.5');
    expect(out.get('double')).toBe('7');
  });
  it('lets a calculation that reads a later one catch up, as repeated entries would', () => {
    const reversed = fields.map((f) =>
      f.calculation ? { ...f, calculation: { ...f.calculation, order: f.fully_qualified_name === 'double' ? 0 : 1 } } : f,
    );
    const out = calculate(reversed, new Map([['a', '1.5'], ['b', '2'], ['total', '0'], ['double', '']]));
    expect(out.get('double')).toBe('7');
  });
});

describe('form controls', () => {
  function form(): HTMLElement {
    const root = document.createElement('form');
    root.innerHTML = [0, 1, 2, 3].map((i) => `<input type="text" id="field_${i}" name="field_${i}" data-field-id="${i}">`).join('');
    document.body.append(root);
    return root;
  }
  const box = (root: HTMLElement, i: number) => root.querySelector<HTMLInputElement>(`[data-field-id="${i}"]`)!;
  const type = (root: HTMLElement, i: number, value: string, kind = 'input') => {
    box(root, i).value = value;
    const e = new Event(kind, { bubbles: true });
    box(root, i).dispatchEvent(e);
    onFieldLogicEvent(e, root, fields);
  };

  it('refuses letters in a number box, keeps totals live and read-only', () => {
    const root = form();
    attachFieldLogic(root, fields);
    expect(box(root, 0).getAttribute('inputmode')).toBe('decimal');
    expect(box(root, 3).readOnly).toBe(true);
    type(root, 0, '1.5');
    expect(box(root, 3).value).toBe('1.50');
    type(root, 0, '1.5x');
    expect(box(root, 0).value).toBe('1.5');
    expect(root.textContent).toContain('"1.5x" was not accepted');
    type(root, 1, '2');
    expect(box(root, 3).value).toBe('3.50');
    expect(box(root, 2).value).toBe('7.00');
    expect(withoutCalculated([0, 1, 2, 3].map((id) => ({ id, value: 'x' })), fields).map((a) => a.id)).toEqual([0, 1]);
  });

  it('flags a value outside the range before submit', () => {
    const root = form();
    attachFieldLogic(root, fields);
    type(root, 1, '150', 'change');
    expect(box(root, 1).getAttribute('aria-invalid')).toBe('true');
    const problem = logicProblem(root, fields);
    expect(problem?.el).toBe(box(root, 1));
    expect(problem?.message).toBe('b: 150 is not between 0 and 100');
  });

  it('offers a date picker that writes the PDF pattern', () => {
    const root = document.createElement('form');
    root.innerHTML = '<input type="text" id="field_0" data-field-id="0">';
    const date: FieldFormat = { kind: 'date', pattern: 'dd.mm.yyyy' };
    attachFieldLogic(root, [{ idx: 0, fully_qualified_name: 'born', current_value: '', format: { ...date, keystroke: date } }]);
    const picker = root.querySelector<HTMLInputElement>('input[type="date"]')!;
    expect(box(root as HTMLElement, 0).placeholder).toBe('dd.mm.yyyy');
    picker.value = '2024-05-06';
    picker.dispatchEvent(new Event('change'));
    expect(box(root as HTMLElement, 0).value).toBe('06.05.2024');
  });
});
