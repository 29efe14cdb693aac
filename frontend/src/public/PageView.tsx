import { Component, type RefObject } from 'preact';
import { pageImageURL } from '../endpoints';
import { type FieldInfo, initialValue } from './fields';
import { imageWidth, type PageControl, type PageSheet } from './pageview';

// The drawn pages with a control over every place a field shows. Controls are
// placed in parts of the page (percentages), so they stay on their boxes at
// any zoom; the page asks the service for an image as wide as it is shown.

const ZOOMS = [1, 1.25, 1.5, 2, 3];

interface Props {
  docId: number;
  sheets: PageSheet[];
  // Field full name -> true when its check boxes are one choice.
  oneChoice: ReadonlySet<string>;
  rootRef: RefObject<HTMLDivElement>;
  // Called once the controls are (re)made, to show the answers given so far.
  onRendered: () => void;
}

interface State {
  zoom: number;
  width: number;
  focused: string;
}

function Control({ c, oneChoice }: { c: PageControl; oneChoice: ReadonlySet<string> }) {
  const f: FieldInfo = c.field;
  const [l, t, r, b] = c.place.view;
  const style = {
    left: `${l * 100}%`,
    top: `${t * 100}%`,
    width: `${(r - l) * 100}%`,
    height: `${(b - t) * 100}%`,
  };
  const common = {
    'data-field-id': f.idx,
    'data-page-control': '',
    'aria-label': f.label || `Field ${f.idx + 1}`,
    title: f.label || undefined,
    class: `page-control page-${c.kind}`,
    style,
    required: f.required,
  };
  const start = initialValue(f);
  switch (c.kind) {
    case 'radio':
      return <input {...common} type="radio" name={`page_group_${c.group}`} value={String(f.idx)} defaultChecked={start === '1'} />;
    case 'checkbox':
      return (
        <input
          {...common}
          type="checkbox"
          value="1"
          data-choice={oneChoice.has(f.fully_qualified_name) ? f.fully_qualified_name : undefined}
          defaultChecked={start === '1'}
        />
      );
    case 'select': {
      const options = [...(f.options ?? [])];
      if (f.editable && f.current_value && !options.some((o) => o.export === f.current_value)) {
        options.push({ export: f.current_value, display: f.current_value });
      }
      return (
        <select {...common}>
          <option value="" selected={start === ''}>
            {'\u2014'}
          </option>
          {options.map((o, i) => (
            <option key={i} value={o.export} selected={o.export === start}>
              {o.display || o.export}
            </option>
          ))}
        </select>
      );
    }
    case 'textarea':
      return <textarea {...common} defaultValue={start} maxLength={f.max_len && f.max_len > 0 ? f.max_len : undefined} />;
    case 'readonly':
      return <input {...common} type="text" readOnly aria-readonly="true" defaultValue={start} />;
    default:
      return <input {...common} type="text" defaultValue={start} maxLength={f.max_len && f.max_len > 0 ? f.max_len : undefined} />;
  }
}

// Rendered once per field list: a re-render must not reset what the person
// typed (the controls are left to the browser, like the form view's).
interface SheetsProps {
  docId: number;
  sheets: PageSheet[];
  oneChoice: ReadonlySet<string>;
  zoom: number;
  width: number;
  onRendered: () => void;
}

class Sheets extends Component<SheetsProps> {
  shouldComponentUpdate(next: SheetsProps) {
    return next.sheets !== this.props.sheets || next.zoom !== this.props.zoom || next.width !== this.props.width;
  }

  componentDidMount() {
    this.props.onRendered();
  }

  componentDidUpdate() {
    this.props.onRendered();
  }

  render({ docId, sheets, oneChoice, zoom, width }: SheetsProps) {
    const css = Math.max(200, Math.round(width * zoom));
    const px = imageWidth(css, typeof devicePixelRatio === 'number' ? devicePixelRatio : 1);
    return (
      <>
        {sheets.map((s) => (
          <section class="page-sheet" key={s.page} aria-label={`Page ${s.page}`}>
            <div class="page-canvas" style={{ width: `${css}px` }}>
              <img
                class="page-image"
                src={pageImageURL(docId, s.page, px)}
                alt={`Page ${s.page} of the PDF`}
                width={css}
                loading={s.page === sheets[0].page ? 'eager' : 'lazy'}
                decoding="async"
              />
              {s.controls.map((c) => (
                <Control key={c.key} c={c} oneChoice={oneChoice} />
              ))}
            </div>
          </section>
        ))}
      </>
    );
  }
}

export class PageView extends Component<Props, State> {
  state: State = { zoom: 1, width: 0, focused: '' };
  private observer?: ResizeObserver;

  componentDidMount() {
    const root = this.props.rootRef.current;
    if (!root) return;
    const measure = () => {
      const w = root.clientWidth;
      if (w > 0 && Math.abs(w - this.state.width) > 1) this.setState({ width: w });
    };
    measure();
    if (typeof ResizeObserver !== 'undefined') {
      this.observer = new ResizeObserver(measure);
      this.observer.observe(root);
    }
  }

  componentWillUnmount() {
    this.observer?.disconnect();
  }

  private zoomBy(step: number) {
    const i = ZOOMS.indexOf(this.state.zoom);
    const next = ZOOMS[Math.min(ZOOMS.length - 1, Math.max(0, i + step))];
    this.setState({ zoom: next });
  }

  private onFocus = (e: FocusEvent) => {
    const t = e.target as Element | null;
    if (t && t.hasAttribute('data-page-control')) this.setState({ focused: t.getAttribute('aria-label') ?? '' });
  };

  render({ docId, sheets, oneChoice, rootRef, onRendered }: Props, { zoom, width, focused }: State) {
    return (
      <div class="page-view">
        <div class="page-tools">
          <div class="zoom" role="group" aria-label="Zoom">
            <button type="button" onClick={() => this.zoomBy(-1)} disabled={zoom === ZOOMS[0]} aria-label="Zoom out">
              −
            </button>
            <output aria-live="polite" aria-label="Zoom level">
              {Math.round(zoom * 100)}%
            </output>
            <button type="button" onClick={() => this.zoomBy(1)} disabled={zoom === ZOOMS[ZOOMS.length - 1]} aria-label="Zoom in">
              +
            </button>
          </div>
          <p class="page-caption" aria-hidden="true">
            {focused || 'Choose a box on the page to fill it in.'}
          </p>
        </div>
        <div ref={rootRef} class="page-scroller" onFocusIn={this.onFocus}>
          {width > 0 && <Sheets docId={docId} sheets={sheets} oneChoice={oneChoice} zoom={zoom} width={width} onRendered={onRendered} />}
          {sheets.length === 0 && <p class="hint">No field of this form has a place on its pages.</p>}
        </div>
      </div>
    );
  }
}
