  // ---- history: what the service holds of the last hour or day, drawn as the page opens ----
  // Put inside page.js at build time: it uses that file's helpers and formats.
  // The first answer brings the whole span; after that each request asks only for
  // the points after the last one held (since=), at most once per point.
  const SPANS = {
    "1h": { seconds: 3600, words: "the last hour", tickS: 15 * 60 },
    "24h": { seconds: 86400, words: "the last 24 hours", tickS: 3 * 3600 },
  };
  // The series the page draws; the route holds more (disk activity, shares, sensors, container CPU).
  const DRAWN = /^(cpu\/percent|memory\/percent|load\/1m|network\/.+\/(receive|transmit)_bytes_per_second|disk\/.+\/(temperature_celsius|spun_down)|container\/.+\/memory_bytes)$/;
  const minute = new Intl.DateTimeFormat(undefined, { hour: "2-digit", minute: "2-digit" });
  // The SVG namespace, taken from the page's own icons: the page holds no URL of another host.
  const SVG = document.querySelector("svg.defs").namespaceURI;

  // A subject may hold any byte but "/": the group is before the first "/", the figure after the last.
  function nameParts(name) {
    const first = name.indexOf("/");
    const last = name.lastIndexOf("/");
    return { group: name.slice(0, first), subject: first < last ? name.slice(first + 1, last) : "", figure: name.slice(last + 1) };
  }
  const decimal = (bytes) => {
    for (const [scale, unit] of [[1e12, "TB"], [1e9, "GB"], [1e6, "MB"], [1e3, "kB"]])
      if (bytes >= scale) return `${one.format(bytes / scale)}\u00a0${unit}`;
    return `${whole.format(bytes)}\u00a0B`;
  };
  const UNITS = {
    percent: (v) => percent(v),
    bytes: decimal,
    bytes_per_second: (v) => bits(v * 8),
    celsius: (v) => degrees(v),
    load: (v) => new Intl.NumberFormat(undefined, { minimumFractionDigits: 2, maximumFractionDigits: 2 }).format(v),
  };
  // The lowest and highest number of a long list (spreading it into Math.min would overflow the stack).
  function lowHigh(list) {
    let low = Infinity;
    let high = -Infinity;
    for (const v of list) if (v !== null) { if (v < low) low = v; if (v > high) high = v; }
    return low <= high ? { low, high } : null;
  }
  const say = (unit, v) => (v === null || v === undefined ? "no reading" : (UNITS[unit] || whole.format)(v));

  // What is held: one span, its points at start + i * step.
  const held = { span: "1h", began: null, start: 0, step: 5, length: 0, series: new Map() };
  const fieldsOf = (span) => (span === "1h" ? ["values"] : ["avg", "min", "max"]);
  const slots = () => Math.round(SPANS[held.span].seconds / held.step);
  const lastTime = () => held.start + (held.length - 1) * held.step;
  function forget() {
    held.series = new Map();
    held.length = 0;
    held.began = null;
  }

  // Adds an answer of the route to what is held; false when it does not fit (a new
  // history began, or it starts before what is held) and the whole span must be read again.
  function ingest(body) {
    if (!isObject(body) || !Array.isArray(body.series) || typeof body.start !== "number" ||
        !(body.step_seconds > 0) || body.range !== held.span) return false;
    const fields = fieldsOf(held.span);
    // A day's series without "min" and "max" has them equal to its "avg" at every minute.
    const fieldOf = (s, f) => (Array.isArray(s[f]) ? s[f] : f !== fields[0] && !(f in s) ? s[fields[0]] : null);
    const drawn = body.series.filter((s) => isObject(s) && typeof s.name === "string" && DRAWN.test(s.name) &&
                                            fields.every((f) => Array.isArray(fieldOf(s, f))));
    const count = drawn.length ? drawn[0][fields[0]].length : 0;
    if (held.length && (body.kept_since !== held.began || body.step_seconds !== held.step)) return false;
    if (!held.length) {
      held.began = body.kept_since;
      held.step = body.step_seconds;
      held.start = body.start;
    }
    if (count === 0) return true;
    const at = Math.round((body.start - held.start) / held.step);
    if (at < 0 || at > slots()) return false; // before what is held, or past the whole span
    const length = Math.max(held.length, at + count);
    const nulls = (n) => new Array(n).fill(null);
    for (const s of held.series.values())
      for (const f of fields) if (s[f].length < length) s[f].push(...nulls(length - s[f].length));
    for (const s of drawn) {
      let mine = held.series.get(s.name);
      if (!mine) {
        mine = { name: s.name, unit: s.unit, ...nameParts(s.name) };
        for (const f of fields) mine[f] = nulls(length);
        held.series.set(s.name, mine);
      }
      for (const f of fields) {
        const given = fieldOf(s, f);
        for (let i = 0; i < count; ++i) mine[f][at + i] = typeof given[i] === "number" ? given[i] : null;
      }
    }
    held.length = length;
    // Points older than the span leave; so does a series with nothing left in it.
    const over = held.length - slots();
    if (over > 0) {
      for (const s of held.series.values()) for (const f of fields) s[f].splice(0, over);
      held.start += over * held.step;
      held.length -= over;
    }
    for (const [name, s] of held.series) if (s[fields[0]].every((v) => v === null)) held.series.delete(name);
    return true;
  }

  // ---- drawing: SVG by hand, x in points, y from 0 (top) to the chart's height ----
  const panel = { section: $("#history"), error: $("#history .panel-error"), charts: $("#history .charts"),
                  at: $("#history .at"), note: $("#history .note") };
  panel.shown = panel.charts;
  const svgNode = (tag, className) => {
    const node = document.createElementNS(SVG, tag);
    if (className) node.setAttribute("class", className);
    return node;
  };
  // The path of a line through `values`; a run of more than `bridge` nulls leaves a gap
  // (a series read once a minute has nulls between its readings), a lone point is a dot.
  function linePath(values, offset, y, bridge = 0) {
    let d = "";
    let pen = "M";
    let nulls = 0;
    values.forEach((v, i) => {
      if (v === null) {
        if (++nulls > bridge) pen = "M";
        return;
      }
      nulls = 0;
      let next = i + 1;
      while (next < values.length && values[next] === null && next - i <= bridge) ++next;
      const lone = pen === "M" && (next >= values.length || values[next] === null);
      d += `${pen}${offset + i} ${y(v).toFixed(1)}${lone ? "h0" : ""}`;
      pen = "L";
    });
    return d;
  }
  // The area between the lows and highs of each minute, so a peak shows beside the average.
  function bandPath(low, high, offset, y) {
    let d = "";
    for (let i = 0; i < high.length;) {
      if (high[i] === null || low[i] === null) { ++i; continue; }
      let j = i;
      while (j < high.length && high[j] !== null && low[j] !== null) ++j;
      if (j - i === 1) {
        // A lone minute: a narrow block from its low to its high.
        d += `M${offset + i - 0.4} ${y(high[i]).toFixed(1)}H${offset + i + 0.4}V${y(low[i]).toFixed(1)}H${offset + i - 0.4}Z`;
      } else {
        const top = [];
        const bottom = [];
        for (let k = i; k < j; ++k) {
          top.push(`${offset + k} ${y(high[k]).toFixed(1)}`);
          bottom.push(`${offset + k} ${y(low[k]).toFixed(1)}`);
        }
        d += `M${top.join("L")}L${bottom.reverse().join("L")}Z`;
      }
      i = j;
    }
    return d;
  }
  // A shaded block over each stretch where `on` holds.
  function blocks(flags, offset, height) {
    let d = "";
    for (let i = 0; i < flags.length;) {
      if (!flags[i]) { ++i; continue; }
      let j = i;
      while (j < flags.length && flags[j]) ++j;
      d += `M${offset + i - 0.5} 0H${offset + j - 0.5}V${height}H${offset + i - 0.5}Z`;
      i = j;
    }
    return d;
  }

  const charts = new Map(); // key -> chart, made once
  const nothing = el("p", "none", "Nothing kept yet: the service takes its first readings within seconds of starting.");
  nothing.hidden = true;
  panel.charts.append(nothing);
  const groups = [
    { key: "system", title: "System" },
    { key: "network", title: "Network", empty: "No interface kept yet." },
    { key: "disk", title: "Disk temperatures", legend: "shaded: asleep" },
    { key: "container", title: "Container memory", empty: "No container kept yet (read once a minute)." },
  ].map((g) => {
    const node = el("div", "group");
    const heading = el("h3", "", g.title);
    if (g.legend) heading.append(" ", el("span", "legend quiet", `(${g.legend})`));
    // Clock times over the plots' column, where the ticks are.
    const axis = el("div", "axis");
    axis.setAttribute("aria-hidden", "true");
    const labels = el("div", "ticks");
    axis.append(labels);
    const rows = el("div", "rows");
    node.append(heading, axis, rows);
    node.hidden = true;
    panel.charts.append(node);
    return { ...g, node, axis: labels, rows, order: null };
  });

  // A chart's nodes: only the paths its kind draws (a page left open must not grow).
  function makeChart(plan) {
    const { key, label, tall } = plan;
    const row = el("div", tall ? "chart tall" : "chart");
    const name = el("span", "name", label);
    name.title = label;
    const svg = svgNode("svg", "plot");
    svg.setAttribute("preserveAspectRatio", "none");
    svg.setAttribute("aria-hidden", "true");
    const grid = svgNode("path", "grid");
    const shade = plan.group === "disk" ? svgNode("path", "asleep") : null;
    const band = svgNode("path", "band");
    const lines = plan.words ? [svgNode("path", "line"), svgNode("path", "line second")] : [svgNode("path", "line")];
    const cursor = svgNode("path", "cursor");
    svg.append(...[grid, shade, band, ...lines, cursor].filter((node) => node));
    const words = el("p", "words");
    const reading = el("span", "reading");
    const extent = el("span", "extent quiet");
    const sentence = el("span", "visually-hidden");
    reading.setAttribute("aria-hidden", "true");
    extent.setAttribute("aria-hidden", "true");
    words.append(reading, extent, sentence);
    row.append(name, svg, words);
    return { key, row, svg, grid, shade, band, lines, cursor, reading, extent, sentence, height: tall ? 48 : 22 };
  }

  // The charts the held series make, each with its lines and how it is told in words.
  function chartSpecs() {
    const specs = [];
    const by = (group, figure) => [...held.series.values()].filter((s) => s.group === group && s.figure === figure);
    const get = (name) => held.series.get(name);
    for (const [name, label, lo, hi] of [["cpu/percent", "CPU", 0, 100], ["memory/percent", "Memory", 0, 100], ["load/1m", "Load (1 min)", 0, null]])
      if (get(name)) specs.push({ group: "system", key: name, label, tall: true, lines: [get(name)], lo, hi, floor: 1 });
    for (const rx of by("network", "receive_bytes_per_second")) {
      const tx = get(`network/${rx.subject}/transmit_bytes_per_second`);
      specs.push({ group: "network", key: "network/" + rx.subject, label: rx.subject, lines: tx ? [rx, tx] : [rx],
                   words: ["in", "out"], lo: 0, hi: null, floor: 125000 });
    }
    const temps = by("disk", "temperature_celsius");
    const all = lowHigh(temps.flatMap((s) => fieldsOf(held.span).flatMap((f) => s[f])));
    // One scale for every disk, so a hot one stands out among the others.
    const lo = all ? Math.floor(all.low) - 2 : 20;
    const hi = all ? Math.ceil(all.high) + 2 : 50;
    // In the state file's order: every disk has its sleep series from its first reading, a sleeping
    // one its temperature series only from its first reading awake.
    const disks = new Set([...by("disk", "spun_down"), ...temps].map((s) => s.subject));
    for (const disk of disks) {
      const t = get(`disk/${disk}/temperature_celsius`);
      specs.push({ group: "disk", key: "disk/" + disk, label: disk, lines: t ? [t] : [], asleep: get(`disk/${disk}/spun_down`), lo, hi });
    }
    for (const m of by("container", "memory_bytes"))
      specs.push({ group: "container", key: "container/" + m.subject, label: m.subject, lines: [m], lo: 0, hi: null, floor: 1e6 });
    return specs;
  }

  const valuesOf = (s) => (held.span === "1h" ? s.values : s.avg);
  const sleptAt = (s, i) => (held.span === "1h" ? s.values[i] === 1 : s.max[i] !== null && s.max[i] > 0);
  function extremes(s) {
    const lows = lowHigh(held.span === "1h" ? s.values : s.min);
    const highs = lowHigh(held.span === "1h" ? s.values : s.max);
    return lows && highs ? { min: lows.low, max: highs.high } : null;
  }
  // The container figures are read once a minute: their last reading stands for a minute after.
  const bridgeOf = (s) => (s.group === "container" ? Math.ceil(65 / held.step) : 0);
  function valueAt(s, i) {
    const values = valuesOf(s);
    for (let k = i; k >= 0 && k >= i - bridgeOf(s); --k) if (values[k] !== null && values[k] !== undefined) return values[k];
    return null;
  }
  const lastOf = (s) => valueAt(s, held.length - 1);
  // Asleep at point i, with no temperature then: said "asleep" rather than "no reading".
  const onlyAsleep = (plan, i) => plan.asleep && sleptAt(plan.asleep, i) && (!plan.lines[0] || valuesOf(plan.lines[0])[i] === null);

  // The words beside a chart: to the eye now and the span's lowest to highest (for two
  // lines their peaks); to a screen reader the same as a sentence, with its name and span.
  function describeChart(plan) {
    const now = [];
    const extent = [];
    const sentence = [];
    plan.lines.forEach((s, n) => {
      const prefix = plan.words ? plan.words[n] + " " : "";
      const e = extremes(s);
      const last = say(s.unit, lastOf(s));
      now.push(prefix + last);
      if (e) extent.push(plan.words ? `${prefix}${say(s.unit, e.max)}` : `${say(s.unit, e.min)} to ${say(s.unit, e.max)}`);
      sentence.push(e ? `${prefix}now ${last}, min ${say(s.unit, e.min)}, max ${say(s.unit, e.max)}` : `${prefix}no reading`);
    });
    let shown = now.join(", ");
    let seen = plan.words && extent.length ? `peak ${extent.join(", ")}` : extent.join("");
    if (plan.asleep) {
      let asleep = 0;
      for (let i = 0; i < held.length; ++i)
        asleep += held.span === "1h" ? (plan.asleep.values[i] === 1 ? held.step : 0) : (plan.asleep.avg[i] ?? 0) * held.step;
      if (onlyAsleep(plan, held.length - 1)) {
        shown = "asleep";
        sentence[0] = sentence.length ? sentence[0].replace(/now no reading|no reading/, "now asleep") : "now asleep";
      }
      const slept = asleep ? `asleep ${duration(asleep)}` : "never asleep";
      seen = seen ? `${seen}, ${slept}` : slept;
      sentence.push(slept);
    }
    return { shown, seen, sentence: `${plan.label}: ${sentence.join("; ")}, in ${SPANS[held.span].words}.` };
  }
  const duration = (seconds) => {
    const minutes = Math.round(seconds / 60);
    if (minutes < 1) return "under a minute";
    return minutes < 60 ? `${minutes}\u00a0min` : `${whole.format(Math.floor(minutes / 60))}\u00a0h` + (minutes % 60 ? ` ${minutes % 60}\u00a0min` : "");
  };

  // The clock times of the ticks in the span, as fractions of its width.
  function ticks() {
    const narrow = panel.charts.clientWidth < 600;
    const tickS = SPANS[held.span].tickS * (narrow ? 2 : 1);
    const end = lastTime();
    const first = end - (slots() - 1) * held.step;
    // On the hour of the local clock, as a person reads the times.
    const local = -new Date(end * 1000).getTimezoneOffset() * 60;
    const out = [];
    for (let t = Math.ceil((first + local) / tickS) * tickS - local; t <= end; t += tickS) out.push({ t, x: (t - first) / held.step });
    return out;
  }

  function drawChart(chart, plan, tickList) {
    const width = slots() - 1;
    const h = chart.height;
    const offset = slots() - held.length;
    chart.svg.setAttribute("viewBox", `0 0 ${width} ${h}`);
    const lo = plan.lo;
    const seen = lowHigh(plan.lines.flatMap((s) => fieldsOf(held.span).flatMap((f) => s[f])));
    const top = plan.hi ?? Math.max(seen ? seen.high * 1.1 : 0, plan.floor ?? 0);
    const hi = top > lo ? top : lo + 1;
    const y = (v) => h - 1 - ((Math.min(Math.max(v, lo), hi) - lo) / (hi - lo || 1)) * (h - 2);
    chart.grid.setAttribute("d", tickList.map((t) => `M${t.x} 0V${h}`).join(""));
    if (chart.shade) chart.shade.setAttribute("d", plan.asleep ? blocks([...Array(held.length).keys()].map((i) => sleptAt(plan.asleep, i)), offset, h) : "");
    chart.band.setAttribute("d", held.span === "24h" && plan.lines.length ? plan.lines.map((s) => bandPath(s.min, s.max, offset, y)).join("") : "");
    chart.lines.forEach((path, n) => path.setAttribute("d", plan.lines[n] ? linePath(valuesOf(plan.lines[n]), offset, y, bridgeOf(plan.lines[n])) : ""));
    chart.plan = plan;
    const words = describeChart(plan);
    chart.now = words.shown;
    setText(chart.extent, words.seen && " " + words.seen); // the space lets the line break there
    setText(chart.sentence, words.sentence);
    showReading(chart);
  }

  function drawHistory() {
    const specs = chartSpecs();
    const tickList = held.length ? ticks() : [];
    for (const g of groups) {
      const mine = specs.filter((s) => s.group === g.key);
      g.node.hidden = mine.length === 0 && !(g.empty && held.length);
      const order = mine.map((s) => s.key).join("\n");
      if (g.order !== order) {
        g.order = order;
        for (const s of mine) if (!charts.has(s.key)) charts.set(s.key, makeChart(s));
        g.rows.replaceChildren(...(mine.length ? mine.map((s) => charts.get(s.key).row) : [el("p", "none", g.empty || "")]));
      }
      const first = lastTime() - (slots() - 1) * held.step;
      const key = tickList.map((t) => t.t).join(",") + "@" + g.axis.clientWidth;
      if (g.axis.dataset.key !== key) {
        g.axis.dataset.key = key;
        // A label at an edge would run out of the panel.
        const edge = (32 / Math.max(g.axis.clientWidth, 64)) * slots();
        const inside = tickList.filter((t) => t.x > edge && t.x < slots() - edge);
        g.axis.replaceChildren(...inside.map((t) => {
          const label = el("span", "", minute.format(new Date(t.t * 1000)));
          label.style.left = `${(100 * (t.t - first)) / ((slots() - 1) * held.step)}%`;
          return label;
        }));
      }
    }
    nothing.hidden = specs.length > 0;
    for (const key of charts.keys()) if (!specs.some((s) => s.key === key)) charts.delete(key);
    for (const s of specs) drawChart(charts.get(s.key), s, tickList);
    const began = typeof held.began === "number" ? since.format(new Date(held.began * 1000)) : "";
    setText(panel.note, (began ? `Kept by the service, in memory only, since ${began}; a restart begins a new history. ` : "") +
            (held.span === "1h" ? "A point every 5 s." : "A point a minute: the line is its average, the band its lowest to highest."));
  }

  // ---- the value under the pointer or finger: one time across every chart ----
  let cursorAt = null; // a point's index in the span, or null for "now"
  function showReading(chart) {
    const { plan } = chart;
    const offset = slots() - held.length;
    const i = cursorAt === null ? null : cursorAt - offset;
    chart.cursor.setAttribute("d", cursorAt === null ? "" : `M${cursorAt} 0V${chart.height}`);
    if (i === null) return setText(chart.reading, chart.now);
    const time = (held.span === "1h" ? clock : minute).format(new Date((lastTime() - (held.length - 1 - i) * held.step) * 1000));
    if (i < 0) return setText(chart.reading, `${time}: not kept yet`);
    const parts = plan.lines.map((s, n) => {
      const prefix = plan.words ? plan.words[n] + " " : "";
      const v = valueAt(s, i);
      // A minute's lowest to highest beside its average, the unit said once when both share it.
      if (held.span === "1h" || v === null || plan.words) return prefix + say(s.unit, v);
      const [low, high] = [say(s.unit, s.min[i]), say(s.unit, s.max[i])];
      if (low === high) return say(s.unit, v);
      const [lowNumber, lowUnit] = low.split("\u00a0");
      return `${say(s.unit, v)} (${high.endsWith("\u00a0" + lowUnit) ? lowNumber : low}\u2013${high})`;
    });
    const asleep = plan.asleep && sleptAt(plan.asleep, i);
    setText(chart.reading, `${time}: ` + (onlyAsleep(plan, i) ? "asleep" : parts.join(", ") + (asleep ? ", asleep part of it" : "")));
  }
  function pointAt(event) {
    const svg = event.target.closest && event.target.closest("svg.plot");
    if (!svg || !held.length) return;
    const box = svg.getBoundingClientRect();
    const fraction = Math.min(Math.max((event.clientX - box.left) / box.width, 0), 1);
    const at = Math.round(fraction * (slots() - 1));
    if (at === cursorAt) return;
    cursorAt = at;
    panel.charts.classList.add("pointing");
    const time = lastTime() - (slots() - 1 - at) * held.step;
    setText(panel.at, `at ${(held.span === "1h" ? clock : minute).format(new Date(time * 1000))}`);
    for (const chart of charts.values()) if (chart.plan) showReading(chart);
  }
  function leave() {
    if (cursorAt === null) return;
    cursorAt = null;
    panel.charts.classList.remove("pointing");
    setText(panel.at, "");
    for (const chart of charts.values()) if (chart.plan) showReading(chart);
  }
  panel.charts.addEventListener("pointermove", pointAt);
  panel.charts.addEventListener("pointerdown", pointAt);
  panel.charts.addEventListener("pointerleave", (event) => { if (event.pointerType === "mouse") leave(); });
  // A finger lifted leaves its reading; a touch elsewhere on the page takes it away.
  document.addEventListener("pointerdown", (event) => { if (!panel.charts.contains(event.target)) leave(); });

  // A new width changes which clock times fit over the plots.
  let resizing = 0;
  window.addEventListener("resize", () => {
    cancelAnimationFrame(resizing);
    resizing = requestAnimationFrame(() => held.length && drawHistory());
  });

  // ---- reading the route ----
  const historyRead = { busy: false, at: -Infinity };
  async function readHistory() {
    historyRead.busy = true;
    historyRead.at = Date.now();
    const span = held.span;
    const path = `/api/history?range=${span}` + (held.length ? `&since=${lastTime()}` : "");
    const result = await read(path);
    historyRead.busy = false;
    // Switched meanwhile: this answer is of the other span.
    if (span !== held.span) return readHistory();
    if (!answered(panel, result)) return;
    if (!ingest(result.body)) {
      forget();
      // A new history began (the service restarted): read it whole, once.
      if (path.includes("&since=")) return readHistory();
      showError(panel.error, [`Unexpected answer (${path} answered ${result.status}).`]);
      return;
    }
    drawHistory();
  }
  // Called by every refresh: a new point comes every step, so no more often than that.
  function refreshHistory(now) {
    if (historyRead.busy || now - historyRead.at < held.step * 1000 * 0.8) return;
    readHistory();
  }

  // The 1 h / 24 h switch: what is held of the other span is read afresh.
  const switches = [...panel.section.querySelectorAll(".span-switch button")];
  for (const button of switches)
    button.addEventListener("click", () => {
      const span = button.dataset.range;
      if (span === held.span) return;
      for (const b of switches) b.setAttribute("aria-pressed", String(b === button));
      held.span = span;
      held.step = span === "1h" ? 5 : 60;
      forget();
      leave();
      if (!historyRead.busy) readHistory();
    });
