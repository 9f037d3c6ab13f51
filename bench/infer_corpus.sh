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
#              mail near-twins disk-images compound photos")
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
#   disk-images   (7707, .Krel)     disk images made here, 1.4 to 40 MiB: ext4
#                 (4 KiB and 1 KiB blocks), FAT12/16/32 and NTFS file systems
#                 filled with the machine's programs, Windows DLLs, documents
#                 and pictures, as raw images, whole disks with an MBR or a GPT,
#                 and converted to qcow2, vmdk, vhd and vhdx; some made over
#                 zeros, some over stale bytes of old files (a used disk's free
#                 space); plus three disks just created, and small files.
#                 Superblock copies, group descriptors, inode and MFT records
#                 and FAT copies repeat at power-of-two offsets.
#   compound      (8808, .Krel)     compound files: the machine's own, and
#                 generated ones of 512 and 4096-byte sectors (Word documents
#                 with and without pictures, some with free sectors of stale
#                 bytes, workbooks of BIFF records up to past the FAT sectors
#                 the header lists, installers with a cabinet, saved mails
#                 with attachments); and SQLite shapes the mail tree has not:
#                 a WAL database copied while open with its -wal file,
#                 auto_vacuum=full (pointer-map pages), pages of 512, 8192 and
#                 32768 bytes, programs stored as blobs (long overflow chains),
#                 700 near-empty tables, and free pages and freeblocks left by
#                 deletes without vacuum; plus small files.
#   photos        (9909, .Krel)     pictures alone: the photographs and pictures
#                 of Debian's wallpaper packages (JPEG 1-16 MB, baseline and
#                 progressive, qualities 75-100; PNG with image-data blocks of
#                 8 KiB to 512 KiB and in one block), fetched once with
#                 apt-get download into WORK_DIR/.wallpapers, and the large
#                 JPEGs again made progressive and with restart markers by
#                 jpegtran and re-encoded by djpeg | cjpeg as a camera would
#                 (libjpeg-turbo-progs): no program, database or known file.
# Only world-readable files are taken, and nothing from /etc that holds
# accounts, keys or secrets. Lists are sorted and generated content comes
# from fixed seeds, so a machine gives the same trees every time.
#
# Each tree WORK_DIR/NAME holds:
#   originals/   the cleartexts, in folders (Programs/, Documents/, ...)
#   infected/    the same layout, each file encrypted by `krelgen encrypt
#                --seed SEED` under its name with the suffix appended
#   manifest.tsv one line per file: path, kind, zero-padded (1 for programs,
#                libraries, databases, compound files and disk images made
#                over zeros), size, where it came from
#   reach.txt    per chunk: how many files reach it and how many of those are
#                zero-padded (the --reach input of keystream_truth)
#   tree.conf    seed= and suffix=, for infer_score.sh
# Needs python3; disk-images also mke2fs and debugfs (e2fsprogs), mkfs.vfat,
# mmd and mcopy (dosfstools, mtools), mkntfs and ntfscp (ntfs-3g), faketime,
# sfdisk (fdisk) and qemu-img (qemu-utils): the images whose tools are missing
# are left out, with a note. Every image is made under a fixed time with fixed
# identifiers (the random ones qemu-img and SQLite draw are replaced and their
# checksums made again), so it too is the same every time.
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
read -r -a trees <<< "${TREES:-mixed binaries text-heavy large-single mail near-twins disk-images compound photos}"
mkdir -p "$work_dir"

exec python3 - "$krelgen" "$work_dir" "${trees[@]}" <<'PY'
import glob, gzip, hashlib, io, os, random, re, shutil, sqlite3, stat, struct, subprocess, sys, tarfile, tempfile, uuid, zipfile
from xml.sax.saxutils import escape

CHUNK = 819200
ZERO_PADDED = {"program", "library", "database", "disk-image", "compound"}
FIXED_TIME = (2024, 3, 1, 9, 30, 0)
krelgen, work_dir, wanted = sys.argv[1], sys.argv[2], sys.argv[3:]
TREES = {"mail": (5505, ".Krel"), "near-twins": (6606, ".Krel"),
         "mixed": (1101, ".Krel"), "binaries": (2202, ".Krel"), "text-heavy": (3303, ".x7.Krel"),
         "large-single": (4404, ".Krel"), "disk-images": (7707, ".Krel"), "compound": (8808, ".Krel"),
         "photos": (9909, ".Krel")}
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

# --- disk images ---------------------------------------------------------------

DISK_TIME = 1709285400          # 2024-03-01 09:30:00 UTC, the time every image is made at
FAKE_TIME = dict(os.environ, E2FSPROGS_FAKE_TIME=str(DISK_TIME), SOURCE_DATE_EPOCH=str(DISK_TIME),
                 MTOOLS_SKIP_CHECK="1", TZ="UTC")

def have(*tools):
    return all(shutil.which(t) for t in tools)

def run(cmd, stdin=None):
    r = subprocess.run(cmd, input=stdin, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, env=FAKE_TIME)
    if r.returncode:
        sys.exit(f"infer_corpus: {' '.join(cmd)} failed:\n{r.stdout.decode(errors='replace')}")
    return r.stdout.decode(errors="replace")

def seeded_uuid(seed, k=0):
    return str(uuid.UUID(int=random.Random(seed * 7919 + k).getrandbits(128), version=4))

def stale_content(seed, size):
    """What a used disk holds where nothing lives any more: pieces of the
    machine's files (programs, pictures, compressed and plain documents)."""
    rng = random.Random(seed)
    pool = (small(programs()) + by_ext(PICTURE_ROOTS, ".png", ".jpg") + by_ext(["/usr/share/doc"], ".gz")
            + by_ext(["/usr/share/doc"], "/copyright"))
    out = bytearray()
    while len(out) < size:
        out += open(rng.choice(pool), "rb").read()
    return bytes(out[:size])

def blank_image(path, size, seed, stale):
    with open(path, "wb") as f:
        if stale:
            f.write(stale_content(seed, size))
        else:
            f.truncate(size)

def usable(path):
    """Machine files whose names the image tools take as they are."""
    return re.fullmatch(r"[A-Za-z0-9._+-]+", os.path.basename(path)) is not None

def fill_list(candidates, budget):
    """Files from candidates (spread over the list) until budget bytes."""
    out, total = [], 0
    for p in spread_order(candidates, len(candidates)):
        s = os.path.getsize(p)
        if usable(p) and total + s <= budget:
            out.append(p)
            total += s
    return sorted(out)

def ext4_image(path, size, files, seed, stale=False, block=4096, label="data", inodes=None):
    """files: (folder inside, machine file[, name inside]). Written with
    debugfs in sorted order under a fixed time, so the same lists give the
    same image."""
    blank_image(path, size, seed, stale)
    run(["mke2fs", "-q", "-F", "-t", "ext4", "-b", str(block), "-L", label, "-U", seeded_uuid(seed),
         "-E", f"hash_seed={seeded_uuid(seed, 1)},nodiscard"] + (["-N", str(inodes), "-I", "256"] if inodes else [])
        + [path])
    cmds, made = [], {""}
    for folder, src, *name in sorted(files):
        parts = folder.split("/") if folder else []
        for i in range(len(parts)):
            d = "/".join(parts[:i + 1])
            if d not in made:
                cmds.append(f"mkdir /{d}")
                made.add(d)
        cmds.append(f"cd /{folder}")
        cmds.append(f"write {src} {name[0] if name else os.path.basename(src)}")
    with tempfile.NamedTemporaryFile("w", suffix=".cmds", delete=False) as f:
        f.write("\n".join(cmds) + "\n")
    try:
        out = run(["debugfs", "-w", "-f", f.name, path])
    finally:
        os.unlink(f.name)
    if "Could not allocate" in out or "No free space" in out:
        sys.exit(f"infer_corpus: {path} too small for its files")

def fat_image(path, size, files, seed, bits, stale=False, label="DATA"):
    blank_image(path, size, seed, stale)
    run(["mkfs.vfat", "--invariant", "-i", f"{random.Random(seed).getrandbits(32):08X}", "-F", str(bits),
         "-n", label, path])
    by_folder = {}
    for folder, src in sorted(files):
        by_folder.setdefault(folder, []).append(src)
    made = {""}
    for folder in sorted(by_folder):
        parts = folder.split("/") if folder else []
        for i in range(len(parts)):
            d = "/".join(parts[:i + 1])
            if d not in made:
                run(["mmd", "-i", path, "::/" + d])
                made.add(d)
        run(["mcopy", "-m", "-D", "o", "-i", path] + by_folder[folder] + ["::/" + folder + ("/" if folder else "")])

def ntfs_image(path, size, files, seed, stale=False, label="Windows"):
    """NTFS written without mounting: ntfscp under a stopped clock."""
    blank_image(path, size, seed, stale)
    run(["mkntfs", "-q", "-F", "-f", "-T", "-L", label, path])
    for src in sorted(files):
        run(["faketime", "-f", "2024-03-01 09:30:00", "ntfscp", "-f", path, src, os.path.basename(src)])

def partitioned_disk(path, size, label, parts, seed, stale=False):
    """A whole disk: a partition table (dos or gpt) and the partitions'
    file systems, each given as (type, image path), 1 MiB aligned."""
    blank_image(path, size, seed, stale)
    lines = [f"label: {label}"]
    lines.append(f"label-id: {seeded_uuid(seed, 2)}" if label == "gpt" else f"label-id: 0x{random.Random(seed).getrandbits(32):08x}")
    start = 2048
    layout = []
    for i, (ptype, img) in enumerate(parts):
        sectors = os.path.getsize(img) // 512
        extra = f", uuid={seeded_uuid(seed, 10 + i)}, name=part{i + 1}" if label == "gpt" else ""
        lines.append(f"start={start}, size={sectors}, type={ptype}{extra}")
        layout.append((start * 512, img))
        start += (sectors + 2047) // 2048 * 2048
    run(["sfdisk", "--no-reread", "--no-tell-kernel", "-q", path], stdin=("\n".join(lines) + "\n").encode())
    with open(path, "r+b") as f:
        for offset, img in layout:
            f.seek(offset)
            f.write(open(img, "rb").read())

_CRC32C = []
for _i in range(256):
    _c = _i
    for _ in range(8):
        _c = (_c >> 1) ^ (0x82F63B78 if _c & 1 else 0)
    _CRC32C.append(_c)

def crc32c(data):
    c = 0xFFFFFFFF
    for b in data:
        c = _CRC32C[(c ^ b) & 0xFF] ^ (c >> 8)
    return c ^ 0xFFFFFFFF

def settle_vhdx(data, seed):
    """qemu-img draws the GUIDs and sequence numbers of a VHDX at random:
    fixed ones instead, checksums made again, so the image is the same every time."""
    rng = random.Random(seed)
    heads = sorted((struct.unpack_from("<Q", data, off + 8)[0], off) for off in (0x10000, 0x20000))
    for n, (_, off) in enumerate(heads):
        struct.pack_into("<Q", data, off + 8, n + 1)
        data[off + 16:off + 48] = rng.randbytes(16) * 2
        log_guid = bytes(data[off + 48:off + 64])
        struct.pack_into("<I", data, off + 4, 0)
        struct.pack_into("<I", data, off + 4, crc32c(data[off:off + 4096]))
    # The log entries left by the writing carry their own GUID (not the
    # header's: no log is in use any more).
    log_len, log_off = struct.unpack_from("<IQ", data, heads[0][1] + 68)
    entry_guid = rng.randbytes(16)
    for off in range(log_off, log_off + log_len if log_guid == bytes(16) else log_off, 4096):
        length = struct.unpack_from("<I", data, off + 8)[0]
        if data[off:off + 4] != b"loge" or not 0 < length <= log_off + log_len - off:
            continue
        data[off + 32:off + 48] = entry_guid
        struct.pack_into("<I", data, off + 4, 0)
        struct.pack_into("<I", data, off + 4, crc32c(data[off:off + length]))
    metadata_region = uuid.UUID("8B7CA206-4790-4B9A-B8FE-575F050F886E").bytes_le
    page83 = uuid.UUID("BECA12AB-B2E6-4523-93EF-C309E000C746").bytes_le
    count = struct.unpack_from("<I", data, 0x30000 + 8)[0]
    for i in range(count):
        e = 0x30000 + 16 + 32 * i
        if bytes(data[e:e + 16]) == metadata_region:
            meta = struct.unpack_from("<Q", data, e + 16)[0]
            for k in range(struct.unpack_from("<H", data, meta + 10)[0]):
                m = meta + 32 + 32 * k
                if bytes(data[m:m + 16]) == page83:
                    at = meta + struct.unpack_from("<I", data, m + 16)[0]
                    data[at:at + 16] = rng.randbytes(16)

def settle_vpc(data, seed):
    """The same for a VHD: the footer's time and identifier, and its checksum."""
    rng = random.Random(seed)
    ident = rng.randbytes(16)
    for off in {0, len(data) - 512}:
        if data[off:off + 8] != b"conectix":
            continue
        struct.pack_into(">I", data, off + 24, DISK_TIME - 946684800)
        data[off + 68:off + 84] = ident
        struct.pack_into(">I", data, off + 64, 0)
        struct.pack_into(">I", data, off + 64, ~sum(data[off:off + 512]) & 0xFFFFFFFF)

def settle_vmdk(data, seed):
    """The descriptor's random content ID, in the zero padding that follows the text."""
    m = re.search(rb"\nCID=([0-9a-f]{1,8})\n", data)
    if m:
        new = b"%08x" % random.Random(seed).getrandbits(32)
        end = data.index(b"\0", m.end(1))
        span = end - m.start(1) + max(0, len(new) - len(m.group(1)))
        block = new + bytes(data[m.end(1):end])
        data[m.start(1):m.start(1) + span] = block.ljust(span, b"\0")
    return data

def qemu_image(raw, fmt, seed, options=(), size=None):
    """raw converted as fmt, or (raw None) an empty disk of that size created."""
    with tempfile.TemporaryDirectory() as tmp:
        out = os.path.join(tmp, "disk." + fmt)
        if raw is None:
            run(["qemu-img", "create", "-q", "-f", fmt] + list(options) + [out, size])
        else:
            run(["qemu-img", "convert", "-q", "-f", "raw", "-O", fmt] + list(options) + [raw, out])
        data = bytearray(open(out, "rb").read())
    if fmt == "vhdx":
        settle_vhdx(data, seed)
    elif fmt == "vpc":
        settle_vpc(data, seed)
    elif fmt == "vmdk":
        data = settle_vmdk(data, seed)
    return bytes(data)

# --- compound files --------------------------------------------------------------

ENDOFCHAIN, FREESECT, FATSECT, DIFSECT, NOSTREAM = 0xFFFFFFFE, 0xFFFFFFFF, 0xFFFFFFFD, 0xFFFFFFFC, 0xFFFFFFFF
FILETIME_2024 = (DISK_TIME + 11644473600) * 10000000

def compound_file(streams, sector_shift=9, stale=b"", stale_every=0, clsid=bytes(16)):
    """A compound file (header, FAT, mini FAT, directory, streams) holding
    streams: (path as a tuple of names, data; data None for an empty storage).
    stale_every > 0 leaves a free sector of stale bytes after every that many
    stream sectors, as files saved over and over do."""
    S = 1 << sector_shift
    per = S // 4
    root = {"name": "Root Entry", "type": 5, "children": {}, "data": b""}
    for path, data in streams:
        node = root
        for part in path[:-1]:
            node = node["children"].setdefault(part, {"name": part, "type": 1, "children": {}, "data": None})
        if data is None:
            node["children"].setdefault(path[-1], {"name": path[-1], "type": 1, "children": {}, "data": None})
        else:
            node["children"][path[-1]] = {"name": path[-1], "type": 2, "children": {}, "data": data}
    nodes, i = [root], 0
    while i < len(nodes):
        n = nodes[i]
        i += 1
        n["kids"] = sorted(n["children"].values(), key=lambda k: (len(k["name"]), k["name"].upper()))
        for k in n["kids"]:
            k["id"] = len(nodes)
            nodes.append(k)
    root["id"] = 0

    def balance(kids):
        if not kids:
            return NOSTREAM
        m = len(kids) // 2
        kids[m]["left"], kids[m]["right"] = balance(kids[:m]), balance(kids[m + 1:])
        return kids[m]["id"]
    for n in nodes:
        n.setdefault("left", NOSTREAM)
        n.setdefault("right", NOSTREAM)
        n["child"] = balance(n["kids"]) if n["type"] != 2 else NOSTREAM

    sectors, fat = [], []
    stale_at = [0]

    def chain(data, count=None):
        count = (len(data) + S - 1) // S if count is None else count
        if count == 0:
            return ENDOFCHAIN
        ids = []
        for k in range(count):
            if stale_every and len(sectors) and len(sectors) % stale_every == 0 and stale:
                piece = stale[stale_at[0]:stale_at[0] + S].ljust(S, b"\0")
                stale_at[0] = (stale_at[0] + S) % max(len(stale) - S, 1)
                sectors.append(piece)
                fat.append(FREESECT)
            ids.append(len(sectors))
            sectors.append(data[k * S:(k + 1) * S].ljust(S, b"\0"))
            fat.append(None)
        for a, b in zip(ids, ids[1:] + [ENDOFCHAIN]):
            fat[a] = b
        return ids[0]

    mini, minifat = bytearray(), []
    for n in nodes:
        if n["type"] != 2:
            continue
        data = n["data"]
        if len(data) >= 4096:
            n["start"] = chain(data)
        elif data:
            first = len(mini) // 64
            count = (len(data) + 63) // 64
            minifat += [first + k + 1 for k in range(count - 1)] + [ENDOFCHAIN]
            mini += data.ljust(count * 64, b"\0")
            n["start"] = first
        else:
            n["start"] = ENDOFCHAIN
        n["size"] = len(data)
    root["start"], root["size"] = chain(bytes(mini)), len(mini)
    minifat_bytes = b"".join(struct.pack("<I", v) for v in minifat)
    minifat_bytes += b"\xff" * (-len(minifat_bytes) % S)
    minifat_start = chain(minifat_bytes)
    entries = bytearray()
    for n in nodes:
        name = n["name"].encode("utf-16-le") + b"\0\0"
        storage = n["type"] in (1, 5)
        times = (0 if n["type"] == 5 else FILETIME_2024, FILETIME_2024) if storage else (0, 0)
        entries += struct.pack("<64sHBBIII16sIQQIQ", name, len(name), n["type"], 1, n["left"], n["right"],
                               n["child"], clsid if n["type"] == 5 else bytes(16), 0, *times,
                               n.get("start", 0), n.get("size", 0))
    empty = struct.pack("<64sHBBIII16sIQQIQ", b"", 0, 0, 0, NOSTREAM, NOSTREAM, NOSTREAM, bytes(16), 0, 0, 0, 0, 0)
    while len(entries) % S:
        entries += empty
    dir_start = chain(bytes(entries))
    n_data = len(sectors)
    n_fat = n_difat = 0
    while True:
        need_fat = -(-(n_data + n_fat + n_difat) // per)
        need_difat = max(0, -(-(need_fat - 109) // (per - 1)))
        if (need_fat, need_difat) == (n_fat, n_difat):
            break
        n_fat, n_difat = need_fat, need_difat
    fat_ids = list(range(n_data, n_data + n_fat))
    difat_ids = list(range(n_data + n_fat, n_data + n_fat + n_difat))
    fat += [FATSECT] * n_fat + [DIFSECT] * n_difat
    fat += [FREESECT] * (n_fat * per - len(fat))
    fat_bytes = b"".join(struct.pack("<I", v) for v in fat)
    difat_bytes = bytearray()
    rest = fat_ids[109:]
    for k, _ in enumerate(difat_ids):
        part = rest[k * (per - 1):(k + 1) * (per - 1)]
        part += [FREESECT] * (per - 1 - len(part))
        nxt = difat_ids[k + 1] if k + 1 < len(difat_ids) else ENDOFCHAIN
        difat_bytes += b"".join(struct.pack("<I", v) for v in part + [nxt])
    head = bytearray(512)
    head[0:8] = bytes.fromhex("d0cf11e0a1b11ae1")
    struct.pack_into("<HHHHH", head, 24, 0x3E, 3 if S == 512 else 4, 0xFFFE, sector_shift, 6)
    n_dir = (len(entries) // S) if S != 512 else 0
    struct.pack_into("<IIIIIIIII", head, 40, n_dir, n_fat, dir_start, 0, 4096,
                     minifat_start if minifat else ENDOFCHAIN, len(minifat_bytes) // S,
                     difat_ids[0] if difat_ids else ENDOFCHAIN, n_difat)
    first = fat_ids[:109] + [FREESECT] * (109 - min(109, len(fat_ids)))
    head[76:512] = b"".join(struct.pack("<I", v) for v in first)
    return bytes(head.ljust(S, b"\0")) + b"".join(sectors) + fat_bytes + bytes(difat_bytes)

SUMMARY_FMTID = uuid.UUID("F29F85E0-4FF9-1068-AB91-08002B27B3D9").bytes_le
DOC_SUMMARY_FMTID = uuid.UUID("D5CDD502-2E9C-101B-9397-08002B2CF9AE").bytes_le

def property_set(fmtid, props):
    """A property set stream of one section: props (id, value), text as
    VT_LPSTR, int as VT_I4, the code page (id 1) as VT_I2, a time as VT_FILETIME."""
    values, table = bytearray(), []
    offset = 8 + 8 * len(props)
    for pid, value in props:
        table.append((pid, offset + len(values)))
        if pid == 1:
            values += struct.pack("<IhH", 2, value, 0)
        elif isinstance(value, str):
            raw = value.encode("cp1252", "replace") + b"\0"
            values += struct.pack("<II", 0x1E, len(raw)) + raw.ljust(-(-len(raw) // 4) * 4, b"\0")
        elif value > 0xFFFFFFFF:
            values += struct.pack("<IQ", 0x40, value)
        else:
            values += struct.pack("<Ii", 3, value)
    section = struct.pack("<II", 8 + 8 * len(props) + len(values), len(props))
    section += b"".join(struct.pack("<II", p, o) for p, o in table) + values
    return struct.pack("<HHI16sI16sI", 0xFFFE, 0, 0x00020006, bytes(16), 1, fmtid, 48) + section

def summary_streams(rng, title):
    author = f"{rng.choice(words()).title()} {rng.choice(words()).title()}"
    return [(("\x05SummaryInformation",), property_set(SUMMARY_FMTID, [
                (1, 1252), (2, title), (4, author), (8, author), (9, str(rng.randrange(1, 40))),
                (18, "Microsoft Office Word"), (12, FILETIME_2024 - rng.randrange(1 << 40)),
                (13, FILETIME_2024), (14, rng.randrange(1, 300)), (15, rng.randrange(100, 90000))])),
            (("\x05DocumentSummaryInformation",), property_set(DOC_SUMMARY_FMTID, [
                (1, 1252), (15, "Example Corp"), (23, 0x000C0000), (19, 0)]))]

def comp_obj(name, prog_id):
    text = lambda s: struct.pack("<I", len(s) + 1) + s.encode() + b"\0"
    return (struct.pack("<HHI", 1, 0xFFFE, 0x00000A03) + b"\xff" * 4 + bytes(16) + text(name)
            + text("Biff8" if "Excel" in name else "MSWordDoc") + text(prog_id) + struct.pack("<I", 0x71B239F4))

def word_document(rng, paras, pictures):
    """A Word 97 shape: the FIB and 8-bit text in WordDocument, formatting
    pages of 512 bytes after the text, a table stream and a data stream."""
    text = "\r".join(paras).encode("cp1252", "replace") + b"\r"
    fib = bytearray(0x600)
    struct.pack_into("<HHHHH", fib, 0, 0xA5EC, 0x00C1, 0x6027, 0x0409, 0)
    struct.pack_into("<HHI", fib, 10, 0x1200 | 0x0200, 0x00BF, 0)
    struct.pack_into("<II", fib, 24, 0x600, 0x600 + len(text))
    wd = bytearray(fib) + text
    wd += b"\0" * (-len(wd) % 512)
    fc = 0x600
    while fc < 0x600 + len(text):
        runs = rng.randrange(3, 20)
        page = bytearray(512)
        fcs = sorted(rng.sample(range(fc + 1, fc + 4000), runs))
        for k, v in enumerate([fc] + fcs):
            struct.pack_into("<I", page, 4 * k, v)
        for k in range(runs):
            page[4 * (runs + 1) + k] = (511 - 8 * (k + 1)) // 2
            page[511 - 8 * (k + 1):511 - 8 * k] = bytes([6, 0x35, 0x08, 1, 0x43, 0x08, 24, 0])
        page[511] = runs
        wd += page
        fc = fcs[-1]
    fonts = ["Times New Roman", "Symbol", "Arial", "Calibri", "Cambria Math", "Courier New"]
    table = bytearray(b"\x12\x00")
    for i, style in enumerate(["Normal", "heading 1", "heading 2", "Default Paragraph Font", "Table Normal",
                               "No List", "Title", "Hyperlink", "Footer", "Header"]):
        name = style.encode("utf-16-le")
        table += struct.pack("<HHHH", 10 + len(name), 0x0FFF if i else 0, 0x1001, 0x2000) + name + b"\0\0"
    for f in fonts:
        name = f.encode("utf-16-le") + b"\0\0"
        table += bytes([39 + len(name), 0x16, 0x90, 0x01, 0, 2, 2, 6, 3, 5, 4, 5, 2, 3, 4]) + bytes(25) + name
    table += b"\x02" + struct.pack("<I", 20) + struct.pack("<II", 0, len(text)) + struct.pack("<HIH", 0x40, 0x40000600, 0)
    table += bytes(rng.randrange(200, 3000))
    streams = [(("WordDocument",), bytes(wd)), (("1Table",), bytes(table)),
               (("\x01CompObj",), comp_obj("Microsoft Word 97-2003 Document", "Word.Document.8")),
               (("ObjectPool",), None)] + summary_streams(rng, paras[0][:60])
    if pictures:
        data = bytearray()
        for p in pictures:
            blob = open(p, "rb").read()
            data += struct.pack("<IHHHH", 68 + len(blob), 68, 0x64, 1000, 1000) + bytes(56) + blob
        streams.append((("Data",), bytes(data)))
    return streams

def workbook(rng, rows):
    """BIFF8 records: the sheet's cells as NUMBER and LABELSST records."""
    def rec(kind, body):
        return struct.pack("<HH", kind, len(body)) + body
    strings = [sentence(rng, rng.randrange(1, 4)) for _ in range(200)]
    sst = struct.pack("<II", rows, len(strings)) + b"".join(
        struct.pack("<HB", len(s), 0) + s.encode("latin-1", "replace") for s in strings)
    out = bytearray(rec(0x0809, struct.pack("<HHHHII", 0x0600, 5, 0x2775, 0x07CC, 0x000100C1, 0x00000406)))
    out += rec(0x0042, struct.pack("<H", 1252)) + rec(0x003D, bytes(18)) + rec(0x0031, struct.pack("<HHHHBBBB", 200, 0, 0x7FFF, 400, 0, 0, 0, 0) + b"\x05\x00Arial")
    for k in range(0, len(sst), 8224):
        out += rec(0x00FC if k == 0 else 0x003C, sst[k:k + 8224])
    out += rec(0x0085, struct.pack("<IBB", len(out) + 40, 0, 0) + b"\x06\x00Sheet1") + rec(0x000A, b"")
    out += rec(0x0809, struct.pack("<HHHHII", 0x0600, 0x10, 0x2775, 0x07CC, 0x000100C1, 0x00000406))
    out += rec(0x0200, struct.pack("<IIHHH", 0, rows, 0, 6, 0))
    for r in range(rows):
        out += rec(0x0208, struct.pack("<HHHHHHHH", r, 0, 6, 0x00FF, 0, 0, 0x0100, 0x000F))
        out += rec(0x00FD, struct.pack("<HHHI", r, 0, 0x15, rng.randrange(len(strings))))
        for c in range(1, 6):
            out += rec(0x0203, struct.pack("<HHHd", r, c, 0x0F + c, round(rng.uniform(-5000, 90000), 2)))
    out += rec(0x023E, struct.pack("<HHHHHHI", 0x06B6, 0, 0, 0x40, 0, 0, 0)) + rec(0x000A, b"")
    return bytes(out)

def msi_package(rng, cab_members, names):
    """An installer's shape: string pool, table streams of 16-bit columns,
    summary information and an embedded cabinet of compressed members."""
    pool = sorted(set(names))
    string_data = b"".join(s.encode() for s in pool)
    string_pool = struct.pack("<HH", 1252, 0) + b"".join(struct.pack("<HH", len(s), rng.randrange(1, 9)) for s in pool)
    streams = [(("!_StringData",), string_data), (("!_StringPool",), string_pool)]
    for t, cols in (("!_Tables", 1), ("!_Columns", 4), ("!File", 6), ("!Component", 5), ("!Directory", 3),
                    ("!Registry", 6), ("!Feature", 8), ("!Property", 2)):
        n = rng.randrange(10, 400)
        streams.append(((t,), b"".join(struct.pack("<H", rng.randrange(1, len(pool) + 1)) for _ in range(n * cols))))
    cab = bytearray(b"MSCF" + bytes(4) + struct.pack("<I", 0) + bytes(4) + struct.pack("<I", 44) + bytes(4)
                    + struct.pack("<BBHHHHH", 3, 1, 1, len(cab_members), 0, 0x1234, 0))
    for p in cab_members:
        cab += open(p, "rb").read()
    struct.pack_into("<I", cab, 8, len(cab))
    streams.append((("Binary.cab1",), bytes(cab)))
    streams.append((("\x05SummaryInformation",), property_set(SUMMARY_FMTID, [
        (1, 1252), (2, "Installation Database"), (3, pool[0]), (4, "Example Corp"), (7, "x64;1033"),
        (9, "{" + seeded_uuid(rng.randrange(1 << 30)).upper() + "}"), (12, FILETIME_2024), (14, 500), (15, 2), (19, 2)])))
    return streams

def outlook_message(rng, subject, body, attachments):
    """A saved mail: property streams, a recipient and attachment storages."""
    def props(n):
        out = bytearray(bytes(32 if n == "top" else 8))
        for _ in range(rng.randrange(10, 40)):
            out += struct.pack("<HHIQ", rng.choice([0x0003, 0x000B, 0x0040, 0x0102, 0x001F]),
                               rng.randrange(0x0E00, 0x3FFF), 6, rng.getrandbits(40))
        return bytes(out)
    streams = [(("__properties_version1.0",), props("top")),
               (("__substg1.0_0037001F",), subject.encode("utf-16-le")),
               (("__substg1.0_1000001F",), body.encode("utf-16-le")),
               (("__substg1.0_0C1F001F",), f"{rng.choice(words())}@example.org".encode("utf-16-le")),
               (("__nameid_version1.0", "__substg1.0_00020102"), bytes(16 * rng.randrange(1, 8))),
               (("__nameid_version1.0", "__substg1.0_00030102"), rng.randbytes(8 * rng.randrange(2, 30))),
               (("__recip_version1.0_#00000000", "__properties_version1.0"), props("sub")),
               (("__recip_version1.0_#00000000", "__substg1.0_3001001F"), sentence(rng, 2).encode("utf-16-le"))]
    for i, p in enumerate(attachments):
        s = f"__attach_version1.0_#{i:08X}"
        streams += [((s, "__properties_version1.0"), props("sub")),
                    ((s, "__substg1.0_3707001F"), os.path.basename(p).encode("utf-16-le")),
                    ((s, "__substg1.0_37010102"), open(p, "rb").read())]
    return streams

def sqlite_shaped(seed, target_bytes, page_size=4096, auto_vacuum=None, blobs=(), tables=0, delete_share=0.0,
                  wal=False):
    """The SQLite shapes of the compound tree. Returns {suffix: bytes}: the
    database and, for a WAL database copied while open, its -wal file."""
    rng = random.Random(seed)
    w = words()
    with tempfile.TemporaryDirectory() as tmp:
        path = os.path.join(tmp, "db.sqlite")
        con = sqlite3.connect(path, isolation_level=None)
        con.execute(f"PRAGMA page_size = {page_size}")
        if auto_vacuum:
            con.execute(f"PRAGMA auto_vacuum = {auto_vacuum}")
        if wal:
            con.execute("PRAGMA journal_mode = WAL")
            con.execute("PRAGMA wal_autocheckpoint = 0")
        con.execute("CREATE TABLE notes (id INTEGER PRIMARY KEY, folder INTEGER, title TEXT, body TEXT, changed INTEGER)")
        con.execute("CREATE INDEX notes_by_folder ON notes(folder, changed)")
        for i in range(tables):
            con.execute(f"CREATE TABLE setting_{i:04d} (key TEXT PRIMARY KEY, value TEXT, kind INTEGER) WITHOUT ROWID"
                        if i % 3 == 0 else f"CREATE TABLE log_{i:04d} (id INTEGER PRIMARY KEY, at INTEGER, line TEXT)")
            for k in range(rng.randrange(0, 6)):
                con.execute(f"INSERT INTO {'setting' if i % 3 == 0 else 'log'}_{i:04d} VALUES (?,?,?)",
                            (f"{rng.choice(w)}.{k}", rng.randrange(1 << 31), sentence(rng, rng.randrange(2, 10)))
                            if i % 3 == 0 else (k + 1, 1700000000 + rng.randrange(1 << 24), sentence(rng, 6)))
        if blobs:
            con.execute("CREATE TABLE attachments (id INTEGER PRIMARY KEY, name TEXT, data BLOB)")
            for p in blobs:
                con.execute("INSERT INTO attachments (name, data) VALUES (?,?)",
                            (os.path.basename(p), open(p, "rb").read()))

        def grow(limit, batches=1 << 30):
            while batches and os.path.getsize(path) + (os.path.getsize(path + "-wal") if wal and os.path.exists(path + "-wal") else 0) < limit:
                batches -= 1
                con.execute("BEGIN")
                for _ in range(200):
                    con.execute("INSERT INTO notes (folder, title, body, changed) VALUES (?,?,?,?)",
                                (rng.randrange(1, 30), sentence(rng, rng.randrange(2, 8)),
                                 "\n".join(sentence(rng, rng.randrange(5, 30)) for _ in range(rng.randrange(1, 8))),
                                 1700000000 + rng.randrange(30000000)))
                con.execute("COMMIT")
        grow(target_bytes // 2 if wal else target_bytes)
        if wal:
            con.execute("PRAGMA wal_checkpoint(TRUNCATE)")
            grow(target_bytes)
        if delete_share:
            # Rows here and there (free space inside pages) and runs of rows
            # (whole pages on the free list).
            ids = [r[0] for r in con.execute("SELECT id FROM notes")]
            gone = [i for i in ids if rng.random() < delete_share or (i // 600) % 4 == 1]
            con.execute("BEGIN")
            con.executemany("DELETE FROM notes WHERE id = ?", [(i,) for i in sorted(gone)])
            con.execute("COMMIT")
            # A few rows written since: some free pages taken again, most not.
            grow(1 << 40, batches=5)
        out = {"": open(path, "rb").read()}
        if wal:
            out["-wal"] = settle_wal(bytearray(open(path + "-wal", "rb").read()), seed)
        con.close()
        return out

def settle_wal(wal, seed):
    """SQLite draws the WAL's salts at random: fixed ones, checksums made again."""
    be = struct.unpack_from(">I", wal, 0)[0] & 1
    fmt = ">II" if be else "<II"
    page = struct.unpack_from(">I", wal, 8)[0]

    def checksum(data, s0, s1):
        for a, b in struct.iter_unpack(fmt, data):
            s0 = (s0 + a + s1) & 0xFFFFFFFF
            s1 = (s1 + b + s0) & 0xFFFFFFFF
        return s0, s1
    old_salt = bytes(wal[16:24])
    wal[16:24] = random.Random(seed).randbytes(8)
    s = checksum(wal[0:24], 0, 0)
    struct.pack_into(">II", wal, 24, *s)
    off = 32
    while off + 24 + page <= len(wal) and wal[off + 8:off + 16] == old_salt:
        wal[off + 8:off + 16] = wal[16:24]
        s = checksum(wal[off:off + 8] + wal[off + 24:off + 24 + page], *s)
        struct.pack_into(">II", wal, off + 16, *s)
        off += 24 + page
    return bytes(wal)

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

def build_disk_images():
    t = Tree("disk-images")
    tools = {"ext4": have("mke2fs", "debugfs"), "FAT": have("mkfs.vfat", "mcopy", "mmd"),
             "NTFS": have("mkntfs", "ntfscp", "faketime"), "qemu-img": have("qemu-img"), "partition table": have("sfdisk")}
    for what, ok in tools.items():
        if not ok:
            print(f"  no {what} tools here: the images that need them are left out")
    progs = [p for p in small(programs()) if usable(p)]
    libs = [p for p, _ in libraries() if usable(p)]
    dlls = [p for p, _ in windows_programs() if usable(p)]
    texts = [p for p in by_ext(["/usr/share/doc"], "/copyright", ".txt", ".md") if usable(p)]
    gz = [p for p in by_ext(["/usr/share/doc", "/usr/share/man"], ".gz") if usable(p)]
    pics = [p for p in by_ext(PICTURE_ROOTS, ".png", ".jpg") if usable(p)]
    configs = [p for p in etc_configs() if usable(p)]
    seed = t.seed * 10
    with tempfile.TemporaryDirectory(dir=work_dir) as tmp:
        img = lambda name: os.path.join(tmp, name)
        take = lambda path: open(path, "rb").read()
        if tools["ext4"]:
            # A system disk: programs and libraries over zeros, 4 KiB blocks.
            files = ([("usr/bin", p) for p in fill_list(progs, 14 << 20)] + [("usr/lib", p) for p in fill_list(libs, 7 << 20)]
                     + [("etc", p) for p in fill_list(configs, 1 << 19)])
            ext4_image(img("root.img"), 40 << 20, files, seed + 1, label="root")
            t.add_bytes("VMs/debian-root.img", take(img("root.img")), "disk-image")
            # A home folder on a used disk, 1 KiB blocks: structures every 8 MiB group.
            files = [("home/user/Documents", p) for p in fill_list(texts, 3 << 20)] + \
                    [("home/user/Pictures", p) for p in fill_list(pics, 3 << 20)]
            ext4_image(img("home.img"), 16 << 20, files, seed + 2, stale=True, block=1024, label="home")
            t.add_bytes("Backups/home-1k.img", take(img("home.img")), "disk-image-used")
            if tools["qemu-img"]:
                files = [("srv/docs", p) for p in fill_list(gz, 6 << 20)] + [("srv/bin", p) for p in fill_list(progs[1::2], 6 << 20)]
                ext4_image(img("server.img"), 32 << 20, files, seed + 3, stale=True, label="srv")
                t.add_bytes("VMs/server-data.qcow2", qemu_image(img("server.img"), "qcow2", seed + 3), "disk-image-used")
        if tools["ext4"] and tools["qemu-img"]:
            # Mail servers' disks of one make: thousands of small files,
            # inode tables full over a chunk or two thirds of it, records of
            # 256 bytes whose fixed fields hold the same bytes in all.
            tiny = [p for p, s in files_under("/usr/share") if s < 900 and usable(p)]
            for k, (fmt, name, count) in enumerate((("vpc", "VMs/mail-a.vhd", 6000), ("vpc", "VMs/mail-b.vhd", 4300),
                                                     ("vhdx", "Backups/mail-c.vhdx", 5000))):
                files = [("Maildir/cur", p, f"{n:05d}.{os.path.basename(p)}")
                         for n, p in enumerate(spread_order(tiny[k::3], count)[:count])]
                ext4_image(img("mail.img"), 16 << 20, files, seed + 12 + k, block=1024, label="mail", inodes=8000)
                t.add_bytes(name, qemu_image(img("mail.img"), fmt, seed + 12 + k, ["-o", "block_size=1M"] * (fmt == "vhdx")),
                            "disk-image")
        if tools["FAT"]:
            files = [("WINDOWS/system32", p) for p in fill_list(dlls, 20 << 20)] + \
                    [("Users/Public/Documents", p) for p in fill_list(texts[1::2], 2 << 20)]
            fat_image(img("fat32.img"), 36 << 20, files, seed + 4, 32, label="WINXP")
            if tools["qemu-img"]:
                t.add_bytes("VMs/winxp-c.vmdk", qemu_image(img("fat32.img"), "vmdk", seed + 4), "disk-image")
            else:
                t.add_bytes("VMs/winxp-c.img", take(img("fat32.img")), "disk-image")
            files = [("DCIM", p) for p in fill_list(pics[1::2], 5 << 20)] + [("Docs", p) for p in fill_list(gz[1::2], 4 << 20)]
            fat_image(img("fat16.img"), 20 << 20, files, seed + 5, 16, stale=True, label="CAMERA")
            if tools["qemu-img"]:
                t.add_bytes("VMs/camera-card.vhd", qemu_image(img("fat16.img"), "vpc", seed + 5), "disk-image-used")
            files = [("", p) for p in fill_list(texts[2::3], 1 << 20)]
            fat_image(img("floppy.img"), 1474560, files, seed + 6, 12, label="FLOPPY")
            t.add_bytes("Disks/floppy.img", take(img("floppy.img")), "disk-image")
        if tools["NTFS"]:
            ntfs_image(img("ntfs.img"), 40 << 20, fill_list(dlls[1::2], 18 << 20), seed + 7)
            if tools["qemu-img"]:
                t.add_bytes("VMs/win10.vhdx", qemu_image(img("ntfs.img"), "vhdx", seed + 7, ["-o", "block_size=1M"]),
                            "disk-image")
        if tools["partition table"] and tools["FAT"]:
            # A stick: an MBR and one FAT partition, over what was there before.
            files = [("Backup", p) for p in fill_list(configs[1::2], 1 << 20)] + [("Music", p) for p in fill_list(pics[2::3], 6 << 20)]
            fat_image(img("stick-part.img"), 22 << 20, files, seed + 8, 16, stale=True, label="STICK")
            partitioned_disk(img("stick.img"), 24 << 20, "dos", [("e", img("stick-part.img"))], seed + 8, stale=True)
            t.add_bytes("Disks/usb-stick.img", take(img("stick.img")), "disk-image-used")
        if tools["partition table"] and tools["ext4"] and tools["NTFS"]:
            # A GPT disk with a Linux and a Windows partition.
            ext4_image(img("gpt-linux.img"), 14 << 20, [("opt/tools", p) for p in fill_list(progs[2::3], 8 << 20)], seed + 9,
                       label="linux")
            ntfs_image(img("gpt-win.img"), 20 << 20, fill_list(dlls[2::3], 10 << 20), seed + 10, label="Data")
            partitioned_disk(img("gpt.img"), 40 << 20, "gpt",
                             [("0FC63DAF-8483-4772-8E79-3D69D8477DE4", img("gpt-linux.img")),
                              ("EBD0A0A2-B9E5-4433-87C0-68B6B72699C7", img("gpt-win.img"))], seed + 9)
            t.add_bytes("Disks/gpt-disk.img", take(img("gpt.img")), "disk-image")
        if tools["qemu-img"]:
            # Disks just created and never written.
            for fmt, size, name in (("qcow2", "2G", "new-disk.qcow2"), ("vmdk", "2G", "new-disk.vmdk"), ("vpc", "1G", "new-disk.vhd")):
                t.add_bytes(f"VMs/{name}", qemu_image(None, fmt, seed + 11, size=size), "disk-image")
    add_small_mix(t, seed, texts=20, progs=10, pics=10, dbs=1)
    t.finish()

def build_compound():
    t = Tree("compound")
    rng = random.Random(t.seed)
    seed = t.seed * 10
    for p in sorted(glob.glob("/usr/share/cmake*/Templates/*.vsmacros")):
        t.add_file("Templates", p, "compound")
    copyrights = by_ext(["/usr/share/doc"], "/copyright")
    pics = [p for p in by_ext(PICTURE_ROOTS, ".png", ".jpg") if os.path.getsize(p) > 10000]
    gz = by_ext(["/usr/share/doc", "/usr/share/man"], ".gz")

    def paragraphs(k, size):
        out, total = [], 0
        for p in spread_order(copyrights[k::7], len(copyrights)):
            for para in paragraphs_of(p, 1000):
                out.append(para)
                total += len(para) + 1
            if total >= size:
                break
        return out

    # Word documents: text alone or with pictures, 512 and 4096-byte sectors,
    # some saved over (free sectors of stale bytes between the streams).
    for i, (text, npics, shift, stale_every) in enumerate([
            (6000, 0, 9, 0), (40000, 0, 9, 7), (120000, 0, 9, 0), (300000, 0, 12, 0), (900000, 0, 9, 31),
            (1500000, 0, 9, 0), (20000, 3, 9, 0), (60000, 12, 9, 113), (30000, 30, 12, 0), (200000, 60, 9, 17),
            (80000, 90, 9, 0), (10000, 6, 12, 5), (3000000, 0, 9, 0), (400000, 400, 9, 61)]):
        chosen = spread_order(pics[i % 5::5] if npics < 100 else pics, npics)[:npics]
        stale = stale_content(seed + i, 1 << 20) if stale_every else b""
        data = compound_file(word_document(rng, paragraphs(i % 7, text), chosen), shift, stale, stale_every)
        t.add_bytes(f"Documents/Word/report-{i + 1}.doc", data, "compound")
    # Workbooks of BIFF records, up to past the 109 FAT sectors the header lists.
    for i, (rows, shift) in enumerate([(300, 9), (2500, 9), (9000, 12), (20000, 9), (40000, 9), (62000, 9)]):
        streams = [(("Workbook",), workbook(rng, rows)),
                   (("\x01CompObj",), comp_obj("Microsoft Excel 2003 Worksheet", "Excel.Sheet.8"))]
        streams += summary_streams(rng, f"Budget {2018 + i}")
        t.add_bytes(f"Documents/Excel/budget-{2018 + i}.xls", compound_file(streams, shift), "compound")
    # Installers carrying a cabinet of compressed files.
    for i, (budget, shift) in enumerate([(700000, 9), (4 << 20, 9), (12 << 20, 12)]):
        members = fill_list(gz[i::3], budget)
        names = [os.path.basename(p) for p in members] + words()[i * 300:(i + 1) * 300]
        msi = compound_file(msi_package(rng, members, names), shift,
                            clsid=uuid.UUID("000C1084-0000-0000-C000-000000000046").bytes_le)
        t.add_bytes(f"Downloads/setup-{i + 1}.msi", msi, "compound")
    # Saved mails with attachments.
    attach = spread_order(pics + [p for p in by_ext(["/usr"], ".pdf")], 40)
    big = fill_list([p for p, s in programs() if 1 << 20 < s < 3 << 20], 6 << 20)
    for i in range(10):
        chosen = attach[i * 3:i * 3 + i % 4] + big[i // 4:i // 4 + 1] * (i % 4 == 3)
        body = "\r\n\r\n".join(sentence(rng, rng.randrange(10, 60)) for _ in range(rng.randrange(2, 40)))
        t.add_bytes(f"Mail/message-{i + 1}.msg",
                    compound_file(outlook_message(rng, sentence(rng, rng.randrange(3, 9)), body, chosen)), "compound")
    # SQLite shapes the mail tree has not: a WAL database copied while open,
    # pointer-map pages, small and large pages, blobs over long overflow
    # chains, hundreds of near-empty tables, free pages left by deletes.
    blobs = fill_list([p for p, s in programs() + libraries() if s > 1 << 20], 24 << 20)
    for i, (name, kw) in enumerate([
            ("notes-wal.db", dict(target_bytes=6 << 20, wal=True)),
            ("autovacuum-full.sqlite", dict(target_bytes=4 << 20, auto_vacuum="FULL", delete_share=0.3)),
            ("pages-512.sqlite", dict(target_bytes=3 << 20, page_size=512)),
            ("pages-8192.sqlite", dict(target_bytes=5 << 20, page_size=8192)),
            ("pages-32768.sqlite", dict(target_bytes=6 << 20, page_size=32768)),
            ("attachments.sqlite", dict(target_bytes=1 << 20, blobs=blobs)),
            ("settings-many-tables.sqlite", dict(target_bytes=1 << 20, tables=700)),
            ("fragmented.sqlite", dict(target_bytes=8 << 20, delete_share=0.6))]):
        for suffix, data in sqlite_shaped(seed + 100 + i, **kw).items():
            t.add_bytes(f"Databases/{name}{suffix}", data, "database")
    add_small_mix(t, seed, texts=20, progs=10, pics=10, dbs=1)
    t.finish()

# --- photos ------------------------------------------------------------------

def wallpaper_pictures():
    """The photographs and pictures of Debian's wallpaper packages, fetched once
    into WORK_DIR/.wallpapers (apt-get download; the packages are not installed)."""
    cache = os.path.join(work_dir, ".wallpapers")
    unpacked = os.path.join(cache, "x")
    if not os.path.isdir(unpacked):
        os.makedirs(cache, exist_ok=True)
        packages = ["gnome-backgrounds", "plasma-workspace-wallpapers", "mate-backgrounds", "ukui-wallpapers"]
        subprocess.run(["apt-get", "download", "-q"] + packages, cwd=cache, check=True, stdout=subprocess.DEVNULL)
        for deb in sorted(glob.glob(os.path.join(cache, "*.deb"))):
            subprocess.run(["dpkg-deb", "-x", deb, unpacked + ".part"], check=True)
        os.rename(unpacked + ".part", unpacked)
    return [p for p, _ in files_under(unpacked) if p.lower().endswith((".jpg", ".jpeg", ".png"))]

def picture_name(p):
    # .../wallpapers/Flow/contents/images_dark/5120x2880.jpg -> Flow-images_dark-5120x2880.jpg
    parts = p.split(os.sep)
    if "contents" in parts:
        i = parts.index("contents")
        return f"{parts[i - 1]}-{parts[i + 1]}-{parts[-1]}"
    return parts[-1]

def reencoded(path, *commands):
    """`path` through a pipeline of libjpeg-turbo's tools, or None without them."""
    data = open(path, "rb").read()
    for command in commands:
        if not shutil.which(command[0]):
            return None
        data = subprocess.run(list(command), input=data, stdout=subprocess.PIPE, check=True).stdout
    return data

def build_photos():
    t = Tree("photos")
    pictures = wallpaper_pictures()
    jpegs = [p for p in pictures if not p.lower().endswith(".png")]
    pngs = [p for p in pictures if p.lower().endswith(".png")]
    for p in jpegs:
        t.add_file("Pictures/Wallpapers", p, "photo", picture_name(p))
    for p in pngs:
        t.add_file("Pictures/Screenshots", p, "picture", picture_name(p))
    # Other encodings of the large ones, as cameras and editors write them:
    # progressive, with restart markers, and baseline at camera quality.
    large = [p for p in jpegs if os.path.getsize(p) > 1 << 20]
    for p in large:
        name = picture_name(p)
        for folder, commands in [
                ("Pictures/Progressive", [["jpegtran", "-progressive", "-copy", "all"]]),
                ("Pictures/Restart", [["jpegtran", "-restart", "4", "-copy", "all"]]),
                ("Pictures/Camera", [["djpeg", "-ppm"], ["cjpeg", "-quality", "92", "-sample", "2x1", "-restart", "1"]])]:
            data = reencoded(p, *commands)
            if data is not None:
                t.add_bytes(f"{folder}/{name}", data, "photo", f"{' | '.join(' '.join(c) for c in commands)} < {p}")
    t.finish()

BUILDERS = {"photos": build_photos, "mail": build_mail, "near-twins": build_near_twins, "mixed": build_mixed, "binaries": build_binaries, "text-heavy": build_text_heavy,
            "large-single": build_large_single, "disk-images": build_disk_images, "compound": build_compound}
for name in wanted:
    print(f"Building {name} in {os.path.join(work_dir, name)} ...", flush=True)
    BUILDERS[name]()
PY
