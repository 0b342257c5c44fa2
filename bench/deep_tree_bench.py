#!/usr/bin/env python3
"""Peak memory of kbpush walking a hosted tree that nests one directory in
the next, N levels deep, for the GitHub and the GitLab source.

    bench/deep_tree_bench.py [KBPUSH] [DEPTH ...]

A small server on loopback plays both APIs; no file is uploaded, so the
figure is the walk's own. Each run is a fresh kbpush whose peak RSS comes
from wait4.
"""
import json
import os
import subprocess
import sys
import threading
import urllib.parse
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

DEPTH = 0  # set per run


class Api(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def reply(self, value):
        body = json.dumps(value).encode()
        self.send_response(200)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def do_GET(self):
        url = urllib.parse.urlsplit(self.path)
        path, query = url.path, urllib.parse.parse_qs(url.query)
        if path.startswith("/api/v3/"):
            rest = path[len("/api/v3/repos/acme/tools"):]
            if rest == "":
                return self.reply({"name": "tools", "full_name": "acme/tools",
                                   "default_branch": "main",
                                   "html_url": "https://github.example/acme/tools"})
            if rest == "/git/ref/heads/main":
                return self.reply({"object": {"sha": "c1"}})
            if rest == "/git/commits/c1":
                return self.reply({"tree": {"sha": "deep-0"}})
            level = int(rest[len("/git/trees/deep-"):])
            tree = [{"path": "d", "type": "tree", "sha": f"deep-{level + 1}"}] if level < DEPTH else []
            return self.reply({"tree": tree})
        if path == "/api/v4/projects/acme%2Ftools":
            return self.reply({"id": 7, "name": "tools", "path_with_namespace": "acme/tools",
                               "default_branch": "main",
                               "web_url": "https://gitlab.example/acme/tools"})
        if path == "/api/v4/projects/7/repository/tree":
            directory = query.get("path", [""])[0]
            level = 0 if not directory else (len(directory) + 1) // 2
            child = "d" if not directory else directory + "/d"
            return self.reply([{"type": "tree", "path": child}] if level < DEPTH else [])
        self.send_response(404)
        self.send_header("Content-Length", "0")
        self.end_headers()


def peak_rss_kib(args):
    process = subprocess.Popen(args, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                               env={"PATH": os.environ["PATH"], "VELMORA_TOKEN": "v",
                                    "GITLAB_TOKEN": "g"})
    _, status, usage = os.wait4(process.pid, 0)
    if status != 0:
        sys.exit(f"kbpush failed with status {status}: {' '.join(args)}")
    return usage.ru_maxrss


def main():
    global DEPTH
    kbpush = sys.argv[1] if len(sys.argv) > 1 else "build/kbpush"
    depths = [int(d) for d in sys.argv[2:]] or [1, 1024, 2048, 4096, 100000]
    server = ThreadingHTTPServer(("127.0.0.1", 0), Api)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    base = f"http://127.0.0.1:{server.server_port}"
    common = ["--knowledge-api-url", base + "/knowledge", "--repository-path", "acme/tools"]
    print("| depth served | GitHub peak RSS | GitLab peak RSS |")
    print("|---|---|---|")
    for depth in depths:
        DEPTH = depth
        github = peak_rss_kib([kbpush, "--platform", "github", "--github-url", base,
                               "--github-token", "t"] + common)
        gitlab = peak_rss_kib([kbpush, "--platform", "gitlab", "--gitlab-url", base] + common)
        print(f"| {depth} | {github / 1024:.1f} MiB | {gitlab / 1024:.1f} MiB |")
    server.shutdown()


if __name__ == "__main__":
    main()
