#!/usr/bin/env python3
"""scripts/run-ctest: which failed tests run once more, on saved outputs, and what a run with a
stand-in ctest does with them."""

import glob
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


# A stand-in test program: it says it is being listed and waits until another program is listed
# beside it; listed alone, it fails after 20 s and lists nothing.
FAKE_PROGRAM = r"""#!/usr/bin/env python3
import glob, os, sys, time
marks = os.environ["LIST_MARKS"]
open(os.path.join(marks, os.path.basename(sys.argv[0])), "w").close()
deadline = time.monotonic() + 20
while len(os.listdir(marks)) < 2:
    if time.monotonic() > deadline:
        sys.exit(1)
    time.sleep(0.01)
print("Suite.")
print("  Case")
"""

# What gtest_discover_tests(... DISCOVERY_MODE PRE_TEST) writes for a program.
INCLUDE_FILE = """if(EXISTS "{exe}")
  if(NOT EXISTS "{tests}" OR
     NOT "{tests}" IS_NEWER_THAN "{exe}" OR
     NOT "{tests}" IS_NEWER_THAN "${{CMAKE_CURRENT_LIST_FILE}}")
    include("{module}")
    gtest_discover_tests_impl(
      TEST_EXECUTABLE [==[{exe}]==]
      TEST_EXECUTOR [==[]==]
      TEST_WORKING_DIR [==[{dir}]==]
      TEST_EXTRA_ARGS [==[]==]
      TEST_PROPERTIES [==[LABELS;tools]==]
      TEST_PREFIX [==[]==]
      TEST_SUFFIX [==[]==]
      TEST_FILTER [==[]==]
      NO_PRETTY_TYPES [==[FALSE]==]
      NO_PRETTY_VALUES [==[FALSE]==]
      TEST_LIST [==[{name}_TESTS]==]
      CTEST_FILE [==[{tests}]==]
      TEST_DISCOVERY_TIMEOUT [==[120]==]
      TEST_XML_OUTPUT_DIR [==[]==]
    )
  endif()
  include("{tests}")
else()
  add_test({name}_NOT_BUILT {name}_NOT_BUILT)
endif()
"""


class ListingBeforeCtestTest(unittest.TestCase):
    def test_programs_are_listed_side_by_side_before_ctest_starts(self):
        modules = sorted(glob.glob("/usr/share/cmake-*/Modules/GoogleTestAddTests.cmake"))
        if not modules:
            self.skipTest("no GoogleTestAddTests.cmake")
        tmp = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, tmp)
        build = os.path.join(tmp, "build")
        tests_dir = os.path.join(build, "tests")
        marks = os.path.join(tmp, "marks")
        bin_dir = os.path.join(tmp, "bin")
        for d in (tests_dir, marks, bin_dir):
            os.makedirs(d)
        names = ["FirstTest", "SecondTest", "ThirdTest"]
        for name in names:
            exe = os.path.join(tests_dir, name)
            with open(exe, "w", encoding="utf-8") as f:
                f.write(FAKE_PROGRAM)
            os.chmod(exe, 0o755)
            with open(os.path.join(tests_dir, name + "[1]_include.cmake"), "w",
                      encoding="utf-8") as f:
                f.write(INCLUDE_FILE.format(exe=exe, dir=tests_dir, name=name, module=modules[-1],
                                            tests=os.path.join(tests_dir, name + "[1]_tests.cmake")))
        # ctest itself only records which lists existed when it started.
        ctest = os.path.join(bin_dir, "ctest")
        with open(ctest, "w", encoding="utf-8") as f:
            f.write("#!/usr/bin/env python3\nimport glob, os\n"
                    "print(len(glob.glob(os.path.join(os.environ['QX_CTEST_BUILD_DIR'], 'tests', "
                    "'*_tests.cmake'))), 'lists')\n")
        os.chmod(ctest, 0o755)
        env = dict(os.environ, PATH=bin_dir + os.pathsep + os.environ["PATH"],
                   QX_CTEST_BUILD_DIR=build, LIST_MARKS=marks)
        env.pop("QX_CI_BUDGET", None)
        proc = subprocess.run([sys.executable, SCRIPT, "-j", "3"], env=env,
                              stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
                              timeout=120)
        self.assertEqual(proc.returncode, 0, proc.stdout)
        self.assertIn("3 lists", proc.stdout)
        for name in names:
            with open(os.path.join(tests_dir, name + "[1]_tests.cmake"), encoding="utf-8") as f:
                self.assertIn("Suite.Case", f.read())
        # Each program waited for another being listed beside it: none ran alone.
        self.assertEqual(sorted(os.listdir(marks)), names)


if __name__ == "__main__":
    unittest.main()
