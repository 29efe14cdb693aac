// The form's own logic in the browser: the rules of the PDF's standard format,
// keystroke, range and calculation calls as /api/pdf/fields reports them. The
// service applies the same rules on fill (one table of cases tests both).

export interface FieldFormat {
  kind: 'number' | 'percent' | 'date' | 'time' | 'special' | 'script';
  decimals?: number;
  sep_style?: number;
  neg_style?: number;
  currency?: string;
  currency_prepend?: boolean;
  percent_prepend?: boolean;
  pattern?: string;
  special?: string;
  mask?: string;
  // A number rule taken from the format: any number, either decimal mark.
  any_decimal_mark?: boolean;
  keystroke?: FieldFormat;
}

export interface FieldRange {
  kind: 'range' | 'script';
  min?: number;
  max?: number;
}

export interface CalcStep {
  field?: string;
  number?: number;
  op?: string;
}

export interface FieldCalculation {
  kind: 'sum' | 'product' | 'average' | 'minimum' | 'maximum' | 'expression' | 'script';
  fields?: string[];
  program?: CalcStep[];
  order?: number;
}

export interface LogicField {
  idx: number;
  fully_qualified_name: string;
  current_value: string;
  format?: FieldFormat;
  range?: FieldRange;
  calculation?: FieldCalculation;
}

export type Commit = { ok: true; stored: string } | { ok: false; message: string };

// ---- numbers ----

const isDigit = (c: string) => c >= '0' && c <= '9';

function decimalMark(sep: number): string {
  return sep === 2 || sep === 3 ? ',' : '.';
}

function thousandsMark(sep: number): string {
  return sep === 0 ? ',' : sep === 2 ? '.' : sep === 4 ? "'" : '';
}

// [+-]? digits [mark digits*] | [+-]? mark digits
function typedNumber(s: string, mark: string): boolean {
  let i = 0;
  if (s[i] === '+' || s[i] === '-') i++;
  let digits = 0;
  while (i < s.length && isDigit(s[i])) i++, digits++;
  if (s[i] === mark) {
    i++;
    while (i < s.length && isDigit(s[i])) i++, digits++;
  }
  return i === s.length && digits > 0;
}

const trim = (s: string) => s.replace(/^[\s\u0085\u00a0\u1680\u2000-\u200a\u2028\u2029\u202f\u205f\u3000]+|[\s\u0085\u00a0\u1680\u2000-\u200a\u2028\u2029\u202f\u205f\u3000]+$/g, '');

// A value as the form's number functions read it; null when it is not a number.
export function readNumber(value: string): number | null {
  const s = trim(value);
  if (!typedNumber(s, '.') && !typedNumber(s, ',')) return null;
  const n = Number(s.replace(',', '.'));
  return Number.isFinite(n) ? n : null;
}

// A computed number as the form's scripts store it; empty when not finite.
export function numberText(v: number): string {
  return Number.isFinite(v) ? String(v === 0 ? 0 : v) : '';
}

// |v| with its decimals (halves away from zero on the exact value, as toFixed
// does), grouped and marked by the separator style.
function fixedText(v: number, decimals: number, sep: number): string {
  const fixed = Math.abs(v).toFixed(decimals);
  const [whole, frac] = fixed.split('.');
  let out = '';
  const t = thousandsMark(sep);
  for (let i = 0; i < whole.length; i++) {
    if (i > 0 && (whole.length - i) % 3 === 0) out += t;
    out += whole[i];
  }
  return decimals > 0 ? out + decimalMark(sep) + frac : out;
}

// ---- dates and times ----

const DATE_TOKENS = ['mmmm', 'mmm', 'mm', 'm', 'dddd', 'ddd', 'dd', 'd', 'yyyy', 'yy', 'HH', 'H', 'hh', 'h', 'MM', 'M', 'ss', 's', 'tt', 't'];
const MONTHS = ['January', 'February', 'March', 'April', 'May', 'June', 'July', 'August', 'September', 'October', 'November', 'December'];
const WEEKDAYS = ['Sunday', 'Monday', 'Tuesday', 'Wednesday', 'Thursday', 'Friday', 'Saturday'];

interface Part {
  token: string;
  literal: string;
}

function splitPattern(p: string): Part[] {
  const out: Part[] = [];
  const lit = (c: string) => {
    if (!out.length || out[out.length - 1].token) out.push({ token: '', literal: '' });
    out[out.length - 1].literal += c;
  };
  for (let i = 0; i < p.length; ) {
    if (p[i] === '\\' && i + 1 < p.length) {
      lit(p[i + 1]);
      i += 2;
      continue;
    }
    const t = DATE_TOKENS.find((tok) => p.startsWith(tok, i));
    if (t) {
      out.push({ token: t, literal: '' });
      i += t.length;
    } else {
      lit(p[i++]);
    }
  }
  return out;
}

interface DateTime {
  year: number;
  month: number;
  day: number;
  hour: number;
  minute: number;
  second: number;
}

const isTimeToken = (t: string) => /^[HhMst]/.test(t);
const leap = (y: number) => (y % 4 === 0 && y % 100 !== 0) || y % 400 === 0;
const daysIn = (y: number, m: number) => (m === 2 && leap(y) ? 29 : [31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31][m - 1]);
function weekday(y: number, m: number, d: number): number {
  const t = [0, 3, 2, 5, 0, 3, 5, 1, 4, 6, 2, 4];
  if (m < 3) y -= 1;
  return (y + Math.floor(y / 4) - Math.floor(y / 100) + Math.floor(y / 400) + t[m - 1] + d) % 7;
}
const pad = (n: number, w: number) => String(n).padStart(w, '0');

function printDate(pattern: string, v: DateTime): string {
  const h12 = v.hour % 12 === 0 ? 12 : v.hour % 12;
  const wd = () => WEEKDAYS[weekday(v.year, v.month, v.day)];
  const map: Record<string, () => string> = {
    d: () => String(v.day),
    dd: () => pad(v.day, 2),
    ddd: () => wd().slice(0, 3),
    dddd: wd,
    m: () => String(v.month),
    mm: () => pad(v.month, 2),
    mmm: () => MONTHS[v.month - 1].slice(0, 3),
    mmmm: () => MONTHS[v.month - 1],
    yy: () => pad(v.year % 100, 2),
    yyyy: () => pad(v.year, 4),
    H: () => String(v.hour),
    HH: () => pad(v.hour, 2),
    h: () => String(h12),
    hh: () => pad(h12, 2),
    M: () => String(v.minute),
    MM: () => pad(v.minute, 2),
    s: () => String(v.second),
    ss: () => pad(v.second, 2),
    t: () => (v.hour < 12 ? 'a' : 'p'),
    tt: () => (v.hour < 12 ? 'am' : 'pm'),
  };
  return splitPattern(pattern)
    .map((p) => (p.token ? map[p.token]() : p.literal))
    .join('');
}

function monthByName(word: string): number {
  const w = word.toLowerCase();
  if (w.length < 3) return 0;
  const i = MONTHS.findIndex((m) => m.toLowerCase().startsWith(w));
  return i + 1;
}

const isWeekdayName = (w: string) => w.length >= 3 && WEEKDAYS.some((d) => d.toLowerCase().startsWith(w.toLowerCase()));
const NAMED = new Set(['mmm', 'mmmm', 'ddd', 'dddd', 't', 'tt']);
const fullYear = (y: number, digits: number) => (digits <= 2 ? (y < 50 ? 2000 + y : 1900 + y) : y);

type Item = { text: string; digits: boolean };

// The runs of digits and of letters of a date text; null when anything but
// separators stands between them.
function dateItems(text: string): Item[] | null {
  const items: Item[] = [];
  for (let i = 0; i < text.length; ) {
    const c = text[i];
    const m = /^(\d+|[A-Za-z]+)/.exec(text.slice(i));
    if (m) {
      items.push({ text: m[1], digits: isDigit(c) });
      i += m[1].length;
      continue;
    }
    if (!/[\s/\-.:,']/.test(c)) return null;
    i++;
  }
  return items;
}

// One run of digits as wide as the pattern's numeric parts together is split by their widths.
function splitRun(items: Item[], numeric: string[]): Item[] {
  if (!(numeric.length > 1 && numeric.every((t) => t.length >= 2) && items.length === 1 && items[0].digits)) return items;
  const width = numeric.reduce((n, t) => n + t.length, 0);
  if (items[0].text.length !== width) return items;
  const run = items[0].text;
  let at = 0;
  return numeric.map((t) => {
    const part = { text: run.slice(at, at + t.length), digits: true };
    at += t.length;
    return part;
  });
}

function halfOfDay(w: string): 'am' | 'pm' | null {
  const l = w.toLowerCase();
  if (l === 'a' || l === 'am') return 'am';
  if (l === 'p' || l === 'pm') return 'pm';
  return null;
}

// A date text read part by part along its pattern.
interface Reading {
  v: DateTime;
  items: Item[];
  next: number;
  hasHalf: boolean;
  pm: boolean;
  hasDate: boolean;
  hasTime: boolean;
}

function take(r: Reading, digits: boolean): Item | null {
  return r.next < r.items.length && r.items[r.next].digits === digits ? r.items[r.next++] : null;
}

// Reads the text's next part as the pattern part t; false when it cannot be.
function readPart(r: Reading, t: string): boolean {
  const { v, items } = r;
  if (t === 'ddd' || t === 'dddd') {
    if (r.next < items.length && !items[r.next].digits && isWeekdayName(items[r.next].text)) r.next++;
    return true;
  }
  if (t === 't' || t === 'tt') {
    if (r.next < items.length && !items[r.next].digits) {
      const h = halfOfDay(items[r.next].text);
      if (!h) return false;
      r.hasHalf = true;
      r.pm = h === 'pm';
      r.next++;
    }
    return true;
  }
  if (t === 'mmm' || t === 'mmmm') {
    let it = take(r, false);
    let m = it ? monthByName(it.text) : 0;
    if (!it) {
      it = take(r, true);
      if (it && it.text.length <= 2) m = Number(it.text);
    }
    if (m < 1 || m > 12) return false;
    v.month = m;
    r.hasDate = true;
    return true;
  }
  const it = take(r, true);
  if (!it) return isTimeToken(t) && r.hasTime;
  if (it.text.length > (t[0] === 'y' ? 4 : 2)) return false;
  const n = Number(it.text);
  switch (t[0]) {
    case 'd': v.day = n; r.hasDate = true; break;
    case 'm': v.month = n; r.hasDate = true; break;
    case 'y': v.year = fullYear(n, it.text.length); r.hasDate = true; break;
    case 'H': case 'h': v.hour = n; r.hasTime = true; break;
    case 'M': v.minute = n; break;
    case 's': v.second = n; break;
    default: return false;
  }
  return true;
}

// The numbers of the text, in order, as the pattern's numeric parts; month
// names and am/pm as words; one run of digits split by the parts' widths.
function parseByPattern(text: string, pattern: string): DateTime | null {
  const found = dateItems(text);
  if (!found) return null;
  const tokens = splitPattern(pattern)
    .filter((p) => p.token)
    .map((p) => p.token);
  const items = splitRun(found, tokens.filter((t) => !NAMED.has(t)));
  const v: DateTime = { year: 2000, month: 1, day: 1, hour: 0, minute: 0, second: 0 };
  const r: Reading = { v, items, next: 0, hasHalf: false, pm: false, hasDate: false, hasTime: false };
  for (const t of tokens) if (!readPart(r, t)) return null;
  // An am/pm the pattern does not show may still follow a time.
  if (r.next < items.length && !items[r.next].digits && r.hasTime && !r.hasHalf) {
    const h = halfOfDay(items[r.next].text);
    if (h) {
      r.hasHalf = true;
      r.pm = h === 'pm';
      r.next++;
    }
  }
  if (r.next !== items.length || (!r.hasDate && !r.hasTime)) return null;
  if (r.hasHalf) {
    if (v.hour < 1 || v.hour > 12) return null;
    v.hour = (v.hour % 12) + (r.pm ? 12 : 0);
  }
  if (v.month < 1 || v.month > 12 || v.day < 1 || v.day > daysIn(v.year, v.month)) return null;
  if (v.hour > 23 || v.minute > 59 || v.second > 59) return null;
  return v;
}

function parseISO(s: string): DateTime | null {
  const m = /^(\d{4})-(\d{2})-(\d{2})(?:T(\d{2}):(\d{2}))?$/.exec(s);
  if (!m) return null;
  const v = { year: +m[1], month: +m[2], day: +m[3], hour: +(m[4] ?? 0), minute: +(m[5] ?? 0), second: 0 };
  if (v.month < 1 || v.month > 12 || v.day < 1 || v.day > daysIn(v.year, v.month)) return null;
  if (v.hour > 23 || v.minute > 59) return null;
  return v;
}

function parseDateValue(text: string, pattern: string, time: boolean): DateTime | null {
  return parseByPattern(text, pattern) ?? (time ? null : parseISO(text));
}

// A date of the PDF's pattern as a date picker's yyyy-mm-dd, or '' when none.
export function isoDate(value: string, pattern: string): string {
  const v = parseDateValue(trim(value), pattern, false);
  return v ? `${pad(v.year, 4)}-${pad(v.month, 2)}-${pad(v.day, 2)}` : '';
}

// ---- specials ----

const SPECIALS: Record<string, { mask: string; short?: string; what: string }> = {
  zip: { mask: '99999', what: 'a ZIP code (5 digits)' },
  zip4: { mask: '99999-9999', what: 'a ZIP+4 code (9 digits)' },
  phone: { mask: '(999) 999-9999', short: '999-9999', what: 'a phone number (7 or 10 digits)' },
  ssn: { mask: '999-99-9999', what: 'a social security number (9 digits)' },
};

const maskClass = (m: string) => m === '9' || m === 'A' || m === 'O' || m === 'X';

function fitsClass(m: string, c: string): boolean {
  const digit = /^[0-9]$/.test(c);
  const letter = /^[A-Za-z]$/.test(c);
  if (m === '9') return digit;
  if (m === 'A') return letter;
  if (m === 'O') return digit || letter;
  const code = c.codePointAt(0)!;
  return code >= 0x20 && code !== 0x7f;
}

function fillMask(mask: string, value: string): string | null {
  const v = [...value];
  let out = '';
  let j = 0;
  for (const m of mask) {
    if (maskClass(m)) {
      if (j >= v.length || !fitsClass(m, v[j])) return null;
      out += v[j++];
      continue;
    }
    if (v[j] === m) j++;
    out += m;
  }
  return j === v.length ? out : null;
}

function specialDigits(value: string): string | null {
  return /^[0-9 \-().]*$/.test(value) ? value.replace(/\D/g, '') : null;
}

const maskDigits = (mask: string) => [...mask].filter((c) => c === '9').length;

// ---- the rules ----

// The text a format call shows for a stored value.
export function formatValue(f: FieldFormat, value: string): string {
  if (!trim(value)) return value;
  if (f.kind === 'number' || f.kind === 'percent') {
    const n = readNumber(value);
    if (n === null) return value;
    const percent = f.kind === 'percent';
    const v = percent ? n * 100 : n;
    let body = fixedText(v, f.decimals ?? 0, f.sep_style ?? 0);
    const negative = v < 0 && /[1-9]/.test(body);
    if (percent) {
      body = f.percent_prepend ? '%' + body : body + '%';
      return negative ? '-' + body : body;
    }
    const cur = f.currency ?? '';
    body = f.currency_prepend === false ? body + cur : cur + body;
    if (!negative) return body;
    const neg = f.neg_style ?? 0;
    return neg === 0 ? '-' + body : neg === 1 ? body : `(${body})`;
  }
  if (f.kind === 'date' || f.kind === 'time') {
    const v = parseDateValue(value, f.pattern ?? '', f.kind === 'time');
    return v ? printDate(f.pattern ?? '', v) : value;
  }
  if (f.kind === 'special') {
    if (f.special === 'mask') return fillMask(f.mask ?? '', value) ?? value;
    const rule = SPECIALS[f.special ?? ''];
    const digits = specialDigits(value);
    if (!rule || digits === null) return value;
    for (const mask of [rule.mask, rule.short]) {
      if (mask && digits.length === maskDigits(mask)) return fillMask(mask, digits)!;
    }
  }
  return value;
}

// What a keystroke rule makes of a whole value typed and committed.
export function commitValue(rule: FieldFormat, value: string): Commit {
  const s = trim(value);
  if (!s) return { ok: true, stored: '' };
  if (rule.kind === 'number' || rule.kind === 'percent') {
    if (rule.any_decimal_mark) return readNumber(s) === null ? { ok: false, message: `"${s}" is not a number` } : { ok: true, stored: s };
    const mark = decimalMark(rule.sep_style ?? 0);
    if (!typedNumber(s, mark)) return { ok: false, message: `"${s}" is not a number${mark === ',' ? ' (decimal mark ",")' : ''}` };
    return { ok: true, stored: s };
  }
  if (rule.kind === 'date' || rule.kind === 'time') {
    const time = rule.kind === 'time';
    const v = parseDateValue(s, rule.pattern ?? '', time);
    if (!v) return { ok: false, message: `"${s}" is not a ${time ? 'time' : 'date'} of the form ${rule.pattern}` };
    return { ok: true, stored: printDate(rule.pattern ?? '', v) };
  }
  if (rule.kind === 'special') {
    if (rule.special === 'mask') {
      const filled = fillMask(rule.mask ?? '', s);
      return filled === null ? { ok: false, message: `"${s}" does not fit the mask ${rule.mask}` } : { ok: true, stored: filled };
    }
    const special = SPECIALS[rule.special ?? ''];
    if (!special) return { ok: true, stored: s };
    const digits = specialDigits(s);
    const fits = digits !== null && (digits.length === maskDigits(special.mask) || (!!special.short && digits.length === maskDigits(special.short)));
    return fits ? { ok: true, stored: digits! } : { ok: false, message: `"${s}" is not ${special.what}` };
  }
  return { ok: true, stored: value };
}

// Whether text typed so far can still become a value the rule accepts: what a
// keystroke script lets through while the person types.
export function acceptsTyping(rule: FieldFormat, text: string): boolean {
  if (rule.kind === 'number' || rule.kind === 'percent') {
    if (rule.any_decimal_mark) return /^[+-]?\d*([.,]\d*)?$/.test(trim(text));
    const mark = decimalMark(rule.sep_style ?? 0);
    const esc = mark === '.' ? '\\.' : ',';
    return new RegExp(`^[+-]?\\d*(${esc}\\d*)?$`).test(trim(text));
  }
  if (rule.kind === 'date' || rule.kind === 'time') return /^[0-9A-Za-z\s/\-.:,']*$/.test(text);
  if (rule.kind === 'special') {
    if (rule.special !== 'mask') {
      const digits = specialDigits(text);
      const rulez = SPECIALS[rule.special ?? ''];
      return digits !== null && (!rulez || digits.length <= maskDigits(rulez.mask));
    }
    // A prefix of a value the mask takes, literals given or left out.
    const mask = rule.mask ?? '';
    const v = [...text];
    let j = 0;
    for (const m of mask) {
      if (j >= v.length) return true;
      if (maskClass(m)) {
        if (!fitsClass(m, v[j])) return false;
        j++;
      } else if (v[j] === m) {
        j++;
      }
    }
    return j === v.length;
  }
  return true;
}

export function checkRange(r: FieldRange, value: string): string | null {
  if (r.kind !== 'range') return null;
  const n = readNumber(value);
  if (n === null) return null;
  const low = r.min !== undefined && n < r.min;
  const high = r.max !== undefined && n > r.max;
  if (!low && !high) return null;
  const v = trim(value);
  if (r.min !== undefined && r.max !== undefined) return `${v} is not between ${numberText(r.min)} and ${numberText(r.max)}`;
  return r.min !== undefined ? `${v} is less than ${numberText(r.min)}` : `${v} is more than ${numberText(r.max!)}`;
}

// A calculation's result; valueOf(name) gives the numbers a field name reads.
export function evaluate(c: FieldCalculation, valueOf: (name: string) => number[]): number | null {
  if (c.kind === 'expression') {
    const stack: number[] = [];
    for (const s of c.program ?? []) {
      if (s.field !== undefined) stack.push(valueOf(s.field)[0] ?? 0);
      else if (s.number !== undefined) stack.push(s.number);
      else if (s.op === 'n') {
        if (!stack.length) return null;
        stack[stack.length - 1] = -stack[stack.length - 1];
      } else {
        if (stack.length < 2) return null;
        const b = stack.pop()!;
        const a = stack.pop()!;
        if (s.op === '+') stack.push(a + b);
        else if (s.op === '-') stack.push(a - b);
        else if (s.op === '*') stack.push(a * b);
        else if (s.op === '/') stack.push(a / b);
        else return null;
      }
    }
    return stack.length === 1 ? stack[0] : null;
  }
  if (c.kind === 'script') return null;
  const all = (c.fields ?? []).flatMap(valueOf);
  if (!all.length) return 0;
  switch (c.kind) {
    case 'sum': return all.reduce((a, b) => a + b, 0);
    case 'average': return all.reduce((a, b) => a + b, 0) / all.length;
    case 'product': return all.reduce((a, b) => a * b, 1);
    case 'minimum': return Math.min(...all);
    case 'maximum': return Math.max(...all);
  }
  return null;
}

// The calculated fields in the document's calculation order, one per field.
export function calculationOrder(fields: LogicField[]): LogicField[] {
  const seen = new Set<string>();
  return fields
    .filter((f) => {
      const c = f.calculation;
      if (!c || c.order === undefined || c.kind === 'script' || seen.has(f.fully_qualified_name)) return false;
      seen.add(f.fully_qualified_name);
      return true;
    })
    .sort((a, b) => a.calculation!.order! - b.calculation!.order!);
}

// Runs every calculation in order over the values by full field name (the
// document's, with the person's answers); returns the results by name.
export function calculate(fields: LogicField[], values: Map<string, string>): Map<string, string> {
  const current = new Map(values);
  const out = new Map<string, string>();
  const valueOf = (name: string) => {
    const nums: number[] = [];
    for (const [k, v] of current) if (k === name || k.startsWith(name + '.')) nums.push(readNumber(v) ?? 0);
    return nums;
  };
  // Each entry runs the whole order again, so a calculation reading a later
  // one catches up: passes repeat until nothing changes.
  const order = calculationOrder(fields);
  for (let pass = 0; pass <= order.length; pass++) {
    let changed = false;
    for (const f of order) {
      const r = evaluate(f.calculation!, valueOf);
      if (r === null) continue;
      const text = numberText(r);
      if (current.get(f.fully_qualified_name) !== text) changed = true;
      current.set(f.fully_qualified_name, text);
      out.set(f.fully_qualified_name, text);
    }
    if (!changed) break;
  }
  return out;
}
