// The Markdown editor: CodeMirror 6 with its Markdown mode. Tab is left to
// move the focus, so the editor never traps a keyboard user.
import { EditorSelection, EditorState, RangeSetBuilder, StateEffect, StateField } from '@codemirror/state';
import { Decoration, DecorationSet, EditorView, drawSelection, highlightActiveLine, keymap, lineNumbers } from '@codemirror/view';
import { defaultKeymap, history, historyKeymap } from '@codemirror/commands';
import { defaultHighlightStyle, syntaxHighlighting } from '@codemirror/language';
import { markdown } from '@codemirror/lang-markdown';

export interface EditorHandle {
  text(): string;
  setText(text: string): void;
  focus(): void;
  destroy(): void;
  // Marks these lines (from 1) as having a problem; an empty list clears them.
  markLines(lines: number[]): void;
  // Puts the cursor at the start of the line (from 1), scrolled into view.
  goToLine(line: number): void;
  // Selects the text between two offsets, scrolled into view, and focuses.
  select(from: number, to: number): void;
  // Inserts text at the cursor and selects it.
  insert(text: string): void;
  // Replaces these ranges of the text (offsets in the text as it stands) in one step, undone as one.
  apply(changes: Array<{ from: number; to: number; insert: string }>): void;
}

const setMarkedLines = StateEffect.define<number[]>();
const problemLine = Decoration.line({ attributes: { class: 'cm-problem-line' } });

// Lines marked by the last save's refusal; edits move them with the text.
const markedLines = StateField.define<DecorationSet>({
  create: () => Decoration.none,
  update(deco, tr) {
    deco = deco.map(tr.changes);
    for (const e of tr.effects) {
      if (!e.is(setMarkedLines)) continue;
      const b = new RangeSetBuilder<Decoration>();
      const lines = [...new Set(e.value)].filter((n) => n >= 1 && n <= tr.state.doc.lines).sort((a, b) => a - b);
      for (const n of lines) {
        const from = tr.state.doc.line(n).from;
        b.add(from, from, problemLine);
      }
      deco = b.finish();
    }
    return deco;
  },
  provide: (f) => EditorView.decorations.from(f),
});

export function createEditor(
  parent: HTMLElement,
  initial: string,
  opts: { label: string; onChange: (text: string) => void; onSave: () => void; onCursor?: (pos: number, text: string) => void },
): EditorHandle {
  const view = new EditorView({
    parent,
    state: EditorState.create({
      doc: initial,
      extensions: [
        lineNumbers(),
        history(),
        drawSelection(),
        highlightActiveLine(),
        syntaxHighlighting(defaultHighlightStyle, { fallback: true }),
        markdown(),
        EditorView.lineWrapping,
        // An explicit tab stop also tells checkers that the scrolling area is reachable.
        EditorView.contentAttributes.of({ 'aria-label': opts.label, tabindex: '0' }),
        keymap.of([
          {
            key: 'Mod-s',
            preventDefault: true,
            run: () => {
              opts.onSave();
              return true;
            },
          },
          ...defaultKeymap,
          ...historyKeymap,
        ]),
        markedLines,
        EditorView.updateListener.of((u) => {
          if (u.docChanged) opts.onChange(u.state.doc.toString());
          if (opts.onCursor && (u.selectionSet || u.docChanged)) opts.onCursor(u.state.selection.main.head, u.state.doc.toString());
        }),
      ],
    }),
  });
  return {
    text: () => view.state.doc.toString(),
    setText: (text) => view.dispatch({ changes: { from: 0, to: view.state.doc.length, insert: text } }),
    focus: () => view.focus(),
    destroy: () => view.destroy(),
    markLines: (lines) => view.dispatch({ effects: setMarkedLines.of(lines) }),
    goToLine: (line) => {
      const n = Math.min(Math.max(1, line), view.state.doc.lines);
      const pos = view.state.doc.line(n).from;
      view.dispatch({ selection: { anchor: pos }, effects: EditorView.scrollIntoView(pos, { y: 'center' }) });
      view.focus();
    },
    select: (from, to) => {
      const len = view.state.doc.length;
      const a = Math.min(Math.max(0, from), len);
      const b = Math.min(Math.max(0, to), len);
      view.dispatch({ selection: EditorSelection.single(a, b), effects: EditorView.scrollIntoView(a, { y: 'center' }) });
      view.focus();
    },
    insert: (text) => {
      const at = view.state.selection.main.from;
      view.dispatch({
        changes: { from: at, to: view.state.selection.main.to, insert: text },
        selection: EditorSelection.single(at, at + text.length),
        scrollIntoView: true,
      });
      view.focus();
    },
    apply: (changes) => view.dispatch({ changes: changes.map(({ from, to, insert }) => ({ from, to, insert })) }),
  };
}
