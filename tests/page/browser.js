// What the status page checks share: the system's Chromium, a record of every
// request, the accessibility check, a bound on the whole run and the page's
// visibility as the page sees it.
const { chromium } = require("playwright-core");
const fs = require("node:fs");
const os = require("node:os");
const path = require("node:path");
const { chromiumPath, chromiumArgs } = require("../support/chromium.js");

// Ends the process with a failure when `main` has not finished in `seconds`.
function runBounded(seconds, what, main) {
  const watchdog = setTimeout(() => {
    console.error(`${what} did not finish in ${seconds} s`);
    process.exit(1);
  }, seconds * 1000);
  main()
    .then(() => clearTimeout(watchdog))
    .catch((error) => {
      console.error(error && error.stack ? error.stack : String(error));
      process.exit(1);
    });
}

// A browser with a profile of its own, and every request any of its pages makes.
async function openBrowser(options = {}) {
  const profile = fs.mkdtempSync(path.join(os.tmpdir(), "status-page-chromium-"));
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: chromiumPath,
    headless: true,
    args: chromiumArgs,
    locale: "en-US",
    ...options,
  });
  const requests = [];
  const pageErrors = [];
  context.on("request", (request) => requests.push({ url: request.url(), at: Date.now() }));
  context.on("page", (page) => page.on("pageerror", (error) => pageErrors.push(String(error))));
  for (const page of context.pages()) page.on("pageerror", (error) => pageErrors.push(String(error)));
  const close = async () => {
    await context.close();
    fs.rmSync(profile, { recursive: true, force: true });
  };
  return { context, requests, pageErrors, close };
}

// The requests that went anywhere but the services at `urls` (data: URLs ask nobody).
function outside(requests, urls) {
  const origins = urls.map((url) => new URL(url).origin + "/");
  return requests.map((r) => r.url).filter((url) => !url.startsWith("data:") && !origins.some((o) => url.startsWith(o)));
}

// The serious and critical violations axe-core finds on the page as it is now.
async function seriousViolations(page) {
  await page.addScriptTag({ path: require.resolve("axe-core/axe.min.js") });
  const results = await page.evaluate(() => window.axe.run(document, { resultTypes: ["violations"] }));
  return results.violations
    .filter((v) => v.impact === "serious" || v.impact === "critical")
    .map((v) => `${v.id} (${v.impact}): ${v.help}; ${v.nodes.map((n) => n.target.join(" ")).join(", ")}`);
}

// Headless Chromium keeps every page visible: the page is told it is hidden,
// or seen again, as a browser tells it when its tab goes to the background.
async function setHidden(page, hidden) {
  await page.evaluate((hide) => {
    if (hide) {
      Object.defineProperty(document, "hidden", { configurable: true, get: () => true });
      Object.defineProperty(document, "visibilityState", { configurable: true, get: () => "hidden" });
    } else {
      delete document.hidden;
      delete document.visibilityState;
    }
    document.dispatchEvent(new Event("visibilitychange"));
  }, hidden);
}

module.exports = { runBounded, openBrowser, outside, seriousViolations, setHidden };
