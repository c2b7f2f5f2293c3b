// Opens the status page of a service whose history already holds hours of
// readings, and checks the history panel as a person meets it: the last hour
// drawn the moment the page opens, each chart's words against /api/history, the
// value under the pointer and under a finger, later reads asking only for what
// is new (since=), the switch to 24 h with its min-max band and the disks' sleep,
// the accessibility check and the layout at 390 and 1440 px (screenshots in the artifacts).
// Usage: node check_history.js ARTIFACTS_DIR SERVICE_URL
const assert = require("node:assert/strict");
const fs = require("node:fs");
const path = require("node:path");
const { runBounded, openBrowser, outside } = require("./browser.js");
const { PHONE, DESKTOP, nbsp, one, checkFits, axeRecorder } = require("./layout.js");

const [artifacts, base] = process.argv.slice(2);
const SPANS = { "1h": "the last hour", "24h": "the last 24 hours" };
const whole = new Intl.NumberFormat("en-US", { maximumFractionDigits: 0 });
const two = new Intl.NumberFormat("en-US", { minimumFractionDigits: 2, maximumFractionDigits: 2 });
const clock = new Intl.DateTimeFormat("en-US", { hour: "2-digit", minute: "2-digit", second: "2-digit" });
const minute = new Intl.DateTimeFormat("en-US", { hour: "2-digit", minute: "2-digit" });

// A figure as the page writes it, by the unit the route gives.
function say(unit, v) {
  if (v === null) return "no reading";
  if (unit === "percent") return `${one.format(v)}${nbsp}%`;
  if (unit === "celsius") return `${whole.format(v)}${nbsp}°C`;
  if (unit === "load") return two.format(v);
  throw new Error(`no format for ${unit} here`);
}
const lowHigh = (list) => {
  const known = list.filter((v) => v !== null);
  return known.length ? [Math.min(...known), Math.max(...known)] : null;
};
// The sentence a screen reader hears beside a one-line chart.
function sentence(label, series, span) {
  const values = span === "1h" ? series.values : series.avg;
  const low = lowHigh(span === "1h" ? series.values : series.min);
  const high = lowHigh(span === "1h" ? series.values : series.max);
  const now = values[values.length - 1];
  return `${label}: now ${say(series.unit, now)}, min ${say(series.unit, low[0])}, max ${say(series.unit, high[1])}, in ${SPANS[span]}.`;
}
// A series of the route; a day's series without "min" and "max" has them equal to its "avg".
const find = (answer, name) => {
  const s = answer.series.find((x) => x.name === name);
  return s && s.avg && !s.min ? { ...s, min: s.avg, max: s.avg } : s;
};

// Every /api/history answer the page had, in order, with its bytes over the wire.
function recordHistory(page) {
  const answers = [];
  page.on("response", async (response) => {
    const url = new URL(response.url());
    if (url.pathname !== "/api/history") return;
    try {
      const sizes = await response.request().sizes();
      answers.push({ query: url.search, status: response.status(), body: await response.json(),
                     bytes: sizes.responseBodySize + sizes.responseHeadersSize, encoding: response.headers()["content-encoding"] });
    } catch (_) {
      // the browser closed while this answer was read: the check is over
    }
  });
  return answers;
}

const chartWords = (page, n) => page.locator("#history .chart").nth(n).locator(".visually-hidden").textContent();
const readingOf = (page, label) =>
  page.$$eval("#history .chart", (rows, name) => rows.find((r) => r.querySelector(".name").textContent === name).querySelector(".reading").textContent, label);

// The point under x of a plot as the page counts it: the span's slots, the last at the right edge.
async function pointUnder(page, fraction, answer, span) {
  const slots = span === "1h" ? 720 : 1440;
  const at = Math.round(fraction * (slots - 1));
  const values = find(answer, "cpu/percent")[span === "1h" ? "values" : "avg"];
  const i = at - (slots - values.length);
  const time = answer.start + i * answer.step_seconds;
  return { i, time, value: values[i] };
}

async function main() {
  fs.mkdirSync(artifacts, { recursive: true });
  const shots = [];
  const { axe, runs: axeRuns, found: axeFound } = axeRecorder();
  const shoot = async (page, name) => {
    const file = path.join(artifacts, `${name}.png`);
    await page.screenshot({ path: file, fullPage: true });
    await page.locator("#history").screenshot({ path: path.join(artifacts, `${name}-panel.png`) });
    shots.push(file);
  };

  const browser = await openBrowser({ viewport: DESKTOP, hasTouch: true });
  try {
    const page = await browser.context.newPage();
    page.setDefaultTimeout(30000);
    const answers = recordHistory(page);
    // The reads after the first wait until the first is checked.
    const waiting = [];
    const laterRead = (url) => url.pathname === "/api/history" && url.searchParams.has("since");
    await page.route(laterRead, (route) => waiting.push(route));
    const openedAt = Date.now();
    await page.goto(base + "/");
    await page.waitForFunction(() => document.querySelectorAll("#history .chart").length > 0 &&
                                     document.querySelector("#history .chart .line").getAttribute("d") !== "");
    const drawnInMs = Date.now() - openedAt;
    while (answers.length === 0) await page.waitForTimeout(50);
    assert.equal(answers.length, 1);
    const first = answers[0];
    assert.equal(first.query, "?range=1h");
    assert.equal(first.status, 200);
    assert.equal(first.encoding, "gzip");
    const hour = first.body;
    assert.equal(hour.step_seconds, 5);

    // The hour is drawn whole: CPU's line runs from the plot's left edge (point 0 of 720) to its right.
    const cpu = find(hour, "cpu/percent");
    assert.equal(cpu.values.length, 720, "the service does not hold a whole hour");
    const cpuLine = await page.locator("#history .chart").first().locator(".line").first().getAttribute("d");
    assert.match(cpuLine, /^M0 /, "the CPU line does not start at the hour's first point");
    assert.match(cpuLine, /L719 [\d.]+$/, "the CPU line does not end at the last point");

    // One chart for each thing drawn, in the route's order, and its words as the route's figures say.
    const names = await page.$$eval("#history .chart .name", (spans) => spans.map((s) => s.textContent));
    const subjects = (group, figure) => hour.series.filter((s) => s.name.startsWith(group + "/") && s.name.endsWith("/" + figure))
      .map((s) => s.name.slice(s.name.indexOf("/") + 1, s.name.lastIndexOf("/")));
    const disks = [...new Set([...subjects("disk", "temperature_celsius"), ...subjects("disk", "spun_down")])];
    const expected = ["CPU", "Memory", "Load (1 min)", ...subjects("network", "receive_bytes_per_second"), ...disks,
                      ...subjects("container", "memory_bytes")];
    assert.deepEqual(names, expected);
    assert.ok(disks.length > 0 && subjects("container", "memory_bytes").length > 0, names.join(", "));
    assert.equal(await chartWords(page, 0), sentence("CPU", cpu, "1h"));
    assert.equal(await chartWords(page, 1), sentence("Memory", find(hour, "memory/percent"), "1h"));
    assert.equal(await chartWords(page, 2), sentence("Load (1 min)", find(hour, "load/1m"), "1h"));
    const firstDisk = disks[0];
    const diskWords = await page.$$eval("#history .chart", (rows, name) =>
      rows.find((r) => r.querySelector(".name").textContent === name).querySelector(".visually-hidden").textContent, firstDisk);
    assert.ok(diskWords.startsWith(`${firstDisk}: `) && diskWords.endsWith(" in the last hour."), diskWords);

    // The value under the pointer, said with its time, on every chart at once.
    const plot = page.locator("#history .chart.tall .plot").first();
    await plot.scrollIntoViewIfNeeded();
    const box = await plot.boundingBox();
    await page.mouse.move(box.x + box.width * 0.25, box.y + box.height / 2);
    const under = await pointUnder(page, 0.25, hour, "1h");
    const expectReading = `${clock.format(new Date(under.time * 1000))}: ${say("percent", under.value)}`;
    assert.equal(await readingOf(page, "CPU"), expectReading);
    assert.equal(await page.locator("#history .at").textContent(), `at ${clock.format(new Date(under.time * 1000))}`);
    assert.ok((await readingOf(page, firstDisk)).startsWith(clock.format(new Date(under.time * 1000)) + ": "));
    await page.mouse.move(5, 5);
    assert.match(await readingOf(page, "CPU"), /^[\d.]+\u00a0%$/, "the pointer gone, the chart says now");

    // Later reads ask for what came after the last point held, and are small.
    for (const route of waiting.splice(0)) await route.continue();
    await page.unroute(laterRead);
    const last = hour.start + (cpu.values.length - 1) * hour.step_seconds;
    const deadline = Date.now() + 20000;
    while (answers.length < 2 && Date.now() < deadline) await page.waitForTimeout(250);
    assert.ok(answers.length >= 2, "the page read no more of the history");
    assert.equal(answers[1].query, `?range=1h&since=${last}`);
    const later = answers[1].body;
    assert.ok(later.start > last && later.series.every((s) => s.values.length <= 3), JSON.stringify(later).slice(0, 300));

    await axe(page, "1 h, 1440 px");
    await shoot(page, "history-1h-1440x900");

    // 24 h: the average with each minute's lowest to highest around it, and when disks slept.
    await page.click('#history button[data-range="24h"]');
    await page.waitForFunction(() => document.querySelector("#history .note").textContent.includes("A point a minute"));
    const answerTo = async (query) => {
      for (const end = Date.now() + 10000; Date.now() < end; await page.waitForTimeout(50)) {
        const found = answers.find((a) => a.query === query);
        if (found) return found;
      }
      return undefined;
    };
    const dayAnswer = await answerTo("?range=24h");
    assert.ok(dayAnswer, answers.map((a) => a.query).join(" "));
    const day = dayAnswer.body;
    assert.equal(day.step_seconds, 60);
    assert.deepEqual(await page.$$eval("#history .span-switch button", (bs) => bs.map((b) => b.getAttribute("aria-pressed"))),
                     ["false", "true"]);
    const dayCpu = find(day, "cpu/percent");
    assert.equal(await chartWords(page, 0), sentence("CPU", dayCpu, "24h"));
    // The peak is in the words and the band: max of the minutes' highs, above every average.
    assert.ok(lowHigh(dayCpu.max)[1] > lowHigh(dayCpu.avg)[1], "the fed day has no peak above its averages");
    assert.notEqual(await page.locator("#history .chart").first().locator(".band").getAttribute("d"), "");
    const slept = day.series.filter((s) => s.name.endsWith("/spun_down") && (s.max || s.avg).some((v) => v !== null && v > 0))
      .map((s) => s.name.split("/")[1]);
    assert.ok(slept.length > 0, "no disk slept in the fed day");
    const sleepers = await page.$$eval("#history .chart", (rows) =>
      rows.filter((r) => r.querySelector(".asleep")?.getAttribute("d")).map((r) => r.querySelector(".name").textContent));
    assert.deepEqual(sleepers, slept);
    const sleeperWords = await page.$$eval("#history .chart", (rows, name) =>
      rows.find((r) => r.querySelector(".name").textContent === name).querySelector(".visually-hidden").textContent, slept[0]);
    assert.match(sleeperWords, /; asleep \d+\u00a0(h|min)/, sleeperWords);
    // A gap is a gap: a disk's temperature line has a point only where the minute has a reading,
    // and joins only neighbouring minutes, so it never runs on under the shade of its sleep.
    const lines = await page.$$eval("#history .chart", (rows) => Object.fromEntries(rows.map((r) =>
      [r.querySelector(".name").textContent, r.querySelector(".line")?.getAttribute("d") || ""])));
    let vertices = 0;
    for (const disk of disks) {
      const temperature = find(day, `disk/${disk}/temperature_celsius`);
      if (!temperature) continue;
      const offset = 1440 - temperature.avg.length;
      let previous = null;
      for (const [, pen, x] of lines[disk].matchAll(/([ML])(-?[\d.]+) [\d.]+/g)) {
        const i = Number(x) - offset;
        assert.notEqual(temperature.avg[i], null, `${disk}'s line has a point at minute ${i}, which has no reading`);
        if (pen === "L") assert.equal(Number(x) - previous, 1, `${disk}'s line joins minutes ${previous - offset} and ${i}`);
        previous = Number(x);
        ++vertices;
      }
    }
    assert.ok(vertices > disks.length * 1000, `the disks' lines have ${vertices} points in all`);
    const box24 = await plot.boundingBox();
    await page.mouse.move(box24.x + box24.width * 0.5, box24.y + box24.height / 2);
    const under24 = await pointUnder(page, 0.5, day, "24h");
    const [low24, high24] = [dayCpu.min[under24.i], dayCpu.max[under24.i]];
    assert.equal(await readingOf(page, "CPU"), `${minute.format(new Date(under24.time * 1000))}: ${say("percent", under24.value)}` +
                 (one.format(low24) === one.format(high24) ? "" : ` (${one.format(low24)}\u2013${say("percent", high24)})`));
    await page.mouse.move(5, 5);
    await axe(page, "24 h, 1440 px");
    await shoot(page, "history-24h-1440x900");

    // A phone: one column, nothing wider than the window, a finger shows a value.
    await page.setViewportSize(PHONE);
    await page.waitForTimeout(300);
    await checkFits(page, PHONE);
    const phonePlot = await page.locator("#history .chart.tall .plot").first();
    await phonePlot.scrollIntoViewIfNeeded();
    const phoneBox = await phonePlot.boundingBox();
    await page.touchscreen.tap(phoneBox.x + phoneBox.width * 0.75, phoneBox.y + phoneBox.height / 2);
    assert.match(await readingOf(page, "CPU"), /^\d\d:\d\d [AP]M: [\d.]+\u00a0%( \([\d.]+\u2013[\d.]+\u00a0%\))?$/,
                 "a finger shows no value");
    await page.touchscreen.tap(5, 5);
    await page.click('#history button[data-range="1h"]');
    await page.waitForFunction(() => document.querySelector("#history .note").textContent.includes("A point every 5 s"));
    await checkFits(page, PHONE);
    await axe(page, "1 h, 390 px");
    await shoot(page, "history-1h-390x844");
    await page.emulateMedia({ colorScheme: "dark" });
    await axe(page, "1 h, dark, 390 px");
    await shoot(page, "history-1h-390x844-dark");

    assert.deepEqual(outside(browser.requests, [base]), [], "the page asked for something outside the service");
    assert.deepEqual(browser.pageErrors, [], "the page's script failed");
    assert.deepEqual(axeFound, [], "axe-core found serious or critical violations");
    const bytes = (query) => answers.filter((a) => a.query.startsWith(query)).map((a) => a.bytes);
    console.log(`history drawn ${drawnInMs} ms after the page was asked for; ${names.length} charts (${disks.length} disks)`);
    console.log(`/api/history over the wire (gzip): first hour ${bytes("?range=1h")[0]} bytes, ` +
                `since= reads ${bytes("?range=1h&since").join(", ")} bytes, 24 h ${bytes("?range=24h")[0]} bytes`);
    console.log(`axe-core: 0 serious or critical violations in ${axeRuns.length} runs (${axeRuns.join("; ")})`);
    console.log(`disks that slept in the day, shaded: ${sleepers.join(", ")}`);
    console.log(`screenshots: ${shots.join(" ")}`);
  } finally {
    await browser.close();
  }
}

runBounded(150, "the history panel check", main);
