// Leaves the status page open for a minute at its default refresh and counts
// what it asks for, compares its JS heap and DOM at 10 s and at 60 s, then
// hides it (nothing may be asked meanwhile) and shows it again (a refresh at once).
// Usage: node open_a_minute.js BASE_URL
const assert = require("node:assert/strict");
const { runBounded, openBrowser, outside, setHidden } = require("./browser.js");

const [baseUrl] = process.argv.slice(2);
const OPEN_MS = 60000;
const HIDDEN_MS = 20000;
const REFRESH_S = 5; // the page's default
const FAST_ROUTES = ["/api/health", "/api/cpu", "/api/ram", "/api/loadavg", "/api/array", "/api/network"];
const SENSORS_EVERY_S = 30; // the page's pace for /api/sensors
// Once a minute: the containers (the list may run the docker tool), the uptime, which the page counts on
// itself, and the disks' and shares' sizes. The daemon's summary at the open, and again only when the
// containers listed change (never in this minute) or ten minutes on.
const MINUTE_ROUTES = ["/api/docker/containers", "/api/uptime", "/api/disks", "/api/shares"];
// Growth between 10 s and 60 s that a bounded history allows (ten more readings of 35 series).
const HEAP_GROWTH_LIMIT = 1024 * 1024;
const NODE_GROWTH_LIMIT = 50;

const sleepUntil = (page, time) => page.waitForTimeout(Math.max(0, time - Date.now()));

async function main() {
  const browser = await openBrowser({ viewport: { width: 1440, height: 900 } });
  try {
    const page = await browser.context.newPage();
    const cdp = await browser.context.newCDPSession(page);
    const measure = async () => {
      await cdp.send("HeapProfiler.collectGarbage");
      const { usedSize } = await cdp.send("Runtime.getHeapUsage");
      const { nodes, jsEventListeners } = await cdp.send("Memory.getDOMCounters");
      return { heap: usedSize, nodes, listeners: jsEventListeners };
    };
    let bytes = 0;
    await cdp.send("Network.enable");
    cdp.on("Network.loadingFinished", (event) => (bytes += event.encodedDataLength));

    const start = Date.now();
    await page.goto(baseUrl + "/");
    await sleepUntil(page, start + 10000);
    const at10 = await measure();
    await sleepUntil(page, start + OPEN_MS);
    const at60 = await measure();
    const minuteBytes = bytes;
    const inMinute = browser.requests.filter((r) => r.at < start + OPEN_MS);
    const count = (requests, route) => requests.filter((r) => new URL(r.url).pathname === route).length;

    // Requests are recorded in the order the browser reports them: those made
    // before the page heard it was hidden are reported before that call returns.
    await setHidden(page, true);
    const hiddenAt = Date.now();
    await sleepUntil(page, hiddenAt + HIDDEN_MS);
    const whileHidden = browser.requests.filter((r) => r.at >= hiddenAt);
    const shownAt = Date.now();
    await setHidden(page, false);
    await sleepUntil(page, shownAt + 2000);
    const afterShown = browser.requests.filter((r) => r.at >= shownAt);

    const perRoute = Object.fromEntries([...FAST_ROUTES, ...MINUTE_ROUTES, "/api/docker/info", "/api/sensors"]
      .map((r) => [r, count(inMinute, r)]));
    console.log(`open 60 s at the default refresh (${REFRESH_S} s): ${inMinute.length} requests ` +
                `(${inMinute.length - 1} to the routes, ${minuteBytes} bytes over the wire), per route ${JSON.stringify(perRoute)}`);
    console.log(`JS heap after GC: ${at10.heap} bytes at 10 s, ${at60.heap} at 60 s; DOM nodes ${at10.nodes} and ` +
                `${at60.nodes}; listeners ${at10.listeners} and ${at60.listeners}`);
    console.log(`hidden ${HIDDEN_MS / 1000} s: ${whileHidden.length} requests; shown again: ${afterShown.length} in 2 s`);

    assert.deepEqual(outside(browser.requests, [baseUrl]), [], "the page asked for something outside the service");
    assert.deepEqual(browser.pageErrors, [], "the page's script failed");
    // A refresh at 0, 5, ..., 55 s: twelve, or thirteen if the one at 60 s came in time.
    const ticks = OPEN_MS / 1000 / REFRESH_S;
    for (const route of FAST_ROUTES)
      assert.ok(perRoute[route] >= ticks && perRoute[route] <= ticks + 1, `${route}: ${perRoute[route]} in a minute`);
    // At 0 s, and perhaps at 60 s.
    for (const route of MINUTE_ROUTES)
      assert.ok(perRoute[route] >= 1 && perRoute[route] <= 2, `${route}: ${perRoute[route]} in a minute`);
    assert.equal(perRoute["/api/docker/info"], 1, "/api/docker/info in a minute of the same containers");
    // The sensors every 30 s: at 0 and 30 s, and perhaps at 60 s.
    const sensorReads = perRoute["/api/sensors"];
    assert.ok(sensorReads >= OPEN_MS / 1000 / SENSORS_EVERY_S && sensorReads <= OPEN_MS / 1000 / SENSORS_EVERY_S + 1,
              `/api/sensors: ${sensorReads} in a minute`);
    assert.equal(count(inMinute, "/"), 1);
    assert.deepEqual(whileHidden.map((r) => r.url), [], "the page asked for something while hidden");
    for (const route of FAST_ROUTES) assert.equal(count(afterShown, route), 1, `${route} when shown again`);
    assert.ok(at60.heap - at10.heap < HEAP_GROWTH_LIMIT, "the JS heap grows");
    assert.ok(at60.nodes - at10.nodes < NODE_GROWTH_LIMIT, "the DOM grows");
    assert.ok(at60.listeners <= at10.listeners, "event listeners pile up");
  } finally {
    await browser.close();
  }
}

runBounded(150, "the open-page check", main);
