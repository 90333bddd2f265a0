"""`--cluster fix` on simulated clusters broken with the test hooks: open
slots of every kind (an interrupted reshard, importing only, migrating on
the owner, several importing nodes, two migrating nodes), uncovered slots
with and without keys, slots on several masters, and the guard against
unreachable masters. After every repair the cluster passes `check` and
every key reads back unchanged."""
import pytest

from cluster_cli import cli_cluster
from cluster_keys import (assert_check_passes, assert_values, local_keys, owner_in_views, put,
                          slot_keys)
from conftest import RawConn, build_cluster, hook, wait_until


@pytest.fixture
def cluster(start_cluster_nodes):
    """Three masters: A slots 0-5460, B 5461-10922, C 10923-16383; a few keys
    elsewhere that no repair may touch."""
    srv = start_cluster_nodes(3)
    ports = srv.cluster_ports
    ids = build_cluster(ports)
    others = {}
    for i, slot in enumerate((100, 6000, 12000)):
        values = {k: "other " + k for k in slot_keys(slot, 3)}
        put(ports[i], values)
        others.update(values)
    return srv, ports, ids, others


def cmd(port, *args):
    c = RawConn(port=port)
    try:
        return c.cmd(*args)
    finally:
        c.close()


def fix(port, *extra, input=b""):
    return cli_cluster("fix", f"127.0.0.1:{port}", *extra, input=input)


def in_order(out, *parts):
    """Whether the parts appear in out one after the other."""
    pos = 0
    for p in parts:
        pos = out.find(p, pos)
        if pos < 0:
            return False
        pos += len(p)
    return True


def addr(port):
    return f"127.0.0.1:{port}"


def settled(ports, **env):
    """Waits for the views to take the repair in, then checks."""
    wait_until(lambda: cli_cluster("check", addr(ports[0]))[0] == 0, timeout=10)
    return assert_check_passes(ports[0], **env)


def interrupt_reshard(ports, ids, values, moved):
    """Slot 0 left migrating on A towards B and importing on B, with the
    keys in moved already on B."""
    put(ports[0], values)
    assert cmd(ports[1], "CLUSTER", "SETSLOT", 0, "IMPORTING", ids[0]) == "OK"
    assert cmd(ports[0], "CLUSTER", "SETSLOT", 0, "MIGRATING", ids[1]) == "OK"
    if moved:
        assert cmd(ports[0], "MIGRATE", "127.0.0.1", ports[1], "", 0, 5000, "KEYS",
                   *moved) == "OK"


def test_interrupted_reshard_moves_on(cluster):
    srv, ports, ids, others = cluster
    values = {k: "v " + k for k in slot_keys(0, 6)}
    interrupt_reshard(ports, ids, values, [])
    status, out, err = fix(ports[0])
    assert (status, err) == (0, "")
    assert in_order(out, "[WARNING] The following slots are open: 0.\n",
                    ">>> Fixing open slot 0\n",
                    f"Set as migrating in: {addr(ports[0])}\n",
                    f"Set as importing in: {addr(ports[1])}\n",
                    f">>> Case 1: Moving slot 0 from {addr(ports[0])} to {addr(ports[1])}\n",
                    f"Moving slot 0 from {addr(ports[0])} to {addr(ports[1])}: ......\n",
                    ">>> Check slots coverage...\n")
    assert "No single clear owner" not in out
    assert local_keys(ports[1], 0) == sorted(values)
    assert owner_in_views(ports, 0) == {ids[1]}
    settled(ports)
    assert_values(ports[0], {**values, **others})


def test_interrupted_reshard_with_keys_on_both_sides(cluster):
    # The importing node holding keys counts as a second owner: the one
    # with more keys is elected and the other's keys move to it.
    srv, ports, ids, others = cluster
    values = {k: "v " + k for k in slot_keys(0, 6)}
    interrupt_reshard(ports, ids, values, sorted(values)[:2])
    status, out, err = fix(ports[0])
    assert (status, err) == (0, "")
    assert in_order(out, ">>> Fixing open slot 0\n",
                    f"*** Found keys about slot 0 in non-owner node {addr(ports[1])}!\n",
                    f"Set as migrating in: {addr(ports[0])}\n",
                    f"Set as importing in: {addr(ports[1])}\n",
                    ">>> No single clear owner for the slot, selecting an owner by # of keys...\n",
                    f"*** Configuring {addr(ports[0])} as the slot owner\n",
                    f">>> Case 2: Moving all the 0 slot keys to its owner {addr(ports[0])}\n",
                    f"Moving slot 0 from {addr(ports[1])} to {addr(ports[0])}: ..\n",
                    f">>> Setting 0 as STABLE in {addr(ports[1])}\n")
    assert local_keys(ports[0], 0) == sorted(values)
    assert owner_in_views(ports, 0) == {ids[0]}
    settled(ports)
    assert_values(ports[2], {**values, **others})


def test_importing_only_moves_keys_to_the_owner(cluster):
    srv, ports, ids, others = cluster
    on_a = {k: "a " + k for k in slot_keys(0, 5, "a")}
    on_b = {k: "b " + k for k in slot_keys(0, 2, "b")}
    put(ports[0], on_a)
    put(ports[1], on_b, anyslot=True)
    assert cmd(ports[1], "CLUSTER", "SETSLOT", 0, "IMPORTING", ids[0]) == "OK"
    status, out, err = fix(ports[0])
    assert (status, err) == (0, "")
    # With two nodes holding keys no owner is clear yet, so A, holding keys
    # without being that owner, is listed as importing too.
    assert in_order(out, f"*** Found keys about slot 0 in non-owner node {addr(ports[1])}!\n",
                    f"*** Found keys about slot 0 in node {addr(ports[0])}!\n",
                    f"Set as importing in: {addr(ports[0])},{addr(ports[1])}\n",
                    f"*** Configuring {addr(ports[0])} as the slot owner\n",
                    f">>> Case 2: Moving all the 0 slot keys to its owner {addr(ports[0])}\n",
                    f"Moving slot 0 from {addr(ports[1])} to {addr(ports[0])}: ..\n",
                    f">>> Setting 0 as STABLE in {addr(ports[1])}\n")
    assert local_keys(ports[1], 0) == [] and local_keys(ports[0], 0) == sorted({**on_a, **on_b})
    assert owner_in_views(ports, 0) == {ids[0]}
    settled(ports)
    assert_values(ports[2], {**on_a, **on_b, **others})


def test_migrating_on_the_owner_is_closed(cluster):
    srv, ports, ids, others = cluster
    values = {k: "v" for k in slot_keys(0, 3)}
    put(ports[0], values)
    assert cmd(ports[0], "CLUSTER", "SETSLOT", 0, "MIGRATING", ids[1]) == "OK"
    status, out, err = fix(ports[1])
    assert (status, err) == (0, "")
    assert in_order(out, f"Set as migrating in: {addr(ports[0])}\n",
                    f">>> Case 4: Closing slot 0 on {addr(ports[0])}\n")
    assert "Set as importing" not in out and "Moving slot" not in out
    assert local_keys(ports[0], 0) == sorted(values)
    settled(ports)
    assert_values(ports[0], {**values, **others})


def test_several_importing_nodes(cluster):
    srv, ports, ids, others = cluster
    values = {k: "v" for k in slot_keys(0, 4)}
    put(ports[0], values)
    assert cmd(ports[1], "CLUSTER", "SETSLOT", 0, "IMPORTING", ids[0]) == "OK"
    assert cmd(ports[2], "CLUSTER", "SETSLOT", 0, "IMPORTING", ids[0]) == "OK"
    assert cmd(ports[0], "CLUSTER", "SETSLOT", 0, "MIGRATING", ids[1]) == "OK"
    status, out, err = fix(ports[0])
    assert (status, err) == (0, "")
    assert in_order(out, f"Set as importing in: {addr(ports[1])},{addr(ports[2])}\n",
                    f">>> Case 3: Moving slot 0 from {addr(ports[0])} to {addr(ports[1])} and "
                    "closing it on all the other importing nodes.\n",
                    f"Moving slot 0 from {addr(ports[0])} to {addr(ports[1])}: ....\n")
    assert owner_in_views(ports, 0) == {ids[1]}
    settled(ports)
    assert_values(ports[0], {**values, **others})


def test_two_migrating_nodes_are_not_fixable(cluster):
    srv, ports, ids, others = cluster
    put(ports[0], {k: "v" for k in slot_keys(0, 2)})
    mark_migrating_on_non_owner(ports, ids, 1, 2)
    assert cmd(ports[0], "CLUSTER", "SETSLOT", 0, "MIGRATING", ids[2]) == "OK"
    assert cmd(ports[2], "CLUSTER", "SETSLOT", 0, "IMPORTING", ids[0]) == "OK"
    status, out, err = fix(ports[0])
    assert (status, err) == (1, "")
    assert out.endswith(
        "[ERR] Sorry, vorn-cli can't fix this slot yet (work in progress). Slot is set as "
        f"migrating in {addr(ports[0])},{addr(ports[1])}, as importing in {addr(ports[2])}, "
        f"owner is {addr(ports[0])}\n"
        ">>> Check slots coverage...\n"
        "[OK] All 16384 slots covered.\n")
    assert local_keys(ports[0], 0) == sorted(slot_keys(0, 2))


def mark_migrating_on_non_owner(ports, ids, node, dest):
    """Leaves slot 0, owned by A, migrating on another node (a mark the node
    itself would refuse for a slot it does not own)."""
    assert cmd(ports[node], "DEVHOOK", "CLUSTER", "OPEN", 0, "MIGRATING", ids[dest]) == "OK"


def test_migrating_on_a_non_owner_without_keys(cluster):
    srv, ports, ids, others = cluster
    mark_migrating_on_non_owner(ports, ids, 1, 2)
    status, out, err = fix(ports[0])
    assert (status, err) == (0, "")
    assert f">>> Case 4: Closing slot 0 on {addr(ports[1])}\n" in out
    assert owner_in_views(ports, 0) == {ids[0]}
    settled(ports)
    assert_values(ports[0], others)


def test_slot_not_served_during_a_repair(cluster):
    # A repair's move declares the target the owner on a source
    # that names none before it sends the keys again.
    srv, ports, ids, others = cluster
    values = {k: "v " + k for k in slot_keys(0, 3)}
    interrupt_reshard(ports, ids, values, [])
    a = RawConn(port=ports[0])
    assert a.cmd("DEVHOOK", "FAIL", "MIGRATE", 1, "ERR transfer refused") == "OK"
    assert a.cmd("DEVHOOK", "REPLY", "CLUSTER SLOTS", 1, "*0\r\n") == "OK"
    a.close()
    status, out, err = fix(ports[0])
    assert (status, err) == (0, "")
    assert in_order(out, f">>> Case 1: Moving slot 0 from {addr(ports[0])} to {addr(ports[1])}\n",
                    f"*** Slot was not served, setting owner to node {addr(ports[1])}.\n",
                    "...\n")
    assert local_keys(ports[1], 0) == sorted(values)
    settled(ports)
    assert_values(ports[0], {**values, **others})


@pytest.mark.parametrize("answer", [b"yes\n", b"no\n"])
def test_uncovered_slot_without_keys(cluster, answer):
    srv, ports, ids, others = cluster
    assert hook(srv, "CLUSTER", "UNCOVER", 0, 1) == "OK"
    assert hook(srv, "CLUSTER", "RELEASE") == "OK"
    # --cluster-yes does not answer this question.
    status, out, err = fix(ports[0], "--cluster-yes", input=answer)
    assert err == ""
    assert in_order(out, "[ERR] Not all 16384 slots are covered by nodes.\n\n",
                    ">>> Fixing slots coverage...\n",
                    "The following uncovered slots have no keys across the cluster:\n[0-1]\n"
                    "Fix these slots by covering with a random node? (type 'yes' to accept): ")
    if answer == b"no\n":
        assert status == 1 and "Covering slot" not in out
        return
    assert status == 0
    covered = [l.split(" ") for l in out.split(">>> Covering slot ")[1:]]
    # Both in one second: the generator, seeded with the time, picks one node.
    assert sorted(c[0] for c in covered) == ["0", "1"]
    assert len({c[2] for c in covered}) == 1
    settled(ports)
    assert_values(ports[0], others)


def test_uncovered_slot_with_keys_on_one_node(cluster):
    srv, ports, ids, others = cluster
    assert hook(srv, "CLUSTER", "UNCOVER", 0) == "OK"
    assert hook(srv, "CLUSTER", "RELEASE") == "OK"
    values = {k: "c" for k in slot_keys(0, 3)}
    put(ports[2], values, anyslot=True)
    status, out, err = fix(ports[0], input=b"yes\n")
    assert (status, err) == (0, "")
    assert in_order(out, "The following uncovered slots have keys in just one node:\n[0]\n"
                    "Fix these slots by covering with those nodes? (type 'yes' to accept): "
                    f">>> Covering slot 0 with {addr(ports[2])}\n")
    settled(ports)
    assert owner_in_views(ports, 0) == {ids[2]}
    assert_values(ports[0], {**values, **others})


def test_uncovered_slot_with_keys_on_several_nodes(cluster):
    srv, ports, ids, others = cluster
    on_a = {k: "a" for k in slot_keys(0, 1, "a")}
    on_c = {k: "c" for k in slot_keys(0, 3, "c")}
    put(ports[0], on_a)
    assert hook(srv, "CLUSTER", "UNCOVER", 0) == "OK"
    assert hook(srv, "CLUSTER", "RELEASE") == "OK"
    put(ports[2], on_c, anyslot=True)
    status, out, err = fix(ports[0], input=b"yes\n")
    assert (status, err) == (0, "")
    assert in_order(out, "The following uncovered slots have keys in multiple nodes:\n[0]\n"
                    "Fix these slots by moving keys into a single node? (type 'yes' to accept): "
                    f">>> Covering slot 0 moving keys to {addr(ports[2])}\n"
                    f"Moving slot 0 from {addr(ports[0])} to {addr(ports[2])}: .\n")
    assert local_keys(ports[0], 0) == []
    settled(ports)
    assert_values(ports[1], {**on_a, **on_c, **others})


def test_multiple_owners(cluster):
    srv, ports, ids, others = cluster
    on_a = {k: "a" for k in slot_keys(0, 3, "a")}
    on_b = {k: "b" for k in slot_keys(0, 2, "b")}
    put(ports[0], on_a)
    put(ports[1], on_b, anyslot=True)
    status, out, err = cli_cluster("check", addr(ports[0]), "--cluster-search-multiple-owners")
    assert status == 1
    assert in_order(out, ">>> Check for multiple slot owners...\n",
                    f"[WARNING] Slot 0 has 2 owners:\n    {addr(ports[0])}\n    {addr(ports[1])}\n")
    status, out, err = fix(ports[0], "--cluster-search-multiple-owners")
    assert (status, err) == (0, "")
    assert in_order(out, ">>> Fixing multiple owners for slot 0...\n",
                    f">>> Setting slot 0 owner: {addr(ports[0])}\n",
                    f"Moving slot 0 from {addr(ports[1])} to {addr(ports[0])}: ..\n")
    assert local_keys(ports[1], 0) == []
    status, out, err = cli_cluster("check", addr(ports[0]), "--cluster-search-multiple-owners")
    assert (status, err) == (0, "")
    assert out.endswith("[OK] No multiple owners found.\n")
    assert_values(ports[2], {**on_a, **on_b, **others})


DANGER = ("with 1 unreachable masters is dangerous: vorn-cli will assume that slots about masters "
          "that are not reachable are not covered, and will try to reassign them to the reachable "
          "nodes. This can cause data loss and is rarely what you want to do. If you really want "
          "to proceed use the --cluster-fix-with-unreachable-masters option.\n")


def test_unreachable_master_guard(cluster):
    srv, ports, ids, others = cluster
    assert cmd(ports[0], "CLUSTER", "SETSLOT", 0, "MIGRATING", ids[1]) == "OK"
    assert hook(srv, "CLUSTER", "DOWN", ports[2], "CLOSE") == "OK"
    refused = f"Could not connect to Vorn at {addr(ports[2])}: Connection refused\n"
    status, out, err = fix(ports[0])
    assert (status, err) == (1, refused)
    assert out.endswith(">>> Check for open slots...\n"
                        f"[WARNING] Node {addr(ports[0])} has slots in migrating state 0.\n"
                        "[WARNING] The following slots are open: 0.\n"
                        "*** Fixing open slots " + DANGER)
    assert cmd(ports[0], "CLUSTER", "SETSLOT", 0, "STABLE") == "OK"
    status, out, err = fix(ports[0])
    assert (status, err) == (1, refused)
    assert out.endswith(">>> Check slots coverage...\n"
                        "[ERR] Not all 16384 slots are covered by nodes.\n\n"
                        "*** Fixing slots coverage " + DANGER)
    # With the option the repair goes ahead, here up to its question.
    status, out, err = fix(ports[0], "--cluster-fix-with-unreachable-masters")
    assert (status, err) == (1, refused)
    assert "dangerous" not in out
    assert out.endswith("The following uncovered slots have no keys across the cluster:\n"
                        "[10923-16383]\n"
                        "Fix these slots by covering with a random node? (type 'yes' to accept): ")
    assert hook(srv, "CLUSTER", "UP", ports[2]) == "OK"
    settled(ports)


# ---- nodes in processes of their own: a stranger on a known address, a
# dead master whose replica holds its keys ----

def node_process(start_server, port="0"):
    return start_server("--cluster-enabled", "yes", "--enable-test-hooks", "--port", str(port))


def kill(srv):
    srv.proc.kill()
    srv.proc.wait(timeout=10)


def myself_slots(port):
    line = next(l for l in bytes(cmd(port, "CLUSTER", "NODES")).decode().splitlines()
                if "myself" in l)
    return line.split(" ")[8:]


def test_a_stranger_on_a_known_address_is_never_used(start_server):
    servers = [node_process(start_server) for _ in range(3)]
    ports = [s.port for s in servers]
    ids = build_cluster(ports)
    values = {k: "v " + k for k in slot_keys(0, 4)}
    put(ports[0], values)
    # The target of an interrupted reshard dies; an empty node takes its port.
    interrupt_reshard(ports, ids, values, sorted(values)[:2])
    kill(servers[1])
    stranger = node_process(start_server, ports[1])
    stranger_id = bytes(cmd(ports[1], "CLUSTER", "MYID")).decode()
    mismatch = (f"[ERR] Node {addr(ports[1])} answers as ID {stranger_id}, "
                f"the cluster knows it as {ids[1]}\n")
    # The known node counts as unreachable: the guard stops the repairs.
    status, out, err = fix(ports[0], input=b"yes\nyes\nyes\n")
    assert status == 1 and mismatch in out and out.endswith("*** Fixing open slots " + DANGER)
    assert f"Nothing is moved to or from {addr(ports[1])}" in out
    assert f"M: {stranger_id}" not in out
    # When told to go on, the repairs still leave the stranger alone: neither
    # a slot owner nor a key target.
    status, out, err = fix(ports[0], "--cluster-fix-with-unreachable-masters",
                           input=b"yes\nyes\nyes\n")
    assert mismatch in out and f"with {addr(ports[1])}" not in out, out
    assert myself_slots(ports[1]) == [] and cmd(ports[1], "DBSIZE") == 0
    assert stranger_id not in bytes(cmd(ports[0], "CLUSTER", "NODES")).decode()
    status, out, err = cli_cluster("check", addr(ports[0]))
    assert status == 1 and mismatch in out
    stranger.stop()


@pytest.fixture
def cluster6(start_server):
    """Three masters and their replicas, each node in a process of its own,
    with keys on every master; the node timeout stays long, so no replica
    takes over by itself during a test."""
    servers = [node_process(start_server) for _ in range(6)]
    ports = [s.port for s in servers]
    ids = build_cluster(ports, replicas=1)
    values = {}
    for i, slot in enumerate((100, 6000, 12000)):
        v = {k: "v " + k for k in slot_keys(slot, 5)}
        put(ports[i], v)
        values.update(v)
    for m, r in zip(ports[:3], ports[3:]):
        assert wait_until(lambda: cmd(r, "DBSIZE") == cmd(m, "DBSIZE"), timeout=10)
    return servers, ports, ids, values


def test_a_dead_masters_slots_wait_for_its_replica(cluster6):
    servers, ports, ids, values = cluster6
    kill(servers[2])
    replica = ports[5]
    for extra in ((), ("--cluster-fix-with-unreachable-masters",)):
        status, out, err = fix(ports[0], *extra, input=b"yes\nyes\nyes\n")
        assert status == 1
        assert out.endswith(
            f"[ERR] Master {ids[2]} ({addr(ports[2])}) is not reachable, but its replica "
            f"{addr(replica)} is up and holds its keys: its slots are not given to another "
            "node.\n"
            f"*** Let the replica take over (CLUSTER FAILOVER FORCE on {addr(replica)}, or wait "
            f"for the automatic failover), then run vorn-cli --cluster fix {addr(ports[0])}\n")
        assert "Covering slot" not in out
        assert owner_in_views(ports[:2], 12000) == {ids[2]}
    # Once the replica has taken over, nothing is left to fix.
    assert cmd(replica, "CLUSTER", "FAILOVER", "FORCE") == "OK"
    assert wait_until(lambda: owner_in_views(ports[:2] + ports[3:], 12000) == {ids[5]},
                      timeout=10)
    assert_values(ports[0], values)


# ---- two copies of a key: the node that served the slot keeps its value ----

@pytest.mark.parametrize("more_on", ["source", "target"])
def test_replace_never_restores_an_older_copy(cluster, more_on):
    # A move timed out half way: two keys are on both nodes, then a client
    # wrote one of them again on A, which still serves the slot.
    srv, ports, ids, others = cluster
    n = 6 if more_on == "source" else 3
    values = {k: "v " + k for k in slot_keys(0, n)}
    both = sorted(values)[:2]
    interrupt_reshard(ports, ids, values, [])
    assert cmd(ports[0], "MIGRATE", "127.0.0.1", ports[1], "", 0, 5000, "COPY", "KEYS",
               *both) == "OK"
    if more_on == "target":
        put(ports[1], {k: "target only" for k in slot_keys(0, 3, "t")}, anyslot=True)
    assert cmd(ports[0], "SET", both[0], "newer") == "OK"
    values[both[0]] = "newer"
    digest = lambda p: bytes(cmd(p, "DEBUG", "DIGEST-VALUE", both[0])[0]).decode()
    kept, stale = digest(ports[0]), digest(ports[1])
    status, out, err = fix(ports[0], "--cluster-replace")
    if more_on == "target":
        # B is elected and A's keys go to it: A's copies win.
        assert (status, err) == (0, ""), out
        settled(ports)
        assert_values(ports[2], {**values, **others})
        return
    # A is elected and B's keys come to it: A's copy, the one clients were
    # given, stays; B's older one is reported with both digests and dropped.
    assert (status, err) == (0, ""), out
    assert (f"*** 1 key(s) of slot 0 differ between {addr(ports[1])} and {addr(ports[0])}: the "
            f"copy on {addr(ports[0])}, which serves the slot, is kept and the stale copy on "
            f"{addr(ports[1])} is deleted:\n"
            f"    - {both[0]} (kept {kept}, stale {stale})\n") in out
    assert cmd(ports[0], "GET", both[0]) == b"newer"
    assert local_keys(ports[1], 0) == []
    settled(ports)
    assert_values(ports[2], {**values, **others})


# ---- failures say what happened and how to go on ----

def test_a_node_closing_on_setslot_is_reported(cluster):
    srv, ports, ids, others = cluster
    values = {k: "v " + k for k in slot_keys(0, 4)}
    interrupt_reshard(ports, ids, values, [])
    assert cmd(ports[1], "DEVHOOK", "CLOSE", "CLUSTER SETSLOT", 1, 0) == "OK"
    status, out, err = fix(ports[0])
    assert status == 1
    assert f"[ERR] Node {addr(ports[1])} did not answer: " in out
    assert (f"[ERR] Slot 0 is still open; once the cause above is removed, run "
            f"vorn-cli --cluster fix {addr(ports[0])}\n") in out
    status, out, err = fix(ports[0])
    assert status == 0, out
    settled(ports)
    assert_values(ports[2], {**values, **others})


def test_keys_of_a_slot_the_node_does_not_serve(cluster):
    # A replica promoted in the middle of a move holds keys of the slot its
    # master was importing, with no open slot left to show it: no client
    # reaches them. check reports them, fix brings them to the owner.
    srv, ports, ids, others = cluster
    stray = {k: "stray " + k for k in slot_keys(7, 4)}
    put(ports[1], stray, anyslot=True)
    status, out, err = cli_cluster("check", addr(ports[0]))
    assert status == 1
    assert f"[ERR] Node {addr(ports[1])} holds keys of 1 slot(s) it does not serve: 7.\n" in out
    assert f"run vorn-cli --cluster fix {addr(ports[0])} to move them" in out
    # Other commands' checks are as they were.
    assert "does not serve" not in cli_cluster("info", addr(ports[0]))[1]
    # One of them the owner holds too, with the value its clients wrote
    # since: that copy is the one they know, and it stays.
    served = next(iter(stray))
    put(ports[0], {served: "served"})
    status, out, err = fix(ports[0], "--cluster-yes")
    assert status == 0, out
    assert (f">>> Moving the keys of slot 7 on {addr(ports[1])} to its owner "
            f"{addr(ports[0])}\n") in out
    assert (f"*** 1 key(s) of slot 7 differ between {addr(ports[1])} and {addr(ports[0])}: "
            f"the copy on {addr(ports[0])}, which serves the slot, is kept") in out
    settled(ports)
    assert_values(ports[0], {**stray, served: "served", **others})
    # The owner still serves the slot, with one copy of each key.
    assert cmd(ports[0], "CLUSTER", "COUNTKEYSINSLOT", 7) == 4
    assert sum(cmd(p, "CLUSTER", "COUNTKEYSINSLOT", 7) for p in ports) == 4
    assert cli_cluster("check", addr(ports[0]))[0] == 0
