#!/usr/bin/python3
"""The floating IP wiring of the end-to-end loop (wiring.py), without root:
its kept connection to tolvane against a small local server on 127.0.0.1
port 0, and what it changes for each listing with `ip` stood in for."""

import http.server
import json
import os
import socket
import socketserver
import sys
import threading
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import wiring  # noqa: E402

TOKEN = "t0ken"


class FakeTolvane:
    """Answers GET /api/v1/admin/ips with what `reply` holds: (status, body)."""

    def __init__(self, port=0):
        self.reply = (200, b"[]")
        self.connections = 0
        self.sockets = []
        self.requests = 0
        self.close_after_reply = False
        fake = self

        class Handler(http.server.BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def setup(self):
                super().setup()
                fake.connections += 1
                fake.sockets.append(self.connection)

            def do_GET(self):
                fake.requests += 1
                ok = (self.path == "/api/v1/admin/ips" and
                      self.headers.get("Authorization") == "Bearer " + TOKEN)
                status, body = fake.reply if ok else (401, b'{"error":"unauthorized"}')
                self.send_response(status)
                self.send_header("Content-Type", "application/json")
                self.send_header("Content-Length", str(len(body)))
                if fake.close_after_reply:
                    self.send_header("Connection", "close")
                self.end_headers()
                self.wfile.write(body)
                if fake.close_after_reply:
                    self.close_connection = True

            def log_message(self, *args):
                pass

        class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
            daemon_threads = True
            allow_reuse_address = True
            block_on_close = False

        self.server = Server(("127.0.0.1", port), Handler)
        self.port = self.server.server_address[1]
        self.thread = threading.Thread(target=self.server.serve_forever, kwargs={"poll_interval": 0.05},
                                       daemon=True)
        self.thread.start()

    def stop(self):
        """Ends like a process does: the listener and every connection close."""
        self.server.shutdown()
        for s in self.sockets:
            try:
                s.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
        self.server.server_close()
        self.thread.join(10)


def rows(*items):
    return json.dumps([{"IPAddress": ip, "State": st, "OwnerValidatorID": vid,
                        "FIPAssociatedAt": "2026-01-02T03:04:05.123456789Z"} for ip, st, vid in items]).encode()


class Quiet(unittest.TestCase):
    def setUp(self):
        self.logged = []
        self._log = wiring.log
        wiring.log = self.logged.append

    def tearDown(self):
        wiring.log = self._log


class TolvaneListingTest(Quiet):
    def setUp(self):
        super().setUp()
        self.fake = FakeTolvane()
        self.tolvane = wiring.Tolvane(self.fake.port, TOKEN)

    def tearDown(self):
        self.tolvane.close()
        self.fake.stop()
        super().tearDown()

    def test_polls_share_one_kept_connection(self):
        self.fake.reply = (200, rows(("203.0.113.10", "checking", "validator-1")))
        for _ in range(5):
            got = self.tolvane.queue()
            self.assertEqual([r["IPAddress"] for r in got], ["203.0.113.10"])
        self.assertEqual(self.fake.connections, 1)
        self.assertEqual(self.fake.requests, 5)

    def test_a_connection_tolvane_closes_is_made_again(self):
        self.fake.close_after_reply = True
        for _ in range(3):
            self.assertEqual(self.tolvane.queue(), [])
        self.assertEqual(self.fake.connections, 3)
        self.assertEqual(self.logged, [])

    def test_a_restart_of_tolvane_costs_no_poll(self):
        # The kept connection dies with the old process; the next poll reads
        # from the new one at once instead of reporting a failure.
        self.assertEqual(self.tolvane.queue(), [])
        port = self.fake.port
        self.fake.stop()
        self.fake = FakeTolvane(port)
        self.fake.reply = (200, rows(("203.0.113.11", "awaiting_self_check", "validator-2")))
        got = self.tolvane.queue()
        self.assertIsNotNone(got, self.logged)
        self.assertEqual(got[0]["IPAddress"], "203.0.113.11")
        self.assertEqual(self.logged, [])

    def test_failures_give_none_and_are_logged_once_until_it_answers(self):
        cases = [
            ("status", (500, b'{"error":"boom"}')),
            ("not json", (200, b"<html>")),
            ("not a list", (200, b'{"IPAddress":"203.0.113.10"}')),
        ]
        for name, reply in cases:
            with self.subTest(name):
                self.logged.clear()
                self.fake.reply = reply
                self.assertIsNone(self.tolvane.queue())
                self.assertIsNone(self.tolvane.queue())
                self.assertEqual(len(self.logged), 1, self.logged)
                self.assertIn("what is wired stays wired", self.logged[0])
                self.fake.reply = (200, b"null")
                self.assertEqual(self.tolvane.queue(), [])
                self.assertEqual(self.logged[1:], ["tolvane's listing answers again"])

    def test_a_wrong_token_is_a_failure(self):
        self.tolvane = wiring.Tolvane(self.fake.port, "other")
        self.assertIsNone(self.tolvane.queue())
        self.assertIn("status 401", self.logged[0])

    def test_tolvane_away_is_a_failure_not_an_exception(self):
        port = self.fake.port
        self.fake.stop()
        self.fake = FakeTolvane()  # another port, so that stop() in tearDown has a server
        self.tolvane = wiring.Tolvane(port, TOKEN)
        self.assertIsNone(self.tolvane.queue())
        self.assertIn("ConnectionRefusedError", self.logged[0])


VALIDATORS = {
    "validator-1": ("p-vm1", "198.18.2.1", "to-vm1"),
    "validator-2": ("p-vm2", "198.18.2.5", "to-vm2"),
}


class FollowTest(Quiet):
    def setUp(self):
        super().setUp()
        self.calls = []
        self.fail_next = 0

        def run(batches):
            self.calls.append(batches)
            if self.fail_next:
                self.fail_next -= 1
                return ["p-vm1: Error: boom"]
            return []

        self.wiring = wiring.Wiring("p-pub", VALIDATORS, run)

    def follow(self, *items, unrouted=("203.0.113.12",)):
        self.calls.clear()
        self.wiring.follow(json.loads(rows(*items)), set(unrouted))
        return self.calls

    def test_only_held_awaiting_or_checking_routed_addresses_are_wired(self):
        calls = self.follow(
            ("203.0.113.10", "awaiting_self_check", "validator-1"),
            ("203.0.113.11", "assigning_fip", "validator-2"),
            ("203.0.113.12", "checking", "validator-2"),  # unrouted
            ("203.0.113.13", "checking", "validator-9"),  # not a validator of the loop
            ("203.0.113.14", "queued", None),
        )
        self.assertEqual(calls, [[
            ("p-vm1", ["addr replace 203.0.113.10/32 dev to-pub",
                       "route replace default via 198.18.2.1 src 203.0.113.10"]),
            ("p-pub", ["route replace 203.0.113.10/32 dev to-vm1"]),
        ]])
        self.assertEqual(self.wiring.wired, {"203.0.113.10": "validator-1"})
        # The same listing again changes nothing.
        self.assertEqual(self.follow(("203.0.113.10", "checking", "validator-1")), [])

    def test_an_address_let_go_is_unwired_once(self):
        self.follow(("203.0.113.10", "checking", "validator-1"))
        for state in ("done", "queued", "failed"):
            with self.subTest(state):
                self.follow(("203.0.113.10", "checking", "validator-1"))
                calls = self.follow(("203.0.113.10", state, None))
                self.assertEqual(calls, [[
                    ("p-vm1", ["route replace default via 198.18.2.1", "addr del 203.0.113.10/32 dev to-pub"]),
                    ("p-pub", ["route del 203.0.113.10/32 dev to-vm1"]),
                ]])
                self.assertEqual(self.follow(("203.0.113.10", state, None)), [])
                self.assertEqual(self.follow(), [])

    def test_moves_are_taken_away_before_anything_is_wired(self):
        # The address moves to validator-2 and validator-1 takes another one,
        # all between two polls: validator-1 never has two addresses.
        self.follow(("203.0.113.10", "checking", "validator-1"))
        calls = self.follow(("203.0.113.11", "awaiting_self_check", "validator-1"),
                            ("203.0.113.10", "awaiting_self_check", "validator-2"))
        self.assertEqual([c[0][1][-1] for c in calls], [
            "addr del 203.0.113.10/32 dev to-pub",
            "route replace default via 198.18.2.1 src 203.0.113.11",
            "route replace default via 198.18.2.5 src 203.0.113.10",
        ])
        self.assertEqual(self.wiring.wired, {"203.0.113.11": "validator-1", "203.0.113.10": "validator-2"})

    def test_a_failed_wiring_is_made_again_on_the_next_poll(self):
        self.fail_next = 1
        item = ("203.0.113.10", "awaiting_self_check", "validator-1")
        self.assertEqual(len(self.follow(item)), 1)
        self.assertEqual(self.wiring.wired, {})
        self.assertIn("failed, trying again", self.logged[-1])
        self.assertEqual(len(self.follow(item)), 1)
        self.assertEqual(self.wiring.wired, {"203.0.113.10": "validator-1"})
        self.assertEqual(self.follow(item), [])

    def test_a_failed_unwiring_is_not_tried_again(self):
        # Every wiring command may be repeated, but an unwiring that failed has
        # nothing left to take away worth retrying (the address was let go).
        self.follow(("203.0.113.10", "checking", "validator-1"))
        self.fail_next = 1
        self.assertEqual(len(self.follow()), 1)
        self.assertEqual(self.wiring.wired, {})
        self.assertIn("with failures", self.logged[-1])
        self.assertEqual(self.follow(), [])


class TimeTextTest(unittest.TestCase):
    def test_tolvane_time_texts(self):
        cases = [
            ("2026-01-02T03:04:05.123456789Z", (5, 123456)),
            ("2026-01-02T03:04:05Z", (5, 0)),
            ("2026-01-02T03:04:05.5+00:00", (5, 500000)),
        ]
        for text, (sec, micro) in cases:
            with self.subTest(text):
                t = wiring.parse_time(text)
                self.assertEqual((t.second, t.microsecond, t.utcoffset().total_seconds()), (sec, micro, 0))
        for bad in (None, "", "yesterday", "2026-13-02T03:04:05Z", 17):
            with self.subTest(bad=bad):
                self.assertIsNone(wiring.parse_time(bad))


if __name__ == "__main__":
    unittest.main(verbosity=2)
