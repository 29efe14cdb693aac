// End-to-end tests in a real browser against the real service.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { mkdtempSync, rmSync } from 'node:fs';
import { createHash } from 'node:crypto';
import { createServer } from 'node:http';
import os from 'node:os';
import path from 'node:path';
import { after, before, describe, it } from 'node:test';
import { assertNoAxe, axeViolations, CONSOLE_PASSWORD, CONSOLE_PASSWORD_HASH, CONSOLE_USER, corpusDir, launchChromium, newPageOf, pdfFieldValues, screenshots, Service, startFileServer } from './harness.mjs';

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

const USER = CONSOLE_USER;
const PASSWORD = CONSOLE_PASSWORD;
const newPage = () => newPageOf(browser);

// The form view, whichever view the form opens in (a long form opens one question at a time).
async function showFormView(page) {
  await page.locator('.form-sheet').waitFor({ timeout: 120000 });
  const tab = page.getByRole('tab', { name: 'Form', exact: true });
  if (await tab.count()) await tab.click();
}

async function downloadFilled(page) {
  const link = page.getByRole('link', { name: /^Download / });
  // A PDF made before stays offered until the new one replaces it.
  const before = (await link.count()) ? await link.getAttribute('href') : null;
  await page.getByRole('button', { name: 'Make the filled PDF' }).click();
  await link.waitFor();
  await page.waitForFunction(
    (old) => document.querySelector('.result-actions a[download]')?.getAttribute('href') !== old,
    before,
  );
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
    const given = page.getByRole('textbox', { name: 'Given Name' }).first();
    await given.waitFor({ timeout: 120000 });
    assert.ok(requests.some((u) => u.includes('/api/pdf?id=')), 'the page asked for the document status');
    assert.match(await page.title(), /PDF Velmar/);
    assert.equal(await page.getByRole('link', { name: 'Open the original PDF' }).getAttribute('href'), `${files.origin}/${FORM}`);

    assertNoAxe(await axeViolations(page), 'form view');
    await screenshots(page, 'form-view');

    await given.fill('Jane');
    await page.getByRole('textbox', { name: 'Family Name' }).first().fill('Doe Ünal');
    const box = page.getByRole('checkbox', { name: 'Car driving license' });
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

  it('makes a radio group of radio buttons of one name, reports group errors beside the form, fills the chosen option', async (t) => {
    if (needs()) return t.skip(needs());
    const id = await svc.addDocument(`${files.origin}/${FORM}`);
    svc.sql(`UPDATE pdfs SET custom_markdown = '${RADIO_MARKDOWN.replace(/'/g, "''")}' WHERE id = ${id};`);
    const page = await newPage();
    await page.goto(`${svc.origin}/pdf?id=${id}`);
    await showFormView(page);
    // The document's own title names the page; the text's heading, which says
    // something else, stays in the text.
    await page.getByRole('heading', { level: 1, name: 'PDF Form Example' }).waitFor();
    assert.equal(await page.title(), 'PDF Form Example · PDF Velmar');
    await page.getByRole('heading', { name: 'Membership application' }).waitFor();

    const one = page.getByRole('radio', { name: 'Language one' });
    const two = page.getByRole('radio', { name: 'Language two' });
    const three = page.getByRole('radio', { name: 'Language three' });
    await one.check();
    await two.check();
    assert.deepEqual([await one.isChecked(), await two.isChecked(), await three.isChecked()], [false, true, false]);
    assert.match((await two.getAttribute('aria-describedby')) ?? '', /./);

    await page.getByRole('textbox', { name: 'Given Name' }).fill('Ana');
    await page.getByRole('checkbox', { name: 'Car driving license' }).check();

    // No box of the check-box group: the service refuses, the summary at the top says what to do.
    await page.getByRole('button', { name: 'Make the filled PDF' }).click();
    const alert = page.locator('.error-summary');
    await alert.waitFor();
    assert.match(await alert.innerText(), /tick at least one of these boxes/);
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
    await page.getByRole('textbox', { name: 'Given Name' }).fill('Ana Maria');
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
    await showFormView(page);
    await page.getByRole('heading', { level: 2, name: 'More fields on page 1' }).waitFor();
    assert.equal(await page.title(), 'pdfbox acroforms basic fields · PDF Velmar');
    assert.equal(await page.locator('h1 [data-field-id="5"]').count(), 1);
    // Named by its field's label, which it shows as its caption.
    const text = page.getByRole('textbox', { name: 'Text Field', exact: true });
    // Its caption is not repeated as a hint beside it.
    assert.equal(await page.locator('#field-hint-0').count(), 0);
    // Extras that take a value only: no push button or signature. The drop-down
    // the text places stands there, after its words, and not among the extras.
    assert.equal(await page.locator('#extra_15, #extra_16, #extra_14').count(), 0);
    assert.equal(await page.locator('p', { hasText: 'Choice:' }).locator('select[data-field-id="14"]').count(), 1);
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

  // A value as text, a PDF name with #-escapes written out: /#d0#bd and /н are one name.
  const valueText = (v) =>
    typeof v === 'string' && v.startsWith('/') && v.includes('#')
      ? Buffer.from(v.replace(/#([0-9a-fA-F]{2})/g, (_, h) => String.fromCharCode(parseInt(h, 16))), 'latin1').toString('utf8')
      : String(v);
  const sameValues = (a) => Object.fromEntries(Object.entries(a).map(([k, v]) => [k, valueText(v)]));
  // Every widget's value by field name (a name may stand for several fields), as comparable text.
  const allValues = (file) => {
    const out = {};
    const json = JSON.parse(execFileSync('qpdf', ['--json', '--json-key=acroform', file], { encoding: 'utf8', maxBuffer: 64 << 20 }));
    for (const f of json.acroform.fields) {
      let v = f.value;
      if (v && typeof v === 'object' && 'value' in v) v = v.value;
      (out[f.fullname] ??= []).push(valueText(v));
    }
    return Object.fromEntries(Object.entries(out).map(([k, list]) => [k, list.join('|')]));
  };

  it('erases nothing: an untouched form gives back every value, a change writes only itself', async (t) => {
    if (needs()) return t.skip(needs());
    for (const name of ['pdfcpu-demo-form-ukrainian.pdf', 'cms-patient-request-medical-payment-filled.pdf']) {
      const original = allValues(path.join(corpus, name));
      assert.ok(Object.values(original).filter((v) => !/^((\/Off|null|undefined)\|?)+$/.test(v)).length > 2, `${name} holds values`);
      const id = await svc.addDocument(`${files.origin}/${name}`);
      const page = await newPage();
      await page.goto(`${svc.origin}/pdf?id=${id}`);
      await showFormView(page);
      await page.getByRole('button', { name: 'Make the filled PDF' }).waitFor({ timeout: 120000 });
      const untouched = await downloadFilled(page);
      assert.deepEqual(allValues(untouched.file), original, `${name}: untouched submit`);

      // One text box changed: that field alone differs.
      const fields = await (await fetch(`${svc.origin}/api/pdf/fields?id=${id}`)).json();
      // A box whose field name no other field shares: values are compared by name.
      const count = (n) => fields.filter((f) => f.fully_qualified_name === n).length;
      const ids = await page.locator('.form-body input[type="text"][data-field-id]:not([maxlength])').evaluateAll((els) =>
        els.map((e) => Number(e.getAttribute('data-field-id'))),
      );
      const idx = ids.find((i) => count(fields[i].fully_qualified_name) === 1 && !fields[i].read_only);
      const box = page.locator(`.form-body [data-field-id="${idx}"]`).first();
      const target = fields[idx].fully_qualified_name;
      await box.fill('Changed here');
      const changed = await downloadFilled(page);
      const after = allValues(changed.file);
      assert.match(after[target], /Changed here/, `${name}: ${target}`);
      const differ = Object.keys(original).filter((k) => k !== target && after[k] !== original[k]);
      assert.deepEqual(differ, [], `${name}: changed besides ${target}`);
      await page.close();
    }
  });

  // Every box of the page view against its widget's place on the drawn page: within 2 CSS px.
  async function pageBoxesOffBy(page, fields) {
    const byIdx = new Map(fields.map((f) => [f.idx, f]));
    const boxes = await page.evaluate(() =>
      [...document.querySelectorAll('.page-box')].map((el) => {
        const img = el.closest('.page-canvas').querySelector('img').getBoundingClientRect();
        const r = el.getBoundingClientRect();
        const sheet = el.closest('.page-sheet').getAttribute('aria-label');
        return { idx: Number(el.getAttribute('data-box-id')), sheet, img: [img.left, img.top, img.width, img.height], r: [r.left, r.top, r.right, r.bottom] };
      }),
    );
    let worst = 0;
    for (const b of boxes) {
      const f = byIdx.get(b.idx);
      // The nearest of the field's places on that page.
      const on = f.widgets.filter((w) => b.sheet === `Page ${w.page}`);
      assert.ok(on.length > 0, `field ${b.idx} on its page`);
      const [l, t, w2, h2] = b.img;
      const off = (w) => {
        const want = [l + w.view[0] * w2, t + w.view[1] * h2, l + w.view[2] * w2, t + w.view[3] * h2];
        return Math.max(...want.map((v, i) => Math.abs(v - b.r[i])));
      };
      worst = Math.max(worst, Math.min(...on.map(off)));
    }
    return { worst, count: boxes.length };
  }

  async function openPageView(page) {
    await page.getByRole('tab', { name: 'Page', exact: true }).click();
    await page.locator('.page-image').first().waitFor();
    await page.waitForFunction(() => [...document.querySelectorAll('.page-image')].slice(0, 1).every((i) => i.complete && i.naturalWidth > 0));
  }

  it('shows the pages with a box on every place a field shows, shares the answers with the form view, fits a phone', async (t) => {
    if (needs()) return t.skip(needs());
    const id = await svc.addDocument(`${files.origin}/${FORM}`);
    svc.sql(`UPDATE pdfs SET custom_markdown = NULL WHERE id = ${id};`);
    const fields = await (await fetch(`${svc.origin}/api/pdf/fields?id=${id}`)).json();
    const page = await newPage();
    await page.goto(`${svc.origin}/pdf?id=${id}`);
    await showFormView(page);
    await page.getByRole('textbox', { name: 'Given Name' }).first().waitFor({ timeout: 120000 });
    await page.getByRole('textbox', { name: 'Given Name' }).first().fill('Jane');
    await openPageView(page);

    const placed = await pageBoxesOffBy(page, fields);
    assert.ok(placed.count >= fields.filter((f) => !f.read_only && f.kind !== 'pushbutton' && f.kind !== 'signature').length);
    assert.ok(placed.worst <= 2, `boxes off their places by ${placed.worst} px`);
    // The answer typed in the form view is here, and one typed here is there.
    const given = page.locator('.page-box[data-box-id="0"]');
    assert.equal((await given.innerText()).trim(), 'Jane');
    assert.match(await given.getAttribute('aria-label'), /^Given Name: Jane/);
    await page.locator('.page-box[data-box-id="1"]').click();
    await page.locator('#box-editor-control').fill('Doe');
    await page.getByRole('button', { name: 'Done' }).click();
    // Keyboard alone: the page's list of boxes, the arrow keys to the check box, the space bar ticks it.
    const list = page.getByRole('listbox').first();
    await list.focus();
    await page.keyboard.press('Home');
    const order = await page.locator('.page-sheet').first().locator('.page-box').evaluateAll((els) => els.map((e) => e.getAttribute('data-box-id')));
    for (let i = 0; i < order.indexOf('10'); i++) await page.keyboard.press('ArrowDown');
    assert.equal(await page.locator(`#${await list.getAttribute('aria-activedescendant')}`).getAttribute('data-box-id'), '10');
    await page.keyboard.press('Space');
    await page.waitForFunction(() => document.querySelector('.page-box[data-box-id="10"]')?.classList.contains('on'));
    assertNoAxe(await axeViolations(page), 'page view');
    await screenshots(page, 'page-view');

    // Zoomed, the boxes stay on their places.
    await page.getByRole('button', { name: 'Zoom in' }).click();
    await page.waitForFunction(() => document.querySelector('.zoom output')?.textContent === '150%');
    await page.waitForFunction(() => [...document.querySelectorAll('.page-image')].slice(0, 1).every((i) => i.complete && i.naturalWidth > 0));
    assert.ok((await pageBoxesOffBy(page, fields)).worst <= 2, 'zoomed');

    // A phone: nothing scrolls sideways, the boxes still sit on their places.
    await page.setViewportSize({ width: 390, height: 844 });
    await page.getByRole('button', { name: 'Zoom out' }).click();
    await page.waitForFunction(() => document.querySelector('.zoom output')?.textContent === '100%');
    await page.waitForTimeout(300);
    assert.ok((await pageBoxesOffBy(page, fields)).worst <= 2, 'at 390 px');
    assert.equal(await page.evaluate(() => document.documentElement.scrollWidth <= document.documentElement.clientWidth), true);

    await page.getByRole('tab', { name: 'Form', exact: true }).click();
    assert.equal(await page.locator('#field_1').inputValue(), 'Doe');
    assert.equal(await page.locator('#field_10').isChecked(), true);
    assert.equal(await page.evaluate(() => document.documentElement.scrollWidth <= document.documentElement.clientWidth), true);
    const { file } = await downloadFilled(page);
    const values = pdfFieldValues(file);
    assert.match(String(values['Given Name Text Box']), /Jane$/);
    assert.match(String(values['Family Name Text Box']), /Doe$/);
    assert.notEqual(String(values['Driving License Check Box']), '/Off');
    await page.close();
  });

  it("takes one of a 1040's filing-status boxes and writes it as its own on-state", async (t) => {
    if (needs()) return t.skip(needs());
    const name = 'irs-f1040-2010-prefilled.pdf';
    const original = sameValues(pdfFieldValues(path.join(corpus, name)));
    const id = await svc.addDocument(`${files.origin}/${name}`);
    const page = await newPage();
    await page.goto(`${svc.origin}/pdf?id=${id}`);
    await showFormView(page);
    await page.getByRole('button', { name: 'Make the filled PDF' }).waitFor({ timeout: 120000 });
    await openPageView(page);
    // A filing-status box is small on the drawn page: a click opens its editor, which offers the five as one choice.
    await page.locator('.page-box[data-box-id="14"]').click();
    const editor = page.locator('dialog.box-editor[open]');
    await editor.getByRole('radio', { name: 'Single', exact: true }).check();
    await editor.getByRole('radio', { name: /^Married filing jointly/ }).check();
    await editor.getByRole('button', { name: 'Done' }).click();
    const on = await page.locator('.page-box.on').evaluateAll((els) => els.map((e) => e.getAttribute('data-box-id')));
    assert.deepEqual(on.filter((x) => ['14', '15', '16', '18', '20'].includes(x)), ['15']);
    await page.getByRole('tab', { name: 'Form', exact: true }).click();
    assert.equal(await page.locator('.form-body [data-field-id]:checked').evaluateAll((els) => els.filter((e) => [14, 15, 16, 18, 20].includes(Number(e.getAttribute('data-field-id')))).map((e) => e.getAttribute('data-field-id'))).then((x) => x.join()), '15');
    const { file } = await downloadFilled(page);
    const after = pdfFieldValues(file);
    // Each of the five boxes is a widget of one field: the field holds the chosen on-state alone.
    const statuses = JSON.parse(execFileSync('qpdf', ['--json', '--json-key=acroform', file], { encoding: 'utf8', maxBuffer: 64 << 20 }))
      .acroform.fields.filter((f) => f.fullname === 'topmostSubform[0].Page1[0].c1_04')
      .map((f) => f.value);
    assert.ok(statuses.includes('/MJ'), `filing status ${statuses}`);
    assert.ok(!statuses.some((v) => ['/S', '/MS', '/HoH', '/QW'].includes(v)), `filing status ${statuses}`);
    const afterText = sameValues(after);
    const differ = Object.keys(original).filter((k) => afterText[k] !== original[k]);
    assert.deepEqual(differ.filter((k) => !k.includes('c1_04')), [], 'nothing else changed');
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
      await showFormView(page);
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
    // Named by the document's own title, not by its file or its first words.
    assert.equal(await dated.page.getByRole('heading', { level: 1 }).textContent(), 'Example of an Interactive PDF Form');
    assert.match(await dated.page.title(), /^Example of an Interactive PDF Form /);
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

  it('explains a refused URL, an unknown id and a failed document in words, not the service text', async (t) => {
    if (skipAll) return t.skip(skipAll);
    const failed = svc.sql(
      "INSERT INTO pdfs (url, md5_hash, org_id, status) VALUES ('http://x.test/broken.pdf', '" +
        'f'.repeat(32) +
        "', 1, 'failed') RETURNING id;",
    );
    const open = (url) => `/pdf?url=${encodeURIComponent(url)}`;
    const cases = [
      [open('http://unregistered.test/form.pdf'), /unregistered\.test is not one of them/],
      ...(files ? [[open(`${files.origin}/missing.pdf`), /has no file at this address/]] : []),
      ['/pdf?id=99999', /names a form that PDF Velmar does not have/],
      [`/pdf?id=${failed}`, /found no fields to fill in in this PDF/],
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
      `INSERT INTO users (username, password_hash) VALUES ('${USER}', '${CONSOLE_PASSWORD_HASH}');` +
        `INSERT INTO user_orgs (user_id, org_id) SELECT id, 1 FROM users WHERE username = '${USER}';`,
    );
  });

  const needs = () => skipAll || consoleSkip || (!corpus && 'corpus forms not found');
  // The formatting-pass and prompt routes may arrive after the rest of the console.
  const missingRoute = async (method, route) =>
    (await fetch(`${svc.origin}${route}`, { method })).status === 404
      ? `the service has no ${route} yet (it answered 404)`
      : '';

  async function signIn(page, user = USER, password = PASSWORD) {
    await browser.context.clearCookies();
    await page.goto(`${svc.origin}/admin`);
    await page.waitForURL('**/admin/login');
    await page.getByLabel('User name').fill(user);
    await page.getByLabel('Password').fill(password);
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

    // The list: search on the service and open the document.
    const row = page.getByRole('link', { name: 'openoffice pdf form example' });
    await row.first().waitFor();
    await page.getByLabel('Search').fill('no-such-document');
    await page.getByText('No document matches the search.').waitFor();
    await page.getByLabel('Search').fill('openoffice form');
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
    // Times to the second; the newest save is the live text.
    await page.locator('.version-list li').first().locator('.chip-live').waitFor();
    assert.match(await page.locator('.version-list time').first().innerText(), /\d:\d\d:\d\d/);

    // Versions: newest first; read the first save and restore it.
    await page.getByRole('button', { name: /^Read the version of / }).last().click();
    const text = page.locator('.version-text');
    await text.waitFor();
    assert.match(await text.innerText(), /First edit by the browser test/);
    assert.doesNotMatch(await text.innerText(), /Second edit/);
    // Against the live text, the second edit is the one line added.
    await page.getByLabel('Show the changes from this version to the live text').check();
    const added = page.locator('.version-text.diff .diff-added');
    await added.first().waitFor();
    assert.deepEqual(
      (await added.allInnerTexts()).map((t) => t.trim()).filter((t) => t !== '+'),
      ['+ Second edit by the browser test'],
    );
    assert.equal(await page.locator('.version-text.diff .diff-removed').count(), 0);
    assertNoAxe(await axeViolations(page), 'version diff');
    await page.getByLabel('Show the changes from this version to the live text').uncheck();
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

    // No model key here: the re-run button says the pass is off, and the live
    // Markdown is left as it is.
    const off = page.getByRole('button', { name: 'Formatting pass is off' });
    await off.waitFor();
    assert.equal(await off.isDisabled(), true);
    await page.getByText(/no model key is set on the service/).waitFor();
    assert.match(svc.sql(`SELECT custom_markdown FROM pdfs WHERE id = ${id};`), /First edit/);

    // Sign out: back to the sign-in page, and the console is closed.
    await page.getByRole('button', { name: 'Sign out' }).click();
    await page.waitForURL('**/admin/login');
    await page.goto(`${svc.origin}/admin`);
    await page.waitForURL('**/admin/login');
    await page.close();
  });

  it('places a missing field by looking at the page beside the editor, and the public form gets it', async (t) => {
    if (needs()) return t.skip(needs());
    const id = await svc.addDocument(`${files.origin}/${FORM}`);
    svc.sql(`UPDATE pdfs SET custom_markdown = 'Given name:' || char(10) || char(10) || 'Family name: [F1]' WHERE id = ${id};`);
    const page = await newPage();
    await signIn(page);
    await page.goto(`${svc.origin}/admin/docs/${id}`);
    const editor = page.locator('.cm-content');
    await editor.waitFor();
    // Every box is numbered; F0 is marked as not placed, and its label shows on hover.
    const f0 = page.locator('.field-box[data-idx="0"]');
    await f0.waitFor();
    assert.match(await f0.getAttribute('class'), /missing/);
    assert.match(await f0.getAttribute('title'), /^F0: .+ \(not in the Markdown\)$/);
    assert.equal(await page.locator('.field-box[data-idx="1"].missing').count(), 0);
    await page.locator('.page-frame img').first().evaluate((img) => img.decode());
    assertNoAxe(await axeViolations(page), 'pages beside the editor');
    await screenshots(page, 'console-pages');

    // The cursor after "Given name:", then the box: its panel puts the placeholder there.
    await page.locator('.cm-line', { hasText: 'Given name:' }).click();
    await page.keyboard.press('End');
    await page.keyboard.type(' ');
    await f0.click();
    await page.getByRole('button', { name: 'Insert [F0] at the editor’s cursor' }).click();
    await page.waitForFunction(() => document.querySelector('.cm-content')?.textContent?.includes('Given name: [F0]'));
    await page.waitForFunction(() => !document.querySelector('.field-box[data-idx="0"]')?.classList.contains('missing'));
    await page.getByRole('button', { name: 'Save', exact: true }).click();
    await page.getByText('All changes saved').waitFor();
    const form = await (await fetch(`${svc.origin}/api/pdf/form?id=${id}`)).text();
    assert.match(form, /name="field_0"/);

    // A box's panel selects its placeholder in the editor; a placeholder in the editor picks its box.
    await page.locator('.field-box[data-idx="1"]').click();
    await page.getByRole('button', { name: 'Find F1 in the Markdown' }).click();
    assert.equal(await page.evaluate(() => String(window.getSelection())), '[F1]');
    await page.locator('.cm-line', { hasText: 'Given name:' }).click();
    await page.keyboard.press('End');
    await page.locator('.field-box[data-idx="0"].selected').waitFor();
    await page.close();
  });

  it('refuses a Markdown naming a field the PDF lacks, showing the line in the editor', async (t) => {
    if (needs()) return t.skip(needs());
    const id = await svc.addDocument(`${files.origin}/${BASIC}`);
    svc.sql(`UPDATE pdfs SET custom_markdown = NULL WHERE id = ${id};`);
    const before = svc.sql(`SELECT COUNT(*) FROM markdown_versions WHERE pdf_id = ${id};`);
    const page = await newPage();
    await signIn(page);
    await page.goto(`${svc.origin}/admin/docs/${id}`);
    const editor = page.locator('.cm-content');
    await editor.waitFor();
    await editor.click();
    await page.keyboard.press('Control+End');
    await page.keyboard.type('\n\nA field that is not there: [F99]\n');
    await page.getByRole('button', { name: 'Save', exact: true }).click();
    const alert = page.locator('.check-list.problems');
    await alert.waitFor();
    assert.match(await alert.innerText(), /\[F99\] names no field: the PDF has \d+ fields/);
    await page.locator('.cm-problem-line').first().waitFor();
    assert.match(await page.locator('.cm-problem-line').first().innerText(), /\[F99\]/);
    await page.getByText('Unsaved changes').waitFor();
    assert.equal(svc.sql(`SELECT custom_markdown IS NULL FROM pdfs WHERE id = ${id};`), '1');
    assert.equal(svc.sql(`SELECT COUNT(*) FROM markdown_versions WHERE pdf_id = ${id};`), before);
    assertNoAxe(await axeViolations(page), 'refused save');
    await page.close();
  });

  it('refuses every console change sent by a page on another port of the same host', async (t) => {
    if (needs()) return t.skip(needs());
    const page = await newPage();
    await signIn(page);
    const id = svc.sql('SELECT id FROM pdfs ORDER BY id LIMIT 1;') || '1';
    const before = svc.sql('SELECT count(*) FROM prompt_overrides; SELECT count(*) FROM markdown_versions;');
    const targets = [
      ['/admin/api/prompts/save', '{"org_id":1,"prompt_type":"formatting","prompt_content":"evil"}'],
      ['/admin/api/prompts/delete', '{"id":1}'],
      [`/admin/api/save?id=${id}`, '{"markdown":"evil [F0]"}'],
      [`/admin/api/llm/reprocess?id=${id}`, '{}'],
      ['/admin/api/password', '{"current_password":"x","new_password":"evil password 1"}'],
      ['/admin/api/logout', '{}'],
    ];
    // The classic forgery: a form whose text/plain body reads as JSON, sent with the victim's cookie.
    const evil = createServer((req, res) => {
      const target = decodeURIComponent(new URL(req.url, 'http://x').searchParams.get('to') ?? '');
      const hit = targets.find(([p]) => p === target);
      if (!hit) {
        res.writeHead(404).end();
        return;
      }
      const body = hit[1];
      // The browser sends name=value: the body reads {...,"x":"="}.
      const [name, value] = [body === '{}' ? '{"x":"' : body.slice(0, -1) + ',"x":"', '"}'];
      res.writeHead(200, { 'Content-Type': 'text/html' });
      res.end(
        `<!doctype html><title>evil</title><form method="post" enctype="text/plain" action="${svc.origin}${target}">` +
          `<input type="hidden" name='${name}' value='${value}'></form><script>document.forms[0].submit()</script>`,
      );
    });
    await new Promise((r) => evil.listen(0, '127.0.0.1', r));
    try {
      for (const [target] of targets) {
        const t0 = Date.now();
        await page.goto(`http://127.0.0.1:${evil.address().port}/?to=${encodeURIComponent(target)}`, { waitUntil: 'commit' });
        await page.waitForURL(`${svc.origin}${target}`, { waitUntil: 'domcontentloaded' });
        t.diagnostic(`${target}: ${Date.now() - t0} ms`);
        assert.match(await page.locator('body').innerText(), /cross-site request refused/, target);
      }
    } finally {
      // The browser keeps its connection open: close it, or close() waits for it.
      evil.closeAllConnections();
      await new Promise((r) => evil.close(r));
    }
    assert.equal(svc.sql('SELECT count(*) FROM prompt_overrides; SELECT count(*) FROM markdown_versions;'), before);
    // The console itself still works with the same session.
    await page.goto(`${svc.origin}/admin/prompts`);
    await page.getByRole('heading', { name: /^Prompts of / }).waitFor();
    await page.close();
  });

  it('changes the password, which ends the other sessions', async (t) => {
    if (needs()) return t.skip(needs());
    const user = 'e2e-changer';
    svc.sql(
      `INSERT INTO users (username, password_hash) VALUES ('${user}', '${CONSOLE_PASSWORD_HASH}');` +
        `INSERT INTO user_orgs (user_id, org_id) SELECT id, 1 FROM users WHERE username = '${user}';`,
    );
    const other = await fetch(`${svc.origin}/admin/api/login`, {
      method: 'POST',
      headers: { 'Content-Type': 'application/json', Origin: svc.origin },
      body: JSON.stringify({ username: user, password: PASSWORD }),
    });
    const otherToken = (await other.json()).token;
    const page = await newPage();
    await signIn(page, user);
    await page.getByRole('link', { name: `Signed in as ${user}` }).click();
    await page.getByLabel('Current password').fill(PASSWORD);
    await page.getByLabel(/^New password \(at least/).fill('a new pass of e2e');
    await page.getByLabel('New password again').fill('a new pass of e2e');
    await page.getByRole('button', { name: 'Change the password' }).click();
    await page.getByText(/Your password is changed/).waitFor();
    assertNoAxe(await axeViolations(page), 'account page');
    const old = await fetch(`${svc.origin}/admin/api/user`, { headers: { Cookie: `admin_session=${otherToken}` } });
    assert.equal(old.status, 401);
    // This tab goes on in its new session.
    await page.getByRole('link', { name: 'Documents', exact: true }).first().click();
    await page.getByRole('heading', { name: /^Documents of / }).waitFor();
    // Sessions are stored by digest, and the other one is gone.
    const digest = createHash('sha256').update(otherToken).digest('hex');
    assert.equal(svc.sql(`SELECT count(*) FROM sessions WHERE token_hash IN ('${otherToken}', '${digest}');`), '0');
    await page.close();
  });

  it('answers an unknown document with an error, not an endless wait', async (t) => {
    if (needs()) return t.skip(needs());
    const page = await newPage();
    await signIn(page);
    await page.goto(`${svc.origin}/admin/docs/99999`);
    const alert = page.getByRole('alert');
    await alert.waitFor();
    assert.match(await alert.innerText(), /PDF not found/);
    assert.equal(await page.getByText('Loading…').isVisible(), false);
    assert.equal(await page.locator('.workbench').isVisible(), false);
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
