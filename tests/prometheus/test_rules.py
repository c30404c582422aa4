"""The alert rules in contrib/prometheus: promtool's lint, their own tests on fixture series
(velomet.rules.test.yml), and that those tests pin every threshold. Each mutant below shifts
one threshold a little up or down in a copy of the rules; the same tests must then fail.
"""

import os
import shutil
import subprocess

import pytest
from promserver import CONTRIB, tool

RULES = os.path.join(CONTRIB, "velomet.rules.yml")
TESTS = os.path.join(CONTRIB, "velomet.rules.test.yml")
LIMIT_S = 60

# (alert the change must break, text in the rules, shifted text)
MUTANTS = [
    ("VelometNoCompleteRun", "> 3 * 3600", "> 2.9 * 3600"),
    ("VelometNoCompleteRun", "> 3 * 3600", "> 3.1 * 3600"),
    ("VelometNoCompleteRunYet", "for: 3h", "for: 2h55m"),
    ("VelometNoCompleteRunYet", "for: 3h", "for: 3h5m"),
    ("VelometDownloadSlow", "< 12500000", "< 12499999"),
    ("VelometDownloadSlow", "< 12500000", "< 12500001"),
    ("VelometDownloadSlow", "for: 2h30m", "for: 2h25m"),
    ("VelometDownloadSlow", "for: 2h30m", "for: 2h35m"),
    ("VelometBufferbloat", "velomet_bufferbloat_grade > 2", "velomet_bufferbloat_grade > 1"),
    ("VelometBufferbloat", "velomet_bufferbloat_grade > 2", "velomet_bufferbloat_grade > 3"),
    ("VelometDataBudget", "> 5e9", "> 4.99e9"),
    ("VelometDataBudget", "> 5e9", "> 5.02e9"),
    # Failed runs counted as runs.
    ("VelometDataBudget", "changes(velomet_last_success_timestamp_seconds[1d])",
     "changes(velomet_last_run_timestamp_seconds[1d])"),
]


def promtool(*args, cwd=None):
    return subprocess.run([tool("promtool"), *args], capture_output=True, text=True,
                          timeout=LIMIT_S, cwd=cwd)


def test_rules_pass_promtool_check():
    p = promtool("check", "rules", RULES)
    assert p.returncode == 0, p.stdout + p.stderr
    assert "SUCCESS: 5 rules found" in p.stdout


def test_rules_pass_their_tests():
    p = promtool("test", "rules", TESTS)
    assert p.returncode == 0, p.stdout + p.stderr


@pytest.mark.parametrize("alert,old,new", MUTANTS, ids=[f"{a}:{n}" for a, _, n in MUTANTS])
def test_a_shifted_threshold_fails_the_tests(tmp_path, alert, old, new):
    with open(RULES, encoding="utf-8") as f:
        lines = f.read().split("\n")
    # The rules themselves, not the comments that describe them.
    hits = [i for i, line in enumerate(lines) if old in line and not line.lstrip().startswith("#")]
    assert len(hits) == 1, f"{old!r} must occur once in the rules"
    lines[hits[0]] = lines[hits[0]].replace(old, new)
    (tmp_path / "velomet.rules.yml").write_text("\n".join(lines), encoding="utf-8")
    shutil.copy(TESTS, tmp_path)
    p = promtool("test", "rules", "velomet.rules.test.yml", cwd=tmp_path)
    out = p.stdout + p.stderr
    assert p.returncode != 0, f"still passes with {new!r}:\n{out}"
    assert f"alertname: {alert}" in out, out
