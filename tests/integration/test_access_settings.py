"""The access file and the recipe directories at start: read once, and a file or
directory that cannot be used ends the start with a line that says what is wrong."""
import hashlib

import pytest

from conftest import wait_for

TOKEN = "start-test-token-5b1e"


def access_file(path, role="read", mode=0o600):
    digest = hashlib.sha256(TOKEN.encode()).hexdigest()
    path.write_text(f'[[principal]]\nname = "ci"\ntoken_sha256 = "{digest}"\nrole = "{role}"\njobs = ["*"]\n')
    path.chmod(mode)
    return path


def test_without_access_file_the_start_says_which_mode_is_in_force(start_service):
    svc = start_service()
    wait_for(lambda: "Protected mode: " in svc.stderr(), what="the protected-mode line")
    line = (f"Protected mode: no DRELK_ACCESS_FILE, so port {svc.port} answers this machine only (loopback peers); "
            "set DRELK_ACCESS_FILE to admit others by their credentials, or DRELK_OPEN=1 to serve everyone")
    assert svc.err_messages().count(line) == 1
    # The start lines before it are unchanged.
    assert svc.err_messages().index(line) > svc.err_messages().index(
        f"Jobs endpoint: http://localhost:{svc.port}/jobs")
    opened = start_service(extra_env={"DRELK_OPEN": "1"})
    wait_for(lambda: "Warning: no DRELK_ACCESS_FILE" in opened.stderr(), what="the open-API line")
    assert (f"Warning: no DRELK_ACCESS_FILE: the jobs API is open to anyone who can reach port {opened.port}"
            in opened.err_messages())


def test_an_access_file_every_user_may_read_is_warned_of(start_service, tmp_path):
    path = access_file(tmp_path / "access.toml", mode=0o644)
    svc = start_service(extra_env={"DRELK_ACCESS_FILE": str(path)})
    wait_for(lambda: "Jobs endpoint: " in svc.stderr(), what="start lines")
    assert (f"Warning: DRELK_ACCESS_FILE {path} may be read by every user of this machine (mode 0644); keep it "
            "readable by the service's user only (chmod 600)") in svc.err_messages()


def test_valid_access_file_starts_quietly(start_service, tmp_path):
    path = access_file(tmp_path / "access.toml")
    svc = start_service(extra_env={"DRELK_ACCESS_FILE": str(path)})
    wait_for(lambda: "Jobs endpoint: " in svc.stderr(), what="start lines")
    assert not any("DRELK_ACCESS_FILE" in m for m in svc.err_messages())
    digest = hashlib.sha256(TOKEN.encode()).hexdigest()
    for text in (svc.stderr(), svc.stdout()):
        assert digest not in text and TOKEN not in text


@pytest.mark.parametrize("content,want", [
    ('[[principal]]\nname = "ci"\nclient_cert_cn = "ci"\nrole = "root"\n',
     ': line 4: unknown role "root" (read, run or admin)'),
    ('[[principal]]\nname = "ci"\nrole = "read"\n',
     ': line 1: principal "ci" has neither token_sha256 nor client_cert_cn'),
    ('[[principal]]\nname = "ci\n', ": line 2: "),
    ('[[principal]]\nname = "ci"\ntoken_sha256 = "' + TOKEN + '"\nrole = "read"\n',
     ': line 3: "token_sha256" must be 64 hex digits'),
    # A file cut short before a principal's "jobs" gives it no job at all.
    ('[[principal]]\nname = "ci"\nclient_cert_cn = "ci"\nrole = "admin"\n',
     ': line 1: principal "ci" has no "jobs": list the globs of the jobs it may use, or jobs = ["*"] for every job'),
])
def test_access_file_that_does_not_parse_is_fatal_naming_the_line(start_service, tmp_path, content, want):
    path = tmp_path / "access.toml"
    path.write_text(content)
    svc = start_service(wait=False, extra_env={"DRELK_ACCESS_FILE": str(path)})
    assert svc.wait(timeout=20) == 1
    last = svc.err_messages()[-1]
    assert last.startswith(f"Invalid setting DRELK_ACCESS_FILE: {path}{want}"), last
    assert TOKEN not in svc.stderr() + svc.stdout()


def test_missing_access_file_is_fatal(start_service, tmp_path):
    path = tmp_path / "nowhere.toml"
    svc = start_service(wait=False, extra_env={"DRELK_ACCESS_FILE": str(path)})
    assert svc.wait(timeout=20) == 1
    assert svc.err_messages()[-1] == f"Invalid setting DRELK_ACCESS_FILE: {path}: No such file or directory"


def test_recipe_dirs_are_checked_at_start(start_service, tmp_path):
    good = tmp_path / "allowed"
    good.mkdir()
    also = tmp_path / "also"  # /tmp would be refused: others may write it
    also.mkdir()
    svc = start_service(extra_env={"DRELK_RECIPE_DIRS": f"{good}:{also}"})
    wait_for(lambda: "Jobs endpoint: " in svc.stderr(), what="start lines")
    svc.stop()

    missing = tmp_path / "missing"
    bad = start_service(wait=False, extra_env={"DRELK_RECIPE_DIRS": f"{good}:{missing}"}, name="bad")
    assert bad.wait(timeout=20) == 1
    assert bad.err_messages()[-1] == f"Invalid setting DRELK_RECIPE_DIRS: {missing}: No such file or directory"

    relative = start_service(wait=False, extra_env={"DRELK_RECIPE_DIRS": "recipes"}, name="relative")
    assert relative.wait(timeout=20) == 1
    assert relative.err_messages()[-1] == "Invalid setting DRELK_RECIPE_DIRS: recipes is not an absolute path"
