import { describe, expect, it } from 'vitest';
import { AdminPDF, filterDocs, sortDocs } from './model';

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
