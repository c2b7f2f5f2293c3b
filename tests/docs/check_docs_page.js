// Opens the service's /docs page in the system's Chromium, checks that it shows
// every route of /openapi.json under its tag with its summary, tries /api/ram
// and sees its 200 answer, and saves a screenshot.
// Usage: node check_docs_page.js BASE_URL SCREENSHOT_PATH
const { chromium } = require("playwright-core");
const assert = require("node:assert/strict");
const fs = require("node:fs");
const os = require("node:os");
const path = require("node:path");
const { chromiumPath, chromiumArgs } = require("../support/chromium.js");

const [baseUrl, screenshotPath] = process.argv.slice(2);

// A bound on the whole check, so that it always ends by itself.
const watchdog = setTimeout(() => {
  console.error("the docs page check did not finish in 90 s");
  process.exit(1);
}, 90000);

async function main() {
  const description = await (await fetch(`${baseUrl}/openapi.json`)).json();
  const ramDirect = await (await fetch(`${baseUrl}/api/ram`)).json();
  const operations = Object.entries(description.paths).map(([route, item]) => ({ route, ...item.get }));
  assert.ok(operations.length > 0, "the description lists no route");

  const profile = fs.mkdtempSync(path.join(os.tmpdir(), "docs-check-chromium-"));
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: chromiumPath,
    headless: true,
    args: chromiumArgs,
    viewport: { width: 1280, height: 900 },
  });
  const origin = new URL(baseUrl).origin;
  const outside = [];
  const failed = [];
  const pageErrors = [];
  try {
    const page = context.pages()[0] || (await context.newPage());
    page.setDefaultTimeout(30000);
    page.on("request", (request) => {
      if (!request.url().startsWith(origin + "/") && !request.url().startsWith("data:")) outside.push(request.url());
    });
    page.on("requestfailed", (request) => failed.push(`${request.url()}: ${request.failure()?.errorText}`));
    page.on("pageerror", (error) => pageErrors.push(String(error)));

    await page.goto(`${baseUrl}/docs`);
    await page.locator(".info .title").filter({ hasText: description.info.title }).waitFor();

    // Every route, in the section of its tag, with its method and summary.
    for (const op of operations) {
      const block = page.locator(`[id="operations-${op.tags[0]}-${op.operationId}"]`);
      await block.waitFor();
      assert.equal(await block.locator(".opblock-summary-method").innerText(), "GET", op.route);
      assert.equal(await block.locator(".opblock-summary-path").getAttribute("data-path"), op.route);
      assert.equal((await block.locator(".opblock-summary-description").innerText()).trim(), op.summary, op.route);
      const section = page.locator(".opblock-tag-section").filter({ has: page.locator(`h3[data-tag="${op.tags[0]}"]`) });
      assert.equal(await section.locator(`[id="operations-${op.tags[0]}-${op.operationId}"]`).count(), 1, op.route);
    }
    const shown = await page.locator(".opblock").count();
    assert.equal(shown, operations.length, "the page shows another number of routes than the description");

    // Try /api/ram: open it, "Try it out", "Execute", and read the live answer.
    const ram = operations.find((op) => op.route === "/api/ram");
    assert.ok(ram, "/api/ram is not in the description");
    const block = page.locator(`[id="operations-${ram.tags[0]}-${ram.operationId}"]`);
    await block.locator(".opblock-summary-control").click();
    // The documented 200 answer names the members of the answer.
    const documented = await block.locator(".responses-table:not(.live-responses-table) .response[data-code='200']").innerText();
    for (const member of Object.keys(ram.responses["200"].content["application/json"].schema.properties))
      assert.ok(documented.includes(member), `the documented 200 answer lacks ${member}`);
    await block.getByRole("button", { name: "Try it out" }).click();
    await block.getByRole("button", { name: "Execute" }).click();
    const live = block.locator(".live-responses-table .response");
    await live.locator(".response-col_status").filter({ hasText: "200" }).waitFor();
    const shownBody = JSON.parse(await live.locator(".response-col_description .microlight, .response-col_description pre").first().innerText());
    assert.deepEqual(Object.keys(shownBody), Object.keys(ramDirect));
    assert.equal(shownBody.total_memory_kb, ramDirect.total_memory_kb);

    await block.scrollIntoViewIfNeeded();
    fs.mkdirSync(path.dirname(screenshotPath), { recursive: true });
    await page.screenshot({ path: screenshotPath, fullPage: true });

    assert.deepEqual(outside, [], "the page asked for something outside the service");
    assert.deepEqual(failed, [], "requests of the page failed");
    assert.deepEqual(pageErrors, [], "the page's scripts failed");
    console.log(`docs page: ${shown} routes shown, /api/ram tried: 200, screenshot ${screenshotPath}`);
  } finally {
    await context.close();
    fs.rmSync(profile, { recursive: true, force: true });
  }
}

main()
  .then(() => clearTimeout(watchdog))
  .catch((error) => {
    console.error(error && error.stack ? error.stack : String(error));
    process.exit(1);
  });
