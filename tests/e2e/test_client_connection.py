"""vorn-cli against peers that misbehave at the connection level: a peer that
goes away in the middle of a request, one that never answers, a full accept
queue, redirections to impossible ports; and what the connection settings
look like from outside (bracketed IPv6 URIs, passwords in the process
list)."""
import os
import socket
import ssl
import subprocess
import threading
import time

import pytest

from conftest import SLOW, RawConn, Status, bin_path, hook, run_cli
from test_devserver_net import certs  # noqa: F401  (fixture)


class Peer:
    """A listener run by the test. `script` gets each accepted socket."""

    def __init__(self, family=socket.AF_INET, path=None, backlog=16, script=None):
        self.sock = socket.socket(family, socket.SOCK_STREAM)
        self.sock.bind(path if family == socket.AF_UNIX else ("127.0.0.1", 0))
        self.sock.listen(backlog)
        self.port = None if family == socket.AF_UNIX else self.sock.getsockname()[1]
        self.conns = []
        self.thread = None
        if script is not None:
            self.thread = threading.Thread(target=self._serve, args=(script,), daemon=True)
            self.thread.start()

    def _serve(self, script):
        self.sock.settimeout(20 * SLOW)
        try:
            conn, _ = self.sock.accept()
        except OSError:
            return
        self.conns.append(conn)
        conn.settimeout(20 * SLOW)
        try:
            script(conn)
        except OSError:
            pass

    def close(self):
        for c in self.conns:
            c.close()
        self.sock.close()
        if self.thread:
            self.thread.join(timeout=5)


@pytest.fixture
def peers():
    made = []

    def make(**kw):
        p = Peer(**kw)
        made.append(p)
        return p

    yield make
    for p in made:
        p.close()


def read_a_little_and_close(conn):
    conn.recv(1024)
    conn.close()


def tls_read_a_little_and_close(certs):
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(str(certs / "server.crt"), str(certs / "server.key"))

    def script(conn):
        t = ctx.wrap_socket(conn, server_side=True)
        t.recv(1024)
        t.close()
    return script


@pytest.mark.parametrize("transport", ["unix", "unix+tls", "tcp", "tcp+tls"])
def test_peer_going_away_mid_request_is_an_error_not_a_signal(peers, tmp_path, certs, transport):
    # A large last argument from standard input, and a peer that reads a
    # little of it and closes the connection. Over a Unix socket the writes
    # that follow fail with EPIPE, the case that raises SIGPIPE.
    big = b"v" * (8 << 20)
    tls = transport.endswith("+tls")
    script = tls_read_a_little_and_close(certs) if tls else read_a_little_and_close
    if transport.startswith("unix"):
        path = str(tmp_path / "peer.sock")
        peers(family=socket.AF_UNIX, path=path, script=script)
        args = ["-s", path]
    else:
        args = ["-p", str(peers(script=script).port)]
    if tls:
        args += ["--tls", "--insecure"]
    r = run_cli(args + ["-x", "set", "k"], input=big, timeout=30)
    assert r.returncode == 1, r
    assert r.stdout == b""
    assert r.stderr in (b"Error: Broken pipe\n", b"Error: Connection reset by peer\n")


def test_closed_standard_output_still_ends_a_repeating_command(server):
    # vorn-cli -r -1 PING | head -1
    p = subprocess.Popen([bin_path("vorn-cli"), "-p", str(server.port), "-r", "-1", "ping"],
                         stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                         stderr=subprocess.DEVNULL)
    try:
        assert p.stdout.readline() == b"PONG\n"
        p.stdout.close()
        p.wait(timeout=10 * SLOW)
    finally:
        p.kill()
        p.wait()


def test_closed_standard_output_ends_a_session_that_ignores_sigpipe(server):
    # A session reading its lines from a pipe, streaming MONITOR output into
    # a reader that goes away.
    p = subprocess.Popen([bin_path("vorn-cli"), "-p", str(server.port)],
                         stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                         stderr=subprocess.DEVNULL)
    try:
        p.stdin.write(b"monitor\n")
        p.stdin.flush()
        assert p.stdout.readline() == b"OK\n"
        p.stdout.close()
        c = RawConn(port=server.port)
        deadline = time.monotonic() + 10 * SLOW
        while p.poll() is None and time.monotonic() < deadline:
            c.cmd("PING")
            time.sleep(0.05)
        assert p.poll() == 1
    finally:
        p.kill()
        p.wait()
        p.stdin.close()


def run_with_closed(server, closed, args, input_fd=None):
    """Runs vorn-cli with standard descriptor `closed` closed (">&-")."""
    shell = {0: '<&-', 1: '>&-', 2: '2>&-'}[closed]
    cmd = ['sh', '-c', f'exec "$@" {shell}', 'sh', bin_path("vorn-cli"), "-p", str(server.port)]
    return subprocess.run(cmd + list(args), stdin=subprocess.DEVNULL, capture_output=True,
                          timeout=20 * SLOW)


@pytest.mark.parametrize("closed,args", [
    # The reply would be written into the connection that took descriptor 1.
    (1, ["--raw", "GET", "x"]),
    (1, ["--raw", "-r", "3", "GET", "x"]),
    (2, ["--raw", "GET", "x"]),
    # Standard input would be the connection itself: the stored value read
    # back as input and sent again.
    (0, ["--pipe"]),
    # The dump goes to descriptor 1, the connection once it took that number.
    (1, ["--vdb", "-"]),
])
def test_closed_standard_descriptor_never_carries_a_reply_back(server, connect, closed, args):
    c = connect()
    assert c.cmd("SET", "x", "SET pwned 1\r\n") == Status("OK")
    r = run_with_closed(server, closed, args)
    assert r.returncode == 0, r
    assert c.cmd("EXISTS", "pwned") == 0
    assert c.cmd("GET", "x") == b"SET pwned 1\r\n"


def silent(conn):
    """Accepts and never answers: waits for the client to go away."""
    while conn.recv(65536):
        pass


def timed(args, **kw):
    start = time.monotonic()
    r = run_cli(args, **kw)
    return r, time.monotonic() - start


@pytest.mark.parametrize("tls", [False, True])
def test_timeout_with_a_peer_that_never_answers(peers, tls):
    p = peers(script=silent)
    args = ["-p", str(p.port), "-t", "1"] + (["--tls", "--insecure"] if tls else [])
    r, took = timed(args + ["ping"], timeout=30)
    assert r.returncode == 1 and r.stdout == b""
    if tls:
        assert r.stderr == (f"Could not connect to Vorn at 127.0.0.1:{p.port}: "
                            "SSL_connect failed: Connection timed out\n").encode()
    else:
        assert r.stderr == b"Error: recv timeout\n"
    assert 0.8 <= took < 1 + 6 * SLOW


def test_timeout_with_a_full_accept_queue(peers):
    p = peers(backlog=0)
    fillers = []
    try:
        # Fill the queue until a connect no longer completes.
        for _ in range(16):
            s = socket.socket()
            s.setblocking(False)
            s.connect_ex(("127.0.0.1", p.port))
            fillers.append(s)
            import select
            if not select.select([], [s], [], 0.3)[1]:
                break
        else:
            pytest.skip("the listener kept accepting handshakes")
        r, took = timed(["-p", str(p.port), "-t", "0.5", "ping"], timeout=30)
        assert (r.stdout, r.returncode) == (b"", 1)
        assert r.stderr == (f"Could not connect to Vorn at 127.0.0.1:{p.port}: "
                            "Connection timed out\n").encode()
        assert 0.4 <= took < 0.5 + 6 * SLOW
    finally:
        for s in fillers:
            s.close()


def test_timeout_leaves_answering_servers_alone(server):
    # A reply slower than nothing but within the timeout still arrives.
    hook(server, "DELAY", "PING", 1, 300)
    r, took = timed(["-p", str(server.port), "-t", "5", "ping"])
    assert (r.stdout, r.stderr, r.returncode) == (b"PONG\n", b"", 0)


@pytest.mark.parametrize("target", ["127.0.0.1:99999", "127.0.0.1:0", "127.0.0.1:-1",
                                    "127.0.0.1:12x"])
def test_redirection_to_an_impossible_port_is_a_protocol_error(server, target):
    hook(server, "REPLY", "GET", 1, f"-MOVED 3999 {target}\r\n")
    r = run_cli(["-c", "-p", str(server.port), "get", "k"])
    assert (r.stdout, r.returncode) == (b"", 1)
    assert r.stderr == f"Error: Protocol error, invalid redirection: MOVED 3999 {target}\n".encode()


def test_redirection_to_an_impossible_slot_is_a_protocol_error(server):
    hook(server, "REPLY", "GET", 1, f"-ASK 16384 127.0.0.1:{server.port}\r\n")
    r = run_cli(["-c", "-p", str(server.port), "get", "k"])
    assert r.returncode == 1
    assert r.stderr == f"Error: Protocol error, invalid redirection: ASK 16384 127.0.0.1:{server.port}\n".encode()


def test_option_numbers_are_checked_before_connecting(server):
    # The port that a lax reading would have wrapped to is never dialled.
    wrapped = 99999 % 65536
    r = run_cli(["-p", "99999", "ping"])
    assert (r.stdout, r.returncode) == (b"", 1)
    assert r.stderr == b"Invalid value for option -p: '99999' (expected a port, 1-65535)\n"
    assert wrapped != server.port


def ipv6_server(start_server):
    try:
        socket.socket(socket.AF_INET6).bind(("::1", 0))
    except OSError:
        pytest.skip("no IPv6 loopback here")
    return start_server("--enable-test-hooks", "--bind", "::1")


def test_bracketed_ipv6_uri(start_server):
    s = ipv6_server(start_server)
    r = run_cli(["-u", f"vorn://[::1]:{s.port}/2", "set", "k", "v"])
    assert (r.stdout, r.stderr, r.returncode) == (b"OK\n", b"", 0)
    c = RawConn(host="::1", port=s.port)
    assert c.cmd("SELECT", "2") == "OK" and c.cmd("GET", "k") == b"v"
    # The connection failure names the host without its brackets.
    r = run_cli(["-u", "vorn://[::1]:1", "ping"])
    assert r.returncode == 1
    assert r.stderr.startswith(b"Could not connect to Vorn at ::1:1: ")


@pytest.mark.parametrize("how", [["-a", "s3cret"], ["--pass", "s3cret"],
                                 ["-u", "vorn://default:s3cret@127.0.0.1:{port}"]])
def test_password_is_not_left_in_the_process_list(start_server, how):
    s = start_server("--password", "s3cret")
    args = [a.format(port=s.port) for a in how]
    p = subprocess.Popen([bin_path("vorn-cli"), "-p", str(s.port), "--no-auth-warning", *args,
                          "-r", "-1", "-i", "0.1", "ping"],
                         stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                         stderr=subprocess.DEVNULL)
    try:
        # Options are parsed by the time the first reply comes.
        assert p.stdout.readline() == b"PONG\n"
        with open(f"/proc/{p.pid}/cmdline", "rb") as f:
            shown = f.read().split(b"\0")
        assert not any(b"s3cret" in a for a in shown)
        assert shown[-2:] == [b"ping", b""] and len(shown) == 10 + len(how)
    finally:
        p.kill()
        p.wait()
