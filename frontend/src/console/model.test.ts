import { describe, expect, it } from 'vitest';
import { AdminPDF, failureOf, filterDocs, sortDocs } from './model';

const doc = (id: number, url: string, status: string, llm: string, at: string): AdminPDF => ({
  id,
  url,
  status,
  llm_status: llm,
  created_at: at,
  org_id: 1,
});

// As the service lists them: newest first.
const docs = [
  doc(3, 'https://b.example/Tax.pdf', 'completed', 'failed', '2025-03-02T10:00:00Z'),
  doc(2, 'https://a.example/lease.pdf', 'completed', 'completed', '2025-03-01T09:30:00Z'),
  doc(1, 'https://a.example/visa.pdf', 'completed', 'completed', '2025-03-01T09:30:00Z'),
];

describe('document list', () => {
  it.each([
    ['url', 'ascending', [2, 1, 3]],
    ['url', 'descending', [3, 1, 2]],
    ['created_at', 'ascending', [2, 1, 3]], // equal times keep the service order
    ['created_at', 'descending', [3, 2, 1]],
    ['llm_status', 'ascending', [2, 1, 3]],
  ] as const)('sorts by %s %s', (key, dir, ids) => {
    expect(sortDocs(docs, key, dir).map((d) => d.id)).toEqual(ids);
  });

  it.each([
    ['', [3, 2, 1]],
    ['A.EXAMPLE', [2, 1]],
    ['a.example visa', [1]],
    ['failed', [3]],
    ['2025-03-01', [2, 1]],
    ['nothing', []],
  ])('filters by "%s"', (text, ids) => {
    expect(filterDocs(docs, text).map((d) => d.id)).toEqual(ids);
  });
});

describe('failureOf', () => {
  // The reasons the service records, as it writes them.
  it.each([
    ['extract fields failed: no form fields found in PDF', /no fillable fields/, false, false],
    ['extract fields failed: getting form fields array: no AcroForm in PDF catalog', /no fillable fields/, false, false],
    ['extract fields failed: opening PDF: open /x.pdf: invalid password', /locked with a password/, false, false],
    ['extract fields failed: reading PDF: /x.pdf: file is damaged', /damaged/, false, false],
    ['extract fields failed: getting form fields array: dereferencing Fields array: 3 0 R is not an array', /damaged/, false, false],
    ['stored file missing; processing cannot resume', /no longer stored/, false, true],
    ['processing was interrupted 3 times', /stopped several times/, true, false],
    ['', /unexpected problem/, true, false],
    [undefined, /unexpected problem/, true, false],
    ['extract fields failed: database is locked', /could not read/, true, false],
  ])('%s', (error, why, retry, download) => {
    const f = failureOf(error);
    expect(f.why).toMatch(why);
    expect([f.retry, f.download]).toEqual([retry, download]);
    expect(f.why).not.toContain('extract fields');
  });
});
