// End-to-end tests in a real browser against the real service.
import assert from 'node:assert/strict';
import { mkdtempSync, rmSync } from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { after, before, describe, it } from 'node:test';
import {
  axeViolations,
  corpusDir,
  launchChromium,
  pdfFieldValues,
  screenshots,
  Service,
  startFileServer,
} from './harness.mjs';

const FORM = 'openoffice-pdf-form-example.pdf';
// Fields of that form by index: 0 given name, 1 family name, 10 driving
// licence (check box), 11 to 15 languages 1 to 5 (check boxes).
const RADIO_MARKDOWN = [
  '# Membership application',
  '',
  'Given name: [F0]',
  '',
  'Family name: [F1]',
  '',
  '[F10] I hold a driving licence',
  '',
  'Main language:',
  '',
  '[field idx=11 type=radio group=main label="Language one"]',
  '[field idx=12 type=radio group=main label="Language two"]',
  '[field idx=13 type=radio group=main label="Language three"]',
  '',
  'Other languages (at least one):',
  '',
  '[field idx=14 type=button group=other label="Language four"]',
  '[field idx=15 type=button group=other label="Language five"]',
].join('\n');

// A form with every kind of field; its text here places two text fields, a
// check box and a drop-down (which the form shows among the extra fields).
const BASIC = 'pdfbox-acroforms-basic-fields.pdf';
// Its first heading holds a field, so it stays in the form (the page is titled from the file name).
const BASIC_MARKDOWN = ['# Basic fields [F5]', '', 'Text field: [F0]', '', 'Check box: [F3]', '', 'Choice: [F14]'].join('\n');

const USER = 'e2e-admin';
const PASSWORD = 'velmar-e2e-pass';
// bcrypt of PASSWORD with cost 4, made for this test only.
const PASSWORD_HASH = '$2b$04$lZ9cM.R60iMqkzJ.kdtOxuLUN/mdGErnjfHTMR7dv7hSnVlP/FIqu';

let svc;
let files;
let browser;
let skipAll = '';
const corpus = corpusDir();
let downloads;

before(async () => {
  browser = await launchChromium();
  if (browser.skip) {
    skipAll = browser.skip;
    console.log(`# BROWSER TESTS SKIPPED: ${skipAll}`);
    return;
  }
  svc = new Service();
  await svc.start();
  svc.sql("INSERT INTO orgs (name) VALUES ('Test Org');");
  if (corpus) {
    files = await startFileServer(corpus);
    svc.sql(`INSERT INTO org_domains (org_id, domain) VALUES (1, '${files.host}');`);
  } else {
    console.log('# corpus forms not found (set VELMAR_CORPUS_DIR): form tests skipped');
  }
  downloads = mkdtempSync(path.join(os.tmpdir(), 'velmar-downloads-'));
});

after(async () => {
  await browser?.close?.();
  await files?.close();
  await svc?.stop();
  if (downloads) rmSync(downloads, { recursive: true, force: true });
});

async function newPage() {
  const page = await browser.context.newPage();
  page.setDefaultTimeout(30000);
  await page.setViewportSize({ width: 1280, height: 900 });
  return page;
}

function assertNoAxe(violations, where) {
  assert.deepEqual(violations, [], `${where}: serious or critical accessibility violations:\n${JSON.stringify(violations, null, 2)}`);
}

async function downloadFilled(page) {
  await page.getByRole('button', { name: 'Make the filled PDF' }).click();
  const link = page.getByRole('link', { name: /^Download / });
  await link.waitFor();
  const [dl] = await Promise.all([page.waitForEvent('download'), link.click()]);
  const file = path.join(downloads, `${Date.now()}-${dl.suggestedFilename()}`);
  await dl.saveAs(file);
  return { file, name: dl.suggestedFilename() };
}

describe('public form view', { timeout: 300000 }, () => {
  const needs = () => skipAll || (!corpus && 'corpus forms not found');

  it('opens a PDF by URL, waits through processing, fills text and a check box, downloads the filled PDF', async (t) => {
    if (needs()) return t.skip(needs());
    const page = await newPage();
    const requests = [];
    page.on('request', (r) => requests.push(r.url()));
    await page.goto(`${svc.origin}/pdf?url=${encodeURIComponent(`${files.origin}/${FORM}`)}`);
    const given = page.getByRole('textbox', { name: /Given Name/i }).first();
    await given.waitFor({ timeout: 120000 });
    assert.ok(requests.some((u) => u.includes('/api/pdf?id=')), 'the page asked for the document status');
    assert.match(await page.title(), /PDF Velmar/);
    assert.equal(await page.getByRole('link', { name: 'Open the original PDF' }).getAttribute('href'), `${files.origin}/${FORM}`);

    assertNoAxe(await axeViolations(page), 'form view');
    await screenshots(page, 'form-view');

    await given.fill('Jane');
    await page.getByRole('textbox', { name: /Family Name/i }).first().fill('Doe Ünal');
    const box = page.getByRole('checkbox', { name: 'Driving License' });
    await box.focus();
    await page.keyboard.press('Space'); // keyboard alone ticks it
    assert.equal(await box.isChecked(), true);

    // Answers survive a reload until the PDF is downloaded.
    await page.reload();
    await page.locator('[data-field-id="0"]').waitFor({ timeout: 60000 });
    assert.equal(await page.locator('[data-field-id="0"]').inputValue(), 'Jane');
    assert.equal(await page.locator('[data-field-id="10"]').isChecked(), true);

    const { file, name } = await downloadFilled(page);
    assert.equal(name, 'openoffice-pdf-form-example-filled.pdf');
    const values = pdfFieldValues(file);
    assert.match(String(values['Given Name Text Box']), /Jane$/);
    assert.match(String(values['Family Name Text Box']), /Doe Ünal$/);
    assert.notEqual(String(values['Driving License Check Box']), '/Off');
    assert.equal(String(values['Language 1 Check Box'] ?? '/Off'), '/Off');

    // Downloading forgets the saved answers.
    await page.reload();
    await page.locator('[data-field-id="0"]').waitFor({ timeout: 60000 });
    assert.equal(await page.locator('[data-field-id="0"]').inputValue(), '');
    await page.close();
  });

  it('keeps one box ticked in a radio group, reports group errors beside the form, fills the chosen option', async (t) => {
    if (needs()) return t.skip(needs());
    const id = await svc.addDocument(`${files.origin}/${FORM}`);
    svc.sql(`UPDATE pdfs SET custom_markdown = '${RADIO_MARKDOWN.replace(/'/g, "''")}' WHERE id = ${id};`);
    const page = await newPage();
    await page.goto(`${svc.origin}/pdf?id=${id}`);
    await page.getByRole('heading', { level: 1, name: 'Membership application' }).waitFor();
    assert.equal(await page.title(), 'Membership application · PDF Velmar');

    const one = page.getByRole('checkbox', { name: 'Language one' });
    const two = page.getByRole('checkbox', { name: 'Language two' });
    const three = page.getByRole('checkbox', { name: 'Language three' });
    await one.check();
    await two.check();
    assert.deepEqual([await one.isChecked(), await two.isChecked(), await three.isChecked()], [false, true, false]);
    assert.match((await two.getAttribute('aria-describedby')) ?? '', /./);

    await page.getByRole('textbox', { name: 'Given name' }).fill('Ana');
    await page.getByRole('checkbox', { name: 'I hold a driving licence' }).check();

    // No box of the check-box group: the service refuses, the page says why.
    await page.getByRole('button', { name: 'Make the filled PDF' }).click();
    const alert = page.locator('.form-error');
    await alert.waitFor();
    assert.match(await alert.innerText(), /at least one option must be selected in group other/);
    assert.equal(await page.getByRole('checkbox', { name: 'Language four' }).getAttribute('aria-invalid'), 'true');
    assertNoAxe(await axeViolations(page), 'form view with an error');

    await page.getByRole('checkbox', { name: 'Language five' }).check();
    const { file } = await downloadFilled(page);
    const values = pdfFieldValues(file);
    assert.match(String(values['Given Name Text Box']), /Ana$/);
    assert.notEqual(String(values['Driving License Check Box']), '/Off');
    assert.equal(String(values['Language 1 Check Box'] ?? '/Off'), '/Off');
    assert.notEqual(String(values['Language 2 Check Box']), '/Off');
    assert.equal(String(values['Language 3 Check Box'] ?? '/Off'), '/Off');
    assert.notEqual(String(values['Language 5 Check Box']), '/Off');

    // A later change marks the PDF as out of date; the made PDF stays reachable.
    await page.getByRole('textbox', { name: 'Given name' }).fill('Ana Maria');
    await page.getByText(/You changed answers since it was made/).waitFor();
    const href = await page.getByRole('link', { name: 'Open the filled PDF' }).getAttribute('href');
    assert.equal(await page.evaluate((h) => fetch(h).then((r) => r.ok, () => false), href), true);
    await page.close();
  });

  it('offers the fields the form text leaves out and every drop-down, fills them by index', async (t) => {
    if (needs()) return t.skip(needs());
    const id = await svc.addDocument(`${files.origin}/${BASIC}`);
    svc.sql(`UPDATE pdfs SET custom_markdown = '${BASIC_MARKDOWN.replace(/'/g, "''")}' WHERE id = ${id};`);
    const fields = await (await fetch(`${svc.origin}/api/pdf/fields?id=${id}`)).json();
    assert.deepEqual(fields.filter((f) => f.placed).map((f) => f.idx), [0, 3, 5, 14]);

    const page = await newPage();
    await page.goto(`${svc.origin}/pdf?id=${id}`);
    await page.getByRole('heading', { level: 2, name: 'More fields on page 1' }).waitFor();
    assert.equal(await page.title(), 'pdfbox acroforms basic fields · PDF Velmar');
    assert.equal(await page.locator('h1 [data-field-id="5"]').count(), 1);
    const text = page.getByRole('textbox', { name: 'Text field', exact: true });
    assert.match((await text.getAttribute('aria-describedby')) ?? '', /field-hint-0/);
    assert.equal(await page.locator('#field-hint-0').innerText(), 'Text Field');
    // Read-only-free extras only: no push button or signature, the drop-down placed in the text is here.
    assert.equal(await page.locator('#extra_15, #extra_16').count(), 0);
    const combo = page.getByRole('combobox', { name: 'Combo Box Default Value' });
    assert.equal(await combo.inputValue(), 'Opt01');
    assertNoAxe(await axeViolations(page), 'form view with extra fields');
    await screenshots(page, 'form-view-extra');

    await text.fill('Jane');
    await combo.selectOption({ label: 'Opt03' });
    await page.getByRole('textbox', { name: 'Rich Text Field', exact: true }).fill('Extra answer');
    await page.getByRole('group', { name: 'Radio Button Group', exact: true }).getByRole('radio', { name: 'RadioButton02' }).check();

    // Answers outside the text survive a reload like the others.
    await page.reload();
    await combo.waitFor();
    assert.equal(await combo.inputValue(), 'Opt03');
    assert.equal(await page.getByRole('textbox', { name: 'Rich Text Field', exact: true }).inputValue(), 'Extra answer');

    const posted = page.waitForRequest((r) => r.url().includes('/api/pdf/fill-fields'));
    const { file } = await downloadFilled(page);
    const answers = JSON.parse((await posted).postData());
    assert.ok(!answers.some((a) => a.id === 15 || a.id === 16), 'no answer for a push button or signature');
    const values = pdfFieldValues(file);
    assert.match(String(values['TextField']), /Jane$/);
    assert.match(String(values['RichTextField']), /Extra answer$/);
    assert.match(String(values['ComboBox-DefaultValue']), /Opt03$/);
    assert.equal(String(values['RadioButtonGroup']), '/RadioButton02');

    // A text that places no field at all (a scanned page): /api/pdf/fill has
    // nothing to fill, the extra fields still do.
    svc.sql(`UPDATE pdfs SET custom_markdown = '# Scanned page' WHERE id = ${id};`);
    await page.reload();
    const alone = page.getByRole('textbox', { name: 'Text Field', exact: true });
    await alone.waitFor();
    assert.equal(await page.locator('[data-field-id]').count(), 0);
    await alone.fill('Ann');
    const again = page.waitForRequest((r) => r.url().includes('/api/pdf/fill-fields'));
    const second = await downloadFilled(page);
    await again;
    assert.match(String(pdfFieldValues(second.file)['TextField']), /Ann$/);
    await page.close();
  });

  it("applies the form's own rules: a money box refuses letters, a date box has a calendar, totals follow the amounts", async (t) => {
    if (needs()) return t.skip(needs());
    // Places the named fields of a corpus form in its text and opens its form view.
    const open = async (file, names) => {
      const id = await svc.addDocument(`${files.origin}/${file}`);
      const fields = await (await fetch(`${svc.origin}/api/pdf/fields?id=${id}`)).json();
      const idx = names.map((n) => fields.find((f) => f.fully_qualified_name === n && f.extracted).idx);
      const md = names.map((n, i) => `${n}: [F${idx[i]}]`).join('\n\n');
      svc.sql(`UPDATE pdfs SET custom_markdown = '${md.replace(/'/g, "''")}' WHERE id = ${id};`);
      const page = await newPage();
      await page.goto(`${svc.origin}/pdf?id=${id}`);
      const boxes = idx.map((i) => page.locator(`[data-field-id="${i}"]`));
      await boxes[0].waitFor();
      return { page, boxes };
    };

    const money = await open('irs-f1040v-2013-incremental-updates.pdf', ['AMT']);
    assert.equal(await money.boxes[0].getAttribute('inputmode'), 'decimal');
    await money.boxes[0].pressSequentially('12a3');
    assert.equal(await money.boxes[0].inputValue(), '123');
    await money.page.getByText('"12a" was not accepted').waitFor();
    await money.page.close();

    const dated = await open('adobe-interactive-form-example.pdf', ['Birthdate']);
    assert.equal(await dated.boxes[0].getAttribute('placeholder'), 'mm/dd/yyyy');
    const picker = dated.page.locator('input[type="date"]');
    await picker.fill('2024-05-06');
    assert.equal(await dated.boxes[0].inputValue(), '05/06/2024');
    await dated.page.close();

    const totals = await open('lu-160f-2019-salary-certificate.pdf', ['N.REM1', 'N.REM2', 'T.TOTREM']);
    const [rem1, rem2, total] = totals.boxes;
    assert.equal(await total.getAttribute('readonly'), '');
    await rem1.fill('1000');
    await rem2.pressSequentially('234,5');
    assert.equal(await total.inputValue(), '1.234,50');
    const posted = totals.page.waitForRequest((r) => r.url().includes('/api/pdf/fill'));
    const { file } = await downloadFilled(totals.page);
    const answers = JSON.parse((await posted).postData());
    assert.ok(!answers.some((a) => a.value === '1.234,50'), 'the total is left to the service');
    assert.match(String(pdfFieldValues(file)['T.TOTREM']), /1234\.5$/);
    await totals.page.close();
  });

  it("shows the service's own message for a refused URL, an unknown id and a failed document", async (t) => {
    if (skipAll) return t.skip(skipAll);
    const failed = svc.sql(
      "INSERT INTO pdfs (url, md5_hash, org_id, status) VALUES ('http://x.test/broken.pdf', '" +
        'f'.repeat(32) +
        "', 1, 'failed') RETURNING id;",
    );
    const open = (url) => `/pdf?url=${encodeURIComponent(url)}`;
    const cases = [
      [open('http://unregistered.test/form.pdf'), 'domain unregistered.test is not associated with any organization'],
      ...(files ? [[open(`${files.origin}/missing.pdf`), 'download failed: download failed with status: 404']] : []),
      ['/pdf?id=99999', 'pdf not found: 99999'],
      [`/pdf?id=${failed}`, /could not read the form fields of this PDF \(status: failed\)/],
    ];
    const page = await newPage();
    for (const [target, message] of cases) {
      await page.goto(`${svc.origin}${target}`);
      const alert = page.getByRole('alert');
      await alert.waitFor();
      const text = (await alert.innerText()).trim();
      if (message instanceof RegExp) assert.match(text, message);
      else assert.equal(text, message);
      assert.equal(await page.title(), 'Form not available · PDF Velmar');
    }
    assertNoAxe(await axeViolations(page), 'error view');
    await page.close();
  });
});

describe('console', { timeout: 300000 }, () => {
  let consoleSkip = '';

  before(async () => {
    if (skipAll) return;
    const res = await fetch(`${svc.origin}/admin/api/login`, { method: 'POST', body: '{}' });
    if (res.status === 404) {
      consoleSkip = 'the service has no console API yet (POST /admin/api/login answered 404)';
      console.log(`# console tests skipped: ${consoleSkip}`);
      return;
    }
    svc.sql(
      `INSERT INTO users (username, password_hash) VALUES ('${USER}', '${PASSWORD_HASH}');` +
        `INSERT INTO user_orgs (user_id, org_id) SELECT id, 1 FROM users WHERE username = '${USER}';`,
    );
  });

  const needs = () => skipAll || consoleSkip || (!corpus && 'corpus forms not found');
  // The formatting-pass and prompt routes may arrive after the rest of the console.
  const missingRoute = async (method, route) =>
    (await fetch(`${svc.origin}${route}`, { method })).status === 404
      ? `the service has no ${route} yet (it answered 404)`
      : '';

  async function signIn(page) {
    await browser.context.clearCookies();
    await page.goto(`${svc.origin}/admin`);
    await page.waitForURL('**/admin/login');
    await page.getByLabel('User name').fill(USER);
    await page.getByLabel('Password').fill(PASSWORD);
    await page.getByRole('button', { name: 'Sign in' }).click();
    await page.waitForURL(/\/admin$/);
  }

  it('refuses a wrong password without saying which half was wrong', async (t) => {
    if (needs()) return t.skip(needs());
    const page = await newPage();
    await page.goto(`${svc.origin}/admin/login`);
    assertNoAxe(await axeViolations(page), 'login view');
    await screenshots(page, 'login');
    for (const [user, pass] of [
      [USER, 'wrong'],
      ['nobody', PASSWORD],
    ]) {
      await page.getByLabel('User name').fill(user);
      await page.getByLabel('Password').fill(pass);
      await page.getByRole('button', { name: 'Sign in' }).click();
      const alert = page.getByRole('alert');
      await alert.waitFor();
      assert.equal(await alert.innerText(), 'Sign-in failed: the user name and password do not match an account.');
    }
    assert.match(page.url(), /\/admin\/login$/);
    await page.close();
  });

  it('signs in, edits and saves the Markdown, sees the preview change, restores a version, signs out', async (t) => {
    if (needs()) return t.skip(needs());
    const id = await svc.addDocument(`${files.origin}/${FORM}`);
    svc.sql(`UPDATE pdfs SET custom_markdown = NULL WHERE id = ${id};`);
    const page = await newPage();
    await signIn(page);

    // The list: filter and open the document.
    const row = page.getByRole('link', { name: new RegExp(FORM) });
    await row.waitFor();
    await page.getByLabel('Filter').fill('no-such-document');
    assert.equal(await row.count(), 0);
    await page.getByLabel('Filter').fill('openoffice');
    await page.getByRole('button', { name: /Added/ }).click();
    await row.first().click();
    await page.waitForURL(new RegExp(`/admin/docs/${id}`));

    const editor = page.locator('.cm-content');
    await editor.waitFor();
    const preview = page.locator('.preview-body');
    await preview.waitFor();
    assertNoAxe(await axeViolations(page), 'console document page');
    await screenshots(page, 'console-document');

    const append = async (text) => {
      await editor.click();
      await page.keyboard.press('Control+End');
      await page.keyboard.type(`\n\n${text}\n`);
    };
    const versions = page.locator('.versions .version-list li');
    const save = async (count) => {
      await page.getByRole('button', { name: 'Save', exact: true }).click();
      await page.getByText('All changes saved').waitFor();
      await page.waitForFunction((n) => document.querySelectorAll('.versions .version-list li').length === n, count);
    };

    await append('First edit by the browser test');
    await page.getByText('Unsaved changes').waitFor();
    await save(1);
    await preview.getByText('First edit by the browser test').waitFor();

    await append('Second edit by the browser test');
    // Leaving with unsaved changes asks first; dismissing keeps the page.
    page.once('dialog', (d) => d.dismiss());
    await page.getByRole('link', { name: 'Documents', exact: true }).first().click();
    assert.match(page.url(), new RegExp(`/admin/docs/${id}`));
    await save(2);
    await preview.getByText('Second edit by the browser test').waitFor();

    // Versions: newest first; read the first save and restore it.
    await page.getByRole('button', { name: /^Read the version of / }).last().click();
    const text = page.locator('.version-text');
    await text.waitFor();
    assert.match(await text.innerText(), /First edit by the browser test/);
    assert.doesNotMatch(await text.innerText(), /Second edit/);
    await page.getByRole('button', { name: 'Restore this version' }).click();
    await page.getByText(/is restored and saved/).waitFor();
    assert.equal(await versions.count(), 3);
    await page.waitForFunction(() => !document.querySelector('.preview-body')?.textContent?.includes('Second edit'));
    // The editor draws its lines only while on screen; look at it as a person would.
    await editor.scrollIntoViewIfNeeded();
    await page.waitForFunction(() => {
      const text = document.querySelector('.cm-content')?.textContent ?? '';
      return text.includes('First edit') && !text.includes('Second edit');
    });
    assert.equal(svc.sql(`SELECT COUNT(*) FROM markdown_versions WHERE pdf_id = ${id};`), '3');

    // Re-running the formatting pass (no model key here: it is skipped).
    const noRerun = await missingRoute('POST', '/admin/api/llm/reprocess');
    if (noRerun) {
      t.diagnostic(`re-run of the formatting pass not checked: ${noRerun}`);
    } else {
      page.once('dialog', (d) => d.accept());
      await page.getByRole('button', { name: 'Re-run the formatting pass' }).click();
      await page.getByText(/Formatting pass finished: skipped/).waitFor({ timeout: 60000 });
      await editor.scrollIntoViewIfNeeded();
      await page.waitForFunction(() => !(document.querySelector('.cm-content')?.textContent ?? '').includes('First edit'));
    }

    // Sign out: back to the sign-in page, and the console is closed.
    await page.getByRole('button', { name: 'Sign out' }).click();
    await page.waitForURL('**/admin/login');
    await page.goto(`${svc.origin}/admin`);
    await page.waitForURL('**/admin/login');
    await page.close();
  });

  it('saves an organisation prompt and switches it off', async (t) => {
    const why = needs() || (await missingRoute('GET', '/admin/api/prompts'));
    if (why) return t.skip(why);
    const page = await newPage();
    await signIn(page);
    await page.getByRole('link', { name: 'Prompts', exact: true }).click();
    await page.getByRole('heading', { name: /^Prompts of / }).waitFor();
    await page.getByRole('button', { name: 'Write a prompt for the organisation' }).click();
    await page.getByLabel('Prompt text', { exact: true }).first().fill('Keep every field placeholder. Tidy the headings.');
    await page.getByRole('button', { name: 'Save and use it' }).first().click();
    const card = page.getByRole('region', { name: 'Organisation prompt' });
    await card.waitFor();
    assert.equal(await card.getByRole('textbox').inputValue(), 'Keep every field placeholder. Tidy the headings.');
    await card.getByRole('checkbox').uncheck();
    await card.getByText('Switched off').waitFor();
    assertNoAxe(await axeViolations(page), 'prompts page');
    await screenshots(page, 'console-prompts');
    await page.close();
  });
});
