// What the status page's checks share about the page as a person meets it: the
// two windows it is looked at in, how it writes a figure, that nothing runs
// wider than the window, and the accessibility check's runs and findings.
const assert = require("node:assert/strict");
const { seriousViolations } = require("./browser.js");

const PHONE = { width: 390, height: 844 };
const DESKTOP = { width: 1440, height: 900 };
const nbsp = "\u00a0";
const one = new Intl.NumberFormat("en-US", { minimumFractionDigits: 1, maximumFractionDigits: 1 });

// Neither the page nor any panel runs wider than the window.
async function checkFits(page, viewport) {
  const widths = await page.evaluate(() => ({
    page: document.documentElement.scrollWidth,
    panels: [...document.querySelectorAll(".panel")].filter((p) => p.scrollWidth > p.clientWidth + 1).map((p) => p.id),
  }));
  assert.ok(widths.page <= viewport.width, `the page is ${widths.page} px wide in a ${viewport.width} px window`);
  assert.deepEqual(widths.panels, [], `panels wider than their place at ${viewport.width} px`);
}

// axe-core on a page, each run named: `runs` says what was checked, `found` the
// serious or critical violations, each with the run it was found in.
function axeRecorder() {
  const recorder = { runs: [], found: [] };
  recorder.axe = async (page, what) => {
    recorder.runs.push(what);
    for (const v of await seriousViolations(page)) recorder.found.push(`${what}: ${v}`);
  };
  return recorder;
}

module.exports = { PHONE, DESKTOP, nbsp, one, checkFits, axeRecorder };
