#!/usr/bin/env python3
"""scripts/run-ctest: which failed tests were LeakSanitizer's tracer crash, on saved outputs; how
each failed test runs again alone and what the run reports, with a stand-in ctest and with a
real ctest project."""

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


# A stand-in for ctest. The first run leaves the saved log and failures, prints ctest's summary
# and fails (or passes, with FIRST_RC=0). With --rerun-failed it lists the failed tests
# (--show-only, each named in OWN_TIMEOUT with a TIMEOUT of 900) or runs them: it writes down
# its arguments, the tests and the watchdog's bound, and passes when each is in PASS_ALONE.
FAKE_CTEST = r"""#!/usr/bin/env python3
import json, os, shutil, sys
tmp = os.path.join(os.environ["QX_CTEST_BUILD_DIR"], "Testing", "Temporary")
os.makedirs(tmp, exist_ok=True)
failed_log = os.path.join(tmp, "LastTestsFailed.log")
args = sys.argv[1:]
if "--rerun-failed" in args:
    with open(failed_log) as f:
        names = [line.strip().split(":", 1)[1] for line in f if line.strip()]
    if "--show-only=json-v1" in args:
        own = os.environ.get("OWN_TIMEOUT", "").split(",")
        print(json.dumps({"kind": "ctestInfo", "tests": [
            {"name": n, "properties": [{"name": "TIMEOUT", "value": 900.0}] if n in own else []}
            for n in names]}))
        sys.exit(0)
    with open(os.environ["FAKE_CALLS"], "a") as calls:
        calls.write(" ".join(args) + "\n")
        calls.write("rerun:" + ",".join(names) + " watchdog:"
                    + os.environ.get("QUENDIX_TEST_WATCHDOG_S", "") + "\n")
    passing = all(n in os.environ["PASS_ALONE"].split(",") for n in names)
    print("%d%% tests passed, %d tests failed out of 1" % (100 * passing, 1 - passing))
    sys.exit(0 if passing else 8)
with open(os.environ["FAKE_CALLS"], "a") as calls:
    calls.write(" ".join(args) + "\n")
if os.environ.get("FIRST_RC") == "0":
    print("100% tests passed, 0 tests failed out of 14")
    sys.exit(0)
samples = os.environ["SAMPLES"]
shutil.copy(os.path.join(samples, "LastTest.log"), os.path.join(tmp, "LastTest.log"))
shutil.copy(os.path.join(samples, os.environ["FAILED_SAMPLE"]), failed_log)
with open(failed_log) as f:
    failed = sum(1 for line in f if line.strip())
print("%d%% tests passed, %d tests failed out of 14" % (100 * (14 - failed) // 14, failed))
sys.exit(8)
"""

REPORT = "ReportPromptTest.TypedLinesEnterAndCtrlEnterGiveTheTextWithCrLf"
SERVICE = "ServiceProcessTest.ViewerWithThePasswordSeesTheScreenAndMovesThePointer"


class RunWithStandInCtestTest(unittest.TestCase):
    def run_script(self, pass_alone=(), failed_sample="LastTestsFailed.log", **extra_env):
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
        build = os.path.join(tmp, "build")
        os.makedirs(build)
        # What an earlier run left: neither stands for this one.
        second_run_file = os.path.join(build, run_ctest.SECOND_RUN_FILE)
        with open(second_run_file, "w", encoding="utf-8") as f:
            f.write("EarlierTest.PassedOnASecondRun\n")
        env = dict(os.environ, PATH=bin_dir + os.pathsep + os.environ["PATH"],
                   QX_CTEST_BUILD_DIR=build, QX_CI_BUDGET=budget,
                   FAKE_CALLS=os.path.join(tmp, "calls"), SAMPLES=SAMPLES,
                   PASS_ALONE=",".join(pass_alone), FAILED_SAMPLE=failed_sample, **extra_env)
        env.pop("QUENDIX_TEST_WATCHDOG_S", None)
        proc = subprocess.run([sys.executable, SCRIPT, "-j", "8", "--timeout", "300"], env=env,
                              stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        with open(env["FAKE_CALLS"], encoding="utf-8") as f:
            calls = f.read().splitlines()
        with open(budget, encoding="utf-8") as f:
            rows = f.read().splitlines()[1:]
        with open(second_run_file, encoding="utf-8") as f:
            second = f.read().splitlines()
        failed = run_ctest.failed_tests(build)
        return proc, calls, rows, second, failed

    def test_each_failure_runs_again_alone_and_its_second_result_stands(self):
        # REPORT's first failure was only LeakSanitizer's tracer crashing at exit; SERVICE's a
        # failed test.
        tracer = "\t" + run_ctest.TRACER_NOTE
        cases = [
            ((), 8, [],
             ["failed-alone\t2\t%s %s" % (REPORT, SERVICE), "ctest-result\t12\t2\t0"],
             [REPORT, SERVICE], "tests: 12 passed, 2 failed"),
            ((REPORT,), 8, [REPORT + tracer],
             ["second-run\t1\t" + REPORT, "second-run-tracer\t1\t" + REPORT,
              "failed-alone\t1\t" + SERVICE, "ctest-result\t13\t1\t0"],
             [SERVICE], "tests: 13 passed, 1 failed"),
            ((SERVICE,), 8, [SERVICE],
             ["second-run\t1\t" + SERVICE, "failed-alone\t1\t" + REPORT,
              "ctest-result\t13\t1\t0"],
             [REPORT], "tests: 13 passed, 1 failed"),
            ((REPORT, SERVICE), 0, [REPORT + tracer, SERVICE],
             ["second-run\t2\t%s %s" % (REPORT, SERVICE), "second-run-tracer\t1\t" + REPORT,
              "ctest-result\t14\t0\t0"],
             [], "tests: 14 passed, 0 failed"),
        ]
        for pass_alone, rc, second_runs, budget_rows, stand, last_line in cases:
            with self.subTest(pass_alone=pass_alone):
                proc, calls, rows, second, failed = self.run_script(pass_alone)
                self.assertEqual(proc.returncode, rc, proc.stdout)
                # The parallel run, then each failed test on its own, one after the other,
                # with nothing beside it and twice the time-out (its watchdog's bound to match).
                self.assertEqual(len(calls), 5, calls)
                self.assertIn("-j 8", calls[0])
                for call, name in ((calls[1:3], REPORT), (calls[3:5], SERVICE)):
                    self.assertNotIn("-j 8", call[0])
                    self.assertIn("-j 1", call[0])
                    self.assertIn("--rerun-failed", call[0])
                    self.assertIn("--timeout 600", call[0])
                    self.assertEqual(call[1], "rerun:%s watchdog:570" % name)
                self.assertEqual(second, second_runs)
                self.assertEqual(rows, budget_rows)
                self.assertEqual([name for _, name in failed], stand)
                self.assertEqual(proc.stdout.splitlines()[-1], last_line)

    def test_the_closing_lines_name_the_second_runs(self):
        proc, *_ = self.run_script((REPORT, SERVICE))
        lines = proc.stdout.splitlines()
        self.assertEqual(lines[-3:], [
            "run-ctest: passed on a second run, alone: " + SERVICE,
            "run-ctest: passed on a second run, alone (the first time %s): %s"
            % (run_ctest.TRACER_NOTE, REPORT),
            "tests: 14 passed, 0 failed",
        ])
        proc, *_ = self.run_script((SERVICE,))
        self.assertIn("run-ctest: failed again, alone: " + REPORT, proc.stdout.splitlines())

    def test_when_only_tracer_crashes_failed_the_second_run_decides(self):
        for pass_alone, rc in (((REPORT,), 0), ((), 8)):
            with self.subTest(pass_alone=pass_alone):
                proc, calls, rows, _, _ = self.run_script(pass_alone,
                                                          "LastTestsFailedTracerOnly.log")
                self.assertEqual(proc.returncode, rc, proc.stdout)
                self.assertEqual(len(calls), 3, calls)
                self.assertEqual(len(rows), 2 if rc else 3, rows)

    def test_a_test_with_a_time_out_of_its_own_keeps_it(self):
        _, calls, _, _, _ = self.run_script(OWN_TIMEOUT=SERVICE)
        self.assertIn("--timeout 600", calls[1])
        self.assertEqual(calls[2], "rerun:%s watchdog:570" % REPORT)
        self.assertIn("--timeout 300", calls[3])
        self.assertNotIn("--timeout 600", calls[3])
        self.assertEqual(calls[4], "rerun:%s watchdog:" % SERVICE)

    def test_a_run_that_passed_says_so_and_leaves_no_second_runs(self):
        proc, calls, rows, second, _ = self.run_script(FIRST_RC="0")
        self.assertEqual(proc.returncode, 0, proc.stdout)
        self.assertEqual(len(calls), 1, calls)
        self.assertEqual(rows, ["ctest-result\t14\t0\t0"])
        self.assertEqual(second, [])
        self.assertEqual(proc.stdout.splitlines()[-1], "tests: 14 passed, 0 failed")


class SecondRunChoiceTest(unittest.TestCase):
    def test_more_failures_than_the_limit_are_not_run_again(self):
        failed = [(str(n), "Suite.Case%d" % n) for n in range(run_ctest.MAX_RERUNS + 1)]
        passed, failed_again, left, why = run_ctest.second_runs(["--preset", "dev"], "/nowhere",
                                                               failed, "/nowhere/log")
        self.assertEqual((passed, failed_again, left), ([], [], failed))
        self.assertIn("more than %d failed" % run_ctest.MAX_RERUNS, why)

    def test_arguments_of_a_second_run(self):
        cases = [
            (["--preset", "dev", "-j", "8", "--timeout", "300"], ["--preset", "dev"], 300.0),
            (["-j8", "--timeout=120", "-L", "net"], ["-L", "net"], 120.0),
            (["--parallel", "4", "-R", "x"], ["-R", "x"], None),
            (["--parallel=4", "--output-on-failure"], ["--output-on-failure"], None),
        ]
        for args, rest, timeout in cases:
            with self.subTest(args=args):
                self.assertEqual(run_ctest.split_args(args), (rest, timeout))

    def test_counts_from_ctest_summary(self):
        cases = [
            ("no summary", "Test project /b\nNo tests were found!!!\n", None),
            ("all passed", "100% tests passed, 0 tests failed out of 1509\n", (1509, 0, 0)),
            ("skipped ones are among ctest's passed, disabled ones outside its total",
             "50% tests passed, 2 tests failed out of 4\n\nThe following tests did not run:\n"
             "\t  3 - skip (Skipped)\n\t  4 - dis (Disabled)\n\nThe following tests FAILED:\n"
             "\t  2 - fail (Failed)\n\t  5 - slow (Timeout)\n", (1, 2, 2)),
            ("the last summary counts",
             "0% tests passed, 1 tests failed out of 1\n"
             "100% tests passed, 0 tests failed out of 3\n",
             (3, 0, 0)),
        ]
        for name, output, counts in cases:
            with self.subTest(name):
                self.assertEqual(run_ctest.ctest_counts(output), counts)


# A real ctest project: a test that passes, one skipped, one that fails once, one that always
# fails, and two that outlast a 2 s time-out, one on the default time-out (which a second run
# doubles) and one with its own.
REAL_PROJECT = r"""cmake_minimum_required(VERSION 3.20)
project(second_runs NONE)
enable_testing()
set(marks ${CMAKE_BINARY_DIR}/marks)
add_test(NAME Passes COMMAND sh -c "exit 0")
add_test(NAME Skips COMMAND sh -c "exit 77")
set_tests_properties(Skips PROPERTIES SKIP_RETURN_CODE 77)
add_test(NAME FailsOnce COMMAND sh -c
         "mkdir -p ${marks}; [ -e ${marks}/once ] && exit 0; touch ${marks}/once; exit 1")
add_test(NAME AlwaysFails COMMAND sh -c "exit 1")
add_test(NAME SlowOnTheDefault COMMAND sh -c "sleep 3")
add_test(NAME SlowOnItsOwn COMMAND sh -c "sleep 3")
set_tests_properties(SlowOnItsOwn PROPERTIES TIMEOUT 2)
"""


class SecondRunsWithRealCtestTest(unittest.TestCase):
    def test_what_passes_alone_is_named_and_what_fails_alone_stands(self):
        tmp = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, tmp)
        source = os.path.join(tmp, "source")
        build = os.path.join(tmp, "build")
        os.makedirs(source)
        with open(os.path.join(source, "CMakeLists.txt"), "w", encoding="utf-8") as f:
            f.write(REAL_PROJECT)
        subprocess.run(["cmake", "-S", source, "-B", build], stdout=subprocess.DEVNULL,
                       check=True)
        budget = os.path.join(tmp, "ci-budget.tsv")
        with open(budget, "w", encoding="utf-8") as f:
            f.write("phase\twall_s\tcpu_s\n")
        env = dict(os.environ, QX_CTEST_BUILD_DIR=build, QX_CI_BUDGET=budget)
        proc = subprocess.run([sys.executable, SCRIPT, "--test-dir", build, "-j", "6",
                               "--timeout", "2"], env=env, stdout=subprocess.PIPE,
                              stderr=subprocess.STDOUT, text=True, timeout=120)
        self.assertEqual(proc.returncode, 8, proc.stdout)
        self.assertEqual(proc.stdout.splitlines()[-1], "tests: 3 passed, 2 failed, 1 skipped")
        with open(budget, encoding="utf-8") as f:
            self.assertEqual(f.read().splitlines()[1:], [
                "second-run\t2\tFailsOnce SlowOnTheDefault",
                "failed-alone\t2\tAlwaysFails SlowOnItsOwn",
                "ctest-result\t3\t2\t1",
            ])
        with open(os.path.join(build, run_ctest.SECOND_RUN_FILE), encoding="utf-8") as f:
            self.assertEqual(f.read().splitlines(), ["FailsOnce", "SlowOnTheDefault"])
        self.assertEqual([name for _, name in run_ctest.failed_tests(build)],
                         ["AlwaysFails", "SlowOnItsOwn"])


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
