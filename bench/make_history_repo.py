#!/usr/bin/python3
"""Writes a git fast-import stream for a synthetic repository to stdout.

Same seed, same stream, so the repository (and its commit ids) is the same
on every machine. It has files of mixed sizes in nested directories, files
the upload leaves out (images, node_modules, build output), a long history
of small changes, renames, side branches merged back, deletions and
re-additions, one large file, and two libraries with histories of their own
that subtree merges bring in again and again, one under 3rdparty/ (first in
the tree, so the upload needs its dates early) and one under third_party/:
their SUBTREE_FILES files (default 130, split between the two) are touched
by merges only, so no commit of their own dates them. With REVISION_NAMES
(default 0) it also holds that many test fixtures whose names hold ".."
(such as "t/fixtures/diff.case1..side", where a branch "side" exists), and a
submodule, as large public repositories do.

    make_history_repo.py FILES COMMITS LARGE_BYTES SEED [SUBTREE_FILES [REVISION_NAMES]] |
        git fast-import
"""
import random
import sys

WORDS = ("int", "return", "static", "const", "void", "char", "struct", "if", "else",
         "for", "while", "value", "count", "buffer", "size", "index", "node", "list",
         "error", "result", "config", "path", "name", "data", "read", "write", "open")
ZONES = ("+0000", "+0200", "-0500", "+0530", "-0800")
LEFT_OUT = ("assets/img{0}.png", "node_modules/pkg{0}/index.js", "build/out{0}.o",
            "docs/manual{0}.pdf", "fonts/face{0}.ttf")


def text(rng, size):
    lines = []
    total = 0
    while total < size:
        line = " ".join(rng.choice(WORDS) for _ in range(rng.randint(3, 12)))
        lines.append(line)
        total += len(line) + 1
    return ("\n".join(lines) + "\n").encode()


def random_bytes(rng, size):
    """Incompressible bytes; in pieces beyond what one call can make, and
    whole below that, so that the smaller repositories stay as they were."""
    piece = 1 << 24
    if size < piece:
        return rng.randbytes(size)
    return b"".join(rng.randbytes(min(piece, size - at)) for at in range(0, size, piece))


def file_size(rng):
    roll = rng.random()
    if roll < 0.70:
        return rng.randint(200, 8 * 1024)
    if roll < 0.97:
        return rng.randint(8 * 1024, 64 * 1024)
    return rng.randint(64 * 1024, 512 * 1024)


class Stream:
    def __init__(self, out):
        self.out = out
        self.mark = 0

    def write(self, data):
        self.out.write(data if isinstance(data, bytes) else data.encode())

    def data(self, payload):
        self.write(f"data {len(payload)}\n")
        self.write(payload)
        self.write("\n")

    def commit(self, branch, when, zone, message, parents, changes):
        """changes: (op, path, payload/new path/commit) tuples: M, D, R or G (a gitlink)."""
        self.mark += 1
        self.write(f"commit refs/heads/{branch}\nmark :{self.mark}\n")
        self.write(f"committer Bench <bench@example.com> {when} {zone}\n")
        self.data(message.encode())
        if parents:
            self.write(f"from :{parents[0]}\n")
            for parent in parents[1:]:
                self.write(f"merge :{parent}\n")
        for op, path, extra in changes:
            if op == "M":
                self.write(f"M 100644 inline {path}\n")
                self.data(extra)
            elif op == "G":
                self.write(f"M 160000 {extra} {path}\n")
            elif op == "D":
                self.write(f"D {path}\n")
            else:
                self.write(f'R "{path}" "{extra}"\n')
        self.write("\n")
        return self.mark


class Library:
    """A project of its own, merged into main under a prefix from time to time."""

    def __init__(self, rng, name, prefix, files):
        self.name = name
        self.prefix = prefix
        self.tree = {}
        for i in range(files):
            where = rng.choice(("src", "include", "src/detail", "tests", ""))
            path = f"{where}/{name}_{i}.c" if where else f"{name}_{i}.txt"
            self.tree[path] = text(rng, file_size(rng))
        # About a third never change after the first merge, so their dates go
        # back to it, deep in the history.
        self.frozen = set(rng.sample(sorted(self.tree), len(self.tree) // 3))
        self.head = None
        self.merged = None
        self.changed = set(self.tree)

    def commit(self, out, rng, when, zone):
        if self.head is None:
            changes = [("M", path, payload) for path, payload in sorted(self.tree.items())]
        else:
            changes = []
            movable = sorted(set(self.tree) - self.frozen)
            for path in rng.sample(movable, rng.randint(1, 3)):
                self.tree[path] = self.tree[path] + text(rng, rng.randint(40, 300))
                self.changed.add(path)
                changes.append(("M", path, self.tree[path]))
        parents = [self.head] if self.head else []
        self.head = out.commit(self.name, when, zone, f"{self.name} change", parents, changes)

    def merge_into(self, out, head, when, zone):
        """A subtree merge: main's tree with this library's under the prefix."""
        changes = [("M", self.prefix + path, self.tree[path]) for path in sorted(self.changed)]
        self.changed = set()
        message = f"Merge {self.name} into {self.prefix}"
        self.merged = self.head
        return out.commit("main", when, zone, message, [head, self.head], changes)


def main():
    files, commits, large_bytes, seed = (int(arg) for arg in sys.argv[1:5])
    subtree_files = int(sys.argv[5]) if len(sys.argv) > 5 else 130
    revision_names = int(sys.argv[6]) if len(sys.argv) > 6 else 0
    rng = random.Random(seed)
    out = Stream(sys.stdout.buffer)
    libraries = []
    if subtree_files > 0:
        libraries = [Library(rng, "liba", "3rdparty/liba/", (subtree_files + 1) // 2),
                     Library(rng, "libb", "third_party/libb/", subtree_files // 2)]

    tree = {}
    for i in range(files):
        depth = rng.randint(0, 4)
        dirs = "/".join(f"d{rng.randint(0, 9)}" for _ in range(depth))
        ext = rng.choice((".c", ".h", ".py", ".md", ".txt", ".go", ".js"))
        path = f"{dirs}/file{i}{ext}" if dirs else f"file{i}{ext}"
        tree[path] = text(rng, file_size(rng))
    for i in range(max(files // 20, 1)):
        tree[rng.choice(LEFT_OUT).format(i)] = text(rng, rng.randint(100, 4000))

    when = 1_500_000_000
    # Drawn from a generator of their own, so the rest of the repository is
    # the same with them as without them.
    fixtures = random.Random(seed + 1)
    for i in range(revision_names):
        name = f"t/fixtures/diff.case{i}..side" if i % 2 else f"t/fixtures/log_--format{i}..HEAD~1"
        tree[name] = text(fixtures, fixtures.randint(200, 4000))
    head = out.commit("main", when, "+0000", "import", [],
                      [("M", path, payload) for path, payload in sorted(tree.items())])
    if revision_names:
        # A submodule: its commit is not in this repository, as in a clone
        # that did not fetch it.
        when += 60
        head = out.commit("main", when, "+0000", "submodule", [head], [
            ("M", ".gitmodules", b'[submodule "sha1collisiondetection"]\n'
             b"\tpath = sha1collisiondetection\n\turl = https://example.com/dep.git\n"),
            ("G", "sha1collisiondetection", "0123456789abcdef0123456789abcdef01234567")])
    small = [path for path, payload in tree.items() if len(payload) < 16 * 1024]
    deleted = []
    made = 1
    while made < commits:
        when += rng.randint(60, 7200)
        zone = rng.choice(ZONES)
        roll = rng.random()
        if libraries and rng.random() < 0.06 and made + 2 < commits:
            # A library's own commit; every eighth or so is merged into main
            # at once, the first one bringing the library in.
            library = libraries[0] if roll < 0.5 else libraries[1]
            library.commit(out, rng, when, zone)
            made += 1
            if library.merged is None or rng.random() < 0.12:
                when += rng.randint(60, 600)
                head = library.merge_into(out, head, when, zone)
                made += 1
        elif made == commits // 3 and large_bytes > 0:
            # Incompressible, so its pack holds it whole.
            head = out.commit("main", when, zone, "large file", [head],
                              [("M", "data/large.log", random_bytes(rng, large_bytes))])
            made += 1
        elif roll < 0.02 and made + 4 < commits:
            # A side branch of three commits, merged back; its commits are
            # newer than main's last one.
            side = head
            touched = {}
            for step in range(3):
                path = rng.choice(small)
                touched[path] = tree[path] + text(rng, rng.randint(40, 400))
                side = out.commit("side", when + step * 60, zone, "side", [side],
                                  [("M", path, touched[path])])
            main_path = rng.choice(small)
            tree[main_path] = tree[main_path] + text(rng, 100)
            head = out.commit("main", when + 30, zone, "main meanwhile", [head],
                              [("M", main_path, tree[main_path])])
            tree.update(touched)
            head = out.commit("main", when + 300, zone, "merge side", [head, side],
                              [("M", path, payload) for path, payload in touched.items()])
            when += 300
            made += 5
        elif roll < 0.03:
            old = rng.choice(small)
            new = old.rsplit("/", 1)[0] + f"/renamed{made}.txt" if "/" in old else f"renamed{made}.txt"
            tree[new] = tree.pop(old)
            small[small.index(old)] = new
            head = out.commit("main", when, zone, "rename", [head], [("R", old, new)])
            made += 1
        elif roll < 0.04 and len(small) > 100:
            path = small.pop(rng.randrange(len(small)))
            deleted.append((path, tree.pop(path)))
            head = out.commit("main", when, zone, "delete", [head], [("D", path, None)])
            made += 1
        elif roll < 0.05 and deleted:
            path, payload = deleted.pop(0)
            tree[path] = payload + b"back\n"
            small.append(path)
            head = out.commit("main", when, zone, "re-add", [head], [("M", path, tree[path])])
            made += 1
        else:
            changes = []
            for path in rng.sample(small, rng.randint(1, 2)):
                lines = tree[path].split(b"\n")
                lines[rng.randrange(len(lines))] = text(rng, 60).rstrip(b"\n")
                tree[path] = b"\n".join(lines)
                changes.append(("M", path, tree[path]))
            head = out.commit("main", when, zone, "change", [head], changes)
            made += 1
    out.write(f"reset refs/heads/side\nfrom :{head}\n\n")
    for library in libraries:
        if library.changed:
            when += 600
            head = library.merge_into(out, head, when, "+0000")
    out.write(f"reset refs/heads/main\nfrom :{head}\n\n")


if __name__ == "__main__":
    main()
