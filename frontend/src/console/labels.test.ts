import { describe, expect, it } from 'vitest';
import { findFieldPlaces, formPlaces, parseAttrs } from '../shortcode';
import { labelValue, markdownLabel, setFieldLabel } from './labels';

// Each written text is read back by the shared reader: the label comes back
// exactly, at every place of the field, and nothing else changes.
describe('setFieldLabel', () => {
  const written: Array<[string, string, number, string, string]> = [
    ['a bare placeholder', 'Cents: [F54] only', 54, 'cents', 'Cents: [field idx=54 label="cents"] only'],
    ['a label with spaces', '[F0]', 0, 'Full name', '[field idx=0 label="Full name"]'],
    ['white space made one space', '[F0]', 0, '  Full \t name\n ', '[field idx=0 label="Full name"]'],
    ['a shortcode without a label', '[field idx=3 type=email]', 3, 'Email', '[field idx=3 type=email label="Email"]'],
    ['an unquoted label replaced', '[field idx=3 label=Old type=tel]', 3, 'Phone number', '[field idx=3 label="Phone number" type=tel]'],
    ['a quoted label replaced', '[field idx=3 label="Old one" group=g]', 3, 'New', '[field idx=3 label="New" group=g]'],
    ['a repeated label key: the last replaced, the others gone', '[field label=a idx=3 label="b c"]', 3, 'd', '[field idx=3 label="d"]'],
    ['a field placed twice', 'Sum [F2] and again [field idx=2 label=x]', 2, 'Total', 'Sum [field idx=2 label="Total"] and again [field idx=2 label="Total"]'],
    ['other fields left alone', '[F1] [F2] [field idx=1 label=one]', 2, 'Two', '[F1] [field idx=2 label="Two"] [field idx=1 label=one]'],
    ['brackets round a placeholder go with it', 'Name ( [F4] ) and [F5] ( )', 4, 'Name', 'Name [field idx=4 label="Name"] and [F5] ( )'],
    ['empty brackets after a placeholder go with it', 'Name [F5] (*)', 5, 'Name', 'Name [field idx=5 label="Name"]'],
    // Escapes are kept as written by the reader, so a backslash is written as it stands.
    ['a backslash pairs with the next character', '[F0]', 0, 'C:\\temp dir', '[field idx=0 label="C:\\temp dir"]'],
    ['a backslash and quote written as typed', '[F0]', 0, 'say \\"hi\\" now', '[field idx=0 label="say \\"hi\\" now"]'],
    ['a quote without spaces needs no quotes', '[F0]', 0, 'Height(in")', '[field idx=0 label=Height(in")]'],
    ['a trailing backslash without spaces', '[F0]', 0, 'a\\', '[field idx=0 label=a\\]'],
    ['an empty label removes the attribute', '[field idx=3 type=tel label="Phone"] [F3]', 3, '', '[field idx=3 type=tel] [F3]'],
    ['letters of any script', '[F7]', 7, 'Prénom 名前', '[field idx=7 label="Prénom 名前"]'],
  ];
  it.each(written)('%s', (_, markdown, idx, label, want) => {
    const got = setFieldLabel(markdown, idx, label);
    expect(got).toMatchObject({ ok: true, text: want });
    if (!got.ok) return;
    const norm = label.replace(/\s+/g, ' ').trim();
    for (const p of formPlaces(got.text).filter((p) => p.field.idx === idx)) expect(p.field.label).toBe(norm);
    expect(markdownLabel(got.text, idx)).toBe(norm);
    // The changes, applied from the last, give the same text.
    let applied = markdown;
    for (const c of [...got.changes].sort((a, b) => b.from - a.from)) applied = applied.slice(0, c.from) + c.insert + applied.slice(c.to);
    expect(applied).toBe(want);
  });

  const refused: Array<[string, string, number, string, string, RegExp]> = [
    ['a field not placed', 'Name: [F1]', 0, 'Name', 'not-placed', /^F0 is not in the Markdown/],
    ['a field only inside another shortcode', '[field idx=1 label="see [F0]"]', 0, 'x', 'not-placed', /^F0 is not in the Markdown/],
    ['a closing square bracket', '[F0]', 0, 'a ] b', 'unwritable', /cannot hold “]”/],
    ['a straight quote with spaces', '[F0]', 0, 'Say "hi" now', 'unwritable', /straight double quote/],
    ['a straight quote at the start', '[F0]', 0, '"x"', 'unwritable', /straight double quote/],
    ['a trailing backslash with spaces', '[F0]', 0, 'a b\\', 'unwritable', /end in a backslash/],
    // A later attribute opened with a stray quote would swallow the new one.
    ['a shortcode the label cannot join as it stands', '[field idx=0 group="a]', 0, 'x y', 'unwritable', /Edit it in the Markdown/],
    ['a placeholder inside the old label of a shortcode', '[field idx=0 label="[F1]"] [F1]', 0, 'New', 'unwritable', /Edit it in the Markdown/],
  ];
  it.each(refused)('refuses %s', (_, markdown, idx, label, reason, message) => {
    const got = setFieldLabel(markdown, idx, label);
    expect(got.ok).toBe(false);
    if (got.ok) return;
    expect(got.reason).toBe(reason);
    expect(got.message).toMatch(message);
  });
});

describe('labelValue', () => {
  // The value, put in a shortcode, reads back as the label.
  it.each(['cents', 'Full name', 'a\\b c', '\\"', 'x"y', 'back\\', 'a=b', 'ends \\\\', ''])('%j reads back', (label) => {
    const v = labelValue(label);
    expect('value' in v).toBe(true);
    if (!('value' in v)) return;
    expect(parseAttrs(`[field idx=1 label=${v.value}]`).get('label')).toBe(label);
    expect(parseAttrs(`[field label=${v.value} idx=1]`).get('idx')).toBe('1');
    expect(findFieldPlaces(`[field idx=1 label=${v.value}]`)).toHaveLength(1);
  });
});

describe('markdownLabel', () => {
  it.each([
    ['[F3]', 3, ''],
    ['[field idx=3 label=" "]', 3, ''],
    ['[field idx=3 label=First] [field idx=3 label=Second] [F3]', 3, 'Second'],
    ['[field idx=3 label=Mine] [field idx=4 label=Other]', 4, 'Other'],
  ])('%s gives field %i the label %j', (markdown, idx, want) => {
    expect(markdownLabel(markdown, idx)).toBe(want);
  });
});
