"""The tool-call guard behind a real MCP server, called by the SDK's own client: the example server over stdio
as a subprocess, and servers in memory. The pipeline, FastMCP and proxy tests share the helpers here."""

import itertools
import json
import signal
import sqlite3
import subprocess
import sys
import threading
from pathlib import Path
from typing import Any, Callable, Iterable, Iterator

import pytest

pytest.importorskip("mcp")

import anyio  # noqa: E402
from mcp import Client  # noqa: E402
from mcp.server.mcpserver import MCPServer  # noqa: E402
from mcp.types import CallToolResult, TextContent  # noqa: E402

from conftest import child_env, stdio_session as stdio  # noqa: E402
from pgcluster import pg_cluster, pg_url  # noqa: E402, F401 - fixtures
from ordanis_veltrane.config import ToolsConfig  # noqa: E402
from ordanis_veltrane.mcp_guard import ToolGuard  # noqa: E402
from ordanis_veltrane.repository import Repository  # noqa: E402
from ordanis_veltrane.tool_handlers import health  # noqa: E402
from ordanis_veltrane.tool_registry import ActionSpec  # noqa: E402
from ordanis_veltrane.utils.timing import get_timing_collector  # noqa: E402

REFUSED = "is disabled after repeated errors; last error: "


@pytest.fixture(autouse=True)
def restore(monkeypatch: pytest.MonkeyPatch) -> Iterator[None]:
    monkeypatch.setattr(health, "TOOLS", health.TOOLS)  # every adapter installs its own registry
    get_timing_collector().reset()
    yield
    get_timing_collector().reset()


def text(result: Any) -> str:
    return str(result.content[0].text)


def health_of(result: Any) -> dict[str, Any]:
    """A status tool's answer, by tool."""
    return {t["tool_name"]: t for t in json.loads(text(result))["tool_health"]}


def stored(db: Path) -> tuple[dict[str, tuple[Any, ...]], dict[tuple[Any, ...], int]]:
    """The `tool_health` rows (calls, errors, last error) by tool, and the usage counts by key."""
    with sqlite3.connect(db) as conn:
        health_rows = conn.execute("SELECT tool_name, call_count, error_count, last_error FROM tool_health")
        (doc,) = conn.execute("SELECT value FROM schema_info WHERE key = 'tool_usage'").fetchone()
        return ({r[0]: r[1:] for r in health_rows},
                {(u["tool"], u["action"], u["outcome"], u["alias_hit"]): u["calls"] for u in json.loads(doc)})


def terminate_after_calls(args: list[str], *calls: dict[str, Any]) -> None:
    """Runs `python *args` as an MCP server, makes the tool calls over stdio and sends SIGTERM with stdin still open:
    the server must exit cleanly."""
    server = subprocess.Popen([sys.executable, *args], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                              stderr=subprocess.DEVNULL, text=True, env=child_env())
    assert server.stdin is not None and server.stdout is not None
    try:
        hello = {"protocolVersion": "2025-06-18", "capabilities": {}, "clientInfo": {"name": "t", "version": "1"}}
        for message in ({"id": 1, "method": "initialize", "params": hello}, {"method": "notifications/initialized"},
                        *({"id": n, "method": "tools/call", "params": call} for n, call in enumerate(calls, 2))):
            server.stdin.write(json.dumps({"jsonrpc": "2.0", **message}) + "\n")
            server.stdin.flush()
            assert "id" not in message or json.loads(server.stdout.readline())["id"] == message["id"]
        server.send_signal(signal.SIGTERM)
        assert server.wait(20) == 0
    finally:
        server.kill()


def test_example_server_over_stdio_disables_keeps_it_across_a_restart_reports_and_writes_on_sigterm(
        tmp_path: Path) -> None:
    server, log = ["-m", "ordanis_veltrane.mcp_server", "--disable-after", "2", "--cooldown", "30"], tmp_path / "log"

    async def scenario() -> None:
        # Only the final flush writes (interval 0): the restart shows that it ran.
        async with stdio([*server, "--db", str(tmp_path / "repo.db"), "--flush-interval", "0"], log) as first:
            seen = [await first.call_tool("always_fails") for _ in range(3)]
            assert not (await first.call_tool("search", {"query": "x", "action": "grep"})).is_error
            status = json.loads(text(await first.call_tool("status")))
        async with stdio([*server, "--db", str(tmp_path / "repo.db")], log) as second:
            seen.append(await second.call_tool("always_fails"))  # a fresh process would count from attempt 1
            restarted = health_of(await second.call_tool("status"))
        refused = REFUSED + "the backend is unreachable (attempt 2)"
        expected = ("(attempt 1)", "(attempt 2)", refused, refused)
        assert [(r.is_error, m in text(r)) for r, m in zip(seen, expected)] == [(True, True)] * 4, seen
        search = {t["tool_name"]: t for t in status["tool_health"]}["search"]
        assert [(u["action"], u["alias_hit"], u["calls"]) for u in search["usage"]] == [("text", True, 1)]
        assert {"python", "budget"} <= status["threads"].keys() and restarted["search"]["call_count"] == 1

    anyio.run(scenario)
    assert "Traceback" in log.read_text()  # a crash's traceback stays on the server
    if sys.platform != "win32":
        db = tmp_path / "fresh.db"
        terminate_after_calls([*server, "--db", str(db), "--flush-interval", "0"],
                              {"name": "always_fails", "arguments": {}})
        assert stored(db)[0] == {"always_fails": (1, 1, "the backend is unreachable (attempt 1)")}


class GatedDb:
    """A real database whose writes wait while `hold` is clear (setting `waiting`) and raise while `fail`
    counts down; records the thread of every statement."""

    def __init__(self, inner: Any) -> None:
        self.inner, self.hold, self.waiting, self.fail = inner, threading.Event(), threading.Event(), 0
        self.threads: list[int] = []
        self.hold.set()

    def __getattr__(self, op: str) -> Callable[..., Any]:
        def run(*args: Any) -> Any:
            self.threads.append(threading.get_ident())
            if op.startswith("exec"):
                self.waiting.set()
                assert self.hold.wait(10)
                if self.fail:
                    self.fail -= 1
                    raise sqlite3.OperationalError("database is locked")
            return getattr(self.inner, op)(*args)
        return run


def make_server(repository: Any, keep: Iterable[str] | None = None, cooldown: float = 0.3, **options: Any
                ) -> tuple[MCPServer[Any], ToolGuard, threading.Event]:
    """Guarded sync and async tools, disabled after 2 errors for `cooldown` s: failing ones; `ok` with actions and
    synonyms; `ok_async`, whose actions are not declared; `picky` (a negative n raises ValueError, 1 LookupError,
    0 RuntimeError); `blocks`, which waits for the event answered. `options` go to the ToolGuard."""
    options.setdefault("flush_interval", None)
    guard = ToolGuard(repository, ToolsConfig(disable_after_errors=2, disable_cooldown_s=cooldown), **options)
    server: MCPServer[Any] = MCPServer("test", lifespan=guard.lifespan)
    runs, gate = itertools.count(1), threading.Event()

    def fails() -> str:
        raise ValueError(f"bad input {next(runs)}")

    async def fails_async() -> str:
        return fails()

    def error_result() -> CallToolResult:
        return CallToolResult(content=[TextContent(type="text", text=f"bad input {next(runs)}")], is_error=True)

    def ok(action: str = "text") -> str:
        return action

    async def ok_async(action: str | None = None) -> str:
        return "done"

    def picky(n: int) -> int:
        if n <= 1:
            raise {1: LookupError("no such item"), 0: RuntimeError("backend down")}.get(
                n, ValueError(f"n must not be negative, got {n}"))
        return n

    def blocks() -> str:
        return str(gate.wait(10))

    for fn in (fails, fails_async, error_result, ok, ok_async, picky, blocks):
        if keep is None or fn.__name__ in keep:
            guard.add_tool(server, fn, actions=[ActionSpec("text", ("grep",)), "symbol"] if fn is ok else None)
    guard.add_status_tools(server)
    return server, guard, gate


async def session(server: MCPServer[Any], *calls: tuple[str, dict[str, Any]]) -> list[Any]:
    """The answers of the calls, in order, from one client; a call ("", {"s": seconds}) sleeps instead."""
    seen = []
    async with Client(server, mode="legacy") as client:
        for tool, args in calls:
            if tool:
                seen.append(await client.call_tool(tool, args))
            else:
                await anyio.sleep(args["s"])
    return seen


@pytest.mark.parametrize("tool", ["fails", "fails_async", "error_result"])
def test_failing_tool_is_disabled_runs_again_after_the_cooldown_and_keeps_its_history_once_removed(
        tmp_path: Path, tool: str) -> None:
    """The client sees each error, then the refusal with the last one; after the cooldown the handler runs again.
    At the next start without that tool it leaves the answers, but the shared store keeps its history for the
    processes that still serve it (an action `ok` does not have is counted under the bucket, which stays)."""
    db, server, guard, _ = tmp_path / "repo.db", *make_server(tmp_path / "repo.db")
    calls = [(tool, {})] * 3 + [("", {"s": 0.35}), (tool, {}), ("ok", {"action": "grep"}), ("ok", {"action": "sym"})]
    seen = anyio.run(session, server, *calls, ("status", {}))
    expected = ("bad input 1", "bad input 2", REFUSED + "bad input 2", "bad input 3")
    assert [(r.is_error, m in text(r)) for r, m in zip(seen, expected)] == [(True, True)] * 4, seen
    assert guard.tracker is None
    assert stored(db) == ({tool: (3, 3, "bad input 3"), "ok": (2, 0, None), "status": (1, 0, None)}, {
        (tool, None, "error", False): 3, (tool, None, "disabled", False): 1, ("ok", "text", "ok", True): 1,
        ("ok", "(other)", "ok", False): 1, ("status", None, "ok", False): 1})
    after = health_of(anyio.run(session, make_server(db, keep=("ok",))[0], ("status", {}))[0])
    rows, counts = stored(db)
    assert set(after) == {"ok", "status"} and after["ok"]["call_count"] == 2
    assert set(rows) == {k[0] for k in counts} == {tool, "ok", "status"} and rows[tool] == (3, 3, "bad input 3")
    assert [(u["action"], u["alias_hit"]) for u in after["ok"]["usage"]] == [("(other)", False), ("text", True)]


def test_fifty_concurrent_calls_count_exactly_while_a_flush_waits_and_a_handler_blocks(
        tmp_path: Path, monkeypatch: pytest.MonkeyPatch) -> None:
    """A failing flush waits off the loop and a handler blocks while 50 calls run; another connection, which shares
    the tracker, is answered meanwhile. Every call counts once; no statement and no census runs on the loop."""
    repo = Repository(tmp_path / "repo.db")
    db = repo.db = GatedDb(repo.db)  # type: ignore[assignment]
    db.fail = 1  # the first flush fails; its changes stay marked for the next
    server, _, gate = make_server(repo, flush_interval=0.02)
    census, threads = health.thread_census, list[int]()

    def counted_census() -> Any:
        threads.append(threading.get_ident())
        return census()

    monkeypatch.setattr(health, "thread_census", counted_census)
    calls = [("ok", {"action": "grep"}), ("ok", {"action": "symbol"}), ("ok", {}), ("ok_async", {}), ("fails", {})]

    async def scenario() -> None:
        async with Client(server, mode="legacy") as client:
            db.hold.clear()
            await client.call_tool("ok", {})
            assert await anyio.to_thread.run_sync(db.waiting.wait, 5)  # a flush now waits on the database
            async with anyio.create_task_group() as tg:
                tg.start_soon(client.call_tool, "blocks", {})
                for tool, args in calls * 10:
                    tg.start_soon(client.call_tool, tool, args)
                async with Client(server, mode="legacy") as second:
                    with anyio.fail_after(5):
                        for tool in ("ok", "status", "get_tool_performance_stats") * 2:
                            assert not (await second.call_tool(tool, {})).is_error
                gate.set()
            db.hold.set()

    anyio.run(scenario)
    db.inner.close()
    assert threads and threading.get_ident() not in db.threads + threads
    rows, counts = stored(tmp_path / "repo.db")
    errors = counts.pop(("fails", None, "error", False))  # calls that passed is_disabled before 2 errors were in
    assert errors >= 2 and counts == {
        ("ok", "text", "ok", True): 10, ("ok", "symbol", "ok", False): 10, ("ok", "text", "ok", False): 13,
        ("ok_async", None, "ok", False): 10, ("fails", None, "disabled", False): 10 - errors,
        ("blocks", None, "ok", False): 1, ("status", None, "ok", False): 2,
        ("get_tool_performance_stats", None, "ok", False): 2}
    totals = {"ok": (33, 0), "ok_async": (10, 0), "fails": (errors, errors), "blocks": (1, 0), "status": (2, 0),
              "get_tool_performance_stats": (2, 0)}
    assert {k: v[:2] for k, v in rows.items()} == totals
    assert {t["name"]: (t["count"], t["errors"]) for t in health.handle_get_tool_performance_stats()["tools"]} == totals


SECRET = "S3cretPW"


@pytest.mark.parametrize("settings", ["environment", "service file"])
def test_the_store_is_found_as_psql_finds_it_and_no_password_is_ever_shown(
        tmp_path: Path, settings: str, request: pytest.FixtureRequest) -> None:
    """`postgresql:///db` takes host, port and user from libpq's environment, `postgresql://?service=` from a service
    file: the example server's calls reach that database. A password given in --db appears in no error, log line or
    answer: a URL that cannot be parsed, and a store that cannot be reached."""
    store = request.getfixturevalue("pg_url")
    import psycopg
    from psycopg.conninfo import conninfo_to_dict

    params = conninfo_to_dict(store)
    env = {k: v for k, v in child_env().items() if not k.startswith("PG")}
    if settings == "environment":
        env.update(PGHOST=params["host"], PGPORT=params["port"], PGUSER=params["user"])
        target = f"postgresql:///{params['dbname']}"
    else:
        (tmp_path / "services").write_text("[health]\n" + "".join(f"{k}={params[k]}\n" for k in
                                                                  ("host", "port", "user", "dbname")))
        env.update(PGSERVICEFILE=str(tmp_path / "services"))
        target = "postgresql://?service=health"
    server = [sys.executable, "-m", "ordanis_veltrane.mcp_server", "--flush-interval", "0"]

    async def calls(db: str, *tools: str) -> list[str]:
        async with stdio([*server[1:], "--db", db], tmp_path / "log", env=env) as session:
            return [text(await session.call_tool(tool, {"query": "q"})) for tool in tools]

    anyio.run(calls, target, "search", "search")
    with psycopg.connect(store) as conn:
        assert conn.execute("SELECT call_count FROM tool_health WHERE tool_name = 'search'").fetchone() == (2,)

    bad = subprocess.run([*server, "--db", f"postgresql://app:{SECRET}@127.0.0.1:badport/x"], env=env,
                         capture_output=True, text=True, timeout=60)
    assert bad.returncode == 2 and "invalid port 'badport'" in bad.stderr and "app:***@" in bad.stderr
    answers = anyio.run(calls, f"postgresql://app:{SECRET}@127.0.0.1:1/x?connect_timeout=2", "status",
                        "get_tool_performance_stats")
    log = (tmp_path / "log").read_text()
    assert "Could not reach" in log and SECRET not in log + bad.stderr + "".join(answers)
