#!/usr/bin/python3
"""Writes a git fast-import stream for a synthetic repository to stdout.

Same seed, same stream, so the repository (and its commit ids) is the same
on every machine. It has files of mixed sizes in nested directories, files
the upload leaves out (images, node_modules, build output), a long history
of small changes, renames, side branches merged back, deletions and
re-additions, and one large file.

    make_history_repo.py FILES COMMITS LARGE_BYTES SEED | git fast-import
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
        """changes: (op, path, payload/new path) tuples: M, D or R."""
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
            elif op == "D":
                self.write(f"D {path}\n")
            else:
                self.write(f'R "{path}" "{extra}"\n')
        self.write("\n")
        return self.mark


def main():
    files, commits, large_bytes, seed = (int(arg) for arg in sys.argv[1:5])
    rng = random.Random(seed)
    out = Stream(sys.stdout.buffer)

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
    head = out.commit("main", when, "+0000", "import", [],
                      [("M", path, payload) for path, payload in sorted(tree.items())])
    small = [path for path, payload in tree.items() if len(payload) < 16 * 1024]
    deleted = []
    made = 1
    while made < commits:
        when += rng.randint(60, 7200)
        zone = rng.choice(ZONES)
        roll = rng.random()
        if made == commits // 3 and large_bytes > 0:
            # Incompressible, so its pack holds it whole.
            head = out.commit("main", when, zone, "large file", [head],
                              [("M", "data/large.log", rng.randbytes(large_bytes))])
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


if __name__ == "__main__":
    main()
