// Opens the status page ("/") of five services in the system's Chromium, each on
// fixtures of its own, and checks what a person sees there: the 30-disk array
// (every disk as /api/disks gives it, the health line as /api/health says),
// problems named in words, Docker absent, its daemon stopped, a state file missing; the layout on a
// phone and a desktop, light and dark (screenshots kept), the accessibility
// check, the bytes of the page, backing off while the service does not answer,
// and that nothing is asked of another host.
// Usage: node check_status_page.js ARTIFACTS_DIR ARRAY_URL PROBLEMS_URL NO_DOCKER_URL NO_SHARES_URL DAEMON_STOPPED_URL
const assert = require("node:assert/strict");
const fs = require("node:fs");
const path = require("node:path");
const { runBounded, openBrowser, outside } = require("./browser.js");
const { PHONE, DESKTOP, nbsp, one, checkFits, axeRecorder } = require("./layout.js");

const [artifacts, arrayUrl, problemsUrl, noDockerUrl, noSharesUrl, daemonStoppedUrl] = process.argv.slice(2);
const PAGE_BUDGET_BYTES = 60000;

async function api(base, route) {
  const answer = await fetch(base + route);
  return { status: answer.status, body: await answer.json() };
}

// Opens the page and waits until every panel has had its first answer.
async function open(context, base, viewport) {
  const page = await context.newPage();
  page.setDefaultTimeout(30000);
  await page.setViewportSize(viewport);
  const response = await page.goto(base + "/");
  await page.waitForFunction(() => {
    const answered = (id) => document.querySelector(`#${id} tbody tr`) || !document.querySelector(`#${id} .panel-error`).hidden;
    return !document.querySelector("#health-line").classList.contains("unknown") && answered("disks") &&
      answered("shares") && answered("containers") &&
      [...document.querySelectorAll(".tile")].every((t) => t.querySelector(".value").textContent !== "–" ||
                                                           !t.querySelector(".panel-error").hidden);
  });
  return { page, response };
}

function diskRows(page) {
  return page.$$eval("#disks tbody tr:not(.problems)", (rows) => rows.map((tr) => ({
    name: tr.cells[0].firstChild.textContent,
    status: tr.cells[1].textContent,
    temperature: tr.cells[2].firstChild.textContent,
    activity: [...tr.cells[3].children].map((line) => line.textContent).filter((t) => t),
    errors: tr.cells[4].textContent,
    percent: tr.querySelector(".pct").textContent,
    flagged: tr.classList.contains("flagged"),
    problems: tr.nextElementSibling.hidden ? [] :
      [...tr.nextElementSibling.querySelectorAll("li")].map((li) => li.lastChild.textContent),
  })));
}

const healthText = (page) => page.locator("#health-line").innerText();
const panelErrors = (page) => page.$$eval(".panel-error:not([hidden])", (boxes) =>
  boxes.map((box) => ({ panel: box.closest(".tile, .panel").id, text: box.textContent })));

// The health line says the verdict of /api/health: healthy, or each problem by its subject.
async function checkHealthLine(page, base) {
  const verdict = await api(base, "/api/health");
  const text = await healthText(page);
  if (verdict.body.healthy) {
    assert.equal(verdict.status, 200);
    assert.match(text, /^Healthy/, "the health line does not say healthy");
  } else {
    assert.equal(verdict.status, 503);
    const count = verdict.body.problems.length;
    assert.ok(text.includes(`Not healthy: ${count}${nbsp}problem${count === 1 ? "" : "s"}`), text);
    const kinds = { disk: "Disk", share: "Share", file: "State file" };
    for (const p of verdict.body.problems) assert.ok(text.includes(`${kinds[p.kind]} ${p.name}: ${p.problem}`), text);
  }
  return verdict.body;
}

// Every disk of /api/disks is a row, in its order, saying what the route says:
// a sleeping disk of /api/array "standby" and "asleep", an awake one its reads
// and writes a second once the service has two readings.
async function checkDisks(page, base, verdict) {
  const disks = (await api(base, "/api/disks")).body;
  const array = Object.fromEntries((await api(base, "/api/array")).body.map((d) => [d.name, d]));
  const rows = await diskRows(page);
  assert.deepEqual(rows.map((r) => r.name), Object.keys(disks), "the rows are not the disks of /api/disks");
  for (const row of rows) {
    const disk = disks[row.name];
    const asleep = array[row.name].spun_down === true;
    assert.equal(row.status, disk.status === "DISK_OK" ? "OK" : disk.status, row.name);
    assert.equal(row.temperature, asleep ? "standby" : disk.temperature === 0 ? "no reading" : `${disk.temperature}${nbsp}°C`, row.name);
    // The page shows its last reading: before the service has two, or just after, none yet.
    if (asleep) assert.deepEqual(row.activity, ["asleep"], row.name);
    else assert.match(row.activity.join(" "), /^(– –|[\d.,]+ reads\/s [\d.,]+ writes\/s)$/, row.name);
    assert.equal(row.errors, disk.errors === 0 ? "0" : `${disk.errors} error${disk.errors === 1 ? "" : "s"}`, row.name);
    assert.equal(row.percent, `${one.format(disk.percent)}${nbsp}%`, row.name);
    const problems = verdict.problems.filter((p) => p.kind === "disk" && p.name === row.name).map((p) => p.problem);
    assert.deepEqual(row.problems, problems, row.name);
    assert.equal(row.flagged, problems.length > 0, row.name);
  }
  return rows;
}

// The network panel: the physical, bond and bridge interfaces of /api/network, in its order.
async function checkNetwork(page, base) {
  const shown = (await api(base, "/api/network")).body.filter((i) => ["physical", "bond", "bridge"].includes(i.kind));
  const rows = await page.$$eval("#network tbody tr", (trs) => trs.map((tr) => ({
    name: tr.cells[0].firstChild.textContent, kind: tr.cells[0].lastChild.textContent,
    state: tr.cells[1].textContent, speed: tr.cells[2].textContent, rx: tr.cells[3].textContent, tx: tr.cells[4].textContent,
  })));
  assert.deepEqual(rows.map((r) => [r.name, r.kind, r.state]), shown.map((i) => [i.name, i.kind, i.state]));
  const speed = (mbps) => (mbps === null ? "–" : mbps >= 1000 ? `${one.format(mbps / 1000)}${nbsp}Gb/s` : `${one.format(mbps)}${nbsp}Mb/s`);
  assert.deepEqual(rows.map((r) => r.speed), shown.map((i) => speed(i.speed_mbps)));
  for (const r of rows) assert.match(`${r.rx} ${r.tx}`, /^(–|[\d.,]+\u00a0[kMG]?b\/s) (–|[\d.,]+\u00a0[kMG]?b\/s)$/, r.name);
  return rows;
}

// The temperature tile: the hottest sensor of a CPU chip of /api/sensors, then every other sensor.
async function checkTemperatures(page, base) {
  const sensors = (await api(base, "/api/sensors")).body;
  const tile = await page.evaluate(() => ({
    value: document.querySelector("#temperatures .value").textContent,
    detail: document.querySelector("#temperatures .detail").textContent,
    rest: [...document.querySelectorAll("#temperatures .sensors li")].map((li) => [...li.children].map((c) => c.textContent)),
  }));
  const cpu = sensors.filter((s) => ["coretemp", "k10temp", "x86_pkg_temp", "cpu_thermal"].includes(s.chip));
  assert.ok(cpu.length > 0, "the fixture has no CPU sensor");
  const hottest = cpu.reduce((a, b) => (b.celsius > a.celsius ? b : a));
  const degrees = (c) => `${Math.round(c)}${nbsp}°C`;
  assert.equal(tile.value, degrees(hottest.celsius));
  assert.equal(tile.detail, `hottest CPU sensor: ${hottest.chip} ${hottest.sensor}`);
  assert.deepEqual(tile.rest, sensors.filter((s) => s !== hottest).map((s) => [`${s.chip} ${s.sensor}`, degrees(s.celsius)]));
  return { hottest, rest: tile.rest.length };
}

async function screenshot(page, name) {
  const file = path.join(artifacts, `${name}.png`);
  await page.screenshot({ path: file, fullPage: true });
  return file;
}

async function main() {
  fs.mkdirSync(artifacts, { recursive: true });
  const browser = await openBrowser({ viewport: DESKTOP });
  const { context } = browser;
  const shots = [];
  const { axe, runs: axeRuns, found: axeFound } = axeRecorder();
  try {
    // The 30-disk array, with containers.
    const { page, response } = await open(context, arrayUrl, DESKTOP);
    assert.equal(response.headers()["content-encoding"], "gzip");
    const navigation = await page.evaluate(() => {
      const entry = performance.getEntriesByType("navigation")[0];
      return { transfer: entry.transferSize, body: entry.encodedBodySize, decoded: entry.decodedBodySize };
    });
    assert.ok(navigation.transfer > 0 && navigation.transfer <= PAGE_BUDGET_BYTES,
              `the page took ${navigation.transfer} bytes over the wire`);
    const verdict = await checkHealthLine(page, arrayUrl);
    const rows = await checkDisks(page, arrayUrl, verdict);
    assert.equal(rows.length, 30);
    const shares = (await api(arrayUrl, "/api/shares")).body;
    assert.deepEqual(await page.$$eval("#shares tbody tr:not(.problems) th", (ths) => ths.map((th) => th.textContent)),
                     Object.keys(shares));
    const containers = (await api(arrayUrl, "/api/docker/containers")).body;
    assert.deepEqual(await page.$$eval("#containers tbody tr", (trs) => trs.map((tr) => [...tr.cells].map((c) => c.textContent))),
                     containers.map((c) => [c.name, c.cpu_usage, c.memory_usage]));
    const temperatures = await checkTemperatures(page, arrayUrl);
    const network = await checkNetwork(page, arrayUrl);
    // Two readings of the sampler (5 s apart) give the rates; the fixture's disks count on.
    await page.waitForFunction(() => [...document.querySelectorAll("#disks .activity")].some((c) => /[1-9]\d* reads\/s/.test(c.textContent)),
                               null, { timeout: 20000 });
    const activeRows = await checkDisks(page, arrayUrl, verdict);
    const standby = activeRows.filter((r) => r.temperature === "standby").map((r) => r.name);
    assert.deepEqual(standby, ["disk5", "disk6"]);
    const busiest = activeRows.find((r) => r.name === "disk1");
    assert.deepEqual(await panelErrors(page), []);
    assert.equal(await page.title(), `${new URL(arrayUrl).host} · NAS status`);

    // Reading order and what a screen reader is told.
    const structure = await page.evaluate(() => ({
      landmarks: ["header", "nav", "main", "footer"].filter((tag) => document.querySelector(tag)),
      live: [...document.querySelectorAll("[aria-live], [role=status], [role=alert], [role=log]")].map((e) => e.id),
      h1: document.querySelectorAll("h1").length,
      headings: [...document.querySelectorAll("main h2")].map((h) => h.textContent.split(" ")[0]),
      columnHeaders: [...document.querySelectorAll("#disks thead th")].every((th) => th.scope === "col"),
      rowHeaders: [...document.querySelectorAll("#disks tbody tr:not(.problems)")].every((tr) => tr.cells[0].tagName === "TH" && tr.cells[0].scope === "row"),
      links: [...document.querySelectorAll("a")].map((a) => a.getAttribute("href")),
      numbers: getComputedStyle(document.body).fontVariantNumeric,
    }));
    assert.deepEqual(structure.landmarks, ["header", "nav", "main", "footer"]);
    assert.deepEqual(structure.live, ["health-line"], "aria-live belongs to the health line alone");
    assert.equal(structure.h1, 1);
    assert.deepEqual(structure.headings, ["Health", "Disks", "Shares", "System", "Network", "Containers", "History"]);
    assert.ok(structure.columnHeaders && structure.rowHeaders, "the disk table lacks its header cells");
    assert.ok(structure.links.includes("/docs") && structure.links.includes("/metrics"), structure.links.join(" "));
    assert.match(structure.numbers, /tabular-nums/);

    // Light and dark, desktop and phone.
    const backgrounds = {};
    for (const scheme of ["light", "dark"]) {
      await page.emulateMedia({ colorScheme: scheme });
      backgrounds[scheme] = await page.evaluate(() => getComputedStyle(document.body).backgroundColor);
      for (const viewport of [DESKTOP, PHONE]) {
        await page.setViewportSize(viewport);
        await checkFits(page, viewport);
        if (viewport === DESKTOP) {
          // A grid: the shares beside the disks.
          const [disksBox, sharesBox] = await Promise.all(["#disks", "#shares"].map((s) => page.locator(s).boundingBox()));
          assert.ok(sharesBox.x >= disksBox.x + disksBox.width, "the desktop page is not a grid");
        } else {
          const boxes = await Promise.all(["#disks", "#shares", "#system", "#network", "#containers"].map((s) => page.locator(s).boundingBox()));
          assert.ok(boxes.every((b) => Math.abs(b.x - boxes[0].x) < 1), "the phone page is not one column");
        }
        shots.push(await screenshot(page, `status-page-${viewport.width}x${viewport.height}-${scheme}`));
        await axe(page, `30 disks, ${scheme}, ${viewport.width} px`);
      }
    }
    assert.notEqual(backgrounds.light, backgrounds.dark, "the page does not follow prefers-color-scheme");

    // The refresh chosen is kept for the next visit.
    await page.selectOption("#refresh", "10");
    await page.reload();
    assert.equal(await page.inputValue("#refresh"), "10");
    assert.equal(await page.evaluate(() => localStorage.getItem("nimbrel-stats-api.refresh")), "10");
    await page.selectOption("#refresh", "5");
    await page.close();

    // One disk not OK, one with errors (and hot), a share full: said in words in the rows too.
    const problems = await open(context, problemsUrl, DESKTOP);
    const problemsVerdict = await checkHealthLine(problems.page, problemsUrl);
    const health = await healthText(problems.page);
    assert.ok(health.includes("Disk disk2: status is DISK_DSBL") && health.includes("Disk cache: 1 error"), health);
    const problemRows = await checkDisks(problems.page, problemsUrl, problemsVerdict);
    const byName = Object.fromEntries(problemRows.map((r) => [r.name, r]));
    assert.equal(byName.disk2.status, "DISK_DSBL");
    assert.equal(byName.disk2.temperature, "no reading");
    assert.equal(byName.cache.errors, "1 error");
    await checkFits(problems.page, DESKTOP);
    shots.push(await screenshot(problems.page, "status-page-problems-1440x900-light"));
    await axe(problems.page, "problems, light, 1440 px");
    await problems.page.emulateMedia({ colorScheme: "dark" });
    await problems.page.setViewportSize(PHONE);
    await checkFits(problems.page, PHONE);
    shots.push(await screenshot(problems.page, "status-page-problems-390x844-dark"));
    await axe(problems.page, "problems, dark, 390 px");
    await problems.page.close();

    // Docker absent: the container panel says what its routes answer; every other panel is filled.
    const noDocker = await open(context, noDockerUrl, PHONE);
    const listDetail = (await api(noDockerUrl, "/api/docker/containers")).body.detail;
    const infoDetail = (await api(noDockerUrl, "/api/docker/info")).body.detail;
    const errors = await panelErrors(noDocker.page);
    assert.deepEqual(errors.map((e) => e.panel), ["containers"], JSON.stringify(errors));
    assert.ok(errors[0].text.includes(listDetail) && errors[0].text.includes(infoDetail), errors[0].text);
    const filled = await noDocker.page.evaluate(() => ({
      disks: document.querySelectorAll("#disks tbody tr:not(.problems)").length,
      shares: document.querySelectorAll("#shares tbody tr:not(.problems)").length,
      tiles: [...document.querySelectorAll(".tile .value")].map((v) => v.textContent),
    }));
    assert.equal(filled.disks, Object.keys((await api(noDockerUrl, "/api/disks")).body).length);
    assert.equal(filled.shares, Object.keys((await api(noDockerUrl, "/api/shares")).body).length);
    assert.ok(filled.tiles.every((v) => v !== "–"), filled.tiles.join(" "));
    assert.match(await healthText(noDocker.page), /^Healthy/);
    shots.push(await screenshot(noDocker.page, "status-page-no-docker-390x844-light"));
    await axe(noDocker.page, "no docker, light, 390 px");
    await noDocker.page.close();

    // The daemon stopped: the container panel says the summary's error, never "0 running".
    const stopped = await open(context, daemonStoppedUrl, PHONE);
    const stoppedInfo = await api(daemonStoppedUrl, "/api/docker/info");
    assert.equal(stoppedInfo.status, 500);
    const stoppedErrors = await panelErrors(stopped.page);
    assert.deepEqual(stoppedErrors.map((e) => e.panel), ["containers"], JSON.stringify(stoppedErrors));
    assert.ok(stoppedErrors[0].text.includes(stoppedInfo.body.detail), stoppedErrors[0].text);
    const containersText = await stopped.page.locator("#containers").innerText();
    assert.ok(!/\b0 running\b/.test(containersText), containersText);
    shots.push(await screenshot(stopped.page, "status-page-daemon-stopped-390x844-light"));
    await stopped.page.close();

    // A state file missing: its panel says so, the health line names it, the rest goes on.
    const noShares = await open(context, noSharesUrl, DESKTOP);
    const sharesErrors = (await panelErrors(noShares.page)).filter((e) => e.panel === "shares");
    assert.equal(sharesErrors.length, 1);
    assert.ok(sharesErrors[0].text.includes("shares.ini file not found"), sharesErrors[0].text);
    assert.ok((await healthText(noShares.page)).includes("State file shares.ini: file not found"));
    await checkDisks(noShares.page, noSharesUrl, await checkHealthLine(noShares.page, noSharesUrl));
    await noShares.page.close();

    // The service does not answer: the page asks less and less often (every 2 s chosen,
    // so 10 tries in 20 s without backing off; 0, 4, 12 s with it), and says so.
    const offline = await context.newPage();
    await offline.addInitScript(() => localStorage.setItem("nimbrel-stats-api.refresh", "2"));
    await offline.route("**/api/**", (route) => route.abort("connectionrefused"));
    const offlineAt = Date.now();
    await offline.goto(noSharesUrl + "/");
    await offline.waitForTimeout(20000);
    const tries = browser.requests.filter((r) => r.at >= offlineAt && new URL(r.url).pathname === "/api/health");
    assert.ok(tries.length >= 2 && tries.length <= 4, `${tries.length} tries in 20 s without answers`);
    assert.match(await healthText(offline), /^Health unknown: No answer from the service/);
    assert.match(await offline.locator("#updated").innerText(), /trying again in \d+ s/);
    await offline.close();

    const strays = outside(browser.requests, [arrayUrl, problemsUrl, noDockerUrl, noSharesUrl, daemonStoppedUrl]);
    assert.deepEqual(strays, [], "the page asked for something outside the service");
    assert.deepEqual(browser.pageErrors, [], "the page's script failed");
    assert.deepEqual(axeFound, [], "axe-core found serious or critical violations");
    console.log(`page: ${navigation.transfer} bytes over the wire (body ${navigation.body} gzip-compressed, ` +
                `${navigation.decoded} expanded; budget ${PAGE_BUDGET_BYTES})`);
    console.log(`requests: ${browser.requests.length}, every one to 127.0.0.1 (the services under test)`);
    console.log(`axe-core: 0 serious or critical violations in ${axeRuns.length} runs (${axeRuns.join("; ")})`);
    console.log(`disks asleep, shown "standby": ${standby.join(", ")}; disk1 shows ${busiest.activity.join(", ")}`);
    console.log(`network panel: ${network.map((r) => `${r.name} (${r.kind}, ${r.state}, ${r.speed}, in ${r.rx}, out ${r.tx})`).join("; ")}`);
    console.log(`temperature tile: ${temperatures.hottest.chip} ${temperatures.hottest.sensor} ` +
                `${temperatures.hottest.celsius} °C, and ${temperatures.rest} other sensors listed`);
    console.log(`30 disk rows equal to /api/disks; health line: ${verdict.healthy ? "healthy" : verdict.problems.length + " problems"}`);
    console.log(`screenshots: ${shots.join(" ")}`);
  } finally {
    await browser.close();
  }
}

runBounded(150, "the status page check", main);
