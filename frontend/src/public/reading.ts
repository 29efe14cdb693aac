// The reading order of a page's boxes from their places alone: the page is cut
// where a gap runs clear across it, columns before rows (a gap from top to
// bottom splits it into columns read left to right, a gap from side to side
// into bands read top to bottom), and each part is cut again the same way.
// Boxes that no gap parts are read by their top, then their left.

export interface Placed {
  // Left, top, right, bottom as parts of the page (0 to 1 from its top-left).
  view: [number, number, number, number];
}

// Narrowest gaps that count, as parts of the page: a column gutter is wider
// than the space between two boxes of one line of a table row.
const COLUMN_GAP = 0.012;
const ROW_GAP = 0.002;
// A column reaches down at least this part of what is being cut.
const COLUMN_REACH = 0.3;
// Or is at least this wide.
const COLUMN_WIDTH = 0.12;

// The groups of items that a gap of at least minGap parts along one axis.
function split<T extends Placed>(items: T[], lo: (t: T) => number, hi: (t: T) => number, minGap: number): T[][] {
  const sorted = [...items].sort((a, b) => lo(a) - lo(b));
  const groups: T[][] = [];
  let reach = -Infinity;
  for (const it of sorted) {
    if (groups.length === 0 || lo(it) - reach >= minGap) groups.push([]);
    groups[groups.length - 1].push(it);
    reach = Math.max(reach, hi(it));
  }
  return groups;
}

function width<T extends Placed>(items: T[]): number {
  return Math.max(...items.map((t) => t.view[2])) - Math.min(...items.map((t) => t.view[0]));
}

// How far a group runs from top to bottom.
function extent<T extends Placed>(items: T[]): number {
  return Math.max(...items.map((t) => t.view[3])) - Math.min(...items.map((t) => t.view[1]));
}

// Whether the groups a gap from top to bottom parts are columns: each reaches
// down a good part of the whole or is as wide as a column of boxes. A lone
// small box left of the others (a check box before its words) is no column.
function columns<T extends Placed>(items: T[], cols: T[][]): boolean {
  const tall = extent(items) * COLUMN_REACH;
  return cols.every((c) => extent(c) >= tall || width(c) >= COLUMN_WIDTH);
}

function order<T extends Placed>(items: T[], depth: number): T[] {
  if (items.length <= 1 || depth > 40) return items;
  const cols = split(items, (t) => t.view[0], (t) => t.view[2], COLUMN_GAP);
  if (cols.length > 1 && columns(items, cols)) return cols.flatMap((c) => order(c, depth + 1));
  const rows = split(items, (t) => t.view[1], (t) => t.view[3], ROW_GAP);
  if (rows.length > 1) {
    // Bands that together stand in columns are read as columns: a box across
    // the page cuts the page into parts, not every line below it.
    const parts: T[][] = [];
    for (const band of rows) {
      const last = parts[parts.length - 1];
      if (last) {
        const both = [...last, ...band];
        const cut = split(both, (t) => t.view[0], (t) => t.view[2], COLUMN_GAP);
        if (cut.length > 1 && columns(both, cut)) {
          parts[parts.length - 1] = both;
          continue;
        }
      }
      parts.push(band);
    }
    return parts.flatMap((r) => order(r, depth + 1));
  }
  // Overlapping in both directions: by their tops, then from the left.
  return [...items].sort((a, b) => a.view[1] - b.view[1] || a.view[0] - b.view[0]);
}

// The items of one page in reading order.
export function readingOrder<T extends Placed>(items: T[]): T[] {
  return order(items, 0);
}

// Whether a list follows a reading order closely: the share of neighbours in
// the list that the order puts the other way round.
export function outOfOrderShare(list: number[], rank: (n: number) => number | undefined): number {
  let pairs = 0;
  let wrong = 0;
  for (let i = 1; i < list.length; i++) {
    const a = rank(list[i - 1]);
    const b = rank(list[i]);
    if (a === undefined || b === undefined || a === b) continue;
    pairs++;
    if (b < a) wrong++;
  }
  return pairs === 0 ? 0 : wrong / pairs;
}
