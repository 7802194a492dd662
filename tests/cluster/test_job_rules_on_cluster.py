"""A job's settings and its schedule's policies on a self-hosted cluster, the
service given both frontends: the integration tests of both, run here as they
are (the time zone and next_run, overlap counted by the executors running,
cancel_other and terminate_other killing the old executor, pause_on_failure
and its note in the listing, timeout and retries, max_runs, backfill, and a
restart listing what create wrote), against a server whose scheduler runs in
its own worker process and whose visibility is a database of its own.

The tests are the integration modules' own functions, imported; their
fixtures come from this directory's conftest (the cluster's address and CLI),
and the two fixtures the policy tests define for themselves (`marks`,
`cleanup`) are imported with them."""
import importlib
import sys
from pathlib import Path

_INTEGRATION = str(Path(__file__).resolve().parent.parent / "integration")
# Imported by name from their own directory, so that pytest rewrites their
# asserts as it does for any test module; their `from conftest import ...`
# finds this directory's conftest, already loaded, which re-exports the
# integration helpers.
sys.path.insert(0, _INTEGRATION)
try:
    _settings = importlib.import_module("test_job_settings")
    _policies = importlib.import_module("test_job_policies")
finally:
    sys.path.remove(_INTEGRATION)

# pytest collects every test_* function and fixture in this module's namespace.
globals().update({name: value for module in (_settings, _policies) for name, value in vars(module).items()
                  if name.startswith("test_")})
marks = _policies.marks
cleanup = _policies.cleanup
