import { type MutableRef, useEffect, useRef, useState } from 'preact/hooks';
import { getMarkdown } from '../endpoints';
import { createEditor, type EditorHandle } from './Editor';
import { setDirty } from './dirty';
import { explain } from './model';
import { findPlaces, placeAt } from './places';

const DIRTY_KEY = 'markdown';

export interface MarkdownEditor {
  // Where the editor is mounted.
  host: MutableRef<HTMLDivElement | null>;
  editor: MutableRef<EditorHandle | null>;
  // The text last saved (or read from the service): the editor is dirty when it differs.
  baseline: MutableRef<string>;
  loaded: boolean;
  loadError: string;
  dirty: boolean;
  // The editor's text as last typed, and the field placeholder the cursor is on.
  text: string;
  picked: number | undefined;
  setPicked: (idx: number) => void;
  // The version whose text is live, when the live text is a saved one.
  liveVersion: number | undefined;
  markDirty: (on: boolean) => void;
  // Reads the service's Markdown again into the editor, as the saved text.
  reload: () => Promise<void>;
  // Reads which version is live (after a save, the newest).
  refreshLive: () => Promise<void>;
}

// The document's Markdown in a CodeMirror editor: read once when the page
// opens, again when the service replaces it. onSaveKey answers Ctrl+S.
export function useMarkdownEditor(id: number, onSaveKey: () => void): MarkdownEditor {
  const host = useRef<HTMLDivElement>(null);
  const editor = useRef<EditorHandle | null>(null);
  const baseline = useRef('');
  const [loaded, setLoaded] = useState(false);
  const [loadError, setLoadError] = useState('');
  const [dirty, setDirtyState] = useState(false);
  const [text, setText] = useState('');
  const [picked, setPicked] = useState<number | undefined>();
  const [liveVersion, setLiveVersion] = useState<number | undefined>();

  const markDirty = (on: boolean) => {
    setDirty(DIRTY_KEY, on);
    setDirtyState(on);
  };

  // The one reader of the Markdown: it always learns which version is live;
  // with replace, its text also becomes the saved text in the editor.
  const readMarkdown = async (replace: boolean) => {
    const m = await getMarkdown(id);
    setLiveVersion(m.version_id);
    if (replace) {
      baseline.current = m.markdown;
      editor.current?.setText(m.markdown);
      markDirty(false);
    }
    return m.markdown;
  };

  useEffect(() => {
    let alive = true;
    (async () => {
      try {
        const markdown = await readMarkdown(true);
        if (!alive) return;
        setText(markdown);
        editor.current = createEditor(host.current!, markdown, {
          label: 'Markdown of the document',
          onChange: (t) => {
            markDirty(t !== baseline.current);
            setText(t);
          },
          onCursor: (pos, t) => {
            const at = placeAt(findPlaces(t), t, pos);
            if (at) setPicked(at.idx);
          },
          onSave: onSaveKey,
        });
        setLoaded(true);
      } catch (e) {
        if (alive) setLoadError(explain(e, 'Opening the document'));
      }
    })();
    return () => {
      alive = false;
      setDirty(DIRTY_KEY, false);
      editor.current?.destroy();
      editor.current = null;
    };
  }, [id]);

  const reload = async () => {
    await readMarkdown(true);
  };
  const refreshLive = () => readMarkdown(false).then(
    () => undefined,
    () => undefined,
  );
  return { host, editor, baseline, loaded, loadError, dirty, text, picked, setPicked, liveVersion, markDirty, reload, refreshLive };
}
