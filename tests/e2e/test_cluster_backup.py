"""vorn-cli --cluster backup: nodes.json with one object per node, one
snapshot per master that loads back into vorn-devserver with every key, the
same files whether the directory ends with "/" or not, a cluster with
problems; a master that cannot be reached or fails midway, and a backup
killed midway, leave the directory's earlier backup as it was."""
import json
import os
import signal
import time

import pytest

from cluster_cli import cli_cluster, raw, set_keys, view
from conftest import RawConn, build_cluster, wait_until
from running import running  # noqa: F401  (fixture)

KEYS = [f"key:{i}" for i in range(200)] + ["{user1000}.following", "with space"]


@pytest.fixture
def cluster(start_cluster_nodes):
    srv = start_cluster_nodes(6)
    ports = srv.cluster_ports
    ids = build_cluster(ports, replicas=1)
    set_keys(ports[0], KEYS)
    return ports, ids


def expected_objects(entry, ports, ids, errors=0):
    """The nodes.json objects, in the order the entry node lists the nodes."""
    v = view(entry)
    objs = []
    for nid in v["order"]:
        n = v[nid]
        i = ids.index(nid)
        ranges = [[int(x) for x in s.split("-")] for s in n["slots"] if not s.startswith("[")]
        ranges = [[r[0], r[-1]] if r[0] != r[-1] else [r[0]] for r in ranges]
        o = {"name": nid, "host": "127.0.0.1", "port": ports[i],
             "replicate": None if n["master"] == "-" else n["master"],
             "slots": ranges, "slots_count": sum(r[-1] - r[0] + 1 for r in ranges),
             "flags": ",".join(f for f in n["flags"] if f != "myself"),
             "current_epoch": n["epoch"]}
        if errors:
            o["cluster_errors"] = errors
        objs.append(o)
    return objs


def snapshot_name(port, nid):
    return f"vorn-node-127.0.0.1-{port}-{nid}.vdb"


def keys_of(server):
    c = RawConn(port=server.port)
    try:
        return {k.decode(): c.cmd("GET", k) for k in c.cmd("KEYS", "*")}
    finally:
        c.close()


def test_backup_restores_every_key(cluster, tmp_path, start_server):
    ports, ids = cluster
    order = [nid for nid in view(ports[0])["order"]]
    masters = [nid for nid in order if ids.index(nid) < 3]
    results = []
    for given in (str(tmp_path / "plain"), str(tmp_path / "slash") + "/"):
        os.mkdir(given.rstrip("/"))
        status, out, err = cli_cluster("backup", f"127.0.0.1:{ports[0]}", given)
        assert status == 0, out + err
        saving = "".join(f">>> Node 127.0.0.1:{ports[ids.index(nid)]} -> Saving VDB...\n"
                         for nid in masters)
        path = given.rstrip("/") + "/nodes.json"
        assert out.endswith("[OK] All 16384 slots covered.\n" + saving +
                            f"Saving cluster configuration to: {path}\n"
                            f"[OK] Backup created into: {given}\n")
        assert "Transfer finished with success." in err
        files = sorted(os.listdir(given))
        assert files == sorted(["nodes.json"] + [snapshot_name(ports[ids.index(nid)], nid)
                                                 for nid in masters])
        text = open(path).read()
        assert text.startswith("[\n  {\n    \"name\": ") and text.endswith("\n  }\n]")
        assert json.loads(text) == expected_objects(ports[0], ports, ids)
        assert "cluster_errors" not in text
        results.append((files, text))
    assert results[0] == results[1], "the trailing slash changes nothing"

    restored = {}
    for nid in masters:
        port = ports[ids.index(nid)]
        srv = start_server("--load", str(tmp_path / "plain" / snapshot_name(port, nid)))
        keys = keys_of(srv)
        c = raw(port)
        assert c.cmd("DBSIZE") == len(keys) > 0
        c.close()
        restored.update(keys)
        srv.stop()
    assert restored == {k: k.encode() for k in KEYS}


def test_backup_of_a_cluster_with_problems(cluster, tmp_path):
    ports, ids = cluster
    c = raw(ports[1])
    assert c.cmd("CLUSTER", "SETSLOT", 6000, "MIGRATING", ids[2]) == "OK"
    c.close()
    status, out, err = cli_cluster("backup", f"127.0.0.1:{ports[1]}", str(tmp_path))
    assert status == 0, out + err
    assert out.endswith("*** Cluster seems to have some problems, please be aware of it if "
                        f"you're going to restore this backup.\n[OK] Backup created into: "
                        f"{tmp_path}\n")
    objs = json.loads((tmp_path / "nodes.json").read_text())
    assert len(objs) == 6
    errors = objs[0]["cluster_errors"]
    assert errors >= 1 and all(o["cluster_errors"] == errors for o in objs)
    migrating = [o for o in objs if "migrating" in o]
    assert [(o["name"], o["migrating"]) for o in migrating] == [(ids[1], {"6000": ids[2]})]
    assert '"migrating": {"6000": "' + ids[2] + '"}' in (tmp_path / "nodes.json").read_text()


def masters_in_order(ports, ids):
    """The client ports of the masters in the order the entry node lists them."""
    return [ports[ids.index(nid)] for nid in view(ports[0])["order"] if ids.index(nid) < 3]


def contents(path):
    """{name: bytes} of every file in path, hidden ones included."""
    return {n: (path / n).read_bytes() if (path / n).is_file() else "dir"
            for n in os.listdir(path)}


def good_backup(ports, path):
    """A backup into path, then new keys on every master, so that a later
    snapshot of any master differs from the one saved."""
    status, out, err = cli_cluster("backup", f"127.0.0.1:{ports[0]}", str(path))
    assert status == 0, out + err
    set_keys(ports[0], [f"later:{i}" for i in range(60)])
    return contents(path)


def hook(port, *args):
    c = RawConn(port=port)
    try:
        assert c.cmd("DEVHOOK", *args) == "OK"
    finally:
        c.close()


@pytest.mark.parametrize("fault,reason,why", [
    (("FAIL", "SYNC", 1, "ERR no snapshot today"), "SYNC with master failed: -ERR no snapshot today",
     ""),
    (("SYNC", "CUT", 120), "I/O Error reading VDB payload from socket",
     ": Server closed the connection"),
    # Silent for longer than the cluster timeout in the middle of the data.
    (("SYNC", "PAUSE", 10000, 120), "Timed out reading VDB payload from socket",
     ": recv timeout"),
])
def test_failed_snapshot_leaves_the_earlier_backup(cluster, tmp_path, fault, reason, why):
    ports, ids = cluster
    before = good_backup(ports, tmp_path)
    second = masters_in_order(ports, ids)[1]
    hook(second, *fault)
    t0 = time.time()
    status, out, err = cli_cluster("backup", f"127.0.0.1:{ports[0]}", str(tmp_path),
                                   "--cluster-timeout", "1500")
    assert time.time() - t0 < 8
    assert status == 1, out + err
    assert reason in err
    assert out.endswith(f">>> Node 127.0.0.1:{second} -> Saving VDB...\n[ERR] Could not save the "
                        f"snapshot of master 127.0.0.1:{second} ({ids[ports.index(second)]}){why}"
                        "\n[ERR] Failed to back cluster!\n"), out
    assert contents(tmp_path) == before, "the earlier backup stays, nothing is left beside it"


@pytest.mark.parametrize("down", [
    ("CLUSTER", "DOWN", "{port}", "HANG"),   # accepts connections, answers nothing
    ("CLUSTER", "DOWN", "{port}", "CLOSE"),  # refuses connections
    ("CLUSTER", "FAIL", "{port}"),           # answers, but the cluster marks it failing
])
def test_backup_refuses_a_cluster_without_a_master(cluster, tmp_path, down):
    ports, ids = cluster
    before = good_backup(ports, tmp_path)
    gone = masters_in_order(ports, ids)[2]
    hook(ports[0], *[a.format(port=gone) for a in down])
    t0 = time.time()
    status, out, err = cli_cluster("backup", f"127.0.0.1:{ports[0]}", str(tmp_path),
                                   "--cluster-timeout", "1500")
    assert time.time() - t0 < 10
    assert status == 1, out + err
    assert out.endswith(f"[ERR] Master 127.0.0.1:{gone} ({ids[ports.index(gone)]}) could not be "
                        "loaded: a backup without it would lack its keys.\n"
                        "[ERR] Failed to back cluster!\n")
    assert "Saving VDB" not in out
    assert contents(tmp_path) == before


def test_backup_goes_on_without_an_unreachable_empty_master(start_cluster_nodes, tmp_path):
    srv = start_cluster_nodes(4)
    ports = srv.cluster_ports
    ids = build_cluster(ports[:3])
    empty = RawConn(port=ports[3])
    empty_id = bytes(empty.cmd("CLUSTER", "MYID")).decode()
    assert empty.cmd("CLUSTER", "MEET", "127.0.0.1", ports[0]) == "OK"
    empty.close()
    assert wait_until(lambda: len(view(ports[0])["order"]) == 4 and all(
        "handshake" not in v[n]["flags"] for v in map(view, ports) for n in v["order"]))
    hook(ports[0], "CLUSTER", "DOWN", ports[3], "CLOSE")
    status, out, err = cli_cluster("backup", f"127.0.0.1:{ports[0]}", str(tmp_path),
                                   "--cluster-timeout", "1500")
    assert status == 0, out + err
    assert (f"*** Master 127.0.0.1:{ports[3]} ({empty_id}) owns no slots and could not be "
            "loaded; the backup goes on without it.\n") in out
    assert sorted(os.listdir(tmp_path)) == sorted(
        ["nodes.json"] + [snapshot_name(ports[i], ids[i]) for i in range(3)])


def test_killed_backup_leaves_the_earlier_one_and_the_next_run_cleans_up(cluster, tmp_path,
                                                                        running):
    ports, ids = cluster
    # An earlier set with a snapshot of a node the cluster no longer has,
    # and a file that is not part of any backup.
    (tmp_path / snapshot_name(1, "0" * 40)).write_bytes(b"old")
    (tmp_path / "notes.txt").write_text("mine")
    before = good_backup(ports, tmp_path)
    masters = masters_in_order(ports, ids)
    hook(masters[1], "SYNC", "PAUSE", 30000, 120)
    cli = running(["--cluster", "backup", f"127.0.0.1:{ports[0]}", str(tmp_path)],
                  env_extra={"TERM": "dumb"})
    staged = tmp_path / ".vorn-backup-partial"
    first = snapshot_name(masters[0], ids[ports.index(masters[0])])
    cli.wait_for(lambda out: f"Node 127.0.0.1:{masters[1]} -> Saving VDB".encode() in out)
    assert wait_until(lambda: (staged / first).exists())
    cli.proc.send_signal(signal.SIGKILL)
    cli.finish()
    hook(masters[1], "SYNC", "CLEAR")

    left = contents(tmp_path)
    assert left.pop(".vorn-backup-partial") == "dir"
    assert left == before, "the earlier backup is untouched"
    assert "nodes.json" not in os.listdir(staged)

    status, out, err = cli_cluster("backup", f"127.0.0.1:{ports[0]}", str(tmp_path))
    assert status == 0, out + err
    assert ("[OK] All 16384 slots covered.\n*** Removing the unfinished backup an interrupted run "
            f"left in {tmp_path}/.vorn-backup-partial\n>>> Node ") in out
    assert sorted(os.listdir(tmp_path)) == sorted(
        ["nodes.json", "notes.txt"] + [snapshot_name(p, ids[ports.index(p)]) for p in masters])
    assert (tmp_path / "nodes.json").read_bytes() == before["nodes.json"]
    for p in masters:
        name = snapshot_name(p, ids[ports.index(p)])
        assert (tmp_path / name).read_bytes() != before[name], "every snapshot is new"


def test_backup_that_cannot_write_nodes_json(cluster, tmp_path):
    ports, _ = cluster
    (tmp_path / "nodes.json").mkdir()
    status, out, err = cli_cluster("backup", f"127.0.0.1:{ports[0]}", str(tmp_path))
    assert status == 1, out + err
    assert out.endswith(f"Saving cluster configuration to: {tmp_path}/nodes.json\n"
                        f"[ERR] Cannot replace {tmp_path}/nodes.json: Is a directory\n"
                        f"Could not save nodes to: {tmp_path}/nodes.json\n"
                        "[ERR] Failed to back cluster!\n")
    assert os.listdir(tmp_path) == ["nodes.json"]
    assert list((tmp_path / "nodes.json").iterdir()) == []

    missing = tmp_path / "missing"
    status, out, err = cli_cluster("backup", f"127.0.0.1:{ports[0]}", str(missing))
    assert status == 1 and "[OK] Backup created" not in out
    assert out.endswith(f"[ERR] Cannot open the backup directory {missing}: No such file or "
                        "directory\n[ERR] Failed to back cluster!\n")
    assert not missing.exists()


def test_backup_argument_errors():
    assert cli_cluster("backup", "127.0.0.1", "/tmp") == (
        1, "", "[ERR] Invalid arguments: you need to pass either a valid address "
               "(ie. 120.0.0.1:7000) or space separated IP and port (ie. 120.0.0.1 7000)\n")
    status, _, err = cli_cluster("backup", "127.0.0.1:7000")
    assert status == 1
    assert err == "[ERR] Wrong number of arguments for specified --cluster sub command\n"
