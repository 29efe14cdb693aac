import { describe, expect, it } from 'vitest';
import { filledFileName, sameWords, titleFromURL } from './names';

describe('names from the address', () => {
  it.each([
    ['https://example.org/forms/f1040.pdf', 'f1040-filled.pdf', 'f1040'],
    ['https://example.org/a/Antrag%20Mitglied.PDF?x=1', 'Antrag Mitglied-filled.pdf', 'Antrag Mitglied'],
    ['https://example.org/get?id=5', 'get-filled.pdf', 'get'],
    ['https://example.org/', 'filled_pdf_4.pdf', ''],
    ['not a url', 'filled_pdf_4.pdf', ''],
    ['https://example.org/a%2F..%2Fb%3A.pdf', 'a_.._b_-filled.pdf', 'a/../b:'],
  ])('%s', (url, file, title) => {
    expect(filledFileName(url, 4)).toBe(file);
    expect(titleFromURL(url)).toBe(title);
  });
});

describe('titles that say the same', () => {
  it.each([
    ['Form W-9 (Rev. October 2018)', 'FORM W-9 — Rev. October 2018', true],
    ['Заява  на отримання', 'заява на отримання:', true],
    ['Form W-9', 'Form W-8', false],
  ])('%s / %s', (a, b, same) => {
    expect(sameWords(a, b)).toBe(same);
  });
});
