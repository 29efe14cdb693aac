// A line diff between two texts: the lines both keep, and those only one has.

export interface DiffLine {
  kind: 'same' | 'removed' | 'added';
  text: string;
}

// Beyond this many line pairs (after the common start and end are set aside)
// the table would take too much memory: the diff is not computed.
const MAX_CELLS = 4_000_000;

// Lines of `before` turned into `after`, in order: a longest common
// subsequence, with removals shown before additions at each change.
// Null when the texts differ too much in too many lines to compare.
export function lineDiff(before: string, after: string): DiffLine[] | null {
  const a = before.split('\n');
  const b = after.split('\n');
  let start = 0;
  while (start < a.length && start < b.length && a[start] === b[start]) start++;
  let endA = a.length;
  let endB = b.length;
  while (endA > start && endB > start && a[endA - 1] === b[endB - 1]) {
    endA--;
    endB--;
  }
  const n = endA - start;
  const m = endB - start;
  if (n * m > MAX_CELLS) return null;
  // lcs[i][j]: common lines of a[start+i..endA) and b[start+j..endB).
  const w = m + 1;
  const lcs = new Uint32Array((n + 1) * w);
  for (let i = n - 1; i >= 0; i--) {
    for (let j = m - 1; j >= 0; j--) {
      lcs[i * w + j] =
        a[start + i] === b[start + j] ? lcs[(i + 1) * w + j + 1] + 1 : Math.max(lcs[(i + 1) * w + j], lcs[i * w + j + 1]);
    }
  }
  const out: DiffLine[] = a.slice(0, start).map((text) => ({ kind: 'same', text }));
  let i = 0;
  let j = 0;
  while (i < n || j < m) {
    if (i < n && j < m && a[start + i] === b[start + j]) {
      out.push({ kind: 'same', text: a[start + i] });
      i++;
      j++;
    } else if (j >= m || (i < n && lcs[(i + 1) * w + j] >= lcs[i * w + j + 1])) {
      out.push({ kind: 'removed', text: a[start + i] });
      i++;
    } else {
      out.push({ kind: 'added', text: b[start + j] });
      j++;
    }
  }
  for (let k = endA; k < a.length; k++) out.push({ kind: 'same', text: a[k] });
  return out;
}

// A diff line with its line numbers (from 1): in the older text for kept and
// removed lines, in the newer one for kept and added lines.
export interface NumberedLine extends DiffLine {
  before?: number;
  after?: number;
}

// What a change view shows: runs of lines near a change, and the unchanged
// runs between them folded away (a person may open each).
export type DiffPart = { kind: 'shown'; lines: NumberedLine[] } | { kind: 'folded'; lines: NumberedLine[] };

// Unchanged lines kept on each side of a change.
export const DIFF_CONTEXT = 3;

// Folds what lies further than context lines from every change. A fold of a
// single line would take as much room as the line: it is shown instead.
export function diffParts(diff: DiffLine[], context = DIFF_CONTEXT): DiffPart[] {
  let before = 0;
  let after = 0;
  const lines: NumberedLine[] = diff.map((l) => ({
    ...l,
    before: l.kind === 'added' ? undefined : ++before,
    after: l.kind === 'removed' ? undefined : ++after,
  }));
  const near = new Array<boolean>(lines.length).fill(false);
  lines.forEach((l, i) => {
    if (l.kind === 'same') return;
    for (let k = Math.max(0, i - context); k <= Math.min(lines.length - 1, i + context); k++) near[k] = true;
  });
  const parts: DiffPart[] = [];
  for (let i = 0; i < lines.length; ) {
    let j = i;
    while (j < lines.length && near[j] === near[i]) j++;
    const run = lines.slice(i, j);
    const shown = near[i] || run.length === 1;
    const last = parts[parts.length - 1];
    if (shown && last?.kind === 'shown') last.lines.push(...run);
    else parts.push({ kind: shown ? 'shown' : 'folded', lines: run });
    i = j;
  }
  return parts;
}

// "2 lines removed, 3 added", or null when the texts are the same.
export function diffSummary(diff: DiffLine[]): string | null {
  const removed = diff.filter((l) => l.kind === 'removed').length;
  const added = diff.filter((l) => l.kind === 'added').length;
  if (!removed && !added) return null;
  const lines = (n: number) => `${n} line${n === 1 ? '' : 's'}`;
  if (!added) return `${lines(removed)} removed`;
  if (!removed) return `${lines(added)} added`;
  return `${lines(removed)} removed, ${added} added`;
}
