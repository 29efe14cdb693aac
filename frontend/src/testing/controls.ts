import fixture from '../fixtures/controls.json';

// Controls exactly as the service's renderer writes them. The C++ tests
// write fixtures/controls.json from the renderer (field 7, label LABEL,
// group GROUP) and fail when it no longer matches; these helpers put the
// index, label and group a test needs in place of those.

type Kind = keyof typeof fixture;

const escape = (s: string) =>
  s.replace(/&/g, '&amp;').replace(/</g, '&lt;').replace(/>/g, '&gt;').replace(/"/g, '&quot;').replace(/'/g, '&#39;');

function control(kind: Kind, idx: number, label = '', group = ''): string {
  const html = fixture[kind].html;
  // The sample's own control: the first of its output (a group's second member follows).
  const own = /<div class="field-group">.*?<\/div>/s.exec(html);
  if (!own) throw new Error(`no control in the ${kind} sample`);
  return own[0]
    .replace(/(field_|data-field-id=")7\b/g, `$1${idx}`)
    .replace(/>LABEL</g, `>${escape(label)}<`)
    .replace(/"GROUP"/g, `"${escape(group)}"`);
}

export const textInput = (idx: number, label = '') => control(label ? 'text_labelled' : 'text', idx, label);

export const textarea = (idx: number) => control('textarea', idx);

// A check box, alone or in a group that acts as radio buttons or as check boxes.
export function checkbox(idx: number, opts: { label?: string; radio?: string; group?: string } = {}): string {
  if (opts.radio !== undefined) return control(opts.label ? 'radio_group_labelled' : 'radio_group', idx, opts.label, opts.radio);
  if (opts.group !== undefined) return control('checkbox_group', idx, '', opts.group);
  return control(opts.label ? 'checkbox_labelled' : 'checkbox', idx, opts.label);
}
