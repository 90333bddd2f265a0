"""--progress: one status line on standard error for reshard, rebalance,
import and backup. On a terminal it is redrawn in place, at most 10 times a
second, and the final line stays; in a pipe it is written as whole lines.
Colour only on a terminal and never with NO_COLOR. The moves behind it are
those of a run without the option: every key ends where it belongs."""
import os
import pty
import re
import select
import subprocess
import time

import pytest

from cluster_cli import cluster_env, node_hook
from cluster_keys import assert_check_passes, assert_values, put, slot_keys
from conftest import RawConn, bin_path, build_cluster
from test_cluster_import import make_source, values_in_cluster
from test_cluster_parallel import build_ids

LINE = re.compile(r"^(slots|keys|masters) (\d+)/(\d+)(?:, (\d+) keys)?(?:, (\d+) keys/s)?, "
                  r"elapsed \d+:\d\d, left (?:\d+:\d\d|\?)$")


def run(args, tty=False, **env):
    """Runs vorn-cli --cluster ARGS --progress with standard error on a
    terminal (tty) or a pipe; returns (status, stdout, stderr, seconds)."""
    argv = [bin_path("vorn-cli"), "--cluster", *map(str, args), "--progress"]
    e = cluster_env(**env)
    t0 = time.monotonic()
    if not tty:
        r = subprocess.run(argv, stdin=subprocess.DEVNULL, capture_output=True, env=e,
                           timeout=120)
        return r.returncode, r.stdout.decode(), r.stderr.decode(), time.monotonic() - t0
    master, slave = pty.openpty()
    p = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=slave,
                         env=e)
    os.close(slave)
    err = b""
    while True:
        ready, _, _ = select.select([master], [], [], 120)
        if not ready:
            p.kill()
            raise AssertionError("no end: " + err.decode(errors="replace"))
        try:
            chunk = os.read(master, 65536)
        except OSError:  # the terminal's other side closed
            break
        if not chunk:
            break
        err += chunk
    out = p.stdout.read().decode()
    status = p.wait(timeout=30)
    os.close(master)
    return status, out, err.decode().replace("\r\n", "\n"), time.monotonic() - t0


def statuses(text):
    """The status lines drawn, escapes taken off, padding stripped."""
    plain = re.sub(r"\x1b\[[0-9;]*m", "", text)
    return [s.strip() for s in re.split(r"[\r\n]", plain) if s.strip()]


@pytest.fixture
def two(start_cluster_nodes):
    """Two masters, keys in the first 6 slots of the first, every MIGRATE
    delayed so a reshard of them lasts about a second."""
    srv = start_cluster_nodes(2)
    ports = srv.cluster_ports
    build_cluster(ports)
    values = {k: "v" + k for s in range(6) for k in slot_keys(s, 20, prefix=f"p{s}-")}
    put(ports[0], values)
    for p in ports:
        assert node_hook(p, "DELAY", "MIGRATE", 0, 80) == "OK"
    return ports, build_ids(ports), values


@pytest.mark.parametrize("no_color", ["", "1"])
def test_terminal_line_redrawn_in_place(two, no_color):
    ports, ids, values = two
    status, out, err, took = run(["reshard", f"127.0.0.1:{ports[0]}", "--cluster-from", ids[0],
                                  "--cluster-to", ids[1], "--cluster-slots", 6, "--cluster-yes",
                                  "--cluster-pipeline", 5],
                                 tty=True, NO_COLOR=no_color)
    assert status == 0, out + err
    # One line redrawn: carriage returns between the draws, one line end
    # after the last, which stays.
    assert err.count("\n") == 1 and err.endswith("\n") and err.count("\r") >= 2, repr(err)
    lines = statuses(err)
    assert all(LINE.match(l) for l in lines), lines
    assert lines[-1].startswith("slots 6/6, 120 keys, "), lines
    assert re.match(r"^slots 0/6, 0 keys", lines[0]), lines
    # At most 10 draws a second, the first and the last aside.
    assert len(lines) - 2 <= took * 10 + 1, (len(lines), took)
    assert ("\x1b" in err) == (no_color == ""), repr(err)
    # The status line stands for the per-slot lines and their dots.
    assert not re.search(r"^Moving slot \d+ from 127", out, re.M) and "." * 5 not in out, out
    assert_check_passes(ports[0])
    assert_values(ports[0], values)


def pipe_lines(err):
    assert "\r" not in err and "\x1b" not in err and err.endswith("\n"), repr(err)
    lines = err.splitlines()
    assert all(LINE.match(l) for l in lines), lines
    return lines


@pytest.mark.parametrize("parallel", [1, 3])
def test_rebalance_lines_in_a_pipe(start_cluster_nodes, parallel):
    srv = start_cluster_nodes(4)
    ports = srv.cluster_ports
    ids = build_cluster(ports)
    # The first two masters give about 200 slots each, from their first.
    values = {}
    for port, slots in ((ports[0], (0, 1)), (ports[1], (4096, 4097))):
        mine = {k: "x" for s in slots for k in slot_keys(s, 10)}
        put(port, mine)
        values.update(mine)
    weights = [f"{nid[:8]}={0.95 if i < 2 else 1.05}" for i, nid in enumerate(ids)]
    status, out, err, _ = run(["rebalance", f"127.0.0.1:{ports[0]}", "--cluster-weight",
                               *weights, "--cluster-parallel", parallel])
    assert status == 0, out + err
    lines = pipe_lines(err)
    m = LINE.match(lines[-1])
    total = int(m.group(3))
    assert total > 300 and m.group(2) == m.group(3) and m.group(4) == "40", lines
    assert lines[0].startswith(f"slots 0/{total}, 0 keys"), lines
    # A line every 5 seconds, besides the first and the last.
    mins, secs = re.search(r"elapsed (\d+):(\d\d)", lines[-1]).groups()
    assert len(lines) <= (int(mins) * 60 + int(secs)) // 5 + 3, lines
    # The hashes give way to the status line; the header lines stay.
    assert "#" not in out and re.search(r"^Moving \d+ slots from ", out, re.M), out
    assert_check_passes(ports[0])
    assert_values(ports[0], values)


@pytest.mark.parametrize("batches", [False, True])
def test_import_lines_in_a_pipe(start_cluster_nodes, start_server, batches):
    srv = start_cluster_nodes(3)
    ports = srv.cluster_ports
    build_cluster(ports)
    src = start_server("--enable-test-hooks").port
    keys = [f"key:{i}" for i in range(300)]
    make_source(src, keys)
    status, out, err, _ = run(["import", f"127.0.0.1:{ports[0]}", "--cluster-from",
                               f"127.0.0.1:{src}"] + (["--cluster-pipeline", 50] if batches else []))
    assert status == 0, out + err
    lines = pipe_lines(err)
    assert lines[0].startswith("keys 0/300, ") and lines[-1].startswith("keys 300/300, "), lines
    # The status line stands for the per-key lines.
    assert "Migrating" not in out, out
    assert values_in_cluster(ports, keys) == {k: b"v-" + k.encode() for k in keys}


def test_backup_lines_in_a_pipe(start_cluster_nodes, tmp_path):
    srv = start_cluster_nodes(3)
    ports = srv.cluster_ports
    build_cluster(ports)
    status, out, err, _ = run(["backup", f"127.0.0.1:{ports[0]}", tmp_path])
    assert status == 0, out + err
    # The snapshot transfers' own lines come between the status lines.
    lines = pipe_lines("".join(l for l in err.splitlines(True) if l.startswith("masters ")))
    assert lines[0].startswith("masters 0/3, ") and lines[-1].startswith("masters 3/3, "), lines
    assert len([f for f in os.listdir(tmp_path) if f.endswith(".vdb")]) == 3
