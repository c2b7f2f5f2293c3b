// The system's Chromium as the browser tests start it.
const chromiumPath = process.env.CHROMIUM || "/usr/bin/chromium";

// Flags that keep the browser off the network and away from its own services;
// without them a root-run Chromium refuses connections many at a time.
const chromiumArgs = [
  "--headless",
  "--no-sandbox",
  "--disable-gpu",
  "--disable-quic",
  "--no-first-run",
  "--disable-background-networking",
  "--disable-component-update",
  "--disable-sync",
];

module.exports = { chromiumPath, chromiumArgs };
