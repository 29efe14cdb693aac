// Names shown for a document, taken from its address.

function lastSegment(url: string): string {
  try {
    const u = new URL(url);
    const seg = u.pathname.split('/').filter(Boolean).pop() ?? '';
    return decodeURIComponent(seg);
  } catch {
    return '';
  }
}

function stripPDF(name: string): string {
  return name.replace(/\.pdf$/i, '');
}

// The original's file name with "-filled" added, safe for a download.
export function filledFileName(url: string, id: number): string {
  const base = stripPDF(lastSegment(url))
    .replace(/[\\/:*?"<>|\u0000-\u001f]+/g, '_')
    .trim();
  return base ? `${base}-filled.pdf` : `filled_pdf_${id}.pdf`;
}

export function titleFromURL(url: string): string {
  const base = stripPDF(lastSegment(url)).replace(/[_-]+/g, ' ').trim();
  return base;
}

// Whether two titles say the same, whatever their case, spacing and punctuation.
export function sameWords(a: string, b: string): boolean {
  const words = (s: string) => s.toLocaleLowerCase().replace(/[\p{P}\p{S}\s]+/gu, ' ').trim();
  return words(a) === words(b);
}
