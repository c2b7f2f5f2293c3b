"use strict";
// The status page: reads the service's routes every few seconds and shows them.
// It keeps its own short history for the sparklines; the history panel draws the service's.
(() => {
  const HISTORY_MS = 10 * 60 * 1000; // sparklines show at most the last ten minutes
  const HISTORY_POINTS = 600; // and never more points than this, whatever the refresh
  const CONTAINERS_EVERY_MS = 60 * 1000; // the service caches the container figures for a minute
  const INFO_EVERY_MS = 10 * 60 * 1000;
  const REQUEST_TIMEOUT_MS = 10 * 1000;
  const BACKOFF_LIMIT_MS = 5 * 60 * 1000;
  const DEFAULT_REFRESH_S = 5;
  const REFRESH_KEY = "nimbrel-stats-api.refresh";
  const FAST_ROUTES = ["/api/health", "/api/cpu", "/api/ram", "/api/loadavg", "/api/array", "/api/network"];
  // Sizes, models and space used change slowly: read once a minute. A disk's state, errors, temperature,
  // sleep and activity come from /api/array at every refresh, and the verdict from /api/health.
  const SIZE_ROUTES = ["/api/disks", "/api/shares"];
  const SIZES_EVERY_MS = 60 * 1000;
  // The uptime tile shows minutes: the page counts on from a reading, and reads it again once a minute.
  const UPTIME_EVERY_MS = 60 * 1000;
  // Temperatures move slowly, and a reading of the sensors opens a few dozen files.
  const SENSORS_EVERY_MS = 30 * 1000;
  // The chips that are CPUs (hwmon drivers and thermal zone types); two chips of
  // one name are told apart by what follows it ("coretemp.1", "k10temp 0000:00:19.3").
  const CPU_CHIP = /^(coretemp|k8temp|k10temp|zenpower|via_cputemp|cpu_thermal|cpu-thermal|x86_pkg_temp)(?!\w)/;
  // The kinds of interface the network panel shows: the container engine's and other virtual ones are left out.
  const SHOWN_INTERFACES = ["physical", "bond", "bridge"];

  const one = new Intl.NumberFormat(undefined, { minimumFractionDigits: 1, maximumFractionDigits: 1 });
  const whole = new Intl.NumberFormat(undefined, { maximumFractionDigits: 0 });
  const clock = new Intl.DateTimeFormat(undefined, { hour: "2-digit", minute: "2-digit", second: "2-digit" });
  const since = new Intl.DateTimeFormat(undefined, { dateStyle: "medium", timeStyle: "short" });

  // Numbers and their units stay on one line.
  const percent = (p) => one.format(p) + "\u00a0%";
  // The state files and /proc count KiB; sizes are shown in the decimal units disks are sold in.
  const size = (kib) => {
    const bytes = kib * 1024;
    return bytes >= 1e12 ? one.format(bytes / 1e12) + "\u00a0TB" : one.format(bytes / 1e9) + "\u00a0GB";
  };
  // Link speeds and traffic in bits a second, as links are sold.
  const bits = (perSecond) => {
    const units = [[1e9, "Gb/s"], [1e6, "Mb/s"], [1e3, "kb/s"]];
    for (const [scale, unit] of units) if (perSecond >= scale) return `${one.format(perSecond / scale)}\u00a0${unit}`;
    return `${whole.format(perSecond)}\u00a0b/s`;
  };
  const perSecond = (n) => (n < 10 && n > 0 ? one.format(n) : whole.format(n));
  const degrees = (c) => `${whole.format(c)}\u00a0°C`;
  const plural = (n, word) => `${whole.format(n)}\u00a0${word}${n === 1 ? "" : "s"}`;
  const isObject = (v) => v !== null && typeof v === "object" && !Array.isArray(v);

  // ---- DOM helpers: nodes are made once and then only their text changes ----
  const $ = (selector, root = document) => root.querySelector(selector);
  function el(tag, className, text) {
    const node = document.createElement(tag);
    if (className) node.className = className;
    if (text !== undefined) node.textContent = text;
    return node;
  }
  function setText(node, text) {
    if (node.textContent !== text) node.textContent = text;
  }
  function setClass(node, className) {
    if (node.className !== className) node.className = className;
  }
  const templates = new Map();
  function fromHtml(html) {
    let node = templates.get(html);
    if (!node) {
      const holder = document.createElement("template");
      holder.innerHTML = html;
      node = holder.content.firstChild;
      templates.set(html, node);
    }
    return node.cloneNode(true);
  }
  const icon = (name) => fromHtml(`<svg class="i" aria-hidden="true"><use href="#i-${name}"/></svg>`);
  const sparkline = () =>
    fromHtml('<svg class="spark" viewBox="0 0 120 28" preserveAspectRatio="none" aria-hidden="true"><path/></svg>');

  // A state said in words, with an icon and a colour beside them ("ok", "warn" or "bad");
  // `more` is said to screen readers only, where the column's heading says it to the eye.
  function setState(node, kind, text, more = "") {
    const key = [kind, text, more].join("|");
    if (node.dataset.state === key) return;
    node.dataset.state = key;
    const badge = el("span", "state " + kind);
    // A status code may break after its underscores (DISK_ / DSBL) on a narrow screen.
    const words = el("span");
    text.split("_").forEach((part, i, parts) => {
      words.append(part + (i < parts.length - 1 ? "_" : ""));
      if (i < parts.length - 1) words.append(el("wbr"));
    });
    badge.append(icon(kind), words);
    if (more) badge.append(el("span", "visually-hidden", more));
    node.replaceChildren(badge);
  }

  // A panel's own error: the route's answer in words, or nothing.
  function showError(box, lines) {
    const key = lines.join("\n");
    if (box.dataset.text === key) return;
    box.dataset.text = key;
    box.hidden = lines.length === 0;
    const text = el("div");
    for (const line of lines) text.append(el("p", "", line));
    box.replaceChildren(...(lines.length ? [icon("warn"), text] : []));
  }

  // ---- reading the routes ----
  async function read(path) {
    const controller = new AbortController();
    const timer = setTimeout(() => controller.abort(), REQUEST_TIMEOUT_MS);
    try {
      const answer = await fetch(path, { signal: controller.signal, cache: "no-store" });
      let body = null;
      try {
        body = await answer.json();
      } catch (_) {
        body = null;
      }
      return { path, reached: true, status: answer.status, body };
    } catch (_) {
      return { path, reached: false, status: 0, body: null };
    } finally {
      clearTimeout(timer);
    }
  }
  const good = (result) => result.reached && result.status === 200 && result.body !== null;
  // Shows the route's failure in its panel (what it showed before stays, dimmed),
  // or clears it; true when there is an answer to show.
  function answered(panel, result, list = false) {
    const ok = good(result) && (list ? Array.isArray(result.body) : isObject(result.body));
    showError(panel.error, ok ? [] : [failure(result)]);
    panel.shown.classList.toggle("stale", !ok);
    return ok;
  }
  function failure(result) {
    if (!result.reached) return `No answer from the service (${result.path}).`;
    const detail = isObject(result.body) && typeof result.body.detail === "string" ? result.body.detail : "";
    return `${detail || "Unexpected answer"} (${result.path} answered ${result.status}).`;
  }

  // ---- recent history ----
  class Series {
    constructor() {
      this.times = [];
      this.values = [];
    }
    add(time, value) {
      this.times.push(time);
      this.values.push(value);
      while (this.times.length > HISTORY_POINTS || time - this.times[0] > HISTORY_MS) {
        this.times.shift();
        this.values.shift();
      }
    }
  }
  // Draws `series` into the path of a 120 x 28 sparkline; null values leave a gap.
  function draw(path, series, low, high) {
    const values = series.values.filter((v) => v !== null);
    if (values.length < 2) return path.setAttribute("d", ""); // a line needs two readings
    const lo = low ?? Math.min(...values) - 3;
    const hi = Math.max(high ?? Math.max(...values) + 3, lo + 1);
    const first = series.times[0];
    const span = Math.max(series.times[series.times.length - 1] - first, 1);
    const y = (v) => (26 - ((Math.min(Math.max(v, lo), hi) - lo) / (hi - lo)) * 24).toFixed(1);
    let d = "";
    let pen = "M";
    series.values.forEach((v, i) => {
      if (v === null) return (pen = "M");
      d += `${pen}${(((series.times[i] - first) / span) * 120).toFixed(1)} ${y(v)}`;
      pen = "L";
    });
    path.setAttribute("d", d);
  }

  // ---- what the page knows ----
  const state = {
    refreshS: DEFAULT_REFRESH_S,
    failures: 0,
    timer: 0,
    busy: false,
    lastTick: -Infinity,
    containersAt: -Infinity,
    sensorsAt: -Infinity,
    uptimeAt: -Infinity,
    sizesAt: -Infinity,
    uptime: null, // the last reading of /api/uptime: its seconds, and when it came
    containersBusy: false,
    info: null, // the last reading of /api/docker/info: its result, the containers listed then, and when
    problems: [], // the last verdict's problems
  };
  const history = { cpu: new Series(), memory: new Series(), load: new Series() };
  const problemsOf = (kind, name) => state.problems.filter((p) => p.kind === kind && p.name === name);
  const describe = (p) => `${{ disk: "Disk", share: "Share", file: "State file" }[p.kind] || p.kind} ${p.name}: ${p.problem}`;

  // ---- the health line ----
  const healthLine = $("#health-line");
  function showHealth(result) {
    let kind;
    let title;
    let items = [];
    const verdict = result.body;
    if (result.reached && (result.status === 200 || result.status === 503) && isObject(verdict) &&
        typeof verdict.healthy === "boolean") {
      state.problems = Array.isArray(verdict.problems) ? verdict.problems : [];
      if (verdict.healthy) {
        kind = "ok";
        title = "Healthy: every disk, share and state file is fine";
      } else {
        kind = "bad";
        title = `Not healthy: ${plural(state.problems.length, "problem")}`;
        items = state.problems.map(describe);
      }
    } else {
      kind = "unknown";
      title = `Health unknown: ${failure(result)}`;
    }
    const key = [kind, title, ...items].join("\n");
    if (healthLine.dataset.key === key) return; // unchanged: nothing new to announce
    healthLine.dataset.key = key;
    setClass(healthLine, "health " + kind);
    const verdictLine = el("p", "verdict");
    verdictLine.append(icon(kind === "ok" ? "ok" : kind === "bad" ? "bad" : "unknown"), el("span", "", title));
    const parts = [verdictLine];
    if (items.length) {
      const list = el("ul");
      for (const item of items) list.append(el("li", "", item));
      parts.push(list);
    }
    healthLine.replaceChildren(...parts);
  }

  // ---- tables of disks and shares: one row per name, kept and updated ----
  function fillCell() {
    const cell = el("td");
    const box = el("div", "fill");
    const bar = el("div", "bar");
    const used = el("span");
    bar.append(used);
    const pct = el("span", "pct");
    const sizes = el("span", "size");
    box.append(bar, pct, sizes);
    cell.append(box);
    return { cell, used, pct, sizes };
  }
  function setFill(fill, ratioPercent, usedKib, totalKib) {
    const width = Math.min(Math.max(ratioPercent, 0), 100).toFixed(1) + "%";
    if (fill.used.style.width !== width) fill.used.style.width = width;
    setText(fill.pct, percent(ratioPercent));
    setText(fill.sizes, `${size(usedKib)} of ${size(totalKib)}`);
  }
  // The row under a disk or share that says its problems, from the verdict.
  function problemRow(columns) {
    const tr = el("tr", "problems");
    const td = el("td");
    td.colSpan = columns;
    const list = el("ul");
    td.append(list);
    tr.append(td);
    tr.hidden = true;
    return { tr, list };
  }
  function setProblems(row, name, problems) {
    const key = problems.map((p) => p.problem).join("\n");
    if (row.problemsKey === key) return;
    row.problemsKey = key;
    row.tr.classList.toggle("flagged", problems.length > 0);
    row.problems.tr.hidden = problems.length === 0;
    row.problems.list.replaceChildren(...problems.map((p) => {
      const li = el("li");
      li.append(icon("warn"), el("span", "visually-hidden", `${name}: `), el("span", "", p.problem));
      return li;
    }));
  }
  function keyedRows(panel, names, make) {
    const key = names.join("\n");
    if (panel.key === key) return;
    panel.key = key;
    for (const name of panel.rows.keys()) if (!names.includes(name)) panel.rows.delete(name);
    const rows = [];
    for (const name of names) {
      if (!panel.rows.has(name)) panel.rows.set(name, make(name));
      const row = panel.rows.get(name);
      rows.push(row.tr);
      if (row.problems) rows.push(row.problems.tr);
    }
    panel.body.replaceChildren(...rows);
  }
  function tablePanel(id) {
    const section = $("#" + id);
    const table = $("table", section);
    return { section, error: $(".panel-error", section), table, shown: table, body: $("tbody", section),
             count: $("h2 .count", section), rows: new Map(), key: null };
  }
  function showTable(panel, result, makeRow, update) {
    if (!answered(panel, result)) return;
    const names = Object.keys(result.body);
    keyedRows(panel, names, makeRow);
    setText(panel.count, `(${names.length})`);
    for (const name of names) update(panel.rows.get(name), result.body[name], name);
  }

  const disks = tablePanel("disks");
  function diskRow(name) {
    const tr = el("tr");
    const th = el("th");
    th.scope = "row";
    const modelBox = el("span", "model");
    const model = el("span");
    model.dir = "ltr";
    modelBox.append(model);
    th.append(el("span", "", name), modelBox);
    const status = el("td");
    const temp = el("td", "temp");
    const degrees = el("span");
    const spark = sparkline();
    temp.append(degrees, spark);
    const activity = el("td", "activity");
    const reads = el("span");
    const writes = el("span");
    activity.append(reads, writes);
    const errors = el("td", "num");
    const fill = fillCell();
    tr.append(th, status, temp, activity, errors, fill.cell);
    return { tr, model, status, degrees, path: $("path", spark), reads, writes, errors, fill, temps: new Series(),
             problems: problemRow(6), problemsKey: null };
  }
  // A disk's reads or writes a second from /api/array: none until the service has two readings.
  // On a phone the word is left to screen readers: "12/s" over "3/s".
  function setRate(node, rate, word) {
    const known = typeof rate === "number";
    const key = known ? `${perSecond(rate)}|${word}` : "–";
    if (node.dataset.key !== key) {
      node.dataset.key = key;
      if (known) node.replaceChildren(perSecond(rate), el("span", "wide", ` ${word}`), "/s");
      else node.replaceChildren("–");
    }
    setClass(node, known ? (rate === 0 ? "quiet" : "") : "none");
  }
  // `result`: the last minute's /api/disks, or null between its readings. Returns whether /api/array names
  // a disk the table does not have yet, so that the sizes are read again at the next refresh.
  function showDisks(result, arrayResult, now) {
    const array = good(arrayResult) && Array.isArray(arrayResult.body)
      ? new Map(arrayResult.body.filter(isObject).map((d) => [d.name, d])) : null;
    if (result) {
      showTable(disks, result, diskRow, (row, disk) => {
        row.disk = disk;
        setText(row.model, disk.model);
        if (row.model.parentNode.title !== disk.model) row.model.parentNode.title = disk.model;
        setFill(row.fill, disk.percent, disk.used_space, disk.total_space);
      });
    }
    for (const [name, row] of disks.rows) {
      if (!row.disk) continue;
      const seen = array ? array.get(name) : undefined;
      const status = seen && typeof seen.status === "string" ? seen.status : row.disk.status;
      if (status === "DISK_OK") setState(row.status, "ok", "OK");
      else setState(row.status, "bad", status || "no status");
      const asleep = seen !== undefined && seen.spun_down === true;
      const temperature = seen ? seen.temperature_celsius : row.disk.temperature;
      // A spun-down disk gives no reading, which /api/disks answers as 0.
      const reading = typeof temperature !== "number" || temperature === 0 || asleep ? null : temperature;
      if (asleep) {
        setState(row.degrees, "sleep", "standby");
      } else {
        row.degrees.dataset.state = "";
        setText(row.degrees, reading === null ? "no reading" : degrees(reading));
      }
      setClass(row.degrees, reading === null && !asleep ? "none" : "");
      row.temps.add(now, reading);
      draw(row.path, row.temps);
      if (asleep || !seen) {
        row.reads.dataset.key = row.writes.dataset.key = "";
        setText(row.reads, asleep ? "asleep" : "–");
        setClass(row.reads, "none");
        setText(row.writes, "");
      } else {
        setRate(row.reads, seen.reads_per_second, "reads");
        setRate(row.writes, seen.writes_per_second, "writes");
      }
      const errors = seen && typeof seen.errors === "number" ? seen.errors : row.disk.errors;
      if (errors === 0) {
        row.errors.dataset.state = "";
        setText(row.errors, "0");
        setClass(row.errors, "num quiet");
      } else {
        setClass(row.errors, "num");
        setState(row.errors, "warn", whole.format(errors), errors === 1 ? " error" : " errors");
      }
      setProblems(row, name, problemsOf("disk", name));
    }
    return array !== null && disks.key !== null && [...array.keys()].some((name) => !disks.rows.has(name));
  }

  const shares = tablePanel("shares");
  function shareRow(name) {
    const tr = el("tr");
    const th = el("th", "", name);
    th.scope = "row";
    const fill = fillCell();
    tr.append(th, fill.cell);
    return { tr, fill, problems: problemRow(2), problemsKey: null };
  }
  // `result` as for the disks; the verdict's problems are marked at every refresh.
  function showShares(result) {
    if (result) {
      showTable(shares, result, shareRow, (row, share) => {
        setFill(row.fill, share.percent_used, share.used_space, share.total_space);
      });
    }
    for (const [name, row] of shares.rows) setProblems(row, name, problemsOf("share", name));
  }

  // ---- system tiles: each its own route and its own error ----
  function tile(id, title, unit, { spark = true, cores = false } = {}) {
    const node = el("div", "tile");
    node.id = id;
    const heading = el("h3", "", title);
    if (unit) heading.append(" ", el("span", "unit", unit));
    const error = el("div", "panel-error");
    error.hidden = true;
    const big = el("p", "big");
    const value = el("span", "value", "–");
    big.append(value);
    node.append(heading, error, big);
    const t = { node, shown: node, error, value, detail: el("p", "detail quiet") };
    if (spark) {
      const line = sparkline();
      node.append(line);
      t.path = $("path", line);
    }
    if (cores) {
      t.cores = el("div", "cores");
      t.cores.setAttribute("aria-hidden", "true");
      node.append(t.cores);
    }
    node.append(t.detail);
    $("#system .tiles").append(node);
    return t;
  }
  const tiles = { cpu: tile("cpu", "CPU", "", { cores: true }), memory: tile("memory", "Memory"),
                  load: tile("load", "Load", "(1 min)"), uptime: tile("uptime", "Uptime", "", { spark: false }) };
  function showTile(t, result, show) {
    if (answered(t, result)) show(result.body);
  }
  function showCpu(result, now) {
    showTile(tiles.cpu, result, (sections) => {
      const names = Object.keys(sections);
      // "cpu" is the whole machine; the others are its cores.
      const total = sections.cpu ? sections.cpu.usage : names.length ? sections[names[0]].usage : 0;
      const cores = names.filter((n) => n !== "cpu").map((n) => sections[n].usage);
      setText(tiles.cpu.value, `${whole.format(total)}\u00a0%`);
      history.cpu.add(now, total);
      draw(tiles.cpu.path, history.cpu, 0, 100);
      if (tiles.cpu.cores.childElementCount !== cores.length)
        tiles.cpu.cores.replaceChildren(...cores.map(() => el("span")));
      cores.forEach((usage, i) => {
        const height = Math.min(Math.max(usage, 2), 100) + "%";
        const bar = tiles.cpu.cores.children[i];
        if (bar.style.height !== height) bar.style.height = height;
      });
      setText(tiles.cpu.detail, cores.length ? `${plural(cores.length, "core")}, busiest\u00a0${whole.format(Math.max(...cores))}\u00a0%` : "");
    });
  }
  function showMemory(result, now) {
    showTile(tiles.memory, result, (ram) => {
      setText(tiles.memory.value, percent(ram.used_memory_percent));
      history.memory.add(now, ram.used_memory_percent);
      draw(tiles.memory.path, history.memory, 0, 100);
      const total = parseInt(ram.total_memory_kb, 10);
      const available = parseInt(ram.available_memory_kb, 10);
      setText(tiles.memory.detail,
              Number.isFinite(total) && Number.isFinite(available) ? `${size(total - available)} of ${size(total)} used` : "");
    });
  }
  function showLoad(result, now) {
    showTile(tiles.load, result, (load) => {
      setText(tiles.load.value, load.load_avg_1m);
      const value = parseFloat(load.load_avg_1m);
      history.load.add(now, Number.isFinite(value) ? value : null);
      draw(tiles.load.path, history.load, 0, Math.max(1, ...history.load.values.filter((v) => v !== null)));
      setText(tiles.load.detail, `5\u00a0min\u00a0${load.load_avg_5m}, 15\u00a0min\u00a0${load.load_avg_15m}`);
    });
  }
  // `result` is a new reading of /api/uptime, or null: the last one counted on to `now`.
  function showUptime(result, now) {
    if (result) {
      showTile(tiles.uptime, result, (up) => (state.uptime = { seconds: up.uptime_seconds, at: now }));
      if (!good(result)) return;
    }
    if (!state.uptime) return;
    const seconds = Math.floor(state.uptime.seconds + (now - state.uptime.at) / 1000);
    const days = Math.floor(seconds / 86400), hours = Math.floor((seconds % 86400) / 3600);
    const minutes = Math.floor((seconds % 3600) / 60);
    setText(tiles.uptime.value, days > 0 ? `${plural(days, "day")} ${hours}\u00a0h` : `${hours}\u00a0h ${minutes}\u00a0min`);
    setText(tiles.uptime.detail, `up since ${since.format(new Date(state.uptime.at - state.uptime.seconds * 1000))}`);
  }

  // ---- network: the interfaces a person plugs in or makes, with their traffic ----
  const network = tablePanel("network");
  function interfaceRow(name) {
    const tr = el("tr");
    const th = el("th");
    th.scope = "row";
    const kind = el("span", "model");
    th.append(el("span", "", name), kind);
    const stateCell = el("td");
    const speed = el("td", "num");
    const rx = el("td", "num");
    const tx = el("td", "num");
    tr.append(th, stateCell, speed, rx, tx);
    return { tr, kind, state: stateCell, speed, rx, tx };
  }
  function showNetwork(result) {
    if (!answered(network, result, true)) return;
    const shown = result.body.filter((i) => isObject(i) && SHOWN_INTERFACES.includes(i.kind));
    const byName = new Map(shown.map((i) => [i.name, i]));
    keyedRows(network, [...byName.keys()], interfaceRow);
    setText(network.count, `(${byName.size})`);
    for (const [name, i] of byName) {
      const row = network.rows.get(name);
      setText(row.kind, i.kind);
      if (i.state === "up") setState(row.state, "ok", "up");
      else if (i.state === "down") setState(row.state, "warn", "down");
      else setState(row.state, "unknown", String(i.state ?? "unknown"));
      setText(row.speed, typeof i.speed_mbps === "number" ? bits(i.speed_mbps * 1e6) : "–");
      for (const [cell, rate] of [[row.rx, i.receive_bytes_per_second], [row.tx, i.transmit_bytes_per_second]]) {
        setText(cell, typeof rate === "number" ? bits(rate * 8) : "–");
        setClass(cell, typeof rate === "number" ? "num" : "num none");
      }
    }
  }

  // ---- temperatures: the hottest CPU sensor, then the rest ----
  const temps = tile("temperatures", "Temperature", "", { spark: false });
  temps.node.classList.add("wide-tile");
  temps.list = el("ul", "sensors");
  temps.node.append(temps.list);
  // Over a sensor's critical mark, or its high mark, in words beside the figure.
  const mark = (s) => (typeof s.critical_celsius === "number" && s.celsius >= s.critical_celsius ? " (critical)"
    : typeof s.max_celsius === "number" && s.celsius > s.max_celsius ? " (over its high mark)" : "");
  function showSensors(result) {
    if (!answered(temps, result, true)) return;
    const sensors = result.body.filter((s) => isObject(s) && typeof s.celsius === "number");
    const cpu = sensors.filter((s) => CPU_CHIP.test(s.chip));
    const hottest = cpu.reduce((a, b) => (b.celsius > a.celsius ? b : a), cpu[0]);
    if (hottest) {
      setText(temps.value, degrees(hottest.celsius));
      setClass(temps.value, "value");
      setText(temps.detail, `hottest CPU sensor: ${hottest.chip} ${hottest.sensor}${mark(hottest)}`);
    } else {
      setText(temps.value, sensors.length ? "no CPU sensor" : "no sensor");
      setClass(temps.value, "value none");
      setText(temps.detail, "");
    }
    const rest = sensors.filter((s) => s !== hottest);
    const key = rest.map((s) => [s.chip, s.sensor, s.celsius, mark(s)].join("|")).join("\n");
    if (temps.list.dataset.key === key) return;
    temps.list.dataset.key = key;
    temps.list.replaceChildren(...rest.map((s) => {
      const li = el("li");
      const warm = mark(s);
      li.append(el("span", "quiet", `${s.chip} ${s.sensor}`), el("span", warm ? "hot" : "", degrees(s.celsius) + warm));
      return li;
    }));
  }

  // ---- containers: their own, slower pace ----
  const containers = tablePanel("containers");
  const containerSummary = $(".summary", containers.section);
  containers.table.hidden = true;
  function showContainers(list, info) {
    const errors = [];
    if (good(list) && Array.isArray(list.body)) {
      containers.table.hidden = false;
      containers.table.classList.remove("stale");
      setText(containers.count, `(${list.body.length} running)`);
      const rows = list.body.map((c) => {
        const tr = el("tr");
        const th = el("th", "", c.name);
        th.scope = "row";
        tr.append(th, el("td", "num", c.cpu_usage), el("td", "", c.memory_usage));
        return tr;
      });
      if (rows.length === 0) {
        const td = el("td", "none", "No container is running.");
        td.colSpan = 3;
        rows.push(el("tr"));
        rows[0].append(td);
      }
      containers.body.replaceChildren(...rows);
    } else {
      errors.push(failure(list));
      containers.table.classList.add("stale");
    }
    if (good(info) && isObject(info.body) && isObject(info.body.containers)) {
      const c = info.body.containers;
      setText(containerSummary, `${c.running} running, ${c.paused} paused, ${c.stopped} stopped; ${plural(info.body.images, "image")}`);
      containerSummary.hidden = false;
    } else {
      errors.push(failure(info));
      containerSummary.hidden = !containerSummary.textContent;
    }
    if (errors.length === 2) errors.push("Is Docker installed and running? The service's log says more.");
    showError(containers.error, errors);
  }
  async function readContainers() {
    state.containersBusy = true;
    // One after the other: each may run the docker tool. The daemon's summary is read again only when the
    // containers listed changed, its last reading failed, or ten minutes on.
    const list = await read("/api/docker/containers");
    const names = good(list) && Array.isArray(list.body) ? list.body.map((c) => (isObject(c) ? c.name : "")).join("\n") : null;
    if (!document.hidden) {
      const now = Date.now();
      const info = state.info;
      if (!info || !good(info.result) || info.names !== names || now - info.at >= INFO_EVERY_MS)
        state.info = { result: await read("/api/docker/info"), names, at: now };
      showContainers(list, state.info.result);
    }
    state.containersBusy = false;
  }

  // ---- the refresh: a tick reads every fast route at once ----
  const updated = $("#updated");
  const delay = () => {
    const base = state.refreshS * 1000;
    return state.failures ? Math.min(base * 2 ** state.failures, Math.max(BACKOFF_LIMIT_MS, base)) : base;
  };
  function schedule() {
    clearTimeout(state.timer);
    state.timer = 0;
    if (document.hidden || state.busy) return;
    state.timer = setTimeout(tick, Math.max(0, state.lastTick + delay() - Date.now()));
  }
  async function tick() {
    state.timer = 0;
    if (document.hidden || state.busy) return;
    state.busy = true;
    const started = Date.now();
    state.lastTick = started;
    if (started - state.containersAt >= CONTAINERS_EVERY_MS && !state.containersBusy) {
      state.containersAt = started;
      readContainers();
    }
    refreshHistory(started);
    const sensorsDue = started - state.sensorsAt >= SENSORS_EVERY_MS;
    if (sensorsDue) state.sensorsAt = started;
    const uptimeDue = started - state.uptimeAt >= UPTIME_EVERY_MS;
    if (uptimeDue) state.uptimeAt = started;
    const sizesDue = started - state.sizesAt >= SIZES_EVERY_MS;
    if (sizesDue) state.sizesAt = started;
    const [results, sizes, sensors, uptime] = await Promise.all([Promise.all(FAST_ROUTES.map(read)),
                                                                 sizesDue ? Promise.all(SIZE_ROUTES.map(read)) : null,
                                                                 sensorsDue ? read("/api/sensors") : null,
                                                                 uptimeDue ? read("/api/uptime") : null]);
    const [health, cpu, ram, load, arrayResult, networkResult] = results;
    const [disksResult, sharesResult] = sizes || [null, null];
    const now = Date.now();
    showHealth(health); // first: the tables mark what the verdict names
    const newDisk = showDisks(disksResult, arrayResult, now);
    showShares(sharesResult);
    // Sizes that failed, or a disk new to the array, are read again at the next refresh.
    if ((sizes && !sizes.every(good)) || newDisk) state.sizesAt = -Infinity;
    showCpu(cpu, now);
    showMemory(ram, now);
    showLoad(load, now);
    showUptime(uptime, now);
    if (sensors) showSensors(sensors);
    showNetwork(networkResult);
    // A failed uptime reading is asked again at the next refresh.
    if (uptime && !good(uptime)) state.uptimeAt = -Infinity;
    state.failures = [...results, ...(sizes || [])].some((r) => !r.reached) ? state.failures + 1 : 0;
    if (state.failures === 0) {
      setText(updated, `updated ${clock.format(now)}`);
      updated.dataset.at = String(now);
    } else {
      const last = updated.dataset.at ? `no answer since ${clock.format(Number(updated.dataset.at))}, ` : "";
      setText(updated, `${last}trying again in ${Math.round(delay() / 1000)} s`);
    }
    state.busy = false;
    schedule();
  }

  // ---- the refresh control, kept in this browser ----
  const refresh = $("#refresh");
  const choices = [...refresh.options].map((o) => Number(o.value));
  try {
    const kept = Number(localStorage.getItem(REFRESH_KEY));
    if (choices.includes(kept)) state.refreshS = kept;
  } catch (_) {
    // no storage (a private window): the default
  }
  refresh.value = String(state.refreshS);
  refresh.addEventListener("change", () => {
    state.refreshS = Number(refresh.value);
    try {
      localStorage.setItem(REFRESH_KEY, refresh.value);
    } catch (_) {
      // not kept, but used
    }
    schedule();
  });

  // No reading while the page cannot be seen; a look at it again reads at once when a refresh is due.
  document.addEventListener("visibilitychange", () => {
    if (document.hidden) {
      clearTimeout(state.timer);
      state.timer = 0;
    } else if (Date.now() - state.lastTick >= delay()) {
      tick();
    } else {
      schedule();
    }
  });

/* history.js */

  document.title = `${location.host} · NAS status`;
  setText($("#host"), location.hostname || "NAS");
  tick();
})();
