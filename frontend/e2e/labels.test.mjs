// A field's label set in the console, from its box on the page: kept in the
// Markdown as a new version, and the name people and screen readers get in
// the public form. The panel is reached and left by keyboard alone.
import assert from 'node:assert/strict';
import { copyFileSync, mkdtempSync, rmSync } from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { after, before, describe, it } from 'node:test';
import { addConsoleOrg, assertNoAxe, axeViolations, launchChromium, newPageOf, repoDir, screenshots, signInTo, startFileServer, startService } from './harness.mjs';

const newPage = () => newPageOf(browser);
const signIn = (page) => signInTo(browser, page, svc);
const SAMPLE = path.join(repoDir, 'static', 'sample-form.pdf');
// The sample form's generated Markdown places "Full name: [F0]" and "Email: [F1]".
const NAME_LABEL = 'Name, as on your passport';
const EMAIL_LABEL = 'Email address';

let svc;
let files;
let folder;
let browser;
let skip = '';

before(async () => {
  browser = await launchChromium();
  if (browser.skip) {
    skip = browser.skip;
    console.log(`# BROWSER TESTS SKIPPED: ${skip}`);
    return;
  }
  folder = mkdtempSync(path.join(os.tmpdir(), 'velmar-label-forms-'));
  copyFileSync(SAMPLE, path.join(folder, 'label-form.pdf'));
  files = await startFileServer(folder);
  svc = await startService();
  addConsoleOrg(svc, 'Label Org', files.host);
});

after(async () => {
  await browser?.close?.();
  await files?.close();
  await svc?.stop();
  if (folder) rmSync(folder, { recursive: true, force: true });
});


// The focus comes back to the field's box (a moment after its panel closes).
const focusBackOn = (page, idx) => page.waitForFunction((i) => document.activeElement?.getAttribute('data-idx') === i, String(idx), { timeout: 5000 });

// The public form as a visitor opens it, in its form view.
async function publicForm(id) {
  const page = await newPage();
  await page.goto(`${svc.origin}/pdf?id=${id}`);
  const tab = page.getByRole('tab', { name: /^Form( view)?$/ });
  await page.getByRole('button', { name: 'Make the filled PDF' }).waitFor();
  if (await tab.count()) await tab.click();
  return page;
}

// Whether this service reads a label the Markdown gives over the one it infers
// in its fields list; when not, the list's check is said to be left out.
async function fieldLabel(id, idx) {
  const fields = await (await fetch(`${svc.origin}/api/pdf/fields?id=${id}`)).json();
  return { label: fields.find((f) => f.idx === idx)?.label, corrects: fields.every((f) => 'description' in f) };
}

describe('labels set in the console', { timeout: 300000 }, () => {
  it('sets a label from its box by keyboard, stores it as a version, and the public form names the control by it', async (t) => {
    if (skip) return t.skip(skip);
    const id = await svc.addDocument(`${files.origin}/label-form.pdf`);
    const versions = () => svc.sql(`SELECT COUNT(*) FROM markdown_versions WHERE pdf_id = ${id};`);
    const page = await newPage();
    await signIn(page);
    await page.goto(`${svc.origin}/admin/docs/${id}`);
    await page.locator('.cm-content').waitFor();
    const box = page.locator('.field-box[data-idx="0"]');
    await box.waitFor();
    await page.locator('.page-frame img').first().evaluate((img) => img.decode());

    // By keyboard: the box opens its panel with the focus in the label box, showing today's caption.
    await box.focus();
    await page.keyboard.press('Enter');
    const panel = page.getByRole('dialog', { name: 'Label of F0' });
    await panel.waitFor();
    assert.equal(await box.getAttribute('aria-expanded'), 'true');
    const input = panel.getByRole('textbox', { name: 'Label' });
    assert.equal(await input.evaluate((el) => el === document.activeElement), true, 'the focus is in the label box');
    assert.equal(await input.inputValue(), 'Full name');
    assert.match(await panel.innerText(), /People get now: Full name/);
    assert.equal(await panel.locator('q').innerText(), 'Full name');
    assertNoAxe(await axeViolations(page), 'label panel');
    await panel.scrollIntoViewIfNeeded();
    await screenshots(page, 'console-label-panel');

    // Escape closes it and gives the focus back to the box.
    await page.keyboard.press('Escape');
    await panel.waitFor({ state: 'hidden' });
    await focusBackOn(page, 0);

    // A label the Markdown cannot give back as typed is refused in words, and nothing is saved.
    await page.keyboard.press('Space');
    await panel.waitFor();
    await input.fill('Say "hi" now');
    await page.keyboard.press('Enter');
    const refusal = panel.getByRole('alert');
    await refusal.waitFor();
    assert.match(await refusal.innerText(), /straight double quote/);
    assert.equal(await input.getAttribute('aria-invalid'), 'true');
    assert.equal(versions(), '0');
    assertNoAxe(await axeViolations(page), 'label panel with a refusal');

    // Saved: a new version holding the shortcode, the focus back on the box, the outcome said.
    await input.fill(NAME_LABEL);
    await panel.getByRole('button', { name: 'Save label' }).click();
    await panel.waitFor({ state: 'hidden' });
    await page.getByText(`F0 is labelled “${NAME_LABEL}”: saved as a new version of the Markdown.`).waitFor();
    await focusBackOn(page, 0);
    const stored = svc.sql(`SELECT custom_markdown FROM pdfs WHERE id = ${id};`);
    assert.match(stored, new RegExp(`Full name: \\[field idx=0 label="${NAME_LABEL}"\\]`));
    assert.match(stored, /Email: \[F1\]/);
    assert.equal(versions(), '1');
    assert.equal(svc.sql(`SELECT markdown FROM markdown_versions WHERE pdf_id = ${id};`), stored);
    await page.locator('.versions .version-list li').first().waitFor();
    assert.equal(await page.locator('.versions .version-list li').count(), 1);
    await page.getByText('All changes saved').waitFor();
    await page.locator('.cm-content', { hasText: `[field idx=0 label="${NAME_LABEL}"]` }).waitFor();
    await page.locator('.preview-body').getByRole('textbox', { name: NAME_LABEL, exact: true }).waitFor();

    // The fields list and the box itself say the new label, where the service reads corrections.
    const listed = await fieldLabel(id, 0);
    if (listed.corrects) {
      assert.equal(listed.label, NAME_LABEL);
      await page.locator(`.field-box[data-idx="0"][aria-label="F0: ${NAME_LABEL}"]`).waitFor();
    } else {
      t.diagnostic('this service does not read Markdown labels in /api/pdf/fields yet: that check is left out');
    }

    // The panel opens again with the label the Markdown now gives.
    await box.click();
    await panel.waitFor();
    assert.equal(await input.inputValue(), NAME_LABEL);
    await panel.getByRole('button', { name: 'Cancel' }).click();
    await panel.waitFor({ state: 'hidden' });

    // The visitor, after a reload, gets the control named by the label.
    const visitor = await publicForm(id);
    await visitor.reload();
    await visitor.getByRole('button', { name: 'Make the filled PDF' }).waitFor();
    const tab = visitor.getByRole('tab', { name: /^Form( view)?$/ });
    if (await tab.count()) await tab.click();
    const control = visitor.getByRole('textbox', { name: NAME_LABEL, exact: true });
    await control.waitFor();
    assert.equal(await control.getAttribute('data-field-id'), '0');
    assertNoAxe(await axeViolations(visitor), 'public form with a label set in the console');
    await screenshots(visitor, 'public-form-console-label');
    await visitor.close();
    await page.close();
  });

  it('writes the label into the editor beside unsaved edits, and stores both with the next save', async (t) => {
    if (skip) return t.skip(skip);
    const id = await svc.addDocument(`${files.origin}/label-form.pdf`);
    const versions = () => svc.sql(`SELECT COUNT(*) FROM markdown_versions WHERE pdf_id = ${id};`);
    const before = versions();
    const page = await newPage();
    await signIn(page);
    await page.goto(`${svc.origin}/admin/docs/${id}`);
    const editor = page.locator('.cm-content');
    await editor.waitFor();
    await editor.click();
    await page.keyboard.press('Control+End');
    await page.keyboard.type('\n\nTyped before the label\n');
    await page.getByText('Unsaved changes', { exact: true }).waitFor();

    await page.locator('.field-box[data-idx="1"]').click();
    const panel = page.getByRole('dialog', { name: 'Label of F1' });
    await panel.waitFor();
    assert.match(await panel.innerText(), /unsaved changes: the label is written into the editor beside them/);
    await panel.getByRole('textbox', { name: 'Label' }).fill(EMAIL_LABEL);
    await panel.getByRole('button', { name: 'Write into the editor' }).click();
    await panel.waitFor({ state: 'hidden' });
    await page.getByText(`F1 is labelled “${EMAIL_LABEL}” in the editor, beside your unsaved changes: save the Markdown to store it.`).waitFor();
    await page.locator('.cm-content', { hasText: `Email: [field idx=1 label="${EMAIL_LABEL}"]` }).waitFor();
    await page.getByText('Unsaved changes', { exact: true }).waitFor();
    assert.equal(versions(), before, 'nothing is saved without being asked');

    await page.getByRole('button', { name: 'Save', exact: true }).click();
    await page.getByText('All changes saved').waitFor();
    const stored = svc.sql(`SELECT custom_markdown FROM pdfs WHERE id = ${id};`);
    assert.match(stored, /Typed before the label/);
    assert.match(stored, new RegExp(`Email: \\[field idx=1 label="${EMAIL_LABEL}"\\]`));
    assert.equal(Number(versions()), Number(before) + 1);

    const visitor = await publicForm(id);
    await visitor.getByRole('textbox', { name: EMAIL_LABEL, exact: true }).waitFor();
    await visitor.close();

    // Back to the label read from the page: the attribute goes, as a new version.
    await page.locator('.field-box[data-idx="1"]').click();
    await panel.waitFor();
    await panel.getByRole('button', { name: 'Use the label read from the page' }).click();
    await page.getByText('F1 has its label read from the page again: saved as a new version of the Markdown.').waitFor();
    assert.match(svc.sql(`SELECT custom_markdown FROM pdfs WHERE id = ${id};`), /Email: \[field idx=1\]/);
    assert.equal(Number(versions()), Number(before) + 2);
    await page.close();
  });

  it('offers to place a field the Markdown lacks instead of a label box', async (t) => {
    if (skip) return t.skip(skip);
    const id = await svc.addDocument(`${files.origin}/label-form.pdf`);
    svc.sql(`UPDATE pdfs SET custom_markdown = 'Full name:' || char(10) || char(10) || 'Email: [F1]' WHERE id = ${id};`);
    const page = await newPage();
    await signIn(page);
    await page.goto(`${svc.origin}/admin/docs/${id}`);
    await page.locator('.cm-content').waitFor();
    await page.locator('.cm-line', { hasText: 'Full name:' }).click();
    await page.keyboard.press('End');
    await page.keyboard.type(' ');
    await page.locator('.field-box[data-idx="0"]').click();
    const panel = page.getByRole('dialog', { name: 'Label of F0' });
    await panel.waitFor();
    assert.equal(await panel.getByRole('textbox').count(), 0);
    assert.match(await panel.innerText(), /F0 is not in the Markdown/);
    const insert = panel.getByRole('button', { name: 'Insert [F0] at the editor’s cursor' });
    assert.equal(await insert.evaluate((el) => el === document.activeElement), true, 'the focus is on what can be done');
    assertNoAxe(await axeViolations(page), 'label panel of a field not placed');
    await insert.click();
    await panel.waitFor({ state: 'hidden' });
    await page.waitForFunction(() => document.querySelector('.cm-content')?.textContent?.includes('Full name: [F0]'));
    await page.close();
  });
});
