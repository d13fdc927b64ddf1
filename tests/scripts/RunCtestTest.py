#!/usr/bin/env python3
"""scripts/run-ctest: which failed tests run once more, on saved outputs, and what a run with a
stand-in ctest does with them."""

import importlib.machinery
import importlib.util
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
SAMPLES = os.path.join(HERE, "samples")
SCRIPT = os.path.join(HERE, "..", "..", "scripts", "run-ctest")


def load_script():
    loader = importlib.machinery.SourceFileLoader("run_ctest", SCRIPT)
    spec = importlib.util.spec_from_loader("run_ctest", loader)
    module = importlib.util.module_from_spec(spec)
    loader.exec_module(module)
    return module


run_ctest = load_script()


def sample(name):
    with open(os.path.join(SAMPLES, name), encoding="utf-8") as f:
        return f.read()


class TracerCrashOnlyTest(unittest.TestCase):
    def test_outputs(self):
        cases = [
            ("disabled_then_tracer.txt", True),
            ("fatal_error_without_tracer.txt", True),
            ("leak.txt", False),
            ("log_line_then_tracer.txt", False),
            ("tracer_without_summary.txt", False),
            ("passed_only.txt", False),
        ]
        for name, rerun in cases:
            with self.subTest(sample=name):
                self.assertEqual(run_ctest.tracer_crash_only(sample(name)), rerun)

    def test_each_test_of_a_ctest_log_is_judged_on_its_own_output(self):
        outputs = run_ctest.test_outputs(sample("LastTest.log"))
        self.assertEqual(sorted(outputs), [
            "FrameSinkTest.APassingTest",
            "ReportPromptTest.TypedLinesEnterAndCtrlEnterGiveTheTextWithCrLf",
            "ServiceProcessTest.ViewerWithThePasswordSeesTheScreenAndMovesThePointer",
        ])
        self.assertTrue(outputs["FrameSinkTest.APassingTest"].endswith("[  PASSED  ] 1 test."))
        judged = {name: run_ctest.tracer_crash_only(text) for name, text in outputs.items()}
        self.assertEqual(judged, {
            "FrameSinkTest.APassingTest": False,
            "ReportPromptTest.TypedLinesEnterAndCtrlEnterGiveTheTextWithCrLf": True,
            # Its tracer crashed too, after a test that failed.
            "ServiceProcessTest.ViewerWithThePasswordSeesTheScreenAndMovesThePointer": False,
        })


# A stand-in for ctest: the first run leaves the saved log and failures and fails; a rerun
# writes down which tests it was given and ends as RERUN_RC says.
FAKE_CTEST = r"""#!/usr/bin/env python3
import os, shutil, sys
tmp = os.path.join(os.environ["QX_CTEST_BUILD_DIR"], "Testing", "Temporary")
os.makedirs(tmp, exist_ok=True)
with open(os.environ["FAKE_CALLS"], "a") as calls:
    calls.write(" ".join(sys.argv[1:]) + "\n")
    if "--rerun-failed" in sys.argv:
        with open(os.path.join(tmp, "LastTestsFailed.log")) as f:
            calls.write("rerun:" + ",".join(l.strip() for l in f) + "\n")
        sys.exit(int(os.environ["RERUN_RC"]))
samples = os.environ["SAMPLES"]
shutil.copy(os.path.join(samples, "LastTest.log"), os.path.join(tmp, "LastTest.log"))
shutil.copy(os.path.join(samples, os.environ["FAILED_SAMPLE"]),
            os.path.join(tmp, "LastTestsFailed.log"))
sys.exit(8)
"""


class RunWithStandInCtestTest(unittest.TestCase):
    def run_script(self, rerun_rc, failed_sample="LastTestsFailed.log"):
        tmp = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, tmp)
        bin_dir = os.path.join(tmp, "bin")
        os.makedirs(bin_dir)
        ctest = os.path.join(bin_dir, "ctest")
        with open(ctest, "w", encoding="utf-8") as f:
            f.write(FAKE_CTEST)
        os.chmod(ctest, 0o755)
        budget = os.path.join(tmp, "ci-budget.tsv")
        with open(budget, "w", encoding="utf-8") as f:
            f.write("phase\twall_s\tcpu_s\n")
        env = dict(os.environ, PATH=bin_dir + os.pathsep + os.environ["PATH"],
                   QX_CTEST_BUILD_DIR=os.path.join(tmp, "build"), QX_CI_BUDGET=budget,
                   FAKE_CALLS=os.path.join(tmp, "calls"), SAMPLES=SAMPLES,
                   RERUN_RC=str(rerun_rc), FAILED_SAMPLE=failed_sample)
        os.makedirs(env["QX_CTEST_BUILD_DIR"])
        proc = subprocess.run([sys.executable, SCRIPT, "-j", "8", "--timeout", "300"], env=env,
                              stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        with open(env["FAKE_CALLS"], encoding="utf-8") as f:
            calls = f.read().splitlines()
        with open(budget, encoding="utf-8") as f:
            rows = f.read().splitlines()[1:]
        failed = run_ctest.failed_tests(env["QX_CTEST_BUILD_DIR"])
        return proc, calls, rows, failed

    def test_the_tracer_crash_runs_again_beside_a_failure_that_stands(self):
        for rerun_rc in (0, 8):
            with self.subTest(rerun_rc=rerun_rc):
                proc, calls, rows, failed = self.run_script(rerun_rc)
                self.assertEqual(proc.returncode, 8, proc.stdout)
                self.assertEqual(len(calls), 3, calls)
                self.assertIn("--rerun-failed", calls[1])
                self.assertEqual(
                    calls[2], "rerun:13:ReportPromptTest.TypedLinesEnterAndCtrlEnterGiveTheTextWithCrLf")
                self.assertEqual(rows, [
                    "rerun\t1\tReportPromptTest.TypedLinesEnterAndCtrlEnterGiveTheTextWithCrLf"])
                self.assertIn(("14", "ServiceProcessTest.ViewerWithThePasswordSeesTheScreenAndMovesThePointer"),
                              failed)
                self.assertIn("these failures stand: ServiceProcessTest", proc.stdout)

    def test_when_only_tracer_crashes_failed_the_rerun_decides(self):
        for rerun_rc in (0, 8):
            with self.subTest(rerun_rc=rerun_rc):
                proc, calls, rows, _ = self.run_script(rerun_rc, "LastTestsFailedTracerOnly.log")
                self.assertEqual(proc.returncode, rerun_rc, proc.stdout)
                self.assertEqual(len(calls), 3, calls)
                self.assertEqual(len(rows), 1)


if __name__ == "__main__":
    unittest.main()
