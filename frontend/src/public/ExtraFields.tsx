import { Component, type ComponentChildren } from 'preact';
import { descriptionOf } from './answers';
import { autocompleteFor } from './autofill';
import { boxLabel, type ExtraItem, type ExtraPage, type FieldInfo, type FieldOption, initialValue } from './fields';

// The fields the form's text leaves out, a section per page. The controls are
// left to the browser (uncontrolled): the page reads, saves and restores them
// from the DOM like the controls of the rendered form.

function Required({ on }: { on: boolean }) {
  return on ? (
    <span class="required-mark" aria-hidden="true">
      *
    </span>
  ) : null;
}

function common(f: FieldInfo) {
  return {
    id: `extra_${f.idx}`,
    name: `extra_${f.idx}`,
    'data-extra-id': f.idx,
    'data-initial': initialValue(f),
    required: f.required,
  };
}

function Row({ children, wide }: { children: ComponentChildren; wide?: boolean }) {
  return <div class={wide ? 'extra-field wide' : 'extra-field'}>{children}</div>;
}

// The field's description (its tooltip, given apart or not) when its label does not already say it.
function About({ f, label }: { f: FieldInfo; label: string }) {
  const about = descriptionOf(f, label);
  return about ? (
    <span class="field-hint" id={`extra-about-${f.idx}`}>
      {about}
    </span>
  ) : null;
}

function aboutId(f: FieldInfo, label: string): string | undefined {
  return descriptionOf(f, label) ? `extra-about-${f.idx}` : undefined;
}

function Item({ item, n }: { item: ExtraItem; n: number }) {
  if (item.kind === 'group') return <BoxGroup item={item} n={n} />;
  const f = item.field;
  const label = (
    <label for={`extra_${f.idx}`}>
      {item.label}
      <Required on={f.required} />
    </label>
  );
  const described = { 'aria-describedby': aboutId(f, item.label), autoComplete: autocompleteFor(item.label) || undefined };
  if (item.kind === 'checkbox') {
    return (
      <Row>
        <span class="extra-box">
          <input {...common(f)} type="checkbox" value="1" defaultChecked={initialValue(f) === '1'} aria-describedby={aboutId(f, item.label)} />
          {label}
        </span>
        <About f={f} label={item.label} />
      </Row>
    );
  }
  if (item.kind === 'select') {
    return (
      <Row>
        {label}
        <Choice f={f} options={item.options} />
      </Row>
    );
  }
  const limit = f.max_len && f.max_len > 0 ? f.max_len : undefined;
  return (
    <Row wide={f.multiline}>
      {label}
      <About f={f} label={item.label} />
      {f.multiline ? (
        <textarea {...common(f)} {...described} rows={f.room_lines && f.room_lines > 1 ? Math.min(10, f.room_lines) : 3} maxLength={limit} defaultValue={initialValue(f)} />
      ) : (
        <input {...common(f)} {...described} type="text" maxLength={limit} size={f.room_chars && f.room_chars > 0 ? Math.min(40, f.room_chars + 1) : undefined} defaultValue={initialValue(f)} />
      )}
    </Row>
  );
}

// The boxes of one field, as radio buttons or as check boxes.
function BoxGroup({ item, n }: { item: Extract<ExtraItem, { kind: 'group' }>; n: number }) {
  const required = item.fields.some((f) => f.required);
  return (
    <fieldset class="extra-field extra-group">
      <legend>
        {(item.fields[0].group_label ?? '').trim() || item.label}
        <Required on={required} />
      </legend>
      {item.fields.map((f) => (
        <span class="extra-box" key={f.idx}>
          <input
            {...common(f)}
            name={item.radio ? `extra_group_${n}` : `extra_${f.idx}`}
            type={item.radio ? 'radio' : 'checkbox'}
            value="1"
            data-group={item.name}
            defaultChecked={initialValue(f) === '1'}
            required={item.radio ? required : f.required}
          />
          <label for={`extra_${f.idx}`}>{boxLabel(f)}</label>
        </span>
      ))}
    </fieldset>
  );
}

function Choice({ f, options }: { f: FieldInfo; options: FieldOption[] }) {
  if (f.editable) {
    // A drop-down that takes a value of its own: a text box offering the options.
    return (
      <>
        <input {...common(f)} type="text" list={`extra_options_${f.idx}`} defaultValue={initialValue(f)} />
        <datalist id={`extra_options_${f.idx}`}>
          {options.map((o, i) => (
            <option key={i} value={o.export} label={o.display !== o.export ? o.display : undefined} />
          ))}
        </datalist>
      </>
    );
  }
  return (
    <select {...common(f)} value={initialValue(f)} size={f.kind === 'list' ? Math.min(Math.max(options.length + 1, 2), 6) : undefined}>
      <option value="">{'\u2014'}</option>
      {options.map((o, i) => (
        <option key={i} value={o.export}>
          {o.display || o.export}
        </option>
      ))}
    </select>
  );
}

// Rendered once per field list (the select's value included): a re-render of the page must not reset what the user chose.
export class ExtraFields extends Component<{ pages: ExtraPage[] }> {
  shouldComponentUpdate(next: { pages: ExtraPage[] }) {
    return next.pages !== this.props.pages;
  }

  render({ pages }: { pages: ExtraPage[] }) {
    let n = 0;
    return (
    <>
      {pages.map((p) => (
        <section class="extra-page" key={p.page} aria-labelledby={`extra-page-${p.page}`}>
          <h2 id={`extra-page-${p.page}`} lang="en">
            More fields on page {p.page}
          </h2>
          {p.items.map((item) => (
            <Item key={item.kind === 'group' ? `g${item.fields[0].idx}` : item.field.idx} item={item} n={n++} />
          ))}
        </section>
      ))}
    </>
    );
  }
}
