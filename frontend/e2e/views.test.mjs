// The public form's three views in a real browser against the real service:
// WCAG 2.2 AA in every view at a phone's width and a laptop's, one answer per
// field wherever it shows, the guided view's order and crops, the error
// summary, autocomplete and language, and the pages a refused visitor sees.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { after, before, describe, it } from 'node:test';
import { artefactsDir, corpusDir, frontendDir, launchChromium, repoDir, Service, startFileServer } from './harness.mjs';

const PHONE = { width: 390, height: 844 };
const LAPTOP = { width: 1280, height: 800 };
const VIEWS = ['Form', 'Page', 'Guided'];
const AXE_TAGS = ['wcag2a', 'wcag2aa', 'wcag21a', 'wcag21aa', 'wcag22a', 'wcag22aa'];
// Forms whose every view is checked: the sample and real forms of each kind
// (columns, a field drawn twice, boxes off the page, other scripts, prefilled).
const SWEEP = [
  'osha-301-injury-report.pdf',
  'fr-cerfa-rattachement-assure.pdf',
  'jp-jlpt-2025-application.pdf',
  'pdfcpu-demo-form-ukrainian.pdf',
  'irs-fw9-2018.pdf',
  'irs-f1040-2010-prefilled.pdf',
  'us-passport-ds11.pdf',
];

const axeSource = readFileSync(path.join(frontendDir, 'node_modules', 'axe-core', 'axe.min.js'), 'utf8');

let svc;
let corpusFiles;
let sampleFiles;
let browser;
let skipAll = '';
const corpus = corpusDir();
let downloads;
const ids = new Map();

before(async () => {
  browser = await launchChromium();
  if (browser.skip) {
    skipAll = browser.skip;
    console.log(`# BROWSER TESTS SKIPPED: ${skipAll}`);
    return;
  }
  svc = new Service();
  await svc.start();
  svc.sql("INSERT INTO orgs (name) VALUES ('Views Org');");
  // Both servers listen on 127.0.0.1, which the organisation owns.
  sampleFiles = await startFileServer(path.join(repoDir, 'static'));
  svc.sql(`INSERT INTO org_domains (org_id, domain) VALUES (1, '${sampleFiles.host}');`);
  if (corpus) corpusFiles = await startFileServer(corpus);
  else console.log('# corpus forms not found (set VELMAR_CORPUS_DIR): corpus form tests skipped');
  downloads = mkdtempSync(path.join(os.tmpdir(), 'velmar-views-'));
});

after(async () => {
  await browser?.close?.();
  await corpusFiles?.close();
  await sampleFiles?.close();
  await svc?.stop();
  if (downloads) rmSync(downloads, { recursive: true, force: true });
});

function needsCorpus() {
  return skipAll || (!corpusFiles && 'corpus forms not found (set VELMAR_CORPUS_DIR)');
}

// The document id of a form, added once.
async function docOf(name) {
  if (!ids.has(name)) {
    const url = name === 'sample-form.pdf' ? `${sampleFiles.origin}/${name}` : `${corpusFiles.origin}/${name}`;
    ids.set(name, await svc.addDocument(url));
  }
  return ids.get(name);
}

async function newPage(size = LAPTOP) {
  const page = await browser.context.newPage();
  page.setDefaultTimeout(60000);
  await page.setViewportSize(size);
  return page;
}

async function openForm(page, name) {
  const id = await docOf(name);
  await page.goto(`${svc.origin}/pdf?id=${id}`);
  await page.locator('.form-sheet').waitFor({ timeout: 120000 });
  await page.waitForFunction(() => document.querySelector('#form-title')?.textContent);
  return id;
}

async function showView(page, view) {
  const tab = page.getByRole('tab', { name: view, exact: true });
  if ((await tab.count()) === 0) return false;
  await tab.click();
  await page.locator(`#panel-${view.toLowerCase()}:not([hidden])`).waitFor();
  if (view === 'Page') {
    await page.locator('.page-boxes').first().waitFor();
    await page.waitForFunction(() => [...document.querySelectorAll('.page-image')].slice(0, 1).every((i) => i.complete && i.naturalWidth > 0));
  }
  return true;
}

// Every WCAG 2.2 A and AA violation on the page as it stands, whatever its impact.
async function wcagViolations(page) {
  if (!(await page.evaluate(() => typeof window.axe !== 'undefined'))) await page.addScriptTag({ content: axeSource });
  return page.evaluate(async (tags) => {
    // eslint-disable-next-line no-undef
    const r = await axe.run(document, { runOnly: { type: 'tag', values: tags }, resultTypes: ['violations'] });
    return r.violations.map((v) => ({ id: v.id, impact: v.impact, count: v.nodes.length, nodes: v.nodes.slice(0, 3).map((n) => n.target.join(' ')) }));
  }, AXE_TAGS);
}

function shot(page, name) {
  mkdirSync(artefactsDir, { recursive: true });
  return page.screenshot({ path: path.join(artefactsDir, `${name}.png`) });
}

// Values of every field entry of a PDF, by full name: all of them, for fields shown twice.
function allValues(file) {
  const json = JSON.parse(execFileSync('qpdf', ['--json', '--json-key=acroform', file], { encoding: 'utf8', maxBuffer: 64 << 20 }));
  const out = {};
  for (const f of json.acroform.fields) {
    let v = f.value;
    if (v && typeof v === 'object' && 'value' in v) v = v.value;
    // qpdf marks a text string written as Unicode with "u:".
    (out[f.fullname] ??= []).push(String(v ?? '').replace(/^u:/, ''));
  }
  return out;
}

async function downloadFilled(page) {
  await page.getByRole('button', { name: 'Make the filled PDF' }).click();
  const link = page.getByRole('link', { name: /^Download / });
  await link.waitFor();
  const [dl] = await Promise.all([page.waitForEvent('download'), link.click()]);
  const file = path.join(downloads, `${Date.now()}-${dl.suggestedFilename()}`);
  await dl.saveAs(file);
  return file;
}

describe('the three views', { timeout: 1200000 }, () => {
  it('find no WCAG 2.2 AA violation in any view, at 390 and at 1280 pixels, with the box editor open too', async (t) => {
    if (skipAll) return t.skip(skipAll);
    const forms = ['sample-form.pdf', ...(corpusFiles ? SWEEP : [])];
    const found = [];
    const report = [];
    for (const name of forms) {
      for (const size of [PHONE, LAPTOP]) {
        const page = await newPage(size);
        await openForm(page, name);
        for (const view of VIEWS) {
          if (!(await showView(page, view))) continue;
          const v = await wcagViolations(page);
          // Nothing runs off the side of the screen (the page view scrolls its zoomed page inside its own frame).
          const sideways = await page.evaluate(() => document.documentElement.scrollWidth - document.documentElement.clientWidth);
          if (sideways > 0) v.push({ id: 'reflow', impact: 'serious', count: 1, nodes: [`${sideways} px wider than the screen`] });
          if (view === 'Page') {
            // Every target of the page view is at least 24 by 24 CSS pixels, however small its box is drawn.
            const small = await page.evaluate(() =>
              [...document.querySelectorAll('#panel-page button, #panel-page [tabindex], #panel-page input, #panel-page select, #panel-page textarea')]
                .map((e) => e.getBoundingClientRect())
                .filter((r) => r.width > 0 && (r.width < 24 || r.height < 24)).length,
            );
            if (small) v.push({ id: 'small-targets', impact: 'serious', count: small, nodes: [] });
          }
          report.push({ form: name, width: size.width, view, violations: v.length });
          if (v.length) found.push({ form: name, width: size.width, view, v });
          if (view === 'Page' && name === 'sample-form.pdf') {
            // The editor of a box, open over the page.
            await page.locator('.page-box-text').first().click();
            await page.locator('dialog.box-editor[open]').waitFor();
            const d = await wcagViolations(page);
            if (d.length) found.push({ form: name, width: size.width, view: 'Page, editor open', v: d });
            await page.keyboard.press('Escape');
          }
          await shot(page, `views-${name.replace(/\.pdf$/, '')}-${view.toLowerCase()}-${size.width}`);
        }
        await page.close();
      }
    }
    mkdirSync(artefactsDir, { recursive: true });
    writeFileSync(path.join(artefactsDir, 'views-axe.json'), JSON.stringify({ report, found }, null, 2));
    console.log(`# axe (${AXE_TAGS.join(', ')}): ${report.length} views checked, ${found.length} with violations`);
    assert.deepEqual(found, [], JSON.stringify(found, null, 2));
  });

  it('keeps one answer for a field drawn twice, in every view and in the PDF', async (t) => {
    if (needsCorpus()) return t.skip(needsCorpus());
    const name = 'fr-cerfa-rattachement-assure.pdf';
    const page = await newPage();
    const id = await openForm(page, name);
    const fields = await (await fetch(`${svc.origin}/api/pdf/fields?id=${id}`)).json();
    // A text field with one entry on page 1 and one on page 2.
    const twice = fields.find((f) => f.kind === 'text' && f.page === 1 && fields.some((g) => g.idx !== f.idx && g.page === 2 && g.fully_qualified_name === f.fully_qualified_name));
    assert.ok(twice, 'a field drawn on both pages');
    const other = fields.find((g) => g.idx !== twice.idx && g.fully_qualified_name === twice.fully_qualified_name);
    await showView(page, 'Form');
    const inForm = (idx) => page.locator(`[data-field-id="${idx}"]:not([data-mirror-id]), [data-extra-id="${idx}"]`).first();
    await inForm(twice.idx).fill('DUPONT');
    assert.equal(await inForm(other.idx).inputValue(), 'DUPONT', 'the other place follows at once');

    // On the page view, the box of page 2 shows it; typed there, it is the answer everywhere.
    await showView(page, 'Page');
    const onPage2 = page.locator(`.page-box[data-box-id="${other.idx}"]`);
    assert.equal((await onPage2.innerText()).trim(), 'DUPONT');
    await onPage2.scrollIntoViewIfNeeded();
    await onPage2.click();
    const editor = page.locator('dialog.box-editor[open]');
    await editor.waitFor();
    assert.equal(await page.evaluate(() => document.activeElement?.id), 'box-editor-control', 'focus moves into the editor');
    await editor.locator('#box-editor-control').fill('MARTIN');
    assert.equal((await page.locator(`.page-box[data-box-id="${twice.idx}"]`).innerText()).trim(), 'MARTIN', 'page 1 follows live');
    await editor.getByRole('button', { name: 'Done' }).click();
    await editor.waitFor({ state: 'detached' });
    assert.equal(await page.evaluate(() => document.activeElement?.getAttribute('role')), 'listbox', 'focus returns to the page');
    // Escape puts an answer back as it was.
    await onPage2.click();
    await page.locator('#box-editor-control').fill('LEROY');
    await page.keyboard.press('Escape');
    await page.locator('dialog.box-editor').waitFor({ state: 'detached' });
    assert.equal((await onPage2.innerText()).trim(), 'MARTIN');

    await showView(page, 'Guided');
    await showView(page, 'Form');
    assert.equal(await inForm(twice.idx).inputValue(), 'MARTIN');
    assert.equal(await inForm(other.idx).inputValue(), 'MARTIN');
    const values = allValues(await downloadFilled(page));
    const written = values[twice.fully_qualified_name] ?? [];
    assert.ok(written.length >= 1 && written.every((v) => v === 'MARTIN'), `every place holds MARTIN: ${JSON.stringify(written)}`);
    await page.close();
  });

  it('offers on the page only the boxes inside it, each reached by keyboard, large or small', async (t) => {
    if (needsCorpus()) return t.skip(needsCorpus());
    const page = await newPage(PHONE);
    const id = await openForm(page, 'jp-jlpt-2025-application.pdf');
    const fields = await (await fetch(`${svc.origin}/api/pdf/fields?id=${id}`)).json();
    const inside = (v) => Math.min(1, v[2]) > Math.max(0, v[0]) && Math.min(1, v[3]) > Math.max(0, v[1]);
    const outside = fields.filter((f) => f.widgets.length && f.widgets.every((w) => !inside(w.view)));
    assert.ok(outside.length > 0, 'the form has boxes off its pages');
    await showView(page, 'Page');
    const shown = new Set(await page.locator('.page-box').evaluateAll((els) => els.map((e) => Number(e.getAttribute('data-box-id')))));
    assert.deepEqual(outside.filter((f) => shown.has(f.idx)).map((f) => f.idx), []);
    // No box is a focus stop of its own: each page is one, its boxes reached with the arrow keys.
    assert.equal(await page.locator('.page-box[tabindex]').count(), 0);
    const list = page.getByRole('listbox').first();
    await list.focus();
    const first = await list.getAttribute('aria-activedescendant');
    await page.keyboard.press('ArrowDown');
    assert.notEqual(await list.getAttribute('aria-activedescendant'), first);
    await page.keyboard.press('Enter');
    await page.locator('dialog.box-editor[open]').waitFor();
    await page.keyboard.press('Escape');
    await page.close();
  });

  it('asks the questions in the page view reading order, each beside its crop, and lists them to check', async (t) => {
    if (needsCorpus()) return t.skip(needsCorpus());
    const page = await newPage(PHONE);
    await openForm(page, 'osha-301-injury-report.pdf');
    // A phone opens the guided view.
    await page.locator('#panel-guided:not([hidden])').waitFor();
    const asked = [];
    for (let i = 0; i < 200; i++) {
      const next = page.getByRole('button', { name: /^(Next|Check your answers)$/ });
      if ((await next.count()) === 0) break;
      // Each question of the step (boxes standing on one line are asked together).
      for (const ask of await page.locator('.guided-ask').all()) asked.push(Number(await ask.locator('[data-mirror-id]').first().getAttribute('data-mirror-id')));
      if (i === 0) {
        assert.equal(await page.locator('.guided-crop img').count(), 1, 'a crop of the page');
        await page.waitForFunction(() => document.querySelector('.guided-crop img')?.complete);
        await shot(page, 'views-osha-guided-first-390');
      }
      await next.click();
    }
    await page.getByRole('heading', { name: 'Check your answers' }).waitFor();
    assert.equal(await page.evaluate(() => document.activeElement?.textContent), 'Check your answers');
    assert.equal(await page.getByRole('button', { name: /^Change / }).count(), asked.length, 'a change link per question');
    assert.deepEqual(await wcagViolations(page), [], 'check your answers');
    // A change link goes back to its question.
    await page.getByRole('button', { name: /^Change / }).nth(2).click();
    const again = await page.locator('.guided-ask [data-mirror-id]').evaluateAll((els) => els.map((e) => Number(e.getAttribute('data-mirror-id'))));
    assert.ok(again.includes(asked[2]), 'back at the question');
    await showView(page, 'Page');
    const boxes = await page.locator('.page-box').evaluateAll((els) => els.filter((e) => !e.classList.contains('locked')).map((e) => Number(e.getAttribute('data-box-id'))));
    const fields = await (await fetch(`${svc.origin}/api/pdf/fields?id=${ids.get('osha-301-injury-report.pdf')}`)).json();
    // Each question stands where its first box does in the page view's order.
    const nameOf = new Map(fields.map((f) => [f.idx, f.kind === 'radio' ? f.fully_qualified_name : `${f.idx}`]));
    const firsts = [];
    for (const idx of boxes) if (!firsts.includes(nameOf.get(idx))) firsts.push(nameOf.get(idx));
    assert.deepEqual(asked.map((i) => nameOf.get(i)), firsts);
    await page.close();
  });

  it('sums up a refused answer at the top, linked to its box, and says "Error:" at the box', async (t) => {
    if (needsCorpus()) return t.skip(needsCorpus());
    const page = await newPage();
    await openForm(page, 'osha-301-injury-report.pdf');
    await showView(page, 'Form');
    const zip = page.getByRole('textbox', { name: 'ZIP' }).first();
    await zip.fill('ab12');
    await page.getByRole('button', { name: 'Make the filled PDF' }).click();
    const summary = page.locator('.error-summary');
    await summary.waitFor();
    assert.equal(await summary.getAttribute('role'), 'alert');
    await page.waitForFunction(() => document.activeElement?.classList.contains('error-summary'));
    const link = summary.getByRole('link').first();
    assert.match(await link.innerText(), /ZIP/);
    await link.click();
    await page.waitForFunction((id) => document.activeElement?.id === id, await zip.getAttribute('id'));
    const described = (await zip.getAttribute('aria-describedby')).split(' ');
    const messages = await Promise.all(described.map((d) => page.locator(`[id="${d}"]`).innerText()));
    assert.ok(messages.some((m) => m.startsWith('Error:')), JSON.stringify(messages));
    assert.equal(await zip.getAttribute('aria-invalid'), 'true');
    assert.deepEqual(await wcagViolations(page), [], 'with the error summary');
    await shot(page, 'views-osha-error-summary-1280');
    await page.close();
  });

  it('gives name boxes their autocomplete tokens and the form the language of the document', async (t) => {
    if (needsCorpus()) return t.skip(needsCorpus());
    const page = await newPage();
    await openForm(page, 'irs-fw9-2018.pdf');
    await showView(page, 'Form');
    const tokens = await page.locator('.form-body [autocomplete]').evaluateAll((els) => els.map((e) => e.getAttribute('autocomplete')));
    assert.ok(tokens.includes('name'), JSON.stringify(tokens));
    await openForm(page, 'pdfcpu-demo-form-ukrainian.pdf');
    assert.equal(await page.locator('form.pdf-form').getAttribute('lang'), 'uk');
    await openForm(page, 'sample-form.pdf');
    assert.equal(await page.locator('form.pdf-form').getAttribute('lang'), 'en');
    assert.equal(await page.locator('#field_1').getAttribute('autocomplete'), 'email');
    await page.close();
  });
});

describe('refusals', { timeout: 300000 }, () => {
  it('are pages of the app in plain words for a person, the service text for a client', async (t) => {
    if (skipAll) return t.skip(skipAll);
    const failed = svc.sql(
      "INSERT INTO pdfs (url, md5_hash, org_id, status) VALUES ('http://x.test/nofields.pdf', '" + 'e'.repeat(32) + "', 1, 'failed') RETURNING id;",
    );
    const open = (url) => `/pdf?url=${encodeURIComponent(url)}`;
    const cases = [
      { target: open('http://unregistered.test/form.pdf'), title: /not registered/, raw: 'is not associated with any organization' },
      { target: open(`${sampleFiles.origin}/missing.pdf`), title: /no PDF at this address/i, raw: 'download failed' },
      { target: open(`${sampleFiles.origin}/`), title: /no PDF at this address/i, raw: 'download failed' },
      // A file that is there but is no PDF.
      ...(corpusFiles ? [{ target: open(`${corpusFiles.origin}/README.md`), title: /no PDF at this address/i, raw: 'not a PDF (' }] : []),
      { target: open('http://127.0.0.1:1/form.pdf'), title: /could not be reached/, raw: 'connect' },
      { target: '/pdf?id=99999', title: /no form/i, raw: 'pdf not found' },
      { target: `/pdf?id=${failed}`, title: /cannot be filled in here/, raw: 'status: failed' },
      { target: '/pdf?id=abc', title: /incomplete/, raw: 'invalid id' },
      { target: '/no/such/page', title: /no page at this address/i, raw: '404 page not found' },
    ];
    const page = await newPage(PHONE);
    for (const c of cases) {
      await page.goto(`${svc.origin}${c.target}`);
      const h1 = page.locator('main h1');
      await h1.waitFor();
      await page.waitForFunction(() => !document.querySelector('.progress-card'));
      const text = await page.locator('main').innerText();
      assert.match(await h1.innerText(), c.title, c.target);
      assert.ok(!text.includes(c.raw), `${c.target} shows the service's text: ${text}`);
      assert.ok((await page.getByRole('link', { name: /another form|start page/i }).count()) > 0, `${c.target}: a way on`);
      assert.deepEqual(await wcagViolations(page), [], c.target);
    }
    await page.close();
    // A client that is not a browser keeps the service's own status and text.
    const plain = await fetch(`${svc.origin}/no/such/page`);
    assert.equal(plain.status, 404);
    assert.equal(await plain.text(), '404 page not found\n');
    const missing = await fetch(`${svc.origin}/api/pdf?id=99999`);
    assert.equal(missing.status, 404);
    assert.equal(await missing.text(), 'pdf not found: 99999\n');
    const refused = await fetch(`${svc.origin}/api/pdf?url=${encodeURIComponent('http://unregistered.test/form.pdf')}`, { method: 'POST' });
    assert.equal(refused.status, 400);
    assert.equal((await refused.json()).error, 'domain unregistered.test is not associated with any organization');
  });
});
