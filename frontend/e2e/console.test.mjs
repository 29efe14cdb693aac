// The console in a real browser against the real service: the document list's
// search, notes that follow a document's reading, failures in plain words,
// a version's changes, and a session that ends while the console is open.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { copyFileSync, mkdirSync, mkdtempSync, readFileSync, rmSync, unlinkSync, writeFileSync } from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { after, before, describe, it } from 'node:test';
import { addConsoleOrg, artefactsDir, assertNoAxe, axeViolations, CONSOLE_PASSWORD, CONSOLE_USER, fillSignIn, launchChromium, newPageOf, repoDir, screenshots, Service, signInTo, startFileServer } from './harness.mjs';

const USER = CONSOLE_USER;
const newPage = (width = 1280) => newPageOf(browser, width);
const signIn = (page) => signInTo(browser, page, svc);
const SAMPLE = path.join(repoDir, 'static', 'sample-form.pdf');

let svc;
let files;
let folder;
let browser;
let skip = '';

// The forms the tests add, served from a loopback folder: the sample form
// (whose first heading is "Volunteer sign-up"), copies of it with other bytes,
// and a PDF without fields.
before(async () => {
  browser = await launchChromium();
  if (browser.skip) {
    skip = browser.skip;
    console.log(`# BROWSER TESTS SKIPPED: ${skip}`);
    return;
  }
  folder = mkdtempSync(path.join(os.tmpdir(), 'velmar-console-forms-'));
  copyFileSync(SAMPLE, path.join(folder, 'club-form.pdf'));
  for (const name of ['retry-form', 'gone-form', 'diff-form', 'session-form']) {
    writeFileSync(path.join(folder, `${name}.pdf`), Buffer.concat([readFileSync(SAMPLE), Buffer.from(`\n% ${name}\n`)]));
  }
  execFileSync('qpdf', ['--empty', path.join(folder, 'no-fields.pdf')]);
  files = await startFileServer(folder);
  svc = new Service();
  await svc.start();
  addConsoleOrg(svc, 'Test Org', files.host);
});

after(async () => {
  await browser?.close?.();
  await files?.close();
  await svc?.stop();
  if (folder) rmSync(folder, { recursive: true, force: true });
});

const status = (id) => svc.sql(`SELECT status FROM pdfs WHERE id = ${id};`);
const idOf = (name) => svc.sql(`SELECT id FROM pdfs WHERE url LIKE '%/${name}.pdf';`);

describe('console', { timeout: 300000 }, () => {
  it('adds a document, says when it is ready, and finds it by its first heading', async (t) => {
    if (skip) return t.skip(skip);
    const page = await newPage();
    await signIn(page);
    await page.getByLabel('Add a document by its address').fill(`${files.origin}/club-form.pdf`);
    await page.getByRole('button', { name: 'Add', exact: true }).click();
    // The note follows the reading: it never keeps saying the fields are being read.
    const note = page.locator('[role="status"] .note');
    await page.getByText(/“club form” \(#\d+\) is ready: its fields were read\./).waitFor();
    assert.doesNotMatch(await note.innerText(), /being read/);
    await note.getByRole('link', { name: 'Open it' }).waitFor();

    // The address says "club form"; the form's own heading says "Volunteer sign-up".
    await page.getByLabel('Search').fill('volunteer');
    const row = page.locator('table.docs tbody tr');
    await row.first().getByText('First heading: Volunteer sign-up').waitFor();
    await page.getByText('1–1 of 1 document, newest first.').waitFor();
    assert.equal(await row.count(), 1);
    assert.match(await row.first().innerText(), /club form[\s\S]*First heading: Volunteer sign-up/);
    await page.getByLabel('Search').fill('volunteer nowhere');
    await page.getByText('No document matches the search.').waitFor();
    await page.getByLabel('Search').fill('sign-up club');
    await row.first().getByRole('link', { name: 'club form' }).waitFor();
    assertNoAxe(await axeViolations(page), 'search by heading');
    await screenshots(page, 'console-search-heading');
    await page.close();
  });

  it('says why a document failed in plain words and offers only what can help', async (t) => {
    if (skip) return t.skip(skip);
    const page = await newPage();
    await signIn(page);
    // A PDF without fields: the note ends in the reason; Retry would fail the same way.
    await page.getByLabel('Add a document by its address').fill(`${files.origin}/no-fields.pdf`);
    await page.getByRole('button', { name: 'Add', exact: true }).click();
    await page.getByText(/“no fields” \(#\d+\) could not be read\. This PDF has no fillable fields/).waitFor();

    // Visitors' documents on the public form page: a reading the service lost twice, and a
    // document whose stored file is gone.
    for (const name of ['retry-form', 'gone-form']) {
      const res = await fetch(`${svc.origin}/api/pdf?url=${encodeURIComponent(`${files.origin}/${name}.pdf`)}`, { method: 'POST' });
      assert.equal(res.status, 200, await res.text());
    }
    const retryID = idOf('retry-form');
    const goneID = idOf('gone-form');
    for (let i = 0; i < 100 && (status(retryID) !== 'completed' || status(goneID) !== 'completed'); i++) {
      await new Promise((r) => setTimeout(r, 100));
    }
    svc.sql(
      `UPDATE pdfs SET status = 'failed', error = 'processing was interrupted 3 times' WHERE id = ${retryID};` +
        `UPDATE pdfs SET status = 'failed', error = 'stored file missing; processing cannot resume' WHERE id = ${goneID};`,
    );
    const md5 = svc.sql(`SELECT md5_hash FROM pdfs WHERE id = ${goneID};`);
    unlinkSync(path.join(svc.dir, 'data', 'pdfs', `${md5}.pdf`));

    await page.getByRole('button', { name: 'Failed' }).click();
    const rowOf = (name) => page.locator('table.docs tbody tr', { has: page.getByRole('link', { name }) });
    await rowOf('no fields').waitFor();
    const noFields = rowOf('no fields');
    assert.match(await noFields.innerText(), /This PDF has no fillable fields/);
    assert.doesNotMatch(await noFields.innerText(), /^extract fields failed/m);
    assert.equal(await noFields.getByRole('button', { name: /Retry|Download/ }).count(), 0, 'no Retry for a file that cannot be read');
    assert.match(await noFields.locator('details').innerText(), /What the service recorded/);
    // The visitors' failures are not the organisation's: they are listed apart.
    assert.equal(await rowOf('retry form').count(), 0, "a visitor's failure is not among the organisation's");
    assert.equal(await rowOf('gone form').count(), 0);
    await page.getByText('1–1 of 1 document, newest first.').waitFor();
    assertNoAxe(await axeViolations(page), 'failed documents');
    await screenshots(page, 'console-failed');

    await page.getByRole('button', { name: 'Added by visitors' }).click();
    await rowOf('retry form').waitFor();
    await page.getByText('1–2 of 2 documents, newest first.').waitFor();
    await page.getByText(/Visitors opened these PDFs of your site on the public form page/).waitFor();
    assert.equal(await rowOf('no fields').count(), 0);
    assert.match(await rowOf('retry form').innerText(), /The service stopped several times while reading this PDF/);
    assert.equal(await rowOf('gone form').getByRole('button', { name: /^Retry/ }).count(), 0);
    assertNoAxe(await axeViolations(page), "visitors' failed documents");
    await screenshots(page, 'console-visitors');

    // Retry where the cause lay elsewhere; the note follows it to the end, and the
    // document is the organisation's from then on.
    await rowOf('retry form').getByRole('button', { name: 'Retry reading retry form' }).click();
    await page.getByText(`“retry form” (#${retryID}) is ready: its fields were read.`).waitFor();
    assert.equal(status(retryID), 'completed');
    assert.equal(svc.sql(`SELECT added_by_visitor FROM pdfs WHERE id = ${retryID};`), '0');
    // Download again where the stored file is gone.
    await rowOf('gone form').getByRole('button', { name: 'Download again: gone form' }).click();
    await page.getByText(`“gone form” (#${goneID}) is ready: its fields were read.`).waitFor();
    assert.equal(status(goneID), 'completed');
    await page.getByText('No document a visitor added has failed.').waitFor();
    await page.close();
  });

  it('shows a version as its changed lines with a little context, the rest folded and opened on request', async (t) => {
    if (skip) return t.skip(skip);
    const id = await svc.addDocument(`${files.origin}/diff-form.pdf`);
    const lines = Array.from({ length: 60 }, (_, i) => `Line ${i + 1} of the text`);
    const old = lines.join('\n');
    const live = lines.map((l, i) => (i === 29 ? 'Line 30, changed' : l)).join('\n');
    svc.sql(
      `INSERT INTO markdown_versions (pdf_id, markdown) VALUES (${id}, '${old}');` +
        `UPDATE pdfs SET custom_markdown = '${live}' WHERE id = ${id};`,
    );
    const page = await newPage();
    await signIn(page);
    await page.goto(`${svc.origin}/admin/docs/${id}`);
    await page.getByRole('button', { name: /^Read the version of / }).click();
    await page.getByLabel('Show the changes from this version to the live text').check();
    const diff = page.locator('.version-text.diff');
    await diff.waitFor();
    await page.getByText('Changes to the live text: 1 line removed, 1 added; unchanged lines further than three from a change are folded.').waitFor();
    const rows = diff.locator('.diff-row');
    const shown = async () => (await rows.allInnerTexts()).map((s) => s.replace(/\s+/g, ' ').trim());
    assert.deepEqual(await shown(), [
      '27 Line 27 of the text',
      '28 Line 28 of the text',
      '29 Line 29 of the text',
      '- Line 30 of the text',
      '30+ Line 30, changed',
      '31 Line 31 of the text',
      '32 Line 32 of the text',
      '33 Line 33 of the text',
    ]);
    const folds = diff.getByRole('button', { name: /^Show \d+ unchanged lines/ });
    assert.deepEqual(await folds.allInnerTexts(), ['Show 26 unchanged lines (1–26 of the live text)', 'Show 27 unchanged lines (34–60 of the live text)']);
    assertNoAxe(await axeViolations(page), 'folded version changes');
    await diff.scrollIntoViewIfNeeded();
    mkdirSync(artefactsDir, { recursive: true });
    await page.screenshot({ path: path.join(artefactsDir, 'console-diff-folded.png'), fullPage: true });
    // Opening a fold shows its lines in place; "Show every line" opens the rest.
    await folds.first().click();
    assert.equal((await shown()).length, 8 + 26);
    assert.equal((await shown())[0], '1 Line 1 of the text');
    await page.getByRole('button', { name: 'Show every line' }).click();
    assert.equal((await shown()).length, 61);
    assert.equal(await folds.count(), 0);
    await page.close();
  });

  it('shows the sign-in page once the session has ended, and keeps unsaved edits to save after signing in again', async (t) => {
    if (skip) return t.skip(skip);
    const id = await svc.addDocument(`${files.origin}/session-form.pdf`);
    const page = await newPage();
    await signIn(page);
    await page.getByText(`Signed in as ${USER}`).waitFor();
    // Ended elsewhere (another tab signed out): the next call goes to the sign-in page, which comes back here.
    svc.sql('DELETE FROM sessions;');
    // The next console call, this click or the list's own refresh (which may come first and leave
    // the page under the click), leads to the sign-in page.
    await page.getByRole('button', { name: 'Failed' }).click({ timeout: 5000 }).catch(() => {});
    await page.waitForURL(/\/admin\/login\?/);
    await page.getByText('Your session has ended. Sign in again to go on.').waitFor();
    assertNoAxe(await axeViolations(page), 'sign-in after the session ended');
    await fillSignIn(page);
    await page.waitForURL(/\/admin\?org=1$|\/admin$/);
    await page.getByText(`Signed in as ${USER}`).waitFor();

    // With unsaved edits the sign-in comes over the page, and the edits stay.
    await page.goto(`${svc.origin}/admin/docs/${id}`);
    const editor = page.locator('.cm-content');
    await editor.waitFor();
    await editor.click();
    await page.keyboard.press('Control+End');
    await page.keyboard.type('\n\nTyped before the session ended\n');
    svc.sql('DELETE FROM sessions;');
    await page.getByRole('button', { name: 'Save', exact: true }).click();
    const dialog = page.getByRole('dialog', { name: 'Sign in again' });
    await dialog.waitFor();
    assert.equal(await page.getByText(`Signed in as ${USER}`).count(), 0);
    assertNoAxe(await axeViolations(page), 'sign in again over the page');
    await screenshots(page, 'console-session-ended');
    await page.keyboard.press('Escape');
    assert.equal(await dialog.isVisible(), true, 'Escape does not leave the page behind the dialog unusable');
    await dialog.getByLabel('Password').fill(CONSOLE_PASSWORD);
    await dialog.getByRole('button', { name: 'Sign in' }).click();
    await dialog.waitFor({ state: 'hidden' });
    await page.getByText(`Signed in as ${USER}`).waitFor();
    await page.getByRole('button', { name: 'Save', exact: true }).click();
    await page.getByText('All changes saved').waitFor();
    assert.match(svc.sql(`SELECT custom_markdown FROM pdfs WHERE id = ${id};`), /Typed before the session ended/);
    await page.close();
  });
});
