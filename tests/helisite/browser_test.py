#!/usr/bin/env python3
"""The site in a real headless browser (Debian's chromium).

Builds a site of four channels from our data server (and one failing channel) with two
kept days, opens its pages from the file system in chromium and checks that every image has loaded (natural
width above 0), that the grid has one tile per channel and the failing one is marked, then
keeps screenshots of index.html (desktop and phone width) in the --out folder.

The site has no script, so the check runs in a small harness page beside it that loads each
page in an iframe and writes what it found into its own DOM, which --dump-dom prints.
Exits 77 (a skip for CTest) when chromium is missing."""
import argparse
import json
import os
import re
import shutil
import socket
import struct
import subprocess
import sys
import tempfile
import time

SKIP = 77
CHANNELS = ["sta=DEMO chan=BHZ lcode=00 title=\"Demo, vertical\" group=Demo", "sta=DEMO chan=BHN lcode=00 group=Demo",
            "sta=DEMO chan=BHE lcode=00 group=Demo", "sta=SYN chan=BHZ lcode=00", "sta=BAD chan=BHZ",
            "sta=SYN chan=BHZ lcode=00 id=SYN-far port=%(dead)d"]

HARNESS = """<!DOCTYPE html><html><body>
<iframe id="f" width="1100" height="900"></iframe><pre id="out">pending</pre>
<script>
var pages = %s, results = [], frame = document.getElementById('f');
function next() {
  if (results.length == pages.length) {
    document.getElementById('out').textContent = JSON.stringify(results);
    return;
  }
  frame.onload = function () {
    var d = frame.contentDocument, imgs = Array.from(d.images);
    results.push({page: pages[results.length],
                  images: imgs.length,
                  broken: imgs.filter(function (i) { return !(i.complete && i.naturalWidth > 0); })
                              .map(function (i) { return i.getAttribute('src'); }),
                  tiles: d.querySelectorAll('main .tile').length,
                  alerts: d.querySelectorAll('main .tile.alert').length,
                  marks: Array.from(d.querySelectorAll('.mark')).map(function (m) { return m.textContent; }),
                  links: Array.from(d.links).map(function (a) { return a.getAttribute('href'); })});
    next();
  };
  frame.src = pages[results.length];
}
next();
</script></body></html>
"""


def chromium_command(chromium, profile):
    cmd = [chromium, "--headless", "--disable-gpu", "--disable-quic", "--no-first-run",
           "--disable-background-networking", "--disable-component-update", "--disable-sync",
           "--disable-dev-shm-usage", "--user-data-dir=" + profile]
    if os.geteuid() == 0:
        cmd.append("--no-sandbox")
    return cmd


def start_server(tavserver, timeout):
    proc = subprocess.Popen([tavserver, "--port", "0", "--rate", "5"], stdout=subprocess.PIPE,
                            stderr=subprocess.DEVNULL, text=True)
    deadline = time.monotonic() + timeout
    line = ""
    while time.monotonic() < deadline:
        line = proc.stdout.readline()
        if line.startswith("listening on"):
            return proc, int(line.rsplit(":", 1)[1])
        if not line and proc.poll() is not None:
            break
    proc.kill()
    sys.exit("tavserver did not start: " + line)


def dead_port():
    """A loopback port nothing listens on."""
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


def png_size(path):
    with open(path, "rb") as f:
        head = f.read(24)
    if len(head) < 24 or head[:8] != b"\x89PNG\r\n\x1a\n":
        return (0, 0)
    return struct.unpack(">II", head[16:24])


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--helisite", required=True)
    ap.add_argument("--helicorder", required=True)
    ap.add_argument("--tavserver", required=True)
    ap.add_argument("--out", required=True, help="folder for the screenshots (kept)")
    ap.add_argument("--chromium", default="/usr/bin/chromium")
    ap.add_argument("--timeout", type=float, default=60, help="seconds for each step")
    args = ap.parse_args()
    for name in ("helisite", "helicorder", "tavserver"):
        setattr(args, name, os.path.abspath(getattr(args, name)))
    if not (os.access(args.chromium, os.X_OK) or shutil.which(args.chromium)):
        print("skipped: no chromium at %s (scripts/setup.sh installs it)" % args.chromium)
        return SKIP

    os.makedirs(args.out, exist_ok=True)
    work = tempfile.mkdtemp(prefix="helisite_browser.")
    server, port = start_server(args.tavserver, args.timeout)
    try:
        wrapper = os.path.join(work, "plotter")
        with open(wrapper, "w") as f:
            f.write("#!/bin/sh\ncase \" $* \" in *' sta=BAD '*) echo 'no such station' >&2; exit 3;; "
                    "esac\necho \"$@\" >> args.log\nexec '%s' \"$@\"\n" % args.helicorder)
        os.chmod(wrapper, 0o755)
        conf = os.path.join(work, "site.conf")
        with open(conf, "w") as f:
            f.write("site = www\nhelicorder = plotter\nport = %d\nkeep = 2\nname = \"Demo network\"\n" % port)
            dead = dead_port()
            for c in CHANNELS:
                f.write("channel %s\n" % (c % {"dead": dead}))
        # Both cycles run at noon of the day before today, so the kept days stay the same
        # whenever midnight comes during the test.
        env = dict(os.environ, HELISITE_TEST_NOW=str(int(time.time()) // 86400 * 86400 - 43200))
        rc = rc1 = subprocess.run([args.helisite, conf], timeout=args.timeout,
                                  stderr=subprocess.PIPE, text=True, env=env)
        if rc.returncode != 4 or "BAD.BHZ" not in rc.stderr or "unreachable" not in rc.stderr:
            sys.exit("helisite: exit %d, %s" % (rc.returncode, rc.stderr))
        site = os.path.join(work, "www")
        # The first cycle drew the two kept days (keep = 2) whole, 4 channels each.
        day_runs = sum(" end=" in line for line in open(os.path.join(work, ".site.work", "args.log")))
        days = os.path.join(site, "days")
        drawn = sum(len([p for p in os.listdir(os.path.join(days, d)) if not p.endswith("-thumb.png")])
                    for d in os.listdir(days))
        rc = subprocess.run([args.helisite, conf], timeout=args.timeout, stderr=subprocess.DEVNULL,
                            env=env)
        if rc.returncode != 4:
            sys.exit("helisite, second cycle: exit %d" % rc.returncode)
        again = sum(" end=" in line for line in open(os.path.join(work, ".site.work", "args.log")))
        # A day run that reached no server (a busy machine) is drawn again by the next cycle,
        # and only such a day.
        if day_runs != 8 or again - day_runs != 8 - drawn:
            sys.exit("day runs: %d in the first cycle (%d days drawn), %d in the second: %s"
                     % (day_runs, drawn, again - day_runs, rc1.stderr))

        pages = ["index.html"] + sorted(p for p in os.listdir(site) if p.endswith(".html")
                                        and p != "index.html")
        harness = os.path.join(site, "harness.html")
        with open(harness, "w") as f:
            f.write(HARNESS % json.dumps(pages))
        profile = os.path.join(work, "profile")
        dom = subprocess.run(chromium_command(args.chromium, profile) +
                             ["--allow-file-access-from-files", "--virtual-time-budget=15000",
                              "--dump-dom", "file://" + harness],
                             timeout=args.timeout, stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE, text=True)
        found = re.search(r'<pre id="out">(.*?)</pre>', dom.stdout, re.S)
        if not found or found.group(1) == "pending":
            # chromium says why it did not start (no usable sandbox, ...) on its stderr.
            sys.exit("the harness did not finish: %s\nchromium said: %s"
                     % (dom.stdout[-2000:], dom.stderr[-2000:]))
        results = json.loads(found.group(1).replace("&quot;", '"').replace("&amp;", "&"))
        failures = []
        for r in results:
            for link in r["links"]:
                if "://" in link or link.startswith("/") or not os.path.isfile(os.path.join(site, link)):
                    failures.append("%s: link %s does not lead to a file of the site" % (r["page"], link))
            if r["broken"]:
                failures.append("%s: images not loaded: %s" % (r["page"], r["broken"]))
        index = results[0]
        if index["tiles"] != len(CHANNELS):
            failures.append("index.html: %d tiles for %d channels" % (index["tiles"], len(CHANNELS)))
        if index["images"] != len(CHANNELS) - 2 or index["alerts"] != 2:
            failures.append("index.html: %d images, %d marked tiles" % (index["images"], index["alerts"]))
        unreachable = [m for m in index["marks"] if m.startswith("SERVER UNREACHABLE: 127.0.0.1 port ")]
        if len(unreachable) != 1 or sum("LAST RUN FAILED" in m for m in index["marks"]) != 1:
            failures.append("index.html: marks %s" % index["marks"])
        if len(results) != len(CHANNELS) + 3:
            failures.append("pages checked: %d" % len(results))
        for r in results:
            if r["page"].startswith("day-") and (r["tiles"] < 1 or r["images"] != r["tiles"]):
                failures.append("%s: %d tiles, %d images" % (r["page"], r["tiles"], r["images"]))

        shots = {"site.png": "1100,900", "site-phone.png": "390,844"}
        for name, size in shots.items():
            shot = os.path.join(args.out, name)
            if os.path.exists(shot):
                os.unlink(shot)
            subprocess.run(chromium_command(args.chromium, profile) +
                           ["--window-size=" + size, "--hide-scrollbars", "--screenshot=" + shot,
                            "file://" + os.path.join(site, "index.html")],
                           timeout=args.timeout, stdout=subprocess.DEVNULL,
                           stderr=subprocess.DEVNULL)
            w, h = png_size(shot) if os.path.exists(shot) else (0, 0)
            if w == 0:
                failures.append("no screenshot " + shot)
            print("screenshot %s: %d x %d" % (shot, w, h))
        for f in failures:
            print("FAIL " + f)
        print("checked %d pages, %d images" % (len(results), sum(r["images"] for r in results)))
        return 1 if failures else 0
    finally:
        server.terminate()
        try:
            server.wait(timeout=5)
        except subprocess.TimeoutExpired:
            server.kill()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
