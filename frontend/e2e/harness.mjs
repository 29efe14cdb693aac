// Starts what the browser tests need: the real pdf-velmar binary in a temporary
// working folder (with the built front end linked in), a loopback web server
// for the corpus forms, and Debian's chromium through playwright-core.
import assert from 'node:assert/strict';
import { spawn, execFileSync } from 'node:child_process';
import { existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync, symlinkSync, createReadStream, statSync } from 'node:fs';
import { createServer } from 'node:http';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
export const frontendDir = path.resolve(here, '..');
export const repoDir = path.resolve(frontendDir, '..');

export const artefactsDir = process.env.VELMAR_E2E_ARTEFACTS || path.join(repoDir, 'build', 'e2e-artefacts');

export function corpusDir() {
  const dir = process.env.VELMAR_CORPUS_DIR || path.resolve(repoDir, '..', 'shared', 'corpus');
  return existsSync(dir) ? dir : undefined;
}

function freePort() {
  return new Promise((resolve, reject) => {
    const s = net.createServer();
    s.once('error', reject);
    // On every address: a port some connection holds on another one cannot be listened on by the service.
    s.listen(0, '::', () => {
      const { port } = s.address();
      s.close(() => resolve(port));
    });
  });
}

// Serves the files of one folder on 127.0.0.1; anything else answers 404.
export async function startFileServer(dir) {
  const server = createServer((req, res) => {
    const name = decodeURIComponent(new URL(req.url, 'http://x').pathname).replace(/^\/+/, '');
    const file = path.join(dir, name);
    if (!name || name.includes('..') || !existsSync(file) || !statSync(file).isFile()) {
      res.writeHead(404, { 'Content-Type': 'text/plain' });
      res.end('not found');
      return;
    }
    res.writeHead(200, { 'Content-Type': 'application/pdf' });
    createReadStream(file).pipe(res);
  });
  await new Promise((r) => server.listen(0, '127.0.0.1', r));
  const { port } = server.address();
  return { origin: `http://127.0.0.1:${port}`, host: '127.0.0.1', close: () => new Promise((r) => server.close(r)) };
}

export class Service {
  constructor() {
    this.dir = mkdtempSync(path.join(os.tmpdir(), 'velmar-e2e-'));
    this.log = '';
  }

  get db() {
    return path.join(this.dir, 'data', 'pdf_velmar.db');
  }

  // A port found free can be taken before the service binds it (or still be held by a closed
  // connection of an earlier test): the service is then started again on another one.
  async start() {
    for (let attempt = 1; ; attempt++) {
      try {
        return await this.startOnce();
      } catch (e) {
        if (attempt >= 5 || !/address already in use/.test(String(e.message))) throw e;
        this.log = '';
      }
    }
  }

  async startOnce() {
    const bin = process.env.VELMAR_BIN || path.join(repoDir, 'build', 'pdf-velmar');
    if (!existsSync(bin)) throw new Error(`no service binary at ${bin}: build it first (make build)`);
    const dist = path.join(frontendDir, 'dist');
    if (!existsSync(path.join(dist, 'index.html'))) throw new Error(`no built front end in ${dist}: run npm run build`);
    // The service finds its page at frontend/dist relative to its working folder.
    if (!existsSync(path.join(this.dir, 'frontend'))) {
      mkdirSync(path.join(this.dir, 'frontend'));
      symlinkSync(dist, path.join(this.dir, 'frontend', 'dist'));
    }
    this.port = await freePort();
    // Downloads go straight to the loopback server (which the service fetches
    // from only when told so); no formatting pass.
    const env = { ...process.env, PORT: String(this.port), VELMAR_LOCAL_DOWNLOADS: '1' };
    for (const k of ['http_proxy', 'https_proxy', 'HTTP_PROXY', 'HTTPS_PROXY', 'all_proxy', 'ALL_PROXY', 'OPENAI_API_KEY']) delete env[k];
    this.proc = spawn(bin, [], { cwd: this.dir, env, stdio: ['ignore', 'ignore', 'pipe'] });
    this.proc.stderr.on('data', (d) => (this.log += d));
    this.exited = new Promise((r) => this.proc.once('exit', r));
    const deadline = Date.now() + 30000;
    for (;;) {
      if (this.proc.exitCode !== null) {
        // Its last words may still be on their way.
        if (!this.proc.stderr.closed) await new Promise((r) => this.proc.stderr.once('close', r));
        throw new Error(`pdf-velmar exited at start:\n${this.log}`);
      }
      try {
        await fetch(`${this.origin}/api/pdf`);
        return;
      } catch {
        if (Date.now() > deadline) throw new Error(`pdf-velmar did not answer:\n${this.log}`);
        await new Promise((r) => setTimeout(r, 100));
      }
    }
  }

  get origin() {
    return `http://127.0.0.1:${this.port}`;
  }

  sql(statement) {
    return execFileSync('sqlite3', ['-cmd', '.timeout 10000', this.db, statement], { encoding: 'utf8' }).trim();
  }

  // Adds a document through the API and waits until its fields are read.
  async addDocument(url) {
    const res = await fetch(`${this.origin}/api/pdf?url=${encodeURIComponent(url)}`, { method: 'POST' });
    const body = await res.json();
    if (!res.ok) throw new Error(`adding ${url}: ${res.status} ${JSON.stringify(body)}`);
    for (let i = 0; i < 600; i++) {
      const v = await (await fetch(`${this.origin}/api/pdf?id=${body.id}`)).json();
      if (v.status === 'completed') return body.id;
      if (v.status === 'failed') throw new Error(`document ${body.id} failed`);
      await new Promise((r) => setTimeout(r, 100));
    }
    throw new Error(`document ${body.id} still processing`);
  }

  async stop() {
    if (this.proc && this.proc.exitCode === null) {
      this.proc.kill('SIGTERM');
      await this.exited;
    }
    rmSync(this.dir, { recursive: true, force: true });
  }
}

export const CHROMIUM_ARGS = [
  '--no-sandbox',
  '--disable-gpu',
  '--disable-dev-shm-usage',
  '--disable-background-networking',
  '--disable-component-update',
  '--disable-sync',
  '--no-first-run',
];

// A fresh chromium with its own profile folder, or the reason it cannot start.
export async function launchChromium() {
  const executablePath = process.env.VELMAR_CHROMIUM || '/usr/bin/chromium';
  if (!existsSync(executablePath)) return { skip: `no chromium at ${executablePath}` };
  const { chromium } = await import('playwright-core');
  const profile = mkdtempSync(path.join(os.tmpdir(), 'velmar-chromium-'));
  try {
    const context = await chromium.launchPersistentContext(profile, {
      executablePath,
      headless: true,
      args: CHROMIUM_ARGS,
      acceptDownloads: true,
      timeout: 60000,
    });
    return {
      context,
      close: async () => {
        await context.close();
        rmSync(profile, { recursive: true, force: true });
      },
    };
  } catch (e) {
    rmSync(profile, { recursive: true, force: true });
    return { skip: `chromium could not start: ${String(e.message).split('\n')[0]}` };
  }
}

const axeSource = readFileSync(path.join(frontendDir, 'node_modules', 'axe-core', 'axe.min.js'), 'utf8');

// Serious and critical accessibility violations on the page as it stands.
export async function axeViolations(page) {
  await page.addScriptTag({ content: axeSource });
  const results = await page.evaluate(async () => {
    // eslint-disable-next-line no-undef
    const r = await axe.run(document, { resultTypes: ['violations'] });
    return r.violations.map((v) => ({
      id: v.id,
      impact: v.impact,
      help: v.help,
      nodes: v.nodes.slice(0, 3).map((n) => n.target.join(' ')),
    }));
  });
  return results.filter((v) => v.impact === 'serious' || v.impact === 'critical');
}

export async function screenshots(page, name) {
  mkdirSync(artefactsDir, { recursive: true });
  const size = page.viewportSize();
  for (const width of [360, 1280]) {
    await page.setViewportSize({ width, height: 900 });
    await page.screenshot({ path: path.join(artefactsDir, `${name}-${width}.png`), fullPage: true });
  }
  if (size) await page.setViewportSize(size);
}

// Field values of a PDF as qpdf reads them: field name -> value text.
export function pdfFieldValues(file) {
  const json = JSON.parse(execFileSync('qpdf', ['--json', '--json-key=acroform', file], { encoding: 'utf8', maxBuffer: 64 << 20 }));
  const out = {};
  for (const f of json.acroform.fields) {
    const name = f.fullname;
    let v = f.value;
    if (v && typeof v === 'object' && 'value' in v) v = v.value;
    if (name && !(name in out)) out[name] = v;
  }
  return out;
}

// A console user made for the browser tests only: its password and the bcrypt of it at cost 4.
export const CONSOLE_USER = 'e2e-admin';
export const CONSOLE_PASSWORD = 'velmar-e2e-pass';
export const CONSOLE_PASSWORD_HASH = '$2b$04$lZ9cM.R60iMqkzJ.kdtOxuLUN/mdGErnjfHTMR7dv7hSnVlP/FIqu';

// A started service. A port found free for listening can still be held by connections closing
// (thousands at a time on a machine where other tests run), and the service then cannot bind it:
// a fresh service tries another.
export async function startService() {
  for (let attempt = 1; ; attempt++) {
    const s = new Service();
    try {
      await s.start();
      return s;
    } catch (e) {
      await s.stop();
      if (attempt >= 40 || !/address already in use/.test(String(e.message))) throw e;
    }
  }
}

// The service's first organisation, owning host, with the browser tests' console user in it.
export function addConsoleOrg(svc, name, host) {
  svc.sql(
    `INSERT INTO orgs (name) VALUES ('${name}');` +
      `INSERT INTO org_domains (org_id, domain) VALUES (1, '${host}');` +
      `INSERT INTO users (username, password_hash) VALUES ('${CONSOLE_USER}', '${CONSOLE_PASSWORD_HASH}');` +
      `INSERT INTO user_orgs (user_id, org_id) SELECT id, 1 FROM users WHERE username = '${CONSOLE_USER}';`,
  );
}

// A page of the browser's context at the given size.
export async function newPageOf(browser, width = 1280, height = 900) {
  const page = await browser.context.newPage();
  page.setDefaultTimeout(30000);
  await page.setViewportSize({ width, height });
  return page;
}

// Fails with the violations axe found, saying where.
export function assertNoAxe(violations, where) {
  assert.deepEqual(violations, [], `${where}: serious or critical accessibility violations:\n${JSON.stringify(violations, null, 2)}`);
}

// Fills the console's sign-in form (a page or a dialog over one) and sends it.
export async function fillSignIn(scope, user = CONSOLE_USER, password = CONSOLE_PASSWORD) {
  await scope.getByLabel('User name').fill(user);
  await scope.getByLabel('Password').fill(password);
  await scope.getByRole('button', { name: 'Sign in' }).click();
}

// Signs in afresh on the console of svc and waits for its first page.
export async function signInTo(browser, page, svc) {
  await browser.context.clearCookies();
  await page.goto(`${svc.origin}/admin`);
  await page.waitForURL('**/admin/login');
  await fillSignIn(page);
  await page.waitForURL(/\/admin$/);
}
