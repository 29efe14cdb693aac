// The boxes found on a printed form's pages corrected in the console: a box
// drawn by a drag on the page image, a found one removed from its panel, both
// kept after a reload, and both public views (Form and Page) following.
import assert from 'node:assert/strict';
import { mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { after, before, describe, it } from 'node:test';
import { addConsoleOrg, assertNoAxe, axeViolations, launchChromium, newPageOf, screenshots, signInTo, startFileServer, startService } from './harness.mjs';

let svc;
let files;
let folder;
let browser;
let skip = '';

// A form made for print: lines for a name and an email, a check square, and a
// "Date:" with nowhere to write, drawn on a letter page without any form field.
function printedFormPDF() {
  const content = [
    'BT /F1 12 Tf 72 702 Td (Name:) Tj ET',
    '0.5 w 120 700 m 320 700 l S',
    'BT /F1 12 Tf 72 652 Td (Email:) Tj ET',
    '0.5 w 120 650 m 320 650 l S',
    '0.5 w 72 600 10 10 re S',
    'BT /F1 12 Tf 86 601 Td (I agree to be contacted) Tj ET',
    'BT /F1 12 Tf 72 552 Td (Date:) Tj ET',
  ].join('\n');
  const objects = [
    '<< /Type /Catalog /Pages 2 0 R >>',
    '<< /Type /Pages /Kids [3 0 R] /Count 1 >>',
    '<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Resources << /Font << /F1 4 0 R >> >> /Contents 5 0 R >>',
    '<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica /Encoding /WinAnsiEncoding >>',
    `<< /Length ${Buffer.byteLength(content)} >>\nstream\n${content}\nendstream`,
  ];
  let out = '%PDF-1.7\n';
  const offsets = [];
  objects.forEach((o, i) => {
    offsets.push(Buffer.byteLength(out));
    out += `${i + 1} 0 obj\n${o}\nendobj\n`;
  });
  const xref = Buffer.byteLength(out);
  out += `xref\n0 ${objects.length + 1}\n0000000000 65535 f \n`;
  for (const off of offsets) out += `${String(off).padStart(10, '0')} 00000 n \n`;
  out += `trailer\n<< /Size ${objects.length + 1} /Root 1 0 R >>\nstartxref\n${xref}\n%%EOF\n`;
  return Buffer.from(out, 'latin1');
}

before(async () => {
  browser = await launchChromium();
  if (browser.skip) {
    skip = browser.skip;
    console.log(`# BROWSER TESTS SKIPPED: ${skip}`);
    return;
  }
  folder = mkdtempSync(path.join(os.tmpdir(), 'velmar-box-forms-'));
  writeFileSync(path.join(folder, 'printed.pdf'), printedFormPDF());
  files = await startFileServer(folder);
  svc = await startService();
  addConsoleOrg(svc, 'Box Org', files.host);
});

after(async () => {
  await browser?.close?.();
  await files?.close();
  await svc?.stop();
  if (folder) rmSync(folder, { recursive: true, force: true });
});


const fieldsOf = async (id) => (await fetch(`${svc.origin}/api/pdf/fields?id=${id}`)).json();

// The console's document page with its pages drawn.
async function openDocument(page, id) {
  await page.goto(`${svc.origin}/admin/docs/${id}`);
  await page.locator('.cm-content').waitFor();
  await page.locator('.page-frame img').first().evaluate((img) => img.decode());
  await page.getByRole('heading', { name: 'Boxes found on the pages' }).waitFor();
}

describe('boxes of a printed form corrected in the console', { timeout: 300000 }, () => {
  it('adds a box drawn on the page, removes a found one, keeps both, and the public views follow', async (t) => {
    if (skip) return t.skip(skip);
    const id = await svc.addDocument(`${files.origin}/printed.pdf`);
    const found = await fieldsOf(id);
    assert.equal(found.length, 3, 'the two lines and the check square are found');
    const page = await newPageOf(browser);
    await signInTo(browser, page, svc);
    await openDocument(page, id);
    assertNoAxe(await axeViolations(page), 'pages pane of a printed form');

    // A drag on the page image, right of "Date:" (points 110..250 across, 547..563 up of 612 by 792).
    await page.getByRole('button', { name: 'Draw a box on a page' }).click();
    const layer = page.locator('.draw-layer').first();
    await layer.waitFor();
    await layer.evaluate((el) => el.scrollIntoView({ block: 'center' }));
    const frame = await page.locator('.page-frame').first().boundingBox();
    const at = (x, y) => [frame.x + (x / 612) * frame.width, frame.y + ((792 - y) / 792) * frame.height];
    const [x0, y0] = at(110, 563);
    const [x1, y1] = at(250, 547);
    await page.mouse.move(x0, y0);
    await page.mouse.down();
    await page.mouse.move((x0 + x1) / 2, (y0 + y1) / 2, { steps: 4 });
    await page.mouse.move(x1, y1, { steps: 4 });
    await page.mouse.up();
    // The drag fills the numbers, shows the box on the page, and hands the focus to the kind.
    const kind = page.getByRole('combobox', { name: 'Kind' });
    await page.waitForFunction(() => document.activeElement?.closest('label')?.textContent?.startsWith('Kind'));
    assert.equal(await kind.inputValue(), 'text');
    assert.equal(await page.locator('.draw-box').count(), 1);
    const left = Number(await page.getByRole('textbox', { name: 'From the left' }).inputValue());
    assert.ok(Math.abs(left - (110 / 612) * 100) < 1, `from the left: ${left}`);
    assertNoAxe(await axeViolations(page), 'a box drawn, not yet added');
    await page.locator('.box-tools').scrollIntoViewIfNeeded();
    await screenshots(page, 'console-box-drawn');
    await page.getByRole('button', { name: 'Add the box' }).click();
    await page.getByText('Box F3 added on page 1').waitFor();
    // The new box is on the page, with the focus on it, labelled by the words beside it.
    const added = page.locator('.field-box[data-idx="3"]');
    await added.waitFor();
    await page.waitForFunction(() => document.activeElement?.getAttribute('data-idx') === '3');
    assert.match(await added.getAttribute('aria-label'), /^F3: Date/);
    let list = await fieldsOf(id);
    assert.equal(list.length, 4);
    assert.ok(Math.abs(list[3].rect[0] - 110) < 2 && Math.abs(list[3].rect[3] - 563) < 2, `rect ${list[3].rect}`);

    // The check square is no place to write: removed from its panel, reached by keyboard.
    const square = page.locator('.field-box[data-idx="2"]');
    await square.focus();
    await page.keyboard.press('Enter');
    const panel = page.getByRole('dialog', { name: 'Label of F2' });
    await panel.waitFor();
    assertNoAxe(await axeViolations(page), 'the panel of a found box');
    await panel.scrollIntoViewIfNeeded();
    await screenshots(page, 'console-box-panel');
    await panel.getByRole('button', { name: 'Remove box F2' }).click();
    await page.getByText('Box F2 removed').waitFor();
    await square.waitFor({ state: 'detached' });
    await page.waitForFunction(() => document.activeElement?.id === 'box-tools-title');
    await page.getByText('Version 2,').waitFor();
    assertNoAxe(await axeViolations(page), 'after a box is removed');
    await screenshots(page, 'console-box-removed');

    // Both changes are stored: a reload shows them, with the versions.
    await page.reload();
    await openDocument(page, id);
    await page.locator('.field-box[data-idx="3"]').waitFor();
    assert.equal(await page.locator('.field-box[data-idx="2"]').count(), 0);
    assert.equal(await page.locator('.box-versions li').count(), 3, 'two versions and the boxes as found');
    list = await fieldsOf(id);
    assert.equal(list[2].helper, true);
    assert.equal(list[3].placed, true);
    assert.equal(svc.sql(`SELECT COUNT(*) FROM box_edits WHERE pdf_id = ${id};`), '2');

    // Without a mouse: the box typed as per cent of the page, its kind picked, added by Enter.
    await page.getByRole('textbox', { name: 'From the left' }).focus();
    for (const [name, value] of [['From the left', '60'], ['From the top', '70'], ['Width', '3'], ['Height', '2.3']]) {
      await page.getByRole('textbox', { name }).press('Control+A');
      await page.keyboard.type(value);
      await page.keyboard.press('Tab');
    }
    await page.keyboard.press('ArrowDown');
    await page.keyboard.press('ArrowDown');
    assert.equal(await kind.inputValue(), 'checkbox');
    await page.getByRole('textbox', { name: 'Height' }).press('Enter');
    await page.getByText('Box F4 added on page 1').waitFor();
    await page.waitForFunction(() => document.activeElement?.getAttribute('data-idx') === '4');
    list = await fieldsOf(id);
    assert.equal(list[4].kind, 'checkbox');
    assert.ok(Math.abs(list[4].rect[0] - 0.6 * 612) < 1, `rect ${list[4].rect}`);

    // The public form: the Form view has the added box and not the removed one; so has the Page view.
    const visitor = await newPageOf(browser);
    await visitor.goto(`${svc.origin}/pdf?id=${id}`);
    await visitor.locator('.form-sheet').waitFor({ timeout: 120000 });
    const formTab = visitor.getByRole('tab', { name: 'Form', exact: true });
    if (await formTab.count()) await formTab.click();
    await visitor.locator('#field_3').waitFor();
    assert.equal(await visitor.locator('#field_2').count(), 0);
    assertNoAxe(await axeViolations(visitor), 'public form view of the corrected form');
    await visitor.getByRole('tab', { name: 'Page', exact: true }).click();
    await visitor.locator('.page-boxes').first().waitFor();
    const onPage = await visitor.locator('.page-box').evaluateAll((els) => els.map((e) => Number(e.getAttribute('data-box-id'))));
    assert.ok(onPage.includes(3) && onPage.includes(4), `page boxes ${onPage}`);
    assert.ok(!onPage.includes(2), `page boxes ${onPage}`);
    assertNoAxe(await axeViolations(visitor), 'public page view of the corrected form');
    await screenshots(visitor, 'public-page-corrected-boxes');
    await visitor.close();
    await page.close();
  });
});
