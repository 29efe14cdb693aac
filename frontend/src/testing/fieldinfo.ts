import type { FieldInfo } from '../public/fields';

// A field as /api/pdf/fields lists it: a plain text field left out of the
// Markdown unless the test says otherwise.
export function field(idx: number, p: Partial<FieldInfo> = {}): FieldInfo {
  return {
    idx,
    name: `f${idx}`,
    fully_qualified_name: `f${idx}`,
    type: 'text',
    kind: 'text',
    page: 1,
    tooltip: '',
    max_len: null,
    multiline: false,
    required: false,
    read_only: false,
    editable: false,
    on_state: '',
    options: null,
    current_value: '',
    placed: false,
    ...p,
  };
}
