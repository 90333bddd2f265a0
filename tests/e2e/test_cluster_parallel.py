"""Slot moves side by side (`--cluster-parallel`) and paced
(`--cluster-max-rate`): the plan and its lines stay those of one move at a
time, every key stays in place, the cluster passes `check`, and no node is
ever in two moves at once, as the commands each node received show."""
import re
import time

import pytest

from cluster_cli import cli_cluster, node_history, node_hook, stopped_moves
from cluster_keys import assert_check_passes, assert_values, put, slot_keys
from conftest import SANITIZED, RawConn, build_cluster

SETSLOT = re.compile(r'^"CLUSTER" "SETSLOT" "(\d+)" "(importing|migrating|node)"', re.I)


def move_windows(port):
    """From the commands the node received, in order: the most slots it had
    open (importing or migrating, not yet given to their new owner) at once,
    and whether another slot's owner was announced to it while one of its
    own slots was open."""
    open_slots, most, overlapped = set(), 0, False
    for line in node_history(port):
        m = SETSLOT.match(line)
        if not m:
            continue
        slot, word = int(m.group(1)), m.group(2).lower()
        if word == "node":
            if open_slots - {slot}:
                overlapped = True
            open_slots.discard(slot)
        else:
            open_slots.add(slot)
            most = max(most, len(open_slots))
    return most, overlapped


def rebalance_lines(out):
    return [l for l in out.splitlines() if l.startswith("Moving ") or set(l) == {"#"}]


@pytest.fixture
def six(start_cluster_nodes):
    """Six masters with even slot ranges and keys in the slots that a
    rebalance weighting the last three a little more moves. Every MIGRATE
    waits 30 ms, so moves last long enough to overlap."""
    srv = start_cluster_nodes(6)
    ports = srv.cluster_ports
    ids = build_cluster(ports)
    values = {}
    for i, p in enumerate(ports[:3]):
        # A giver's table takes its slots in ascending order from its first.
        first = round(16384 / 6 * i)
        mine = {k: "v" + k for slot in range(first, first + 40)
                for k in slot_keys(slot, 3, prefix=f"r{slot}-")}
        put(p, mine)
        values.update(mine)
    for p in ports:
        assert node_hook(p, "HISTORY", "CLEAR") == "OK"
        assert node_hook(p, "DELAY", "MIGRATE", 0, 30) == "OK"
    return ports, ids, values


def weights(ids):
    return ["--cluster-weight"] + [f"{nid[:8]}={0.99 if i < 3 else 1.01}"
                                   for i, nid in enumerate(ids)]


def test_parallel_rebalance_same_plan_and_lines(six):
    ports, ids, values = six
    args = ["rebalance", f"127.0.0.1:{ports[0]}", *weights(ids), "--cluster-threshold", "0.5"]
    plan_status, plan, plan_err = cli_cluster(*args, "--cluster-simulate")
    assert plan_status == 0, plan + plan_err
    status, out, err = cli_cluster(*args, "--cluster-parallel", "3", timeout=120)
    assert (status, err) == (0, ""), out
    # The lines of one move at a time, in the plan's order, each whole.
    assert rebalance_lines(out) == rebalance_lines(plan)
    assert len([l for l in rebalance_lines(out) if l.startswith("Moving")]) >= 3
    # Read before check, whose key counts fill the nodes' command history.
    windows = [move_windows(p) for p in ports]
    assert_check_passes(ports[0])
    assert_values(ports[0], values)
    assert all(most == 1 for most, _ in windows), windows
    # Moves did run side by side: some node heard of another slot's new
    # owner while its own slot was open.
    assert any(overlapped for _, overlapped in windows), windows


def test_one_move_at_a_time_by_default(six):
    ports, ids, values = six
    status, out, err = cli_cluster("rebalance", f"127.0.0.1:{ports[0]}", *weights(ids),
                                   "--cluster-threshold", "0.5", timeout=120)
    assert (status, err) == (0, ""), out
    windows = [move_windows(p) for p in ports]
    assert windows == [(1, False)] * 6
    assert_values(ports[0], values)


def test_parallel_rebalance_failure_stops_and_reports_open_slots(six):
    """A move that fails stops new moves; the others end their slot, and
    every slot left open is reported with the way to finish it."""
    ports, ids, values = six
    # The second giver's second MIGRATE fails.
    assert node_hook(ports[1], "FAIL", "MIGRATE", 1, "IOERR error or timeout writing to target") \
        == "OK"
    status, out, err = cli_cluster("rebalance", f"127.0.0.1:{ports[0]}", *weights(ids),
                                   "--cluster-threshold", "0.5", "--cluster-parallel", "3",
                                   timeout=120)
    assert status == 1, out
    m = re.search(r"\[ERR\] Moving slot (\d+) from 127\.0\.0\.1:(\d+) to 127\.0\.0\.1:(\d+) "
                  r"failed \(see above\); (\d+) of (\d+) slot\(s\) were moved before it\.\n", out)
    assert m, out
    slot, src, dst, moved, total = map(int, m.groups())
    assert src == ports[1]
    assert out.endswith(stopped_moves(slot, src, dst, moved, total, ports[0]))
    assert "Node 127.0.0.1:%d replied with error:\nIOERR error or timeout writing to target\n" \
        % ports[1] in out
    # Every line is whole: the hashes of a run never share a line with a message.
    for line in out.splitlines():
        assert not re.match(r"^#+.", line), line
    # Only the failed slot is open; fix closes it and no key was lost.
    check = cli_cluster("check", f"127.0.0.1:{ports[0]}")[1]
    assert f"[WARNING] Node 127.0.0.1:{src} has slots in migrating state {slot}." in check
    assert cli_cluster("fix", f"127.0.0.1:{ports[0]}", timeout=120)[0] == 0
    assert_check_passes(ports[0])
    assert_values(ports[0], values)


@pytest.mark.skipif(SANITIZED, reason="a rate bound says nothing about processes slowed "
                    "several times by the sanitizers")
@pytest.mark.parametrize("rate", [200, 2000])
def test_max_rate_paces_moved_keys(start_cluster_nodes, rate):
    """Keys move at the given rate, never faster, whatever the batch size."""
    srv = start_cluster_nodes(2)
    ports = srv.cluster_ports
    build_cluster(ports)
    nkeys = rate * 2
    values = {k: "x" for s in range(4) for k in slot_keys(s, nkeys // 4)}
    put(ports[0], values)
    t0 = time.monotonic()
    status, out, err = cli_cluster("reshard", f"127.0.0.1:{ports[0]}", "--cluster-from",
                                   "all", "--cluster-to", build_ids(ports)[1], "--cluster-slots",
                                   "4", "--cluster-yes", "--cluster-pipeline", "100",
                                   "--cluster-max-rate", rate, timeout=60)
    elapsed = time.monotonic() - t0
    assert (status, err) == (0, ""), out
    # 2 s worth of keys: the first batch goes at once, the rest at the rate.
    # The bound above only catches a pace gone wrong by far: a busy machine
    # slows the move, never speeds it up.
    assert 1.7 <= elapsed <= 20, elapsed
    assert_values(ports[0], values)


def build_ids(ports):
    ids = []
    for p in ports:
        c = RawConn(port=p)
        ids.append(bytes(c.cmd("CLUSTER", "MYID")).decode())
        c.close()
    return ids
