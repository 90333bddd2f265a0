"""The shell's conveniences at a terminal: history search, Ctrl-C that
cancels a command, key-name completion, confirmation, the pager, the
preference listing, and the -4 / -6 / --name options."""
import os
import re
import socket
import subprocess
import time

import pexpect
import pytest

from conftest import SLOW, RawConn, bin_path, history, hook, run_cli, wait_until
from test_shell import Shell, plain, prompt_of, shell_env, shells  # noqa: F401


def sent(server, name):
    """The commands named `name` the server received, lower-cased."""
    want = f'"{name.lower()}"'
    return [h.lower() for h in history(server) if h.lower().startswith(want)]


def client_list(server):
    return RawConn(port=server.port).cmd("CLIENT", "LIST").decode()


def open_shell(shells, server, *args, env=None):
    """A shell on the server, at its first prompt; returns it and the prompt."""
    sh = shells("-p", str(server.port), *args, env=env)
    p = prompt_of(server)
    sh.expect(p)
    return sh, p


def keys(sh, typed, *shown):
    """Types keys (no line end added) and waits for each text in turn."""
    sh.child.send(typed)
    for text in shown:
        sh.expect(text)


# ---- Ctrl-R ----

def test_ctrl_r_finds_runs_and_edits_history_lines(server, shells, tmp_path):
    (tmp_path / "history").write_text("echo first\necho second\nset k v\necho third\n")
    sh, p = open_shell(shells, server)
    # The newest match first, Ctrl-R again goes further back, Enter runs it.
    keys(sh, "\x12echo", "(reverse-i-search)`echo': echo third")
    keys(sh, "\x12", "(reverse-i-search)`echo': echo second")
    keys(sh, "\r", '"second"', p)
    # An arrow takes the line into the editor, where it is changed.
    keys(sh, "\x12set k", "(reverse-i-search)`set k': set k v")
    keys(sh, "\x1b[F2\r", "OK", p)
    assert RawConn(port=server.port).cmd("GET", "k") == b"v2"
    # Nothing found: the search says so; Ctrl-G and Esc give the typed line back.
    for give_back in ("\x07", "\x1b"):
        keys(sh, "echo kept\x12zzz", "(failed reverse-i-search)`zzz': ")
        keys(sh, give_back, p + "echo kept")
        keys(sh, "\r", '"kept"', p)


# ---- Ctrl-C while a command runs ----

def blocked_on_blpop(server):
    return "cmd=blpop" in client_list(server)


@pytest.mark.parametrize("line,started", [
    ("blpop nothing 0", None),
    ("100000 ping", "PONG"),
    ("monitor", "OK"),
    ("subscribe news", "Reading messages..."),
])
def test_ctrl_c_cancels_the_running_command(server, shells, line, started):
    sh, p = open_shell(shells, server)
    sh.send(line)
    if started is None:
        assert wait_until(lambda: blocked_on_blpop(server))
    else:
        sh.expect(started)
    sh.child.send("\x03")
    sh.expect("(interrupted)\r\n")
    sh.expect(p)
    # The connection is usable again: replies are those of the new commands.
    sh.run("echo after", '"after"', p)
    # The server let the old connection go: nothing waits, streams or blocks.
    assert wait_until(lambda: client_list(server).count("\n") == 2), client_list(server)
    assert "cmd=blpop" not in client_list(server)
    assert sh.child.isalive()


def test_ctrl_c_reconnects_with_auth_database_and_protocol(start_server, shells):
    srv = start_server("--enable-test-hooks", "--password", "pw")
    sh = shells("-p", str(srv.port), "-a", "pw", "--no-auth-warning", "-3", "-n", "3",
                "--name", "daily")
    p = f"127.0.0.1:{srv.port}[3]> "
    sh.expect(p)
    admin = RawConn(port=srv.port)
    admin.cmd("AUTH", "pw")
    admin.cmd("SELECT", "3")
    admin.cmd("SET", "marker", "db3")
    hook(srv, "HISTORY", "CLEAR")
    sh.send("blpop queue 0")

    def blocked():
        return "cmd=blpop" in admin.cmd("CLIENT", "LIST").decode()
    assert wait_until(blocked)
    sh.child.send("\x03")
    sh.expect("(interrupted)\r\n")
    sh.expect(p)
    sh.run("get marker", '"db3"', p)
    got = [h.lower() for h in history(srv) if h.lower() != '"client" "list"']
    reconnect = got[got.index('"blpop" "queue" "0"') + 1:]
    assert reconnect[:4] == ['"auth" "pw"', '"select" "3"', '"hello" "3"',
                             '"client" "setname" "daily"'], got
    # The element pushed now stays: no one is waiting for it any more.
    admin.cmd("RPUSH", "queue", "x")
    assert admin.cmd("LLEN", "queue") == 1
    assert "name=daily" in admin.cmd("CLIENT", "LIST").decode()


def test_one_shot_command_still_ends_on_ctrl_c(server, tmp_path):
    child = pexpect.spawn(bin_path("vorn-cli"), ["-p", str(server.port), "blpop", "q", "0"],
                          env=shell_env(tmp_path), timeout=10 * SLOW)
    try:
        assert wait_until(lambda: blocked_on_blpop(server))
        child.send("\x03")
        child.expect(pexpect.EOF)
        child.close()
        assert child.signalstatus == 2 and "(interrupted)" not in child.before.decode()
    finally:
        child.terminate(force=True)


def test_piped_session_still_ends_on_sigint(server, tmp_path):
    proc = subprocess.Popen([bin_path("vorn-cli"), "--no-motd", "-p", str(server.port)],
                            stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, env=shell_env(tmp_path))
    try:
        proc.stdin.write(b"blpop q 0\n")
        proc.stdin.flush()
        assert wait_until(lambda: blocked_on_blpop(server))
        proc.send_signal(2)
        out, _ = proc.communicate(timeout=10 * SLOW)
        assert proc.returncode == -2 and b"interrupted" not in out
    finally:
        proc.kill()
        proc.wait()


# ---- key names on Tab ----

def test_tab_completes_key_names_from_the_server(server, shells):
    RawConn(port=server.port).cmd("MSET", "user:1:name", "ada", "user:1:mail", "a@b")
    sh, p = open_shell(shells, server)
    hook(server, "HISTORY", "CLEAR")
    # Where the command table puts a key: the first argument of GET, any
    # argument of DEL, not the value of SET.
    keys(sh, "get user:1:m\t", "get user:1:mail")
    keys(sh, "\r", '"a@b"', p)
    assert sent(server, "scan") == ['"scan" "0" "match" "user:1:m*" "count" "1000"']
    keys(sh, "del x user:1:n\t", "del x user:1:name")
    sh.child.send("\x15")
    hook(server, "HISTORY", "CLEAR")
    keys(sh, "set k user:1:n\t\r", "OK", p)
    assert RawConn(port=server.port).cmd("GET", "k") == b"user:1:n"
    assert sent(server, "scan") == []


def test_tab_completes_key_names_seen_in_the_session(server, shells):
    RawConn(port=server.port).cmd("MSET", "session:a b", "1", "session:c", "2")
    sh, p = open_shell(shells, server)
    sh.run(":set nokeycompletion", "", p)
    hook(server, "HISTORY", "CLEAR")
    # Nothing seen yet, and the server is not asked.
    sh.child.send("get sess\t")
    sh.child.send("\x15")
    sh.run("keys session:*", '"session:c"', p)
    sh.run("get typed-only", "(nil)", p)
    assert sent(server, "scan") == []
    # Names from a reply (quoted where needed), and a name typed as a key.
    keys(sh, "get sess\t", 'get "session:a b"')
    keys(sh, "\t", "get session:c")
    keys(sh, "\r", '"2"', p)
    keys(sh, "exists typ\t", "exists typed-only")
    keys(sh, "\r", "(integer) 0", p)
    assert sent(server, "scan") == []


def test_key_lookup_gives_up_after_a_fifth_of_a_second(server, shells):
    RawConn(port=server.port).cmd("SET", "slowkey", "1")
    sh, p = open_shell(shells, server)
    hook(server, "DELAY", "SCAN", 1, 3000)
    start = time.monotonic()
    keys(sh, "get slo\t!", "get slo!")
    assert time.monotonic() - start < 2 * SLOW
    sh.child.send("\x15")
    # The late SCAN reply can never be read as the answer of what follows.
    sh.run("get slowkey", '"1"', p)
    sh.run("echo next", '"next"', p)


# ---- :set confirm ----

def test_confirm_asks_before_dangerous_commands(server, shells):
    sh, p = open_shell(shells, server)
    conn = RawConn(port=server.port)
    conn.cmd("SET", "k", "v")
    # Off by default.
    sh.run("config resetstat", "OK", p)
    sh.run(":set confirm", "", p)
    hook(server, "HISTORY", "CLEAR")
    for answer in ("n", "", "yess", "\x03"):
        sh.send("flushall")
        sh.expect(f"Run FLUSHALL on 127.0.0.1:{server.port}? (y/N) ")
        sh.child.send(answer if answer == "\x03" else answer + "\r")
        sh.expect(p)
    assert conn.cmd("EXISTS", "k") == 1 and sent(server, "flushall") == []
    sh.run("select 2", "OK", f"127.0.0.1:{server.port}[2]> ")
    sh.send("2 config set maxmemory 0")
    sh.expect(f"Run CONFIG SET on 127.0.0.1:{server.port}[2]? (y/N) ")
    sh.send(" Yes ")
    sh.expect("OK\r\nOK\r\n")
    sh.send("script flush")
    sh.expect("Run SCRIPT FLUSH on")
    sh.send("y")
    sh.expect("OK")
    # Commands not on the list are never asked about.
    sh.run("config get maxmemory", "maxmemory", f"127.0.0.1:{server.port}[2]> ")
    assert len(sent(server, "config")) == 3


def test_confirm_never_asks_a_piped_session(server, tmp_path):
    RawConn(port=server.port).cmd("SET", "k", "v")
    r = subprocess.run([bin_path("vorn-cli"), "--no-motd", "-p", str(server.port)],
                       input=b":set confirm\nflushall\ndbsize\n", stdout=subprocess.PIPE,
                       stderr=subprocess.PIPE, env=shell_env(tmp_path), timeout=10 * SLOW)
    assert (r.returncode, r.stdout, r.stderr) == (0, b"OK\n0\n", b"")


# ---- :set pager ----

@pytest.fixture
def long_list(server):
    # Larger than a pipe holds, so that a pager that quits early does so
    # before it has read it all.
    n = 4000
    RawConn(port=server.port).cmd("RPUSH", "big", *[f"item-{i}" for i in range(n)])
    return "".join(f'{i + 1:>{len(str(n))}}) "item-{i}"\r\n' for i in range(n))


def pager_shell(shells, server, tmp_path, pager):
    return open_shell(shells, server, env=shell_env(tmp_path, PAGER=pager))


def test_pager_gets_the_whole_tall_reply(server, shells, tmp_path, long_list):
    paged = tmp_path / "paged"
    sh, p = pager_shell(shells, server, tmp_path, f"cat > '{paged}'; echo pager-done")
    # Off by default.
    out = sh.run("lrange big 0 -1", '4000) "item-3999"', p)
    assert not paged.exists()
    sh.run(":set pager", "", p)
    sh.run("lrange big 0 -1", "pager-done", p)
    assert paged.read_text() == long_list.replace("\r\n", "\n")
    # A reply that fits the window is printed as usual.
    paged.unlink()
    sh.run("lrange big 0 9", '10) "item-9"', p)
    assert not paged.exists()
    sh.run(":set nopager", "", p)
    out = sh.run("lrange big 0 -1", '4000) "item-3999"', p)
    assert "pager-done" not in out and not paged.exists()


@pytest.mark.parametrize("pager,printed", [
    ("head -n 1", False),            # quits after the first line
    ("/nonexistent/pager", True),    # cannot be started: the reply is printed here
])
def test_pager_that_quits_early_or_is_missing_loses_nothing(server, shells, tmp_path,
                                                            long_list, pager, printed):
    sh, p = pager_shell(shells, server, tmp_path, pager)
    sh.run(":set pager", "", p)
    sh.send("lrange big 0 -1")
    sh.expect('   1) "item-0"')
    out = sh.expect(p)
    assert ('4000) "item-3999"' in out) == printed
    sh.run("echo after", '"after"', p)
    sh.run("llen big", "(integer) 4000", p)


# ---- preferences ----

def test_set_alone_lists_the_preferences_also_set_from_the_file(server, shells, tmp_path):
    (tmp_path / "rc").write_text(":set nokeycompletion\n:set confirm\n:set pager\n")
    sh, p = open_shell(shells, server, env=shell_env(tmp_path, PAGER="more"))
    listing = plain(sh.output(":set"))
    values = dict(re.findall(r"^(\w+) +(on|off) ", listing, re.M))
    assert values == {"hints": "on", "keycompletion": "off", "confirm": "on", "pager": "on"}
    assert "(more)" in listing
    sh.run(":set keycompletion", "", p)
    sh.run(":set nohints", "", p)
    values = dict(re.findall(r"^(\w+) +(on|off) ", plain(sh.output(":set")), re.M))
    assert values["keycompletion"] == "on" and values["hints"] == "off"
    out = plain(sh.output("help :set"))
    for word in ("keycompletion", "nokeycompletion", "confirm", "noconfirm", "pager",
                 "nopager"):
        assert f'":set {word}" ' in out


# ---- -4, -6 and --name ----

@pytest.fixture
def dual_stack(start_server):
    """Two servers on one port number: one on ::1, one on 127.0.0.1."""
    try:
        s = socket.socket(socket.AF_INET6)
        s.bind(("::1", 0))
        s.close()
    except OSError as e:
        pytest.skip(f"no IPv6 loopback here: {e}")
    v6 = start_server("--bind", "::1")
    v4 = start_server("--bind", "127.0.0.1", "--port", str(v6.port))
    RawConn(host="::1", port=v6.port).cmd("SET", "who", "v6")
    RawConn(port=v4.port).cmd("SET", "who", "v4")
    return v6.port


def localhost_has(family):
    try:
        return bool(socket.getaddrinfo("localhost", None, family))
    except socket.gaierror:
        return False


@pytest.mark.parametrize("args,out", [
    (["-4", "-h", "127.0.0.1"], "v4"),
    (["-6", "-h", "::1"], "v6"),
    (["-6", "-4", "-h", "127.0.0.1"], "v4"),       # the last one given wins
    (["-4", "-h", "::1"], None),
    (["-6", "-h", "127.0.0.1"], None),
    (["-4", "-h", "localhost"], "v4"),
    (["-6", "-h", "localhost"], "v6"),
])
def test_ip_family_options(dual_stack, args, out):
    host = args[-1]
    family = socket.AF_INET6 if "-6" == args[0] else socket.AF_INET
    if host == "localhost" and not localhost_has(family):
        pytest.skip("localhost has no address of that family here")
    r = run_cli(args + ["-p", str(dual_stack), "get", "who"])
    if out is not None:
        assert (r.returncode, r.stdout, r.stderr) == (0, out.encode() + b"\n", b"")
    else:
        assert r.returncode == 1
        assert r.stderr.decode() == (f"Could not connect to Vorn at {host}:{dual_stack}: "
                                     "Address family for hostname not supported\n")


def test_ip_family_options_in_the_shell(dual_stack, shells):
    sh = shells("-6", "-h", "::1", "-p", str(dual_stack))
    p = f"[::1]:{dual_stack}> "
    sh.expect(p)
    sh.run("get who", '"v6"', p)
    sh.send(f"connect 127.0.0.1 {dual_stack}")
    sh.expect(f"Could not connect to Vorn at 127.0.0.1:{dual_stack}: "
              "Address family for hostname not supported")
    sh.expect("not connected> ")


def test_name_is_set_on_every_connection(server, shells):
    sh, p = open_shell(shells, server, "--name", "daily-shell")
    out = sh.run("client list", "name=daily-shell", p)
    assert "Warning" not in out
    # A new connection is named too (after Ctrl-C: see the test above).
    sh.run(f"connect 127.0.0.1 {server.port}", "", p)
    sh.run("client getname", '"daily-shell"', p)


def test_refused_name_is_a_warning(server, shells):
    r = run_cli(["--name", "bad name", "-p", str(server.port), "ping"])
    assert r.returncode == 0 and r.stdout == b"PONG\n"
    assert r.stderr == (b"Warning: CLIENT SETNAME failed: ERR Client names cannot contain "
                        b"spaces, newlines or special characters.\n")
    sh = shells("--name", "bad name", "-p", str(server.port))
    p = prompt_of(server)
    sh.expect("Warning: CLIENT SETNAME failed")
    sh.expect(p)
    sh.run("client getname", "(nil)", p)
