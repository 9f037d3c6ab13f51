#!/usr/bin/env bash
# Builds the trees that bench/infer_score.sh measures keystream inference on:
# real files of this machine, copied (the originals are only read), encrypted
# with the Krel model.
#
# Usage: bench/infer_corpus.sh BUILD_DIR WORK_DIR
#   BUILD_DIR  a build folder holding bin/krelgen
#   WORK_DIR   where the trees go; each is rebuilt from scratch
# Environment:
#   TREES      the trees to build (default: "mixed binaries text-heavy large-single
#              mail near-twins")
#
# The trees (seed, suffix):
#   mixed         (1101, .Krel)     about 550 files under 800 KiB of many kinds:
#                 Linux and Windows programs and libraries, .gz from the docs
#                 and manuals, the machine's .zip/.jar, tars and ZIPs made here,
#                 pictures, licenses, docs and /etc configuration, scripts,
#                 office documents made as ZIPs (.docx, .odt, .xlsx), SQLite
#                 databases, JSON/XML/CSV, PDF.
#   binaries      (2202, .Krel)     every program and shared library over
#                 800 KiB of /usr/bin and /usr/lib/x86_64-linux-gnu (identical
#                 copies kept once), the 20 largest Windows DLLs of the
#                 machine's wine, and three SQLite databases of 3 to 12 MB:
#                 about 1 GB here, chunks 0 to 38 reached by 5 or more of them.
#   text-heavy    (3303, .x7.Krel)  long text alone past the first chunk: the
#                 readable logs of /var/log, a generated 9 MB service log,
#                 CSV exports of numbers (12 and 6 MB), 10 MB of the machine's
#                 changelogs and 5 MB of its manual pages, plus small files.
#   large-single  (4404, .Krel)     one 64 MiB SQLite database alone past the
#                 first chunk, plus small files.
#   mail          (5505, .Krel)     a user's folders without programs: pictures,
#                 ZIP documents holding pictures, and mail stores (SQLite of blob
#                 rows, 4 to 5 MB, page sizes 1024 to 65536, overflow chains, one
#                 vacuumed, one with rows deleted), one store also under a second
#                 name: pages whose heads and tails are not zeros.
#   near-twins    (6606, .Krel)     the compilers' own large binaries (native
#                 and MinGW builds of the same front ends, 30-35 MB each: near-
#                 twins that alone reach the late chunks), plus small files.
# Only world-readable files are taken, and nothing from /etc that holds
# accounts, keys or secrets. Lists are sorted and generated content comes
# from fixed seeds, so a machine gives the same trees every time.
#
# Each tree WORK_DIR/NAME holds:
#   originals/   the cleartexts, in folders (Programs/, Documents/, ...)
#   infected/    the same layout, each file encrypted by `krelgen encrypt
#                --seed SEED` under its name with the suffix appended
#   manifest.tsv one line per file: path, kind, zero-padded (1 for programs,
#                libraries and databases), size, where it came from
#   reach.txt    per chunk: how many files reach it and how many of those are
#                zero-padded (the --reach input of keystream_truth)
#   tree.conf    seed= and suffix=, for infer_score.sh
# Needs python3.
set -euo pipefail

if [[ $# -ne 2 ]]; then
  echo "Usage: bench/infer_corpus.sh BUILD_DIR WORK_DIR" >&2
  exit 2
fi
build_dir=$(realpath -- "$1")
work_dir=$(realpath -m -- "$2")
krelgen=$build_dir/bin/krelgen
if [[ ! -x $krelgen ]]; then
  echo "infer_corpus: $krelgen not found; build the krelgen target in $build_dir first" >&2
  exit 2
fi
if ! command -v python3 > /dev/null; then
  echo "infer_corpus: python3 is needed" >&2
  exit 2
fi
read -r -a trees <<< "${TREES:-mixed binaries text-heavy large-single mail near-twins}"
mkdir -p "$work_dir"

exec python3 - "$krelgen" "$work_dir" "${trees[@]}" <<'PY'
import glob, gzip, hashlib, io, os, random, re, shutil, sqlite3, stat, subprocess, sys, tarfile, tempfile, zipfile
from xml.sax.saxutils import escape

CHUNK = 819200
ZERO_PADDED = {"program", "library", "database"}
FIXED_TIME = (2024, 3, 1, 9, 30, 0)
krelgen, work_dir, wanted = sys.argv[1], sys.argv[2], sys.argv[3:]
TREES = {"mail": (5505, ".Krel"), "near-twins": (6606, ".Krel"),
         "mixed": (1101, ".Krel"), "binaries": (2202, ".Krel"), "text-heavy": (3303, ".x7.Krel"),
         "large-single": (4404, ".Krel")}
for name in wanted:
    if name not in TREES:
        sys.exit(f"infer_corpus: unknown tree '{name}' (known: {' '.join(TREES)})")

# --- the machine's files ---------------------------------------------------

_listing = {}

def files_under(root, recursive=True):
    """World-readable regular files below root (no symbolic links), sorted."""
    key = (root, recursive)
    if key not in _listing:
        found = []
        for folder, dirs, names in os.walk(root):
            dirs[:] = sorted(d for d in dirs if not os.path.islink(os.path.join(folder, d)))
            if not recursive:
                dirs[:] = []
            for n in names:
                p = os.path.join(folder, n)
                try:
                    st = os.lstat(p)
                except OSError:
                    continue
                if stat.S_ISREG(st.st_mode) and st.st_mode & stat.S_IROTH and st.st_size > 0:
                    found.append((p, st.st_size))
        _listing[key] = sorted(found)
    return _listing[key]

def head(path, n=8192):
    with open(path, "rb") as f:
        return f.read(n)

def is_elf(p): return head(p, 4) == b"\x7fELF"
def is_pe(p): return head(p, 2) == b"MZ"
def is_text(p):
    h = head(p)
    return b"\0" not in h and not h.startswith((b"\x7fELF", b"MZ", b"\x1f\x8b", b"PK"))

def spread_order(items, count):
    """`count` items spread evenly over the sorted list, then the rest in order
    (to replace picks that turn out to be copies of files already taken)."""
    n = len(items)
    if n == 0:
        return []
    first = sorted({(2 * i + 1) * n // (2 * count) for i in range(min(count, n))})
    chosen = set(first)
    return [items[i] for i in first] + [items[i] for i in range(n) if i not in chosen]

# Words for generated content: the machine's own licenses.
_words = None
def words():
    global _words
    if _words is None:
        found = set()
        for p, _ in files_under("/usr/share/common-licenses"):
            found.update(w.lower() for w in re.findall(rb"[A-Za-z]{3,12}", open(p, "rb").read()))
        _words = sorted(w.decode() for w in found) or ["alpha", "beta", "gamma"]
    return _words

def sentence(rng, n):
    w = words()
    s = " ".join(rng.choice(w) for _ in range(n))
    return s[0].upper() + s[1:] + "."

# --- a tree ------------------------------------------------------------------

class Tree:
    def __init__(self, name, max_size=1 << 40):
        self.name = name
        self.max_size = max_size
        self.seed, self.suffix = TREES[name]
        self.root = os.path.join(work_dir, name)
        self.originals = os.path.join(self.root, "originals")
        self.entries = []
        self.digests = set()
        if os.path.exists(self.root):
            if os.listdir(self.root) and not os.path.exists(os.path.join(self.root, "tree.conf")):
                sys.exit(f"infer_corpus: {self.root} exists and was not made here; not touching it")
            shutil.rmtree(self.root)
        os.makedirs(self.originals)

    def _place(self, rel, data, kind, source, copy=False):
        if len(data) >= self.max_size:
            return False
        digest = hashlib.sha1(data).digest()
        if digest in self.digests and not copy:
            return False
        folder, name = os.path.split(rel)
        stem, ext = os.path.splitext(name)
        k = 1
        while os.path.exists(os.path.join(self.originals, rel)):
            k += 1
            rel = os.path.join(folder, f"{stem}-{k}{ext}")
        os.makedirs(os.path.join(self.originals, folder), exist_ok=True)
        with open(os.path.join(self.originals, rel), "wb") as f:
            f.write(data)
        self.digests.add(digest)
        self.entries.append((rel, kind, len(data), source))
        return True

    def add_bytes(self, rel, data, kind, source="made here"):
        return self._place(rel, data, kind, source)

    def add_file(self, folder, path, kind, name=None):
        with open(path, "rb") as f:
            data = f.read()
        return self._place(os.path.join(folder, name or os.path.basename(path)), data, kind, path)

    def pick(self, folder, candidates, count, kind, name=None):
        taken = 0
        for p in spread_order(candidates, count):
            if taken == count:
                break
            taken += self.add_file(folder, p, kind, name(p) if name else None)
        return taken

    def finish(self):
        infected = os.path.join(self.root, "infected")
        reach = {}
        with open(os.path.join(self.root, "manifest.tsv"), "w") as m:
            m.write("# path\tkind\tzero_padded\tsize\tsource\n")
            for rel, kind, size, source in sorted(self.entries):
                padded = kind in ZERO_PADDED
                m.write(f"{rel}\t{kind}\t{int(padded)}\t{size}\t{source}\n")
                for c in range((size + CHUNK - 1) // CHUNK):
                    r = reach.setdefault(c, [0, 0])
                    r[0] += 1
                    r[1] += padded
                out = os.path.join(infected, rel + self.suffix)
                os.makedirs(os.path.dirname(out), exist_ok=True)
                subprocess.run([krelgen, "encrypt", "--seed", str(self.seed), os.path.join(self.originals, rel), out],
                               check=True)
        with open(os.path.join(self.root, "reach.txt"), "w") as f:
            f.write("# chunk files zero_padded\n")
            for c in sorted(reach):
                f.write(f"{c} {reach[c][0]} {reach[c][1]}\n")
        with open(os.path.join(self.root, "tree.conf"), "w") as f:
            f.write(f"seed={self.seed}\nsuffix={self.suffix}\n")
        kinds = {}
        for _, kind, size, _ in self.entries:
            kinds[kind] = kinds.get(kind, 0) + 1
        total = sum(e[2] for e in self.entries)
        padded5 = sum(1 for r in reach.values() if r[1] >= 5)
        print(f"{self.name}: {len(self.entries)} files, {total / 1048576:.1f} MiB, chunks reached {len(reach)}, "
              f"reached by 5+ zero-padded files {padded5}, seed {self.seed}, suffix {self.suffix}")
        print("  " + ", ".join(f"{k} {n}" for k, n in sorted(kinds.items())))

# --- generated content -------------------------------------------------------

def make_zip(members, stored_first=None):
    buf = io.BytesIO()
    with zipfile.ZipFile(buf, "w") as z:
        if stored_first:
            z.writestr(zipfile.ZipInfo(stored_first[0], FIXED_TIME), stored_first[1], zipfile.ZIP_STORED)
        for name, data in members:
            z.writestr(zipfile.ZipInfo(name, FIXED_TIME), data, zipfile.ZIP_DEFLATED)
    return buf.getvalue()

def paragraphs_of(path, limit=200):
    text = open(path, "rb").read().decode("utf-8", "replace")
    paras = [" ".join(p.split()) for p in re.split(r"\n\s*\n", text) if p.strip()]
    return paras[:limit] or ["(empty)"]

def docx(paras):
    body = "".join(f"<w:p><w:r><w:t xml:space=\"preserve\">{escape(p)}</w:t></w:r></w:p>" for p in paras)
    return make_zip([
        ("[Content_Types].xml", '<?xml version="1.0" encoding="UTF-8" standalone="yes"?>\n<Types xmlns="http://schemas.openxmlformats.org/package/2006/content-types"><Default Extension="rels" ContentType="application/vnd.openxmlformats-package.relationships+xml"/><Default Extension="xml" ContentType="application/xml"/><Override PartName="/word/document.xml" ContentType="application/vnd.openxmlformats-officedocument.wordprocessingml.document.main+xml"/><Override PartName="/docProps/core.xml" ContentType="application/vnd.openxmlformats-package.core-properties+xml"/></Types>'),
        ("_rels/.rels", '<?xml version="1.0" encoding="UTF-8" standalone="yes"?>\n<Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships"><Relationship Id="rId1" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/officeDocument" Target="word/document.xml"/><Relationship Id="rId2" Type="http://schemas.openxmlformats.org/package/2006/relationships/metadata/core-properties" Target="docProps/core.xml"/></Relationships>'),
        ("docProps/core.xml", '<?xml version="1.0" encoding="UTF-8" standalone="yes"?>\n<cp:coreProperties xmlns:cp="http://schemas.openxmlformats.org/package/2006/metadata/core-properties" xmlns:dc="http://purl.org/dc/elements/1.1/"><dc:title>Report</dc:title><dc:creator>Office</dc:creator></cp:coreProperties>'),
        ("word/document.xml", '<?xml version="1.0" encoding="UTF-8" standalone="yes"?>\n<w:document xmlns:w="http://schemas.openxmlformats.org/wordprocessingml/2006/main"><w:body>' + body + "</w:body></w:document>"),
    ])

def odt(paras):
    body = "".join(f"<text:p>{escape(p)}</text:p>" for p in paras)
    ns = 'xmlns:office="urn:oasis:names:tc:opendocument:xmlns:office:1.0" xmlns:text="urn:oasis:names:tc:opendocument:xmlns:text:1.0"'
    return make_zip([
        ("content.xml", f'<?xml version="1.0" encoding="UTF-8"?>\n<office:document-content {ns} office:version="1.3"><office:body><office:text>{body}</office:text></office:body></office:document-content>'),
        ("meta.xml", f'<?xml version="1.0" encoding="UTF-8"?>\n<office:document-meta {ns} office:version="1.3"><office:meta/></office:document-meta>'),
        ("styles.xml", f'<?xml version="1.0" encoding="UTF-8"?>\n<office:document-styles {ns} office:version="1.3"/>'),
        ("META-INF/manifest.xml", '<?xml version="1.0" encoding="UTF-8"?>\n<manifest:manifest xmlns:manifest="urn:oasis:names:tc:opendocument:xmlns:manifest:1.0" manifest:version="1.3"><manifest:file-entry manifest:full-path="/" manifest:media-type="application/vnd.oasis.opendocument.text"/><manifest:file-entry manifest:full-path="content.xml" manifest:media-type="text/xml"/></manifest:manifest>'),
    ], stored_first=("mimetype", b"application/vnd.oasis.opendocument.text"))

def xlsx(rng, rows):
    cells = []
    for r in range(1, rows + 1):
        values = [rng.randrange(1, 100000), round(rng.uniform(0, 5000), 2), rng.randrange(2000, 2025)]
        cells.append(f'<row r="{r}">' + "".join(f'<c r="{"ABC"[i]}{r}"><v>{v}</v></c>' for i, v in enumerate(values)) + "</row>")
    return make_zip([
        ("[Content_Types].xml", '<?xml version="1.0" encoding="UTF-8" standalone="yes"?>\n<Types xmlns="http://schemas.openxmlformats.org/package/2006/content-types"><Default Extension="rels" ContentType="application/vnd.openxmlformats-package.relationships+xml"/><Default Extension="xml" ContentType="application/xml"/><Override PartName="/xl/workbook.xml" ContentType="application/vnd.openxmlformats-officedocument.spreadsheetml.sheet.main+xml"/><Override PartName="/xl/worksheets/sheet1.xml" ContentType="application/vnd.openxmlformats-officedocument.spreadsheetml.worksheet+xml"/></Types>'),
        ("_rels/.rels", '<?xml version="1.0" encoding="UTF-8" standalone="yes"?>\n<Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships"><Relationship Id="rId1" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/officeDocument" Target="xl/workbook.xml"/></Relationships>'),
        ("xl/workbook.xml", '<?xml version="1.0" encoding="UTF-8" standalone="yes"?>\n<workbook xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main" xmlns:r="http://schemas.openxmlformats.org/officeDocument/2006/relationships"><sheets><sheet name="Sheet1" sheetId="1" r:id="rId1"/></sheets></workbook>'),
        ("xl/_rels/workbook.xml.rels", '<?xml version="1.0" encoding="UTF-8" standalone="yes"?>\n<Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships"><Relationship Id="rId1" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/worksheet" Target="worksheets/sheet1.xml"/></Relationships>'),
        ("xl/worksheets/sheet1.xml", '<?xml version="1.0" encoding="UTF-8" standalone="yes"?>\n<worksheet xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main"><sheetData>' + "".join(cells) + "</sheetData></worksheet>"),
    ])

def make_tar(paths, limit):
    buf = io.BytesIO()
    total = 0
    with tarfile.open(fileobj=buf, mode="w", format=tarfile.GNU_FORMAT) as t:
        for p in paths:
            data = open(p, "rb").read()
            total += 512 + len(data) + 511
            if total > limit:
                continue
            info = tarfile.TarInfo(p.lstrip("/"))
            info.size, info.mtime, info.mode, info.uname, info.gname = len(data), 1709285400, 0o644, "root", "root"
            t.addfile(info, io.BytesIO(data))
    return buf.getvalue()

def sqlite_db(seed, target_bytes):
    """A database of customers, orders and notes, grown to about target_bytes."""
    rng = random.Random(seed)
    w = words()
    with tempfile.TemporaryDirectory() as tmp:
        path = os.path.join(tmp, "db.sqlite")
        con = sqlite3.connect(path)
        con.executescript("""
            CREATE TABLE customers (id INTEGER PRIMARY KEY, name TEXT NOT NULL, email TEXT, city TEXT, since TEXT);
            CREATE TABLE orders (id INTEGER PRIMARY KEY, customer INTEGER REFERENCES customers(id),
                                 amount REAL, placed TEXT, status TEXT);
            CREATE TABLE notes (id INTEGER PRIMARY KEY, customer INTEGER, body TEXT);
            CREATE INDEX orders_by_customer ON orders(customer);
        """)
        cid = oid = nid = 0
        while True:
            with con:
                for _ in range(200):
                    cid += 1
                    name = f"{rng.choice(w).title()} {rng.choice(w).title()}"
                    con.execute("INSERT INTO customers VALUES (?,?,?,?,?)",
                                (cid, name, f"{name.split()[0].lower()}{cid}@example.org", rng.choice(w).title(),
                                 f"20{rng.randrange(10, 24)}-{rng.randrange(1, 13):02d}-{rng.randrange(1, 29):02d}"))
                    for _ in range(rng.randrange(1, 6)):
                        oid += 1
                        con.execute("INSERT INTO orders VALUES (?,?,?,?,?)",
                                    (oid, cid, round(rng.uniform(3, 2500), 2),
                                     f"2023-{rng.randrange(1, 13):02d}-{rng.randrange(1, 29):02d}",
                                     rng.choice(["open", "paid", "shipped", "returned"])))
                    if rng.random() < 0.3:
                        nid += 1
                        con.execute("INSERT INTO notes VALUES (?,?,?)", (nid, cid, sentence(rng, rng.randrange(8, 80))))
            if os.path.getsize(path) >= target_bytes:
                break
        con.close()
        return open(path, "rb").read()

def mail_store(seed, target_bytes, page_size, max_blob, vacuum=False, delete_every=0):
    """A mail store's shape: rows of a subject, a time and a compressed-looking body."""
    rng = random.Random(seed)
    w = words()
    with tempfile.TemporaryDirectory() as tmp:
        path = os.path.join(tmp, "mail.db")
        con = sqlite3.connect(path)
        con.execute(f"PRAGMA page_size = {page_size}")
        con.executescript("""
            CREATE TABLE messages (id INTEGER PRIMARY KEY, folder INTEGER, subject TEXT, received INTEGER, body BLOB);
            CREATE INDEX messages_by_folder ON messages(folder, received);
        """)
        while os.path.getsize(path) < target_bytes:
            with con:
                for _ in range(100):
                    con.execute("INSERT INTO messages (folder, subject, received, body) VALUES (?,?,?,?)",
                                (rng.randrange(1, 12), sentence(rng, rng.randrange(3, 12)),
                                 1700000000 + rng.randrange(30000000), rng.randbytes(rng.randrange(200, max_blob))))
        if delete_every:
            with con:
                con.execute("DELETE FROM messages WHERE id % ? = 0", (delete_every,))
        if vacuum:
            con.execute("VACUUM")
        con.close()
        return open(path, "rb").read()

def service_log(rng, size):
    hosts = [f"web{i:02d}" for i in range(1, 7)] + ["db01", "cache01"]
    services = ["nginx", "sshd", "cron", "app-worker", "postgres", "systemd"]
    paths = ["/api/v1/items", "/api/v1/orders", "/login", "/static/app.js", "/health", "/api/v2/search"]
    out, t = [], 1704067200.0
    total = 0
    while total < size:
        t += rng.expovariate(8.0)
        s = rng.choice(services)
        ts = f"2024-01-{1 + int(t - 1704067200) // 86400:02d}T{int(t) % 86400 // 3600:02d}:{int(t) % 3600 // 60:02d}:{t % 60:06.3f}Z"
        if s == "nginx":
            msg = f'{rng.randrange(1, 255)}.{rng.randrange(256)}.{rng.randrange(256)}.{rng.randrange(256)} "GET {rng.choice(paths)}/{rng.randrange(99999)} HTTP/1.1" {rng.choice([200, 200, 200, 304, 404, 500])} {rng.randrange(120, 90000)} {rng.randrange(1, 900)}ms'
        elif s == "sshd":
            msg = f"Accepted publickey for {rng.choice(words())} from 10.0.{rng.randrange(256)}.{rng.randrange(256)} port {rng.randrange(1024, 65535)} ssh2"
        else:
            msg = sentence(rng, rng.randrange(4, 14))
        line = f"{ts} {rng.choice(hosts)} {s}[{rng.randrange(100, 40000)}]: {msg}\n"
        out.append(line)
        total += len(line)
    return "".join(out).encode()[:size]

def measurements_csv(rng, size):
    out, total, t = ["timestamp,sensor,temperature_c,humidity_pct,pressure_hpa,voltage_v\n"], 0, 1672531200
    while total < size:
        t += rng.randrange(1, 60)
        line = f"{t},S{rng.randrange(1, 64):03d},{rng.gauss(21, 4):.2f},{rng.uniform(20, 90):.1f},{rng.gauss(1013, 8):.1f},{rng.uniform(3.1, 3.4):.3f}\n"
        out.append(line)
        total += len(line)
    return "".join(out).encode()[:size]

def ledger_csv(rng, size):
    out, total, balance = ["date,account,description,debit,credit,balance\n"], 0, 10000.0
    while total < size:
        amount = round(rng.uniform(1, 3000), 2)
        debit = rng.random() < 0.6
        balance += -amount if debit else amount
        line = (f"2023-{rng.randrange(1, 13):02d}-{rng.randrange(1, 29):02d},{rng.randrange(1000, 9999)},"
                f"\"{sentence(rng, rng.randrange(2, 6))}\",{amount if debit else ''},{'' if debit else amount},{balance:.2f}\n")
        out.append(line)
        total += len(line)
    return "".join(out).encode()[:size]

def concatenated(paths, size, decompress):
    out, total = [], 0
    for p in paths:
        try:
            data = gzip.open(p).read() if decompress else open(p, "rb").read()
        except (OSError, EOFError):
            continue
        if b"\0" in data:
            continue
        header = f"\n==> {p} <==\n".encode()
        out += [header, data]
        total += len(header) + len(data)
        if total >= size:
            break
    return b"".join(out)[:size]

# --- candidate lists -----------------------------------------------------------

def small(cands):
    return [p for p, s in cands if s < CHUNK]

def large(cands):
    return [p for p, s in cands if s >= CHUNK]

def programs():
    return [(p, s) for p, s in files_under("/usr/bin", recursive=False) if is_elf(p)]

def libraries():
    return [(p, s) for p, s in files_under("/usr/lib/x86_64-linux-gnu", recursive=False)
            if ".so" in os.path.basename(p) and is_elf(p)]

def windows_programs():
    return [(p, s) for p, s in files_under("/usr/lib/x86_64-linux-gnu/wine")
            if p.lower().endswith((".dll", ".exe", ".sys", ".drv")) and is_pe(p)]

def scripts():
    return [p for p, s in files_under("/usr/bin", recursive=False) if s < CHUNK and head(p, 2) == b"#!"]

def by_ext(roots, *exts):
    found = []
    for r in roots:
        found += [p for p, s in files_under(r) if s < CHUNK and p.lower().endswith(exts)]
    return sorted(set(found))

SECRET = re.compile(r"shadow|passwd|group|sudoers|ssh|ssl|secret|key|token|credential|security|\.pem$|\.crt$|private")

def etc_configs():
    return [p for p, s in files_under("/etc") if s < CHUNK and not SECRET.search(p) and is_text(p)]

def readable_logs():
    return [p for p, s in files_under("/var/log") if not p.endswith((".gz", ".xz", ".zst", ".bz2")) and is_text(p)]

PICTURE_ROOTS = ["/usr/share/icons", "/usr/share/pixmaps", "/usr/share"]

def add_small_mix(tree, rng_seed, texts, progs, pics, dbs):
    """The small files that go with the big ones of a tree."""
    tree.pick("Documents", etc_configs(), texts // 2, "text", name=lambda p: p[5:].replace("/", "_"))
    tree.pick("Documents/Licenses", [p for p, _ in files_under("/usr/share/common-licenses")], texts - texts // 2, "text")
    tree.pick("Programs", small(programs()), progs, "program")
    tree.pick("Pictures", by_ext(PICTURE_ROOTS, ".png", ".jpg", ".svg"), pics, "picture")
    for i in range(dbs):
        tree.add_bytes(f"Databases/small-{i + 1}.sqlite", sqlite_db(rng_seed + i, 20000 + 90000 * i), "database")

# --- the trees -----------------------------------------------------------------

def build_mixed():
    t = Tree("mixed", max_size=CHUNK)
    rng = random.Random(t.seed)
    t.pick("Programs/Linux", small(programs()), 90, "program")
    t.pick("Programs/Windows", small(windows_programs()), 25, "program")
    t.pick("Libraries", small(libraries()), 90, "library")
    t.pick("Scripts", scripts(), 30, "text")
    gz = by_ext(["/usr/share/doc", "/usr/share/man"], ".gz")
    t.pick("Downloads/gz", gz, 50, "archive",
           name=lambda p: p.replace("/usr/share/", "").replace("/", "_"))
    t.pick("Downloads/zip", by_ext(["/usr"], ".zip", ".jar"), 6, "archive")
    docs = by_ext(["/usr/share/doc"], ".txt", ".md", "readme", "changes", "news", "authors")
    copyrights = [p for p in by_ext(["/usr/share/doc"], "/copyright")]
    for i in range(3):
        members = spread_order(copyrights[i::3], 12)[:12]
        t.add_bytes(f"Downloads/zip/licenses-{i + 1}.zip",
                    make_zip([(p.lstrip("/"), open(p, "rb").read()) for p in members]), "archive")
    for i in range(4):
        t.add_bytes(f"Downloads/tar/docs-{i + 1}.tar", make_tar(spread_order(docs[i::4], 15)[:15], CHUNK - 20480), "archive")
    pictures = [("png", 40), ("svg", 20), ("jpg", 6), ("gif", 6), ("ico", 4), ("bmp", 2), ("xpm", 2)]
    for ext, n in pictures:
        t.pick(f"Pictures/{ext}", by_ext(PICTURE_ROOTS, "." + ext), n, "picture",
               name=lambda p: os.path.basename(os.path.dirname(p)) + "-" + os.path.basename(p))
    t.pick("Documents/Licenses", [p for p, _ in files_under("/usr/share/common-licenses")], 20, "text")
    t.pick("Documents/Copyright", copyrights, 30, "text", name=lambda p: p.split("/")[-2] + "-copyright.txt")
    t.pick("Documents/Readme", docs, 20, "text", name=lambda p: p.split("/")[-2] + "-" + os.path.basename(p))
    t.pick("Documents/pdf", by_ext(["/usr"], ".pdf"), 4, "document")
    sources = spread_order(copyrights + docs, 18)[:18]
    for i, src in enumerate(sources):
        paras = paragraphs_of(src)
        if i < 8:
            t.add_bytes(f"Documents/Office/report-{i + 1}.docx", docx(paras), "document")
        elif i < 14:
            t.add_bytes(f"Documents/Office/minutes-{i - 7}.odt", odt(paras), "document")
        else:
            t.add_bytes(f"Documents/Office/budget-{i - 13}.xlsx", xlsx(rng, 200 + 400 * (i - 14)), "document")
    t.pick("Config/etc", etc_configs(), 40, "text", name=lambda p: p[5:].replace("/", "_"))
    t.pick("Data/json", by_ext(["/usr/share"], ".json"), 20, "data",
           name=lambda p: os.path.basename(os.path.dirname(p)) + "-" + os.path.basename(p))
    t.pick("Data/xml", by_ext(["/usr/share"], ".xml"), 20, "data",
           name=lambda p: os.path.basename(os.path.dirname(p)) + "-" + os.path.basename(p))
    t.pick("Data/csv", by_ext(["/usr/share"], ".csv"), 4, "data")
    for i in range(8):
        maker = measurements_csv if i % 2 else ledger_csv
        t.add_bytes(f"Data/csv/export-{i + 1}.csv", maker(rng, 2000 + 60000 * i), "data")
    for i in range(10):
        t.add_bytes(f"Databases/app-{i + 1}.sqlite", sqlite_db(t.seed * 10 + i, 8192 + 70000 * i), "database")
    t.finish()

def build_binaries():
    t = Tree("binaries")
    for p in large(programs()):
        t.add_file("Programs/Linux", p, "program")
    for p in large(libraries()):
        t.add_file("Libraries", p, "library")
    biggest = sorted(large(windows_programs()), key=lambda p: (-os.path.getsize(p), p))
    taken = 0
    for p in biggest:
        if taken == 20:
            break
        taken += t.add_file("Programs/Windows", p, "program")
    for i, mb in enumerate((3, 6, 12)):
        t.add_bytes(f"Databases/store-{i + 1}.sqlite", sqlite_db(t.seed * 10 + i, mb * 1000000), "database")
    t.finish()

def build_text_heavy():
    t = Tree("text-heavy")
    rng = random.Random(t.seed)
    logs = readable_logs()
    if logs:
        t.add_bytes("Logs/var-log.log", concatenated(logs, 64 << 20, False), "text", "the readable logs of /var/log")
    t.add_bytes("Logs/service-2024-01.log", service_log(rng, 9000000), "text")
    t.add_bytes("Exports/measurements.csv", measurements_csv(rng, 12000000), "text")
    t.add_bytes("Exports/ledger-2023.csv", ledger_csv(rng, 6000000), "text")
    changelogs = [p for p in by_ext(["/usr/share/doc"], ".gz") if "changelog" in os.path.basename(p)]
    t.add_bytes("Docs/changelogs.txt", concatenated(changelogs, 10000000, True), "text", "the changelogs of /usr/share/doc")
    manpages = [p for p in by_ext(["/usr/share/man/man1", "/usr/share/man/man8"], ".gz")]
    t.add_bytes("Docs/manpages.txt", concatenated(manpages, 5000000, True), "text", "the manual pages of /usr/share/man")
    add_small_mix(t, t.seed * 10, texts=40, progs=10, pics=10, dbs=3)
    t.finish()

def build_large_single():
    t = Tree("large-single")
    t.add_bytes("Databases/archive.sqlite", sqlite_db(t.seed * 10, 64 << 20), "database")
    add_small_mix(t, t.seed * 10 + 1, texts=16, progs=6, pics=6, dbs=2)
    t.finish()

def build_mail():
    t = Tree("mail")
    rng = random.Random(t.seed)
    pics = by_ext(PICTURE_ROOTS, ".png", ".jpg")
    t.pick("Pictures", pics, 60, "picture",
           name=lambda p: os.path.basename(os.path.dirname(p)) + "-" + os.path.basename(p))
    photos = spread_order([p for p in pics if os.path.getsize(p) > 20000], 40)
    for i in range(8):
        members = [(f"word/media/image{k + 1}{os.path.splitext(p)[1]}", open(p, "rb").read())
                   for k, p in enumerate(photos[i * 5:(i + 1) * 5])]
        paras = [sentence(rng, rng.randrange(8, 40)) for _ in range(40)]
        t.add_bytes(f"Documents/album-{i + 1}.docx", make_zip(members + [("word/document.xml", "".join(paras))]),
                    "document")
    shapes = [(1024, 3000, False, 0), (4096, 3000, False, 0), (4096, 20000, False, 7), (8192, 6000, True, 3),
              (65536, 40000, False, 0)]
    for i, (page, blob, vacuum, delete) in enumerate(shapes):
        data = mail_store(t.seed * 10 + i, 4000000 + 250000 * i, page, blob, vacuum, delete)
        t.add_bytes(f"Mail/store-{page}-{i + 1}.db", data, "database")
        if i == 1:
            # The same store under another name: one file's evidence.
            t._place(f"Backup/store-{page}-{i + 1}-copy.sqlite", data, "database", "a copy of a store", copy=True)
    t.finish()

def build_near_twins():
    t = Tree("near-twins")
    for root in sorted(glob.glob("/usr/lib/gcc/x86_64-linux-gnu/*")) + sorted(glob.glob("/usr/lib/gcc/x86_64-w64-mingw32/*")):
        for name in ("cc1", "cc1plus", "f951", "lto1"):
            p = os.path.join(root, name)
            if os.path.isfile(p) and os.access(p, os.R_OK):
                t.add_file("Compilers/" + root.split("/")[-2], p, "program", f"{name}-{root.split('/')[-1]}")
    add_small_mix(t, t.seed * 10, texts=20, progs=20, pics=20, dbs=2)
    t.finish()

BUILDERS = {"mail": build_mail, "near-twins": build_near_twins, "mixed": build_mixed, "binaries": build_binaries, "text-heavy": build_text_heavy,
            "large-single": build_large_single}
for name in wanted:
    print(f"Building {name} in {os.path.join(work_dir, name)} ...", flush=True)
    BUILDERS[name]()
PY
