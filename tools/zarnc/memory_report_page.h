// The fixed parts of the HTML memory report: style, layout and the script that
// draws the data zarnc embeds between them. Everything is inline, so the page
// opens from disk with no network.
//
// The page reads the JSON in #zarn-memory-data and draws:
//   - #peaks: one <rect class="bar"> per tile (data-tile, data-peak, data-phase);
//   - #heat: a canvas, tiles across and phases down;
//   - #tile: the chosen tile's allocations, one <rect class="alloc"> each
//     (data-tensor, data-kind, data-address, data-size, data-from, data-until),
//     with the exchange window and interleaved region as <rect class="band">.
// #selected carries data-tile: the tile drawn, the peak tile unless the
// address ends in "#tile=N". Clicking a bar or a heat-map cell, or typing in
// #tile-input, draws another tile.
#pragma once

namespace zarnc {

// The three strings here make up the whole HTML memory report, concatenated in this order:
// kPageHead, the escaped title, kPageBody, the JSON data, then kPageScript. kPageHead ends in an
// open h1 and kPageBody begins by closing it, so the title is whatever sits between them.
// kPageBody ends by opening the data script element and kPageScript begins by closing it, so the
// JSON cannot contain "</script" or the browser would end that element early. The
// Content-Security-Policy allows only inline style and inline script and nothing else, so the page
// loads no outside resource. The script reads the JSON once, draws the summary, peak chart and
// heat map, and then calls select to draw one tile.
inline constexpr const char* kPageHead = R"PAGE(<!DOCTYPE html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta http-equiv="Content-Security-Policy" content="default-src 'none'; style-src 'unsafe-inline'; script-src 'unsafe-inline'">
<title>zarn memory report</title>
<style>
body { font: 13px/1.4 system-ui, sans-serif; margin: 16px 24px; color: #222; background: #fff; }
h1 { font-size: 18px; margin: 0 0 4px; } h2 { font-size: 15px; margin: 20px 0 6px; }
table.summary td { padding: 1px 12px 1px 0; } table.summary td:first-child { color: #666; }
.chart { border: 1px solid #ccc; display: block; }
svg#peaks { width: 100%; height: 220px; }
rect.bar { fill: #4e79a7; } rect.bar:hover, rect.bar.selected { fill: #e15759; }
.legend span { display: inline-block; margin-right: 14px; }
.swatch { display: inline-block; width: 10px; height: 10px; margin-right: 4px; vertical-align: middle; }
canvas#heat { image-rendering: pixelated; cursor: crosshair; max-width: 100%; }
svg#tile rect.alloc:hover { stroke: #000; stroke-width: 1.5; }
#hover { min-height: 1.4em; color: #444; }
.axis { font-size: 10px; fill: #555; }
</style>
</head>
<body>
<h1>)PAGE";

// Lays out the empty containers that the script fills. The peaks svg uses preserveAspectRatio
// none, so its tiles-by-1000 viewBox stretches to the full chart width. The tile svg is fixed at
// 1100 by 620, which matches TW and TH in select. The data element's type is application/json, so
// the browser never runs it as code; the script parses its textContent. The tile input, the
// whole-span checkbox and clicks on the charts all lead to select.
inline constexpr const char* kPageBody = R"PAGE(</h1>
<div>Tile SRAM of every tile over every phase, as planned.</div>
<table class="summary" id="summary"></table>
<h2>Peak SRAM per tile</h2>
<div class="legend" id="peak-legend"></div>
<svg id="peaks" class="chart" preserveAspectRatio="none"></svg>
<h2>Live bytes, tiles across, phases down</h2>
<div class="legend" id="heat-legend"></div>
<canvas id="heat" class="chart"></canvas>
<h2 id="selected">Tile</h2>
<div>Tile <input id="tile-input" type="number" min="0" step="1" style="width: 6em">
<label><input id="whole-span" type="checkbox"> whole usable span</label> <span class="legend" id="kind-legend"></span></div>
<div id="hover"></div>
<svg id="tile" class="chart" width="1100" height="620"></svg>
<script type="application/json" id="zarn-memory-data">)PAGE";

// The peak chart scales to the largest tile peak, padded by 10%. With arena_bytes 300000, a top
// peak of 100000 reaches a quarter (400000 ≥ 300000), so the scale grows to hold arenas plus the
// window and both limit lines show. A top peak of 50000 gives a 55000 scale, and the limits go to
// the legend as "above the chart". heat.levels is a hex string with two digits per cell,
// row-major; 00 draws light grey. Cells are at least one pixel wide and 1 to 8 pixels tall. Each
// tile picture is a flat array of seven numbers per allocation: tensor, kind, address, size, from,
// until, forever. A tile_picture entry below zero means that tile was not embedded.
inline constexpr const char* kPageScript = R"PAGE(</script>
<script>
"use strict";
const D = JSON.parse(document.getElementById("zarn-memory-data").textContent);
const S = D.summary, R = D.regions, SVGNS = "http://www.w3.org/2000/svg";
const KINDS = ["Home", "HomeAlias", "ExchangeStaging"], COLOURS = ["#4e79a7", "#f28e2b", "#59a14f"];
const hex = (v) => "0x" + v.toString(16);
const bytes = (v) => String(v).replace(/\B(?=(\d{3})+(?!\d))/g, ",") + " B";
function el(tag, attrs, parent, text) {
  const e = document.createElementNS(SVGNS, tag);
  for (const k in attrs) e.setAttribute(k, attrs[k]);
  if (text !== undefined) e.textContent = text;
  if (parent) parent.appendChild(e);
  return e;
}
function row(table, name, value) {
  const tr = table.insertRow();
  tr.insertCell().textContent = name;
  tr.insertCell().textContent = value;
}
function swatch(parent, colour, label, dashed) {
  const s = document.createElement("span");
  const b = document.createElement("span");
  b.className = "swatch";
  b.style.background = dashed ? "none" : colour;
  if (dashed) b.style.borderTop = "2px dashed " + colour;
  s.appendChild(b);
  s.appendChild(document.createTextNode(label));
  parent.appendChild(s);
}

// Summary.
const summary = document.getElementById("summary");
row(summary, "tiles", S.tiles);
row(summary, "phases", S.phases + " (" + S.compute_phases + " compute, " + S.exchange_phases + " exchange)");
row(summary, "transfers", S.transfers + " (" + bytes(S.transfer_bytes) + ")");
if (S.exchange_cycles !== undefined) row(summary, "exchange", S.exchange_epochs + " epochs, " + S.exchange_cycles + " estimated cycles");
row(summary, "allocations", S.allocations + " (Home " + S.home + ", HomeAlias " + S.home_alias + ", ExchangeStaging " + S.exchange_staging + ")");
row(summary, "regions", "exchange window " + hex(R.window.base) + ".." + hex(R.window.limit) + ", interleaved " +
    hex(R.interleaved.base) + ".." + hex(R.interleaved.limit) + ", " +
    R.arenas.map((a) => a.name + " " + hex(a.base) + ".." + hex(a.limit)).join(", ") + "; usable " + hex(R.usable.base) + ".." + hex(R.usable.limit));
row(summary, "peak", bytes(S.peak_bytes) + " on tile " + S.peak_tile + " at phase " + S.peak_phase + " (arenas hold " + bytes(S.arena_bytes) + ")");

// Peak chart: one bar per tile, lines for the arenas, the arenas with the window, and the usable span.
const peaks = document.getElementById("peaks");
const windowBytes = R.window.limit - R.window.base, usableBytes = R.usable.limit - R.usable.base;
// Scaled to the largest peak, so that small schedules show, and up to the arenas with the
// window when the peak reaches a quarter of the arenas; limits above the chart are named in the legend.
const topPeak = Math.max(...D.peaks, 1);
const peakMax = (topPeak * 4 >= S.arena_bytes ? Math.max(topPeak, S.arena_bytes + windowBytes) : topPeak) * 1.1;
const H = 1000, W = Math.max(S.tiles, 1);
peaks.setAttribute("viewBox", "0 0 " + W + " " + H);
const bars = [];
D.peaks.forEach((b, t) => {
  const h = (b / peakMax) * H;
  const r = el("rect", {class: "bar", x: t, y: H - h, width: 1, height: h, "data-tile": t, "data-peak": b, "data-phase": D.peak_phases[t]}, peaks);
  el("title", {}, r, "tile " + t + ": peak " + bytes(b) + " at phase " + D.peak_phases[t]);
  r.addEventListener("click", () => select(t));
  bars.push(r);
});
const lines = [["arenas", S.arena_bytes, "#e15759"], ["arenas + exchange window", S.arena_bytes + windowBytes, "#b07aa1"], ["usable span", usableBytes, "#555"]];
const legend = document.getElementById("peak-legend");
for (const [name, b, colour] of lines) {
  if (b > peakMax) {
    swatch(legend, colour, name + " " + bytes(b) + " (above the chart)", true);
    continue;
  }
  const y = H - (b / peakMax) * H;
  const l = el("line", {x1: 0, x2: W, y1: y, y2: y, stroke: colour, "stroke-width": 2, "stroke-dasharray": "6 4", "vector-effect": "non-scaling-stroke", class: "limit", "data-bytes": b}, peaks);
  el("title", {}, l, name + ": " + bytes(b));
  swatch(legend, colour, name + " " + bytes(b), true);
}
swatch(legend, COLOURS[0], "tile peak (click a bar to draw the tile)");

// Heat map.
const heat = D.heat, canvas = document.getElementById("heat");
const cw = Math.max(1, Math.floor(1100 / Math.max(heat.columns, 1))), ch = Math.max(1, Math.min(8, Math.floor(600 / Math.max(heat.rows, 1))));
canvas.width = Math.max(heat.columns * cw, 1);
canvas.height = Math.max(heat.rows * ch, 1);
{
  const ctx = canvas.getContext("2d");
  const image = ctx.createImageData(canvas.width, canvas.height);
  for (let r = 0; r < heat.rows; r++) {
    for (let c = 0; c < heat.columns; c++) {
      const level = parseInt(heat.levels.substr(2 * (r * heat.columns + c), 2), 16) / 255;
      const rgb = level === 0 ? [245, 245, 245] : [255 - 80 * level, 230 - 210 * level, 120 - 100 * level];
      for (let y = r * ch; y < (r + 1) * ch; y++) {
        for (let x = c * cw; x < (c + 1) * cw; x++) {
          const i = 4 * (y * canvas.width + x);
          image.data[i] = rgb[0]; image.data[i + 1] = rgb[1]; image.data[i + 2] = rgb[2]; image.data[i + 3] = 255;
        }
      }
    }
  }
  ctx.putImageData(image, 0, 0);
}
const heatLegend = document.getElementById("heat-legend");
heatLegend.textContent = "each column " + heat.tiles_per_column + " tile(s), each row " + heat.phases_per_row +
    " phase(s); darkest = " + bytes(heat.max) + " (the largest of the tiles and phases a cell covers); click a cell to draw its fullest tile";
function heatCell(event) {
  const box = canvas.getBoundingClientRect();
  const c = Math.floor(((event.clientX - box.left) * canvas.width / box.width) / cw);
  const r = Math.floor(((event.clientY - box.top) * canvas.height / box.height) / ch);
  return [Math.min(c * heat.tiles_per_column, S.tiles - 1), r * heat.phases_per_row];
}
// A cell covers several tiles on a large card: draw the one with the highest peak.
canvas.addEventListener("click", (e) => {
  const first = heatCell(e)[0];
  let best = first;
  for (let t = first; t < Math.min(first + heat.tiles_per_column, S.tiles); t++) if (D.peaks[t] > D.peaks[best]) best = t;
  select(best);
});
canvas.addEventListener("mousemove", (e) => {
  const [t, p] = heatCell(e);
  document.getElementById("hover").textContent = "tiles from " + t + ", phases from " + p;
});

// The chosen tile: address (down) x phase (across).
for (let k = 0; k < 3; k++) swatch(document.getElementById("kind-legend"), COLOURS[k], KINDS[k]);
swatch(document.getElementById("kind-legend"), "#999", "exchange window / interleaved region (bands), arenas (dashed)");
const tileSvg = document.getElementById("tile");
const input = document.getElementById("tile-input");
input.max = S.tiles - 1;
input.addEventListener("change", () => {
  const t = Number(input.value);
  if (Number.isInteger(t) && t >= 0 && t < S.tiles) select(t);
});
const wholeSpan = document.getElementById("whole-span");
wholeSpan.addEventListener("change", () => select(Number(heading().dataset.tile)));
const heading = () => document.getElementById("selected");
function select(tile) {
  const TW = 1100, TH = 620, left = 70, top = 10, w = TW - left - 10, h = TH - top - 20;
  const index = D.tile_picture[tile];
  const picture = index < 0 ? [] : D.pictures[index];
  // Addresses from the lowest region to the highest allocation (or the whole usable span when asked).
  let high = R.usable.base + 4096;
  for (let i = 0; i < picture.length; i += 7) high = Math.max(high, picture[i + 2] + picture[i + 3]);
  const limit = wholeSpan.checked ? R.usable.limit : Math.min(R.usable.limit, R.usable.base + Math.ceil((high - R.usable.base) * 1.05));
  const phases = Math.max(S.phases, 1), span = Math.max(limit - R.usable.base, 1);
  const x = (p) => left + (p / phases) * w;
  const y = (a) => top + ((Math.min(a, limit) - R.usable.base) / span) * h;
  while (tileSvg.firstChild) tileSvg.removeChild(tileSvg.firstChild);
  bars.forEach((b, t) => b.classList.toggle("selected", t === tile));
  input.value = tile;
  const title = heading();
  title.dataset.tile = tile;
  for (const [region, colour] of [[R.window, "#59a14f"], [R.interleaved, "#b07aa1"]]) {
    if (region.base >= limit) continue;
    const b = el("rect", {class: "band", x: left, width: w, y: y(region.base), height: Math.max(1, y(region.limit) - y(region.base)), fill: colour, "fill-opacity": 0.12, "data-name": region.name}, tileSvg);
    el("title", {}, b, region.name + " " + hex(region.base) + ".." + hex(region.limit));
  }
  for (const a of R.arenas) {
    if (a.base >= limit) continue;
    el("rect", {class: "arena", x: left, width: w, y: y(a.base), height: Math.max(1, y(a.limit) - y(a.base)), fill: "none", stroke: "#999", "stroke-dasharray": "4 3", "data-name": a.name}, tileSvg);
  }
  const marks = [R.window, R.interleaved, ...R.arenas].flatMap((r) => [r.base, r.limit]);
  marks.push(limit);
  for (const a of [...new Set(marks)].filter((m) => m <= limit).sort((p, q) => p - q)) el("text", {class: "axis", x: left - 4, y: y(a) + 3, "text-anchor": "end"}, tileSvg, hex(a));
  const step = Math.max(1, Math.ceil(phases / 20));
  for (let p = 0; p <= phases; p += step) el("text", {class: "axis", x: x(p), y: TH - 6, "text-anchor": "middle"}, tileSvg, p);
  if (index < 0) {
    title.textContent = "Tile " + tile + ": peak " + bytes(D.peaks[tile]) + " at phase " + D.peak_phases[tile] +
        "; its allocations are not embedded (the report keeps at most a few hundred thousand rectangles)";
    return;
  }
  const count = picture.length / 7;
  title.textContent = "Tile " + tile + ": peak " + bytes(D.peaks[tile]) + " at phase " + D.peak_phases[tile] + ", " + count + " allocations";
  const hover = document.getElementById("hover");
  for (let i = 0; i < picture.length; i += 7) {
    const [tensor, kind, address, size, from, until, forever] = picture.slice(i, i + 7);
    const name = D.names[tensor] !== undefined ? " (" + JSON.stringify(D.names[tensor]) + ")" : "";
    const r = el("rect", {class: "alloc", x: x(from), width: Math.max(1, x(until) - x(from)), y: y(address), height: Math.max(1, y(address + size) - y(address)), fill: COLOURS[kind],
        "data-tensor": tensor, "data-kind": KINDS[kind], "data-address": address, "data-size": size, "data-from": from, "data-until": forever ? "forever" : until}, tileSvg);
    const text = "tensor " + tensor + name + " " + KINDS[kind] + ", " + bytes(size) + " at " + hex(address) + ".." + hex(address + size) + ", live " + from + ".." + (forever ? "forever" : until);
    el("title", {}, r, text);
    r.addEventListener("mouseenter", () => { hover.textContent = text; });
  }
}
// The peak tile unless the address names another ("report.html#tile=12").
const asked = /tile=(\d+)/.exec(location.hash);
select(asked && Number(asked[1]) < S.tiles ? Number(asked[1]) : S.peak_tile);
</script>
</body>
</html>
)PAGE";

}  // namespace zarnc
