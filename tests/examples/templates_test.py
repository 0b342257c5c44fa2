"""The CI and Kubernetes templates of examples/: each parses as YAML, and
each one's own slicing command, run with the index and total its engine
gives, puts every repository of a list into exactly one slice.

Usage: templates_test.py EXAMPLES_DIR
"""

import os
import shutil
import subprocess
import sys
import tempfile
import unittest

import yaml

EXAMPLES = sys.argv.pop(1) if len(sys.argv) > 1 else os.path.join(
    os.path.dirname(__file__), "..", "..", "examples")
SLICE = os.path.join(EXAMPLES, "slice.sh")

REPOSITORIES = [f"acme/repo-{n:02}" for n in range(11)]


def run_sh(script, cwd, env=None):
    return subprocess.run(["sh", "-c", script], cwd=cwd, env=env, capture_output=True,
                          text=True, stdin=subprocess.DEVNULL, check=False)


def load(name):
    with open(os.path.join(EXAMPLES, name), encoding="utf-8") as f:
        return list(yaml.safe_load_all(f))


def slice_line(script):
    """The line of a job's script that calls slice.sh."""
    lines = [line.strip() for line in script.splitlines() if "slice.sh" in line]
    assert len(lines) == 1, f"expected one slice.sh line, got {lines}"
    return lines[0]


class Slicing(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, self.dir)

    def write_list(self, text):
        path = os.path.join(self.dir, "repositories.txt")
        with open(path, "w", encoding="utf-8", newline="") as f:
            f.write(text)
        return path

    def slices(self, path, total):
        out = []
        for index in range(total):
            result = subprocess.run(["sh", SLICE, path, str(index), str(total)],
                                    capture_output=True, text=True, check=True)
            self.assertTrue(result.stdout.endswith("\n"), result.stdout)
            value = result.stdout[:-1]
            out.append(value.split(",") if value else [])
        return out

    def assert_partition(self, slices, repositories):
        everything = [r for s in slices for r in s]
        self.assertEqual(sorted(everything), sorted(repositories))
        sizes = [len(s) for s in slices]
        self.assertLessEqual(max(sizes) - min(sizes), 1, slices)

    def test_every_repository_lands_in_exactly_one_slice(self):
        # Comments, blank lines, blanks around names and CRLF line ends, as
        # a list edited by hand on any system has them.
        edited = "# the organisation\n\n" + "".join(
            f"  {r}\t\r\n" if n % 3 == 0 else f"{r}\n" for n, r in enumerate(REPOSITORIES))
        edited += "   \n# retired: acme/old\n"
        lists = {
            "empty": ("", []),
            "one": ("acme/one\n", ["acme/one"]),
            "five": ("".join(f"{r}\n" for r in REPOSITORIES[:5]), REPOSITORIES[:5]),
            "edited by hand": (edited, REPOSITORIES),
        }
        for name, (text, repositories) in lists.items():
            path = self.write_list(text)
            for total in (1, 2, 3, 4, 7, 16):
                with self.subTest(list=name, total=total):
                    self.assert_partition(self.slices(path, total), repositories)

    def test_a_last_line_without_line_break_counts(self):
        path = self.write_list("acme/one\nacme/two")
        self.assertEqual(self.slices(path, 1), [["acme/one", "acme/two"]])

    def test_bad_arguments_are_refused(self):
        path = self.write_list("acme/one\n")
        cases = [
            ([path, "0"], "expected 3 arguments, got 2"),
            ([path, "x", "2"], "INDEX is not a number: 'x'"),
            ([path, "-1", "2"], "INDEX is not a number: '-1'"),
            ([path, "0", ""], "TOTAL is not a number: ''"),
            ([path, "0", "0"], "TOTAL must be at least 1"),
            ([path, "2", "2"], "INDEX 2 is not below TOTAL 2"),
            ([os.path.join(self.dir, "missing.txt"), "0", "1"], "cannot read"),
        ]
        for args, message in cases:
            with self.subTest(args=args):
                result = subprocess.run(["sh", SLICE, *args], capture_output=True, text=True,
                                        check=False)
                self.assertEqual(result.returncode, 2)
                self.assertEqual(result.stdout, "")
                self.assertIn(message, result.stderr)


class Templates(unittest.TestCase):
    """Runs each template's slice.sh line as its engine would, once for each
    of its jobs, in a folder laid out as the template expects."""

    def setUp(self):
        self.dir = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, self.dir)
        os.mkdir(os.path.join(self.dir, "kbpush"))
        shutil.copy(SLICE, os.path.join(self.dir, "kbpush", "slice.sh"))
        with open(os.path.join(self.dir, "kbpush", "repositories.txt"), "w",
                  encoding="utf-8") as f:
            f.write("".join(f"{r}\n" for r in REPOSITORIES))

    def assert_slices(self, line, envs):
        got = []
        for env in envs:
            result = run_sh(line + '\nprintf "%s" "$repositories"', self.dir,
                            {**os.environ, **env})
            self.assertEqual(result.returncode, 0, result.stderr)
            got += result.stdout.split(",") if result.stdout else []
        self.assertEqual(sorted(got), REPOSITORIES)

    def test_github_actions(self):
        (workflow,) = load("github-actions.yml")
        jobs = workflow["jobs"]
        self.assertEqual(jobs["sync"]["needs"], "clean")
        self.assertFalse(workflow["concurrency"]["cancel-in-progress"])
        matrix = jobs["sync"]["strategy"]["matrix"]["slice"]
        self.assertEqual(matrix, list(range(len(matrix))))
        (step,) = [s for s in jobs["sync"]["steps"] if "slice.sh" in s.get("run", "")]
        self.assertEqual(step["env"]["SLICE"], "${{ matrix.slice }}")
        self.assertEqual(step["env"]["SLICES"], "${{ strategy.job-total }}")
        self.assert_slices(slice_line(step["run"]),
                           [{"SLICE": str(i), "SLICES": str(len(matrix))} for i in matrix])

    def test_gitlab_ci(self):
        (parent,) = load("gitlab-ci.yml")
        self.assertEqual(parent["kbpush"]["trigger"]["include"], "kbpush/gitlab-sync.yml")
        self.assertIn("resource_group", parent["kbpush"])
        (child,) = load("gitlab-sync.yml")
        self.assertLess(child["stages"].index(child["clean"]["stage"]),
                        child["stages"].index(child["sync"]["stage"]))
        total = child["sync"]["parallel"]
        # GitLab numbers the parallel jobs from 1.
        self.assert_slices(slice_line("\n".join(child["sync"]["script"])),
                           [{"CI_NODE_INDEX": str(i), "CI_NODE_TOTAL": str(total)}
                            for i in range(1, total + 1)])

    def test_kubernetes(self):
        (cronjob,) = load("kubernetes.yml")
        self.assertEqual(cronjob["spec"]["concurrencyPolicy"], "Forbid")
        job = cronjob["spec"]["jobTemplate"]["spec"]
        self.assertEqual(job["completionMode"], "Indexed")
        self.assertLessEqual(job["parallelism"], job["completions"])
        (container,) = job["template"]["spec"]["containers"]
        env = {e["name"]: e.get("value") for e in container["env"]}
        # Kubernetes gives the index only; the total is written down twice.
        self.assertEqual(env["SLICES"], str(job["completions"]), "SLICES differs from completions")
        self.assert_slices(slice_line(container["args"][0]),
                           [{"JOB_COMPLETION_INDEX": str(i), "SLICES": env["SLICES"]}
                            for i in range(job["completions"])])
        (clean,) = load("kubernetes-clean.yml")
        (container,) = clean["spec"]["template"]["spec"]["containers"]
        self.assertEqual(container["command"], ["sh", "kbpush/clean.sh"])
        # A fixed name would make a second clean within the Job's TTL fail
        # at kubectl create; the API server names each one anew.
        self.assertNotIn("name", clean["metadata"])
        self.assertTrue(clean["metadata"]["generateName"].endswith("-"))


if __name__ == "__main__":
    unittest.main(verbosity=2)
