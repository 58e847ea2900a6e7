#!/usr/bin/env bash
# The HTML memory report in a real browser: headless Chromium renders the page of
# a small schedule, and the page's own data (each tile's peak bar, the drawn
# tile's rectangles) must match the schedule zarnc wrote beside it. A screenshot
# is left in WORKDIR/memory_report_browser/screenshot.png.
#
#   memory_report_browser.sh ZARNC GRAPH WORKDIR
#
# Exits 77 (skipped) when Chromium is not installed.
set -u
zarnc=$1
graph=$2
work=$3/memory_report_browser
chromium=$(command -v chromium || command -v chromium-browser) || {
  echo "SKIP: chromium is not installed (scripts/bootstrap.sh installs Debian's chromium)"
  exit 77
}
fail() {
  echo "FAIL: $*"
  exit 1
}
rm -rf "$work"
mkdir -p "$work"
cd "$work" || exit 1

"$zarnc" compile "$graph" --tiles 16 --json schedule.json --memory-report report.html >run.txt 2>&1 ||
  fail "zarnc failed: $(cat run.txt)"
# Self-contained: nothing is fetched, no script or style comes from elsewhere.
if grep -Eq '<(script|link|img|iframe)[^>]*(src|href)=' report.html; then fail "the page loads an outside resource"; fi

browse() {
  timeout 120 "$chromium" --headless --no-sandbox --disable-gpu --disable-quic --no-first-run \
    --disable-background-networking --disable-component-update --disable-sync --user-data-dir="$work/profile" \
    --virtual-time-budget=5000 "$@" 2>>chromium.log
}
browse --dump-dom "file://$work/report.html" >peak.html || fail "chromium failed: $(tail -5 chromium.log)"
browse --dump-dom "file://$work/report.html#tile=3" >tile3.html || fail "chromium failed: $(tail -5 chromium.log)"
browse --window-size=1200,1800 --screenshot="$work/screenshot.png" "file://$work/report.html" >/dev/null ||
  fail "chromium failed: $(tail -5 chromium.log)"
[ -s screenshot.png ] || fail "no screenshot"

python3 - schedule.json peak.html tile3.html <<'PY' || exit 1
import json, sys
from html.parser import HTMLParser

class Page(HTMLParser):
    def __init__(self):
        super().__init__()
        self.bars, self.allocs, self.selected = [], [], None
    def handle_starttag(self, tag, attrs):
        a = dict(attrs)
        cls = a.get("class", "")
        if tag == "rect" and cls.split()[:1] == ["bar"]:
            self.bars.append((int(a["data-tile"]), int(a["data-peak"]), int(a["data-phase"])))
        elif tag == "rect" and cls == "alloc":
            self.allocs.append((int(a["data-tensor"]), a["data-kind"], int(a["data-address"]), int(a["data-size"]),
                                int(a["data-from"]), a["data-until"]))
        elif a.get("id") == "selected":
            self.selected = int(a["data-tile"]) if "data-tile" in a else None

schedule = json.load(open(sys.argv[1]))
tiles, phases = schedule["tile_count"], len(schedule["phases"])
kinds = {"home": "Home", "home_alias": "HomeAlias", "exchange_staging": "ExchangeStaging"}
live = [[0] * phases for _ in range(tiles)]
by_tile = [[] for _ in range(tiles)]
for a in schedule["allocations"]:
    until = a["live_until"]
    end = phases if until == "forever" else min(until, phases)
    if a["kind"] != "home_alias":
        for p in range(a["live_from"], end):
            live[a["tile"]][p] += a["size"]
    by_tile[a["tile"]].append((a["tensor"], kinds[a["kind"]], int(a["address"], 16), a["size"], a["live_from"],
                               "forever" if until == "forever" else str(until)))
peaks = []
for t in range(tiles):
    best = max(range(phases), key=lambda p: (live[t][p], -p)) if phases else 0
    peaks.append((t, live[t][best] if phases else 0, best if phases and live[t][best] else 0))
peak_tile = max(range(tiles), key=lambda t: (peaks[t][1], -t))

errors = []
for name, expected_tile in ((sys.argv[2], peak_tile), (sys.argv[3], 3)):
    page = Page()
    page.feed(open(name).read())
    if page.bars != peaks:
        errors.append(f"{name}: bars {page.bars[:4]}... differ from the schedule's peaks {peaks[:4]}...")
    if page.selected != expected_tile:
        errors.append(f"{name}: drew tile {page.selected}, expected {expected_tile}")
    if sorted(page.allocs) != sorted(by_tile[expected_tile]) or not page.allocs:
        errors.append(f"{name}: tile {expected_tile} rectangles {sorted(page.allocs)} differ from its allocations "
                      f"{sorted(by_tile[expected_tile])}")
if errors:
    print("FAIL:", *errors, sep="\n")
    sys.exit(1)
print(f"page data matches: {tiles} tile peaks, peak tile {peak_tile} with {len(by_tile[peak_tile])} allocations, "
      f"tile 3 with {len(by_tile[3])}")
PY
