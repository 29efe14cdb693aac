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
