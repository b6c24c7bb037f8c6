"""Bounds against a hostile client: the timing collector's memory, the status answer's size, the metrics
endpoint's threads, and the thread budget they report."""

import importlib.util
import json
import math
import random
import socket
import threading
import time
import tracemalloc
import urllib.error
import urllib.request
from concurrent.futures import ThreadPoolExecutor
from typing import Any

import pytest

from ordanis_veltrane.repository import Repository
from ordanis_veltrane.status_answer import answer_size, build_status, thread_budget
from ordanis_veltrane.tool_handlers import health
from ordanis_veltrane.utils.process import ThreadCensus
from ordanis_veltrane.utils.timing import TimingCollector


class TestTimingCollector:
    @pytest.mark.parametrize("count", [1, 2, 40, 41, 511, 512])  # per tool: up to 20 and 21, up to the full 256
    def test_exact_while_the_reservoir_holds_every_duration(self, count: int) -> None:
        collector, rng, exact = TimingCollector(256, seed=1), random.Random(count), []
        calls = [("ab"[i % 2], rng.expovariate(0.1), rng.random() < 0.2) for i in range(count)]
        for name, value, failed in calls:
            collector.record(name, value, error=failed)
        for name in dict.fromkeys(name for name, _, _ in calls):  # every duration kept, by tool as they came
            v = sorted(value for tool, value, _ in calls if tool == name)
            exact.append({"name": name, "count": len(v), "avg_ms": round(sum(v) / len(v), 3),
                          "p95_ms": round(v[math.ceil(0.95 * len(v)) - 1], 3), "min_ms": round(v[0], 3),
                          "max_ms": round(v[-1], 3), "errors": sum(f for tool, _, f in calls if tool == name)})
        assert collector.get_all_stats() == exact

    def test_a_million_durations_in_bounded_memory_and_a_uniform_sample(self) -> None:
        # Rising durations: a reservoir that kept the first (or the last) values would answer far from 950000.
        collector = TimingCollector(4096, seed=7)
        for i in range(900_000):
            collector.record("t", float(i), error=i % 10 == 0)
        tracemalloc.start()  # traced over the last 100,000 only: tracing every allocation is slow
        before = tracemalloc.get_traced_memory()[0]
        for i in range(900_000, 1_000_000):
            collector.record("t", float(i), error=i % 10 == 0)
        grown = tracemalloc.get_traced_memory()[0] - before
        tracemalloc.stop()
        assert grown < 16 * 1024  # every duration kept would be 100,000 floats: over 3 MB
        (stats,) = collector.get_all_stats()
        assert stats | {"p95_ms": 0} == {"name": "t", "count": 1_000_000, "avg_ms": 499_999.5, "p95_ms": 0,
                                         "min_ms": 0.0, "max_ms": 999_999.0, "errors": 100_000}
        assert stats["p95_ms"] == pytest.approx(950_000, abs=15_000)  # 4 standard errors of a 4096 sample

    def test_threads_recording_at_once_are_all_counted(self) -> None:
        collector, start = TimingCollector(64, seed=3), threading.Barrier(8)

        def work(k: int) -> None:
            start.wait()
            for i in range(20_000):
                collector.record(f"tool{k % 2}", float(i % 100 + k), error=i % 4 == 0)

        with ThreadPoolExecutor(8) as pool:
            list(pool.map(work, range(8)))
        stats = {s["name"]: s for s in collector.get_all_stats()}
        for name, ks in (("tool0", (0, 2, 4, 6)), ("tool1", (1, 3, 5, 7))):
            assert stats[name] | {"p95_ms": 0} == {"name": name, "count": 80_000, "avg_ms": 49.5 + sum(ks) / 4,
                                                   "p95_ms": 0, "min_ms": ks[0], "max_ms": 99 + ks[-1],
                                                   "errors": 20_000}


CENSUS = ThreadCensus(50, 45, {"MainThread": 1, "AnyIO worker thread": 44})


@pytest.fixture
def tracker(repo: Repository, monkeypatch: pytest.MonkeyPatch) -> health.ToolHealthTracker:
    monkeypatch.setattr(health, "thread_census", lambda: CENSUS)
    return health.ToolHealthTracker(repo, None)


class TestStatusAnswer:
    def test_exact_when_it_fits_else_the_last_tools_left_out_with_their_totals(self, tracker: Any) -> None:
        for n in range(1, 41):
            for _ in range(n):
                tracker.record_error(f"tool{n}", "boom")
        for action in ("text", 'q"uote\n', "ünï 🚀"):
            tracker.record_call("tool40", action, "ok", alias_hit=False, duration_ms=1.0)
        plain = {"tool_health": tracker.get_health_summary(), "threads": health.thread_census_report(48, CENSUS)}
        assert json.dumps(build_status(tracker, 48)) == json.dumps(plain)  # key order too: no key added
        assert answer_size(plain) == len(json.dumps(plain, indent=2))
        assert build_status(tracker, 48, max_bytes=answer_size(plain)) == plain  # the bound is inclusive

        answer = build_status(tracker, 48, max_bytes=4000)
        assert answer_size(answer) <= 4000
        shown, note = [r["tool_name"] for r in answer["tool_health"]], answer["truncated"]
        assert shown == [f"tool{n}" for n in range(40, 40 - len(shown), -1)] and 0 < len(shown) < 40
        assert note["tools_left_out"] == 40 - len(shown)
        assert note["errors_of_tools_left_out"] == note["calls_of_tools_left_out"] == sum(range(41 - len(shown)))

    def test_a_hostile_tracker_stays_under_the_bound_with_its_totals(self, tracker: Any) -> None:
        for i in range(110_000):  # the first 10,000 twice: rows left out hold more calls than one each
            tracker.record_call("search", f"act-{i % 100_000}", "ok", alias_hit=False, duration_ms=1.0)
        for action in ("x" * 10_000_000, "\x00\"é🚀" * 300, "é" * 5000):  # cut, and escaped up to 12 bytes a char
            for _ in range(3):
                tracker.record_call("search", action, "ok", alias_hit=True, duration_ms=None)
        for _ in range(4):
            tracker.record_error("git", "E" * 100_000)
            tracker.record_call("git", "log", "error", alias_hit=False, duration_ms=2.0)
        summary = tracker.get_health_summary()
        answer = build_status(tracker, 48)
        assert answer_size(answer) == len(json.dumps(answer, indent=2)) <= 256 * 1024
        note, shown = answer["truncated"], {r["tool_name"]: r for r in answer["tool_health"]}
        assert (note["tools_left_out"], note["texts_cut"], note["tools_with_usage_left_out"]) == (0, 3, 1)
        assert answer["threads"] == health.thread_census_report(48, CENSUS)
        assert [(r["tool_name"], r["call_count"], r["error_count"]) for r in answer["tool_health"]] \
            == [(r["tool_name"], r["call_count"], r["error_count"]) for r in summary]
        assert shown["git"]["usage"] == summary[0]["usage"]  # a rank of every tool in turn: git's one row
        full, kept, left = summary[1]["usage"], shown["search"]["usage"], shown["search"]["usage_left_out"]
        assert 0 < len(kept) and len(kept) + left["rows"] == len(full) == 100_003
        assert note["usage_rows_left_out"] == left["rows"]
        assert sum(r["calls"] for r in kept) + left["calls"] == sum(r["calls"] for r in full)
        assert [r["calls"] for r in kept] == [r["calls"] for r in full[:len(kept)]]  # the top rows, in order
        assert "x" * 1024 + "... [9998976 more characters]" in [r["action"] for r in kept[:3]]  # 3 calls: the top


def test_thread_budget_counts_the_running_loops_workers_as_the_host_set_them() -> None:
    anyio = pytest.importorskip("anyio")
    import anyio.to_thread

    async def resized() -> int:
        anyio.to_thread.current_default_thread_limiter().total_tokens = 10
        return thread_budget(metrics=True, max_connections=3, extra=2)

    assert thread_budget(metrics=False, max_connections=8) == 48 and anyio.run(resized) == 18 + 1 + 3 + 2


class TestMetricsEndpoint:
    @pytest.fixture
    def metrics(self) -> Any:
        return pytest.importorskip("ordanis_veltrane.tool_handlers.health_metrics")

    def test_idle_connections_hold_no_more_threads_than_allowed_and_close_breaks_them_off(self, metrics: Any) -> None:
        before = threading.active_count()
        server = metrics.serve_metrics(None, 0, max_connections=4, timeout=600)
        idle = [socket.create_connection(("127.0.0.1", server.port), timeout=30) for _ in range(50)]
        try:  # closed whatever happens, so that a failure leaves no thread of the server waiting on them
            replies = [s.recv(100) for s in idle[4:]]  # beyond the 4 allowed: refused at once, without a thread
            assert all(r == b"" or r.startswith(b"HTTP/1.0 503 ") for r in replies)
            assert len([r for r in replies if r]) >= 40
            assert threading.active_count() - before <= 1 + 4
            closer = threading.Thread(target=server.close)
            closer.start()
            closer.join(30)
            assert not closer.is_alive()  # the 4 held connections are broken off, not waited for
            assert [s.recv(100) for s in idle[:4]] == [b""] * 4
            assert threading.active_count() == before
        finally:
            for s in idle:
                s.close()

    def test_a_client_that_trickles_its_request_or_does_not_read_the_answer_is_dropped(self, metrics: Any) -> None:
        from prometheus_client import CollectorRegistry, Gauge

        registry = CollectorRegistry()
        big = Gauge("big", "An answer of about 12 MB: more than the socket buffers hold.", ["k"], registry=registry)
        for i in range(100_000):
            big.labels(f"{i:0100d}").set(i)
        request = b"GET /metrics HTTP/1.0\r\nX-Slow: " + b"y" * 200 + b"\r\n\r\n"
        with metrics.serve_metrics(None, 0, registry=registry, max_connections=1, timeout=0.5) as server:
            with socket.create_connection(("127.0.0.1", server.port), timeout=30) as slow:
                with pytest.raises(OSError):  # one byte every 50 ms: each well within the timeout, the whole not
                    for byte in request:
                        slow.send(bytes([byte]))
                        time.sleep(0.05)
            with socket.socket() as stuck:  # served once the slow one's slot came free, and never reads
                stuck.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
                stuck.connect(("127.0.0.1", server.port))
                stuck.sendall(request)
                deadline, status = time.monotonic() + 60, None
                while status is None and time.monotonic() < deadline:
                    try:
                        with urllib.request.urlopen(server.url, timeout=30) as answer:
                            status = answer.status
                    except urllib.error.HTTPError as refused:
                        assert refused.code == 503
                        time.sleep(0.1)
                assert status == 200  # the one slot came free again: the stuck client was dropped
                assert stuck.recv(12) == b"HTTP/1.0 200"


@pytest.mark.parametrize("url", [
    "postgresql://app:S3cretPW@host/db", "postgres://app:S3c@ret/PW@host:5432/db", "postgresql://:S3cretPW@host/db",
    "postgresql://host/db?sslmode=require&password=S3cretPW", "host=h password='S3cret PW' user=app",
    "postgresql://app:S3%40cretPW@host:badport/db", "postgresql://app:%zzS3cretPW@host/db",
])
def test_no_password_survives_in_a_message(url: str) -> None:
    from ordanis_veltrane.sharing.targets import check_target, redact_message, redact_url

    shown = redact_url(f"Could not reach {url!r}: timeout")
    assert "S3c" not in shown and "***" in shown and shown.startswith("Could not reach ")
    assert "S3c" not in redact_message(f"bad token {url[-12:]!r} in {url}", url)
    if url.startswith("postgres"):
        try:
            check_target(url)
        except ValueError as exc:
            # Without psycopg no URL is parsed: the message names the missing extra instead.
            expected = "malformed PostgreSQL URL" if importlib.util.find_spec("psycopg") else "needs psycopg"
            assert "S3c" not in str(exc) and expected in str(exc)
