import cases from '../../../tests/shortcode_cases.json';
import type { ShortcodeField } from '../shortcode';

// The table of place and shortcode cases the service's own tests read, with
// each place's offset turned from characters (code points) into the UTF-16
// units JavaScript strings count.
export interface CasePlace {
  from: number;
  text: string;
  field: ShortcodeField | null;
  nested: boolean;
}

interface Table {
  attrs: { shortcode: string; attrs: Record<string, string> }[];
  places: { markdown: string; places: { at: number; text: string; field: ShortcodeField | null; nested?: boolean }[] }[];
}
const table = cases as unknown as Table;

export const attrCases = table.attrs;

export const placeCases: { markdown: string; places: CasePlace[] }[] = table.places.map((c) => ({
  markdown: c.markdown,
  places: c.places.map((p) => ({
    from: [...c.markdown].slice(0, p.at).join('').length,
    text: p.text,
    field: p.field,
    nested: p.nested === true,
  })),
}));
