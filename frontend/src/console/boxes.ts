// Boxes drawn or typed on a page of a printed form: where they are as parts
// of the drawn page (left, top, right, bottom from 0 to 1, origin top-left,
// the `view` of the fields list), and the numbers a person types for them (per
// cent of the page from its top-left corner).
import type { BoxKind } from './model';

export type View = [number, number, number, number];

export interface BoxNumbers {
  left: string;
  top: string;
  width: string;
  height: string;
}

export const KIND_NAMES: Record<BoxKind, string> = {
  text: 'One line of text',
  textarea: 'Several lines of text',
  checkbox: 'Check box',
};

const clamp = (v: number) => Math.min(1, Math.max(0, v));

// The box a drag spans, from where it began to where it ended, kept on the page.
export function dragView(x0: number, y0: number, x1: number, y1: number): View {
  const [a, c] = [clamp(x0), clamp(x1)].sort((p, q) => p - q);
  const [b, d] = [clamp(y0), clamp(y1)].sort((p, q) => p - q);
  return [a, b, c, d];
}

const percent = (v: number) => String(Math.round(v * 1000) / 10);

export function numbersOfView(v: View): BoxNumbers {
  return { left: percent(v[0]), top: percent(v[1]), width: percent(v[2] - v[0]), height: percent(v[3] - v[1]) };
}

// The box the typed numbers give, or what is wrong with them in words.
export function viewOfNumbers(n: BoxNumbers): { view?: View; error?: string } {
  const names: Array<[keyof BoxNumbers, string]> = [
    ['left', 'From the left'],
    ['top', 'From the top'],
    ['width', 'Width'],
    ['height', 'Height'],
  ];
  const values: number[] = [];
  for (const [key, name] of names) {
    const text = n[key].trim().replace(',', '.');
    const v = Number(text);
    if (text === '' || !Number.isFinite(v)) return { error: `${name} must be a number of per cent.` };
    if (v < 0 || v > 100) return { error: `${name} must be between 0 and 100 per cent.` };
    values.push(v / 100);
  }
  const [left, top, width, height] = values;
  if (width <= 0 || height <= 0) return { error: 'Width and height must be more than 0 per cent.' };
  if (left + width > 1.0000001 || top + height > 1.0000001) return { error: 'The box must end inside the page: it runs past its right or bottom edge.' };
  return { view: [left, top, Math.min(1, left + width), Math.min(1, top + height)] };
}

// A small, nearly square box is most likely a check box; a tall one takes several lines.
export function likelyKind(v: View, pageAspect: number): BoxKind {
  const w = (v[2] - v[0]) * pageAspect;
  const h = v[3] - v[1];
  if (h < 0.04 && w < 0.04 && w > h / 2 && w < h * 2) return 'checkbox';
  return h > 0.06 ? 'textarea' : 'text';
}
