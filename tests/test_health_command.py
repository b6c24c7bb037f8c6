"""Three example servers, each a process of its own driven by the SDK's client over stdio, on one SQLite file, on one
PostgreSQL and on PostgreSQL through PgBouncer in transaction mode, steered by `veltrane-health` as an operator runs it:
a disable by errors reaches the others; an operator's disable reaches every server with its reason within 2 s at a 1 s
period, survives a restart, ends on time; an enable brings the tool back and clears a disable by errors everywhere;
status (text and JSON) and watch read the fleet; a PostgreSQL stopped and started again while they serve loses no
call; through the pooler no connection is held between syncs. A plain tracker's file is read and never written."""

import json
import os
import shutil
import subprocess
import sys
import time
from contextlib import AsyncExitStack
from pathlib import Path
from typing import Any

import pytest

pytest.importorskip("mcp")

import anyio  # noqa: E402
from conftest import child_env  # noqa: E402
from mcp import ClientSession, StdioServerParameters, stdio_client  # noqa: E402
from pgcluster import pg_bouncer, pg_bouncer_url, pg_cluster, pg_url  # noqa: E402, F401 - fixtures

from ordanis_veltrane.repository import Repository  # noqa: E402
from ordanis_veltrane.tool_handlers import health  # noqa: E402

# libfaketime and a preloaded sanitizer runtime hang together: the sanitizer run keeps the clock.
SANITIZED = "libasan" in os.environ.get("LD_PRELOAD", "")


def command(*args: str, db: str | None = None) -> subprocess.CompletedProcess[str]:
    env = child_env()
    if db is not None:
        env["VELTRANE_HEALTH_DB"] = db
    return subprocess.run([sys.executable, "-m", "ordanis_veltrane.health_cli", *args], capture_output=True,
                          text=True, env=env, timeout=60)


def answer(result: Any) -> tuple[bool, str]:
    return bool(result.is_error), str(result.content[0].text)


def bouncer_clients(port: int) -> int:
    """Established connections to PgBouncer's port (its side of each), from the kernel's table."""
    with open("/proc/net/tcp") as f:
        return sum(1 for line in f.readlines()[1:]
                   if int(line.split()[1].split(":")[1], 16) == port and line.split()[3] == "01")


@pytest.mark.parametrize("store", ["sqlite", "postgres", "pgbouncer"])
def test_operators_steer_three_servers(store: str, tmp_path: Path, request: pytest.FixtureRequest) -> None:
    if store == "pgbouncer":  # connecting for each sync only: the URL says so
        target = request.getfixturevalue("pg_bouncer_url") + "?connect_timeout=5&hold_connection=false"
    else:
        target = str(tmp_path / "shared.db") if store == "sqlite" else request.getfixturevalue("pg_url")
    made: dict[str, int] = {}  # calls made by tool
    args = ["-m", "ordanis_veltrane.mcp_server", "--db", target, "--flush-interval", "1", "--disable-after", "2",
            "--cooldown", "600"]
    reason = "index rebuild until 14:00 (OPS-412) 'quoted' ; DROP TABLE x"

    async def until_all(sessions: list[ClientSession], tool: str, refused: bool, limit: float) -> float:
        """Seconds until a call of `tool` is refused (or not) by an operator on every session."""
        started = time.monotonic()
        with anyio.fail_after(limit):
            for session in sessions:
                while ("disabled by an operator" in answer(await session.call_tool(tool, {"query": "q"}))[1]) \
                        != refused:
                    await anyio.sleep(0.05)
        return time.monotonic() - started

    async def scenario() -> None:
        async with AsyncExitStack() as stack:
            log = stack.enter_context(open(tmp_path / "servers.log", "a"))

            async def server(stack: AsyncExitStack, skew: str | None = None) -> ClientSession:
                run = [sys.executable, *args] if skew is None else ["faketime", "-f", skew, sys.executable, *args]
                params = StdioServerParameters(command=run[0], args=run[1:], env=child_env())
                read, write = await stack.enter_async_context(stdio_client(params, errlog=log))
                session = await stack.enter_async_context(ClientSession(read, write))
                await session.initialize()
                call = session.call_tool

                async def counted(tool: str, arguments: Any) -> Any:
                    made[tool] = made.get(tool, 0) + 1
                    return await call(tool, arguments)

                session.call_tool = counted  # type: ignore[method-assign, assignment]
                return session

            sessions = [await server(stack) for _ in range(3)]
            for session in sessions:
                assert not (await session.call_tool("search", {"query": "q"})).is_error
            await anyio.sleep(1.2)  # every server has synced its calls

            done = await anyio.to_thread.run_sync(lambda: command("disable", "search", "--reason", reason, "--for",
                                                                  "1h", "--by", "alice", "--db", target))
            assert done.returncode == 0 and "disabled 'search'" in done.stdout, done.stderr
            assert await until_all(sessions, "search", True, 2.5) < 2.0
            error, text = answer(await sessions[1].call_tool("search", {"query": "q"}))
            assert error and reason in text and "by alice" in text

            async with AsyncExitStack() as restart:  # a fourth server, started after the decision
                # On PostgreSQL its clock is a day ahead: the decision, timed by the store's clock, still holds.
                fresh = await server(restart, "+1d" if store == "postgres" and shutil.which("faketime") and not SANITIZED else None)
                assert reason in answer(await fresh.call_tool("search", {"query": "q"}))[1]

            status = await anyio.to_thread.run_sync(lambda: command("status", "--json", db=target))
            seen = json.loads(status.stdout)
            search = {t["tool"]: t for t in seen["tools"]}["search"]
            assert (search["state"], search["by"], search["reason"], search["operator"]) == \
                ("disabled", "operator", reason, "alice")
            assert seen["decisions"][0]["reason"] == reason and search["calls"] >= 3

            # Disabled by errors on one server (shared to all), then an operator's enable clears it everywhere.
            for _ in range(2):
                await sessions[0].call_tool("always_fails", {})
            await anyio.sleep(1.5)
            assert "after repeated errors" in answer(await sessions[2].call_tool("always_fails", {}))[1]
            for tool in ("search", "always_fails"):
                assert (await anyio.to_thread.run_sync(lambda: command("enable", tool, "--db", target))).returncode == 0
            assert await until_all(sessions, "search", False, 2.5) < 2.0
            with anyio.fail_after(2.5):
                for session in sessions:
                    while "unreachable" not in answer(await session.call_tool("always_fails", {}))[1]:
                        await anyio.sleep(0.05)

            # A disable for a while ends on time, on every server.
            assert command("disable", "git", "--for", "2s", "--reason", "brief", db=target).returncode == 0
            await until_all(sessions, "git", True, 2.5)
            ends = await until_all(sessions, "git", False, 4)
            assert ends < 2.5

            watched = await anyio.to_thread.run_sync(
                lambda: command("watch", "--interval", "0.3", "--count", "2", "--db", target))
            assert watched.returncode == 0 and watched.stdout.count("ERR%1m") == 2, watched.stderr
            text_status = await anyio.to_thread.run_sync(lambda: command("status", "search", "--db", target))
            assert "ACTION" in text_status.stdout and "enable search" in text_status.stdout

            if store == "pgbouncer":  # between their syncs the servers hold no connection, syncs nor decisions
                seen = []
                for _ in range(40):
                    seen.append(bouncer_clients(request.getfixturevalue("pg_bouncer").port))
                    await anyio.sleep(0.05)
                assert min(seen) == 0, seen
            if store == "postgres":  # one connection a server: the decisions are read on the sync's
                import psycopg

                with psycopg.connect(target) as conn:
                    apps = dict(conn.execute("SELECT application_name, count(*) FROM pg_stat_activity "
                                             "WHERE application_name LIKE 'ordanis%' GROUP BY 1").fetchall())
                assert apps == {"ordanis_veltrane.sharing": 3}, apps
                # The store goes away while the servers serve, and comes back.
                cluster = request.getfixturevalue("pg_cluster")
                await anyio.to_thread.run_sync(cluster.stop)
                for session in sessions:
                    for _ in range(5):
                        assert not (await session.call_tool("search", {"query": "q"})).is_error
                await anyio.sleep(1.5)  # syncs fail meanwhile
                await anyio.to_thread.run_sync(cluster.start)
                await anyio.sleep(2.5)
        # The clients closed stdin: each server synced once more and exited.

    anyio.run(scenario)
    for tool in ("search", "always_fails"):  # every call made is counted once, by outcome
        rows = json.loads(command("status", "--json", tool, db=target).stdout)["tools"][0]["usage"]
        assert sum(u["calls"] for u in rows) == made[tool], (tool, rows)
    if store == "postgres":
        assert "reachable again" in (tmp_path / "servers.log").read_text()


def test_plain_tracker_file_is_read_only_and_bad_input_is_refused(tmp_path: Path,
                                                                   monkeypatch: pytest.MonkeyPatch) -> None:
    monkeypatch.setattr(health, "TOOLS", {"search": object()})
    db = tmp_path / "plain.db"
    repo = Repository(db)
    tracker = health.ToolHealthTracker(repo)
    for _ in range(3):
        tracker.record_error("search", "boom\x1b[2J\x07")
    tracker.record_call("search", "text", "error", alias_hit=False, duration_ms=3.0)
    tracker.flush()
    repo.close()
    before = db.read_bytes()
    shown = json.loads(command("status", "--json", "search", "--db", str(db)).stdout)["tools"][0]
    assert (shown["state"], shown["by"], shown["errors"], shown["usage"][0]["calls"]) == ("disabled", "errors", 3, 1)
    shown_text = command("status", "--db", str(db)).stdout
    assert "boom" in shown_text and "\x1b" not in shown_text and "\x07" not in shown_text
    refused = command("disable", "search", "--reason", "x", "--db", str(db))
    assert refused.returncode == 1 and "single tracker's file" in refused.stderr
    assert db.read_bytes() == before
    for bad, code in ((["status"], 2), (["disable", "search", "--reason", " "], 2),
                      (["disable", "search", "--reason", "r", "--for", "soon"], 2),
                      (["status", "nope", "--db", str(db)], 1), (["status", "--db", str(tmp_path / "none.db")], 1),
                      (["status", "--db", "postgresql://u:secret@127.0.0.1:1/x"], 1)):
        done = command(*bad)
        assert done.returncode == code and "Traceback" not in done.stderr and "secret" not in done.stderr, done
    assert "examples:" in command("--help").stdout
