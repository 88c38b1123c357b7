#!/usr/bin/env python3
"""Whole-agent figures against the simulators: start to both connections authenticated, idle memory and
threads, "print_status" latency, a burst of 200 print requests, and a fiscal receipt's time over the
register's pacing floor, for ELZAB and for Posnet. A program, not a test: it prints figures.

    bench/agent_bench.py [BUILD_DIR]      (default: build; needs quillmark, qm-opsim, qm-regsim, a CUPS queue)
"""
import json
import os
import statistics
import subprocess
import sys
import tempfile
import threading
import time
import urllib.request

build = sys.argv[1] if len(sys.argv) > 1 else "build"
queue = os.environ.get("QM_CUPS_QUEUE") or subprocess.run(
    ["scripts/cups-up"], capture_output=True, text=True, check=True).stdout.strip()


def start(args):
    p = subprocess.Popen(args, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
    first = p.stdout.readline()
    # The simulators print a line per event: keep their pipe drained so they never block on it.
    threading.Thread(target=lambda: [None for _ in p.stdout], daemon=True).start()
    return p, first


def call(base, path, body=None):
    data = None if body is None else json.dumps(body).encode()
    req = urllib.request.Request(base + path, data=data, method="POST" if data is not None else "GET",
                                 headers={"Content-Type": "application/json"})
    with urllib.request.urlopen(req, timeout=60) as r:
        return json.loads(r.read() or b"null")


def events(base, after=0, wait="0s"):
    return call(base, f"/control/events?after={after}&wait={wait}")["events"]


def wait_for(base, pred, count=1, timeout=60, after=0):
    found, deadline, seen = [], time.time() + timeout, after
    while len(found) < count and time.time() < deadline:
        for e in events(base, seen, "2s"):
            seen = max(seen, e["seq"])
            if pred(e):
                found.append(e)
    return found


def proc_status(pid):
    out = {}
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            k, _, v = line.partition(":")
            out[k] = v.strip()
    return out


sim, first = start([f"{build}/qm-opsim", "--token", "bench", "--ping-interval", "0", "--resend-interval", "0"])
urls = json.loads(first)
http = urls["http_base_url"]
reg, line = start([f"{build}/qm-regsim", "--protocol", "elzab"])
reg_port = int(line.rsplit(":", 1)[1])

home = tempfile.mkdtemp(prefix="qm-bench-")
os.makedirs(f"{home}/kv-printer")
with open(f"{home}/kv-printer/config.json", "w") as f:
    json.dump({"token": "bench", "cash_register": {"type": "tcp", "protocol": "elzab",
                                                    "tcp": {"host": "127.0.0.1", "port": reg_port}},
               "printers": [{"label": "Factura Printer", "default": queue},
                            {"label": "Label Printer", "default": queue}], "language": "en"}, f)
env = dict(os.environ, APPDATA=home, PRINT_WS_URL=urls["print_ws_url"], CASH_WS_URL=urls["cash_ws_url"],
           API_BASE_URL=urls["api_base_url"], UPDATE_API_URL="http://127.0.0.1:9")
t0 = time.time() * 1000
agent = subprocess.Popen([f"{build}/quillmark", "--hidden"], env=env, stdout=subprocess.DEVNULL,
                         stderr=subprocess.DEVNULL)
auth = wait_for(http, lambda e: e["kind"] == "authenticated", count=2)
print(f"start to both connections authenticated: {max(e['time'] for e in auth) - t0:.0f} ms")

time.sleep(3)
st = proc_status(agent.pid)
print(f"idle: resident {st['VmRSS']}, threads {st['Threads']}")

is_status = lambda e: e["kind"] == "received" and e.get("type") == "print_status"
is_result = lambda e: e["kind"] == "received" and e.get("type") == "print_result"
at = events(http)[-1]["seq"]
begin = time.time() * 1000
for _ in range(200):
    call(http, "/control/print", {"printer_label": "Label Printer"})
acks = wait_for(http, is_status, count=200, after=at, timeout=120)
sends = wait_for(http, lambda e: e["kind"] == "sent", count=200, after=at, timeout=10)
# Requests and acknowledgements pair up in order: the agent acknowledges on its reading thread.
ack_lat = [a["time"] - s["time"] for s, a in zip(sends, acks)]
last_sent = time.time() * 1000
peak_threads = int(proc_status(agent.pid)["Threads"])
results = wait_for(http, is_result, count=200, after=at, timeout=600)
st = proc_status(agent.pid)
print(f"burst of 200: {len(acks)} acknowledged, each within {max(ack_lat)} ms of its request (median "
      f"{statistics.median(ack_lat):.0f} ms; sending them took {last_sent - begin:.0f} ms); {len(results)} results, "
      f"{sum(1 for e in results if e['data'].get('status') == 'success')} successes; threads after the acks "
      f"{peak_threads}; peak resident {st['VmHWM']}")

lat = []
for _ in range(20):
    at = events(http)[-1]["seq"]
    call(http, "/control/print", {"printer_label": "Label Printer"})
    sent = wait_for(http, lambda e: e["kind"] == "sent", after=at)[0]
    got = wait_for(http, is_status, after=at)[0]
    wait_for(http, is_result, after=at)
    lat.append(got["time"] - sent["time"])
print(f"print_status after the request was sent: median {statistics.median(lat):.0f} ms, "
      f"max {max(lat)} ms (the simulator stamps whole milliseconds)")

at = events(http)[-1]["seq"]
task = {"v": 1, "kind": "fiscal_receipt", "order": {"id": 1, "total_to_pay": "51.98", "products": [
    {"name": "Kubek", "quantity": 2, "price": "19.99", "tax_rate": "23.00"}], "delivery": {"cost": "12.00"}}}
queued = call(http, "/control/fiscal", {"task": task})
sent = wait_for(http, lambda e: e["kind"] == "queued", after=at)[0]
done = wait_for(http, lambda e: e["kind"] == "deleted", after=at, timeout=60)[0]
lines = 7  # cancel, open, sale, delivery, number, payment, close
floor = (lines - 1) * 300
took = done["time"] - sent["time"]
print(f"ELZAB receipt of {lines} lines: {took} ms from delivery to deletion; pacing floor {floor} ms "
      f"(+{100 * (took - floor) / floor:.1f} %)")

agent.terminate()
agent.wait(timeout=20)

# The same order on a Posnet register: the agent again, with the settings pointing at a Posnet simulator.
preg, line = start([f"{build}/qm-regsim", "--protocol", "postnet"])
preg_port = int(line.rsplit(":", 1)[1])
with open(f"{home}/kv-printer/config.json") as f:
    cfg = json.load(f)
cfg["cash_register"] = {"type": "tcp", "protocol": "postnet", "tcp": {"host": "127.0.0.1", "port": preg_port}}
with open(f"{home}/kv-printer/config.json", "w") as f:
    json.dump(cfg, f)
at = events(http)[-1]["seq"]
agent = subprocess.Popen([f"{build}/quillmark", "--hidden"], env=env, stdout=subprocess.DEVNULL,
                         stderr=subprocess.DEVNULL)
wait_for(http, lambda e: e["kind"] == "authenticated", count=2, after=at)
at = events(http)[-1]["seq"]
task["order"]["id"] = 2
call(http, "/control/fiscal", {"task": task})
sent = wait_for(http, lambda e: e["kind"] == "queued", after=at)[0]
done = wait_for(http, lambda e: e["kind"] == "deleted", after=at, timeout=60)[0]
lines = 5  # cancel, start, sale, delivery, end
floor = (lines - 1) * 500
took = done["time"] - sent["time"]
print(f"Posnet receipt of {lines} lines: {took} ms from delivery to deletion; pacing floor {floor} ms "
      f"(+{100 * (took - floor) / floor:.1f} %)")

for p in (agent, preg, reg, sim):
    p.terminate()
    p.wait(timeout=20)
