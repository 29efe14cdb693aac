// The state of the prompts page: the organisation's prompts, and each prompt
// card's edits, versions and switch.
import { useEffect, useState } from 'preact/hooks';
import {
  deletePrompt,
  getLLMState,
  getOrgPDFs,
  getPrompts,
  getPromptVersion,
  getPromptVersions,
  savePrompt,
  togglePrompt,
} from '../endpoints';
import { setDirty } from './dirty';
import { AdminPDF, explain, PromptOverride, PromptsAnswer, PromptVersion } from './model';

export interface Status {
  kind: 'ok' | 'error';
  text: string;
}

export function usePrompts(orgId: number) {
  const [data, setData] = useState<PromptsAnswer | null>(null);
  const [docs, setDocs] = useState<AdminPDF[]>([]);
  const [error, setError] = useState('');
  const [generation, setGeneration] = useState(0);
  // Counts answers, not requests: cards start afresh only once the new
  // answer is here, so a switch never flips back to the old state meanwhile.
  const [loaded, setLoaded] = useState(0);
  const [passOn, setPassOn] = useState<boolean | undefined>();

  useEffect(() => {
    getLLMState()
      .then((st) => setPassOn(st.enabled))
      .catch(() => undefined);
  }, []);

  useEffect(() => {
    getPrompts(orgId)
      .then((d) => {
        setData(d);
        setLoaded((n) => n + 1);
      })
      .catch((e) => setError(explain(e, 'Loading the prompts')));
    getOrgPDFs(orgId)
      .then((d) => setDocs(d ?? []))
      .catch(() => setDocs([]));
  }, [orgId, generation]);

  const reload = () => setGeneration((g) => g + 1);
  return { data, docs, error, loaded, passOn, reload };
}

// Marks the console dirty under key while on, and clean when the card goes.
export function useDirtyMark(key: string, dirty: boolean) {
  useEffect(() => {
    setDirty(key, dirty);
  }, [dirty]);
  useEffect(() => () => setDirty(key, false), []);
}

// One saved prompt: its text being edited, its switch and its versions.
export function useOverride(ov: PromptOverride, orgId: number, title: string, onChanged: () => void) {
  const key = `prompt-${ov.id}`;
  const [text, setText] = useState(ov.prompt_content);
  const [status, setStatus] = useState<Status | null>(null);
  const [busy, setBusy] = useState(false);
  const dirty = text !== ov.prompt_content;
  useDirtyMark(key, dirty);

  const act = async (what: string, work: () => Promise<string | void>, reload = true) => {
    setBusy(true);
    setStatus(null);
    try {
      const msg = await work();
      if (msg) setStatus({ kind: 'ok', text: msg });
      if (reload) {
        setDirty(key, false);
        onChanged();
      }
    } catch (e) {
      setStatus({ kind: 'error', text: explain(e, what) });
    } finally {
      setBusy(false);
    }
  };

  const save = () => {
    if (!text.trim()) {
      setStatus({ kind: 'error', text: 'A prompt cannot be empty. To stop using it, switch it off or delete it.' });
      return;
    }
    act('Saving the prompt', async () => {
      await savePrompt({
        org_id: ov.org_id ?? orgId,
        ...(ov.pdf_id !== undefined ? { pdf_id: ov.pdf_id } : {}),
        prompt_type: ov.prompt_type,
        prompt_content: text,
      });
    });
  };

  const remove = () => {
    if (!window.confirm(`Delete "${title}" and all its versions?`)) return;
    act('Deleting the prompt', async () => {
      await deletePrompt(ov.id);
    });
  };

  return { text, setText, status, busy, dirty, act, save, remove, ...useSwitch(ov, act), ...useVersionList(ov, act) };
}

type Act = (what: string, work: () => Promise<string | void>, reload?: boolean) => Promise<void>;

function useSwitch(ov: PromptOverride, act: Act) {
  // The switch follows a click at once; the label waits for the service.
  const [wantActive, setWantActive] = useState<boolean | null>(null);
  // A reload that brings the same state back must not undo a switch still on its way.
  useEffect(() => setWantActive(null), [ov.id, ov.is_active]);
  const toggle = (active: boolean) => {
    setWantActive(active);
    return act('Switching the prompt', async () => {
      try {
        await togglePrompt(ov.id, active);
      } catch (e) {
        setWantActive(null);
        throw e;
      }
    });
  };
  return { wantActive, toggle };
}

function useVersionList(ov: PromptOverride, act: Act) {
  const [versions, setVersions] = useState<PromptVersion[] | null>(null);
  const [shown, setShown] = useState<PromptVersion | null>(null);
  const loadVersions = () =>
    act(
      'Loading the versions',
      async () => {
        const v = await getPromptVersions(ov.id);
        setVersions(v ?? []);
      },
      false,
    );
  const readVersion = (v: PromptVersion) =>
    act(
      'Reading the version',
      async () => {
        setShown(await getPromptVersion(v.id));
      },
      false,
    );
  return { versions, shown, setShown, loadVersions, readVersion };
}
