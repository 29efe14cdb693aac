#!/usr/bin/env python3
"""Shares and memory under hostile load: each figure beside the floor it is held to.

  connections   one client holding and reopening 10,500 connections (past the service's
                limit of 10,000); another client's /healthz and kept form must answer
                (floor: 95% of probes), shown beside the same without a share per client
  heavy lane    64 connections of one client filling a 4,000-field form back to back;
                another client's fills of the small sample form (floor: 90% succeed)
  sign-in       64 guessers at one name from one address (floor: at most 6 passwords
                checked in the first 2 s); after 40 s of them, the right password from
                another address (floor: in within 10 s)
  slow origins  10 downloads trickling from 5 origins; an add from a sixth origin
                (floor: answered within 5 s)
  memory        the 100,000-page and 100,000-field files added, then fills of every
                corpus form from 6 clients (floor: peak resident memory under 300 MB)
  bombs         one-page forms of a few kB with a stream that decodes to 1 GiB in each place
                of bench/bombs.py, added by URL and stored as if before the bounds: add, form,
                fields, fill and flatten each, on a fresh service (floors: peak resident memory
                under 300 MB, each answer within 2 s)

Clients are told apart by their source address (127.0.0.0/8 is all loopback), each
scenario on a fresh service with two-core settings.
  VELMAR_BIN=path         another build to measure
  VELMAR_CORPUS_DIR=dir   the real forms (default ../shared/corpus)
  FILLS=n                 fills of the memory scenario (default 2808)
  BOMB_GIB=n              what each bomb decodes to, in GiB (default 1)
  BOMBS="a b"             the bombs' placements to measure (default all of bench/bombs.py)
"""
import http.client
import http.server
import json
import os
import resource
import selectors
import shutil
import socket
import sqlite3
import subprocess
import sys
import tempfile
import threading
import time

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), ".."))
BIN = os.environ.get("VELMAR_BIN") or os.path.join(ROOT, os.environ.get("BUILD_DIR", "build"), "pdf-velmar")
CORPUS = os.environ.get("VELMAR_CORPUS_DIR") or os.path.join(ROOT, "..", "shared", "corpus")
HOG = int(os.environ.get("HOG", "10500"))  # connections the hogging client keeps open
REOPEN = int(os.environ.get("REOPEN", "400"))  # ... and reopens a second at most
FLOOD = int(os.environ.get("FLOOD", "40"))  # seconds of the sign-in flood
TWO_CORES = {"VELMAR_HEAVY_WORKERS": "2", "VELMAR_LOGIN_WORKERS": "2", "VELMAR_IO_THREADS": "2",
             "VELMAR_WORKERS": "16", "VELMAR_ACCESS_LOG": "0",
             # the bench's sites listen on this machine
             "VELMAR_LOCAL_DOWNLOADS": "1"}


def free_port():
    # Below the ephemeral range: the bench's own clients take thousands of
    # ports there, and any of them would keep the service from its port.
    import random
    while True:
        port = random.randrange(20000, 32000)
        with socket.socket(socket.AF_INET6) as s:
            try:
                s.bind(("::", port))
                return port
            except OSError:
                continue


def verdict(ok):
    return "met" if ok else "MISSED"


class Service:
    def __init__(self, env=None):
        self.dir = tempfile.mkdtemp(prefix="velmar-fair-")
        shutil.copytree(os.path.join(ROOT, "static"), os.path.join(self.dir, "static"))
        self.port = free_port()
        full = dict(os.environ)
        for k in ("http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY", "OPENAI_API_KEY"):
            full.pop(k, None)
        full.update(TWO_CORES)
        full.update(env or {})
        full["PORT"] = str(self.port)
        self.log = open(os.path.join(self.dir, "log"), "wb")
        self.proc = subprocess.Popen([BIN], cwd=self.dir, env=full, stderr=self.log, stdout=subprocess.DEVNULL)
        for _ in range(400):
            try:
                if request(self.port, "GET", "/healthz", timeout=1)[0] == 200:
                    break
            except OSError:
                time.sleep(0.05)
        self.sql("INSERT INTO orgs (id, name) VALUES (1, 'bench');"
                 "INSERT INTO org_domains (org_id, domain) VALUES (1, '127.0.0.1'), (1, 'localhost');")

    def sql(self, script):
        db = sqlite3.connect(os.path.join(self.dir, "data", "pdf_velmar.db"), timeout=10)
        db.executescript(script)
        db.commit()
        db.close()

    def cli(self, args, stdin=""):
        subprocess.run([BIN] + args, cwd=self.dir, input=stdin.encode(), check=True,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

    def memory_mb(self):
        out = {}
        with open("/proc/%d/status" % self.proc.pid) as f:
            for line in f:
                if line.startswith(("VmRSS", "VmHWM")):
                    out[line.split(":")[0]] = int(line.split()[1]) / 1024
        return out

    def add(self, url, source=None):
        status, body, _ = request(self.port, "POST", "/api/pdf?url=" + quote(url), source=source, timeout=300)
        try:
            return status, json.loads(body)
        except ValueError:
            return status, {"error": body.decode(errors="replace")}

    def settle(self, doc_id, limit=600):
        for _ in range(limit * 10):
            _, body, _ = request(self.port, "GET", "/api/pdf?id=%d" % doc_id)
            status = json.loads(body).get("status")
            if status not in ("pending", "processing"):
                return status
            time.sleep(0.1)
        return "timeout"

    def stop(self):
        self.proc.kill()
        self.proc.wait()
        self.log.close()
        shutil.rmtree(self.dir, ignore_errors=True)


def quote(s):
    from urllib.parse import quote as q
    return q(s, safe="")


def request(port, method, path, body=None, headers=None, source=None, timeout=60):
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=timeout,
                                      source_address=(source, 0) if source else None)
    try:
        conn.request(method, path, body=body, headers=headers or {})
        res = conn.getresponse()
        return res.status, res.read(), res
    finally:
        conn.close()


class Files:
    """A loopback web site: name -> bytes; names in `trickle` send a byte a second."""

    def __init__(self, files, trickle=False):
        self.files = files
        site = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def log_message(self, *args):
                pass

            def do_GET(self):
                data = site.files.get(self.path.lstrip("/"))
                if data is None:
                    self.send_error(404)
                    return
                self.send_response(200)
                self.send_header("Content-Type", "application/pdf")
                self.send_header("Content-Length", str(len(data)))
                self.end_headers()
                try:
                    if trickle:
                        for i in range(len(data)):
                            if site.closing:
                                return
                            self.wfile.write(data[i:i + 1])
                            self.wfile.flush()
                            time.sleep(1)
                    else:
                        self.wfile.write(data)
                except OSError:
                    pass

        self.closing = False
        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.server.daemon_threads = True
        self.port = self.server.server_address[1]
        threading.Thread(target=self.server.serve_forever, daemon=True).start()

    def url(self, name):
        return "http://127.0.0.1:%d/%s" % (self.port, name)

    def close(self):
        self.closing = True
        self.server.shutdown()
        self.server.server_close()


def bigform(pages, per):
    out = tempfile.mktemp(suffix=".pdf")
    subprocess.run(["sh", os.path.join(ROOT, "bench", "bigform.sh"), out, str(pages), str(per)], check=True)
    with open(out, "rb") as f:
        data = f.read()
    os.remove(out)
    return data


def sample():
    with open(os.path.join(ROOT, "static", "sample-form.pdf"), "rb") as f:
        return f.read()


def fill_body():
    return json.dumps([{"id": 0, "value": "Bench"}])


def scenario_connections():
    connections(True)
    # The same without a share per client: the service's whole limit is the hog's.
    connections(False)


def connections(share):
    svc = Service({} if share else {"VELMAR_MAX_CLIENT_CONNECTIONS": "1000000"})
    files = Files({"sample.pdf": sample()})
    _, added = svc.add(files.url("sample.pdf"))
    kept = added["id"]
    svc.settle(kept)
    request(svc.port, "GET", "/api/pdf/form?id=%d" % kept)
    stop = threading.Event()
    opened = {"n": 0}

    def hog():
        # One client keeping HOG connections open: each one the service closes
        # (refused, or idle past its deadline) is opened again at once.
        sel = selectors.DefaultSelector()

        def open_one():
            s = socket.socket()
            s.setblocking(False)
            try:
                s.bind(("127.0.0.1", 0))
                s.connect(("127.0.0.1", svc.port))
            except BlockingIOError:
                pass
            except OSError:
                # Out of source ports for the moment (each closed one waits a minute).
                s.close()
                time.sleep(0.01)
                return
            sel.register(s, selectors.EVENT_READ)
            opened["n"] += 1

        for _ in range(HOG):
            open_one()
        while not stop.is_set():
            for key, _ in sel.select(timeout=0.1):
                sel.unregister(key.fileobj)
                key.fileobj.close()
            # Back to HOG open, at most REOPEN a second (the probe saw 830).
            for _ in range(min(HOG - len(sel.get_map()), REOPEN // 10)):
                open_one()
        for key in list(sel.get_map().values()):
            key.fileobj.close()

    hogs = [threading.Thread(target=hog)]
    for t in hogs:
        t.start()
    time.sleep(2)
    ok = {"/healthz": 0, "/api/pdf/form?id=%d" % kept: 0}
    for _ in range(300):
        for path in ok:
            try:
                if request(svc.port, "GET", path, source="127.0.0.2", timeout=2)[0] == 200:
                    ok[path] += 1
            except OSError:
                pass
    stop.set()
    for t in hogs:
        t.join()
    files.close()
    svc.stop()
    for path, n in ok.items():
        answered = 100.0 * n / 300
        print("  %-16s %-12s %5.1f%% of 300 answered beside one client keeping %d open (%d opened)"
              "  (floor 95%%: %s)" % (path.split("?")[0], "" if share else "(no share)", answered, HOG, opened["n"],
                                      verdict(answered >= 95) if share else "the fault it mends"))


def scenario_heavy():
    svc = Service()
    files = Files({"slow.pdf": bigform(200, 20), "small.pdf": sample()})
    ids = {}
    for name in ("slow", "small"):
        _, added = svc.add(files.url(name + ".pdf"))
        ids[name] = added["id"]
        svc.settle(ids[name], 1800)
    stop = threading.Event()
    flood = {"ok": 0, "busy": 0}

    def hammer():
        while not stop.is_set():
            try:
                st = request(svc.port, "POST", "/api/pdf/fill?id=%d" % ids["slow"], fill_body(),
                             {"Content-Type": "application/json"}, source="127.0.0.3", timeout=300)[0]
                flood["ok" if st == 200 else "busy"] += 1
            except OSError:
                flood["busy"] += 1

    hammers = [threading.Thread(target=hammer) for _ in range(64)]
    for t in hammers:
        t.start()
    time.sleep(3)
    ok = 0
    started = time.time()
    for _ in range(110):
        try:
            if request(svc.port, "POST", "/api/pdf/fill?id=%d" % ids["small"], fill_body(),
                       {"Content-Type": "application/json"}, source="127.0.0.4", timeout=120)[0] == 200:
                ok += 1
        except OSError:
            pass
    took = time.time() - started
    stop.set()
    for t in hammers:
        t.join()
    files.close()
    svc.stop()
    share = 100.0 * ok / 110
    print("  small form's fills                 %5.1f%% of 110 in %.1f s beside 64 hammering a 4,000-field fill"
          "  (floor 90%%: %s)" % (share, took, verdict(share >= 90)))
    print("  (the hammering client: %d fills done, %d answered busy)" % (flood["ok"], flood["busy"]))


def scenario_signin():
    # Eight sign-in workers, as on an eight-core machine: concurrent checks are what could race.
    svc = Service({"VELMAR_LOGIN_QUEUE": "64", "VELMAR_LOGIN_WORKERS": "8"})
    svc.cli(["user", "add", "alice"], "alice-secret\n")
    origin = "http://127.0.0.1:%d" % svc.port
    headers = {"Content-Type": "application/json", "Origin": origin}
    counts = {"checked": 0, "first": 0, "waited": 0, "busy": 0}
    lock = threading.Lock()
    started = time.time()
    first, end = started + 2, started + FLOOD

    def guess(i):
        n = 0
        while time.time() < end:
            n += 1
            body = json.dumps({"username": "alice", "password": "guess %d %d" % (i, n)})
            try:
                st = request(svc.port, "POST", "/admin/api/login", body, headers, source="127.0.0.5")[0]
            except OSError:
                st = 0
            with lock:
                counts["checked" if st == 401 else "waited" if st == 429 else "busy"] += 1
                if st == 401 and time.time() < first:
                    counts["first"] += 1

    threads = [threading.Thread(target=guess, args=(i,)) for i in range(64)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    started = time.time()
    body = json.dumps({"username": "alice", "password": "alice-secret"})
    longest = 0
    while True:
        st, _, res = request(svc.port, "POST", "/admin/api/login", body, headers, source="127.0.0.6")
        if st == 200 or time.time() - started > 60:
            break
        longest = max(longest, int(res.getheader("Retry-After") or 1))
        time.sleep(min(longest, 5))
    took = time.time() - started
    svc.stop()
    print("  passwords checked in the first 2 s of 64 guessers  %3d  (floor at most 6: %s)"
          % (counts["first"], verdict(counts["first"] <= 6)))
    print("  ... in all %d s of the flood  %d checked, %d told to wait, %d busy"
          % (FLOOD, counts["checked"], counts["waited"], counts["busy"]))
    print("  the right password from elsewhere after the flood  answer %d after %.1f s (longest Retry-After %d s)"
          "  (floor in within 10 s: %s)" % (st, took, longest, verdict(st == 200 and took <= 10)))


def scenario_origins():
    svc = Service({"VELMAR_LOCAL_DOWNLOADS": "1"})
    slow = [Files({"form.pdf": sample()}, trickle=True) for _ in range(5)]
    fast = Files({"form.pdf": sample()})
    def trickling(url):
        try:
            svc.add(url)
        except OSError:
            pass  # cut off when the service stops

    for site in slow:
        for _ in range(2):
            threading.Thread(target=trickling, args=(site.url("form.pdf"),), daemon=True).start()
    time.sleep(1)
    started = time.time()
    status, answer = svc.add(fast.url("form.pdf"))
    took = time.time() - started
    for site in slow + [fast]:
        site.close()
    svc.stop()
    print("  an add from a sixth origin beside 10 trickling ones  %.2f s, answer %d  (floor 5 s: %s)"
          % (took, status, verdict(status == 200 and took <= 5)))


def scenario_memory():
    svc = Service()
    site = Files({"pages.pdf": bigform(100000, 1), "fields.pdf": bigform(1000, 100)})
    worst = 0.0
    for name, what in (("pages", "100,000 pages"), ("fields", "100,000 fields")):
        status, answer = svc.add(site.url(name + ".pdf"))
        mem = svc.memory_mb()
        worst = max(worst, mem["VmHWM"])
        print("  add of %-15s answer %d %-48s peak %4.0f MB" % (what, status, answer.get("error", "")[:48], mem["VmHWM"]))
    forms = []
    if os.path.isdir(CORPUS):
        for name in sorted(os.listdir(CORPUS)):
            if name.endswith(".pdf"):
                with open(os.path.join(CORPUS, name), "rb") as f:
                    site.files[name] = f.read()
                status, answer = svc.add(site.url(name))
                if status == 200 and "id" in answer and svc.settle(answer["id"]) == "completed":
                    forms.append(answer["id"])
    if not forms:
        print("  no corpus at %s: the fills are left out" % CORPUS)
    else:
        total = int(os.environ.get("FILLS", "2808"))
        counter = {"n": 0, "ok": 0}
        statuses = {}
        lock = threading.Lock()

        def client():
            while True:
                with lock:
                    if counter["n"] >= total:
                        return
                    i = counter["n"]
                    counter["n"] += 1
                doc = forms[i % len(forms)]
                st = request(svc.port, "POST", "/api/pdf/fill?id=%d" % doc, fill_body(),
                             {"Content-Type": "application/json"}, timeout=300)[0]
                with lock:
                    counter["ok"] += st == 200
                    statuses[st] = statuses.get(st, 0) + 1

        started = time.time()
        clients = [threading.Thread(target=client) for _ in range(6)]
        for t in clients:
            t.start()
        for t in clients:
            t.join()
        mem = svc.memory_mb()
        worst = max(worst, mem["VmHWM"])
        print("  %d fills of %d corpus forms from 6 clients in %.0f s (answers %s): peak %4.0f MB, now %4.0f MB"
              % (total, len(forms), time.time() - started, dict(sorted(statuses.items())), mem["VmHWM"], mem["VmRSS"]))
        time.sleep(3)
        print("  resident 3 s later (freed memory returned)  %4.0f MB" % svc.memory_mb()["VmRSS"])
    site.close()
    svc.stop()
    print("  peak resident memory                     %4.0f MB  (floor under 300 MB: %s)" % (worst, verdict(worst < 300)))


def scenario_bombs():
    sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
    import bombs
    import hashlib
    gib = float(os.environ.get("BOMB_GIB", "1"))
    worst_mem = {"added": 0.0, "stored": 0.0}
    worst_time = {"added": 0.0, "stored": 0.0}
    print("  added: by URL; stored: the file put in the store as a completed document, as one stored before the")
    print("  bounds would be, so that each endpoint's own reading meets the bomb. Each cell: status, answer, time,")
    print("  the service's peak resident memory so far")
    print("  %-10s %-6s %6s  %-34s %-34s %-34s %-34s %-34s" % ("bomb", "how", "bytes", "add", "form", "fields", "fill",
                                                           "flatten=1"))
    for placement in os.environ.get("BOMBS", " ".join(bombs.PLACEMENTS)).split():
        data = bombs.make(placement, gib)
        for how in ("added", "stored"):
            svc = Service()
            site = Files({"bomb.pdf": data})
            cells = []
            started = time.time()
            if how == "added":
                status, answer = svc.add(site.url("bomb.pdf"))
                doc = answer.get("id", 0)
                state = svc.settle(doc) if status == 200 and doc else answer.get("error", "")
            else:
                md5 = hashlib.md5(data).hexdigest()
                with open(os.path.join(svc.dir, "data", "pdfs", md5 + ".pdf"), "wb") as f:
                    f.write(data)
                svc.sql("INSERT INTO pdfs (id, url, md5_hash, org_id, status, llm_status) VALUES "
                        "(1, '%s', '%s', 1, 'completed', 'skipped');" % (site.url("bomb.pdf"), md5))
                doc, status, state = 1, 0, "stored"
            took = time.time() - started
            worst_time[how] = max(worst_time[how], took)
            mem = svc.memory_mb()["VmHWM"]
            cells.append("%3d %-12s %5.2fs %4.0fMB" % (status, str(state)[:12], took, mem))
            for path, body in (("/api/pdf/form?id=%d", None), ("/api/pdf/fields?id=%d", None),
                               ("/api/pdf/fill?id=%d", fill_body()), ("/api/pdf/fill?id=%d&flatten=1", fill_body())):
                started = time.time()
                try:
                    st, text, _ = request(svc.port, "POST" if body else "GET", path % doc, body,
                                          {"Content-Type": "application/json"} if body else None, timeout=300)
                    text = text.decode(errors="replace") if st != 200 else "%d bytes" % len(text)
                except OSError as e:
                    st, text = 0, str(e)
                took = time.time() - started
                worst_time[how] = max(worst_time[how], took)
                mem = svc.memory_mb()["VmHWM"]
                cells.append("%3d %-12s %5.2fs %4.0fMB" % (st, text.strip().replace('{"error":"', "")[:12], took, mem))
            worst_mem[how] = max(worst_mem[how], mem)
            print("  %-10s %-6s %6d  %s" % (placement, how, len(data), " ".join("%-34s" % c for c in cells)))
            for line in open(os.path.join(svc.dir, "log"), errors="replace"):
                if "too large" in line:
                    print("                    log: " + line.strip()[20:170])
                    break
            site.close()
            svc.stop()
    for how in ("added", "stored"):
        print("  %-6s peak resident memory (each bomb on its own service) %4.0f MB  (floor under 300 MB: %s)"
              % (how, worst_mem[how], verdict(worst_mem[how] < 300)))
    print("  added  slowest answer                                    %5.2f s  (floor within 2 s: %s)"
          % (worst_time["added"], verdict(worst_time["added"] < 2)))
    # A stored file's form and field list run the text tool first, a child process whose time
    # is its own setting (VELMAR_PDFTOTEXT_TIMEOUT_S), not these bounds.
    print("  stored slowest answer, the text tool's run included      %5.2f s" % worst_time["stored"])


def main():
    if not os.path.exists(BIN):
        print("fairness bench: no binary at %s" % BIN)
        return
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    chosen = sys.argv[1:] or ["connections", "heavy", "signin", "origins", "memory", "bombs"]
    for name in chosen:
        print("== " + name)
        globals()["scenario_" + name]()


if __name__ == "__main__":
    main()
