// Keeps the status page open in headless Chromium for a while, at its default
// refresh, for bench.py to measure what it costs the service. Prints "open"
// once the page has loaded.
// Usage: node page_open.js PAGE_URL SECONDS
const { runBounded, openBrowser } = require("../tests/page/browser.js");

const [url, seconds] = process.argv.slice(2);

runBounded(Number(seconds) + 60, "the open page", async () => {
  const browser = await openBrowser({ viewport: { width: 1440, height: 900 } });
  try {
    const page = await browser.context.newPage();
    await page.goto(url);
    console.log("open");
    await page.waitForTimeout(Number(seconds) * 1000);
  } finally {
    await browser.close();
  }
});
