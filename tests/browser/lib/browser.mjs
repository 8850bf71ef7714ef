// Headless Chromium from the system (/usr/bin/chromium), driven by playwright-core; no
// browser is ever downloaded. Host names of the scenarios resolve to 127.0.0.1 inside
// the browser only, and the https page port counts as a public address, so a page from
// there meets the browser's local network access rules exactly as the hosted editor
// does on a user's machine.
import { chromium } from 'playwright-core';
import path from 'node:path';

export const chromiumPath = process.env.QUARN_CHROMIUM || '/usr/bin/chromium';

// Host names that the browser maps to 127.0.0.1.
export const mappedHosts = [
  'editor.quarn.app',
  'evil.quarn.test',
  'editor.quarn.app.evil.test',
  'localhost.example',
];

// Opens a browser with a fresh profile in workDir. publicPort: the port of the https
// page server, treated as a public address. grantLocalNetwork: origins allowed to
// reach loopback addresses (the permission a user grants at the browser's prompt).
export async function openBrowser(workDir, { publicPort = 443, grantLocalNetwork = [] } = {}) {
  const context = await chromium.launchPersistentContext(path.join(workDir, 'chromium-profile'), {
    executablePath: chromiumPath,
    headless: true,
    chromiumSandbox: false,
    args: [
      '--no-sandbox',
      '--disable-gpu',
      '--disable-quic',
      '--no-first-run',
      '--disable-background-networking',
      '--disable-component-update',
      '--disable-sync',
      `--host-resolver-rules=${mappedHosts.map((h) => `MAP ${h} 127.0.0.1`).join(', ')}`,
      '--ignore-certificate-errors',
      `--ip-address-space-overrides=127.0.0.1:${publicPort}=public`,
    ],
  });
  for (const origin of grantLocalNetwork) {
    await context.grantPermissions(['local-network-access'], { origin });
  }
  return context;
}

// Records what a page shows and what its network did: console lines, uncaught errors,
// failed loads with the browser's reason (from the DevTools protocol, which names the
// CORS failure) and the status of every response that reached the browser.
export async function watchPage(context, page) {
  const seen = { console: [], errors: [], failed: [], responses: [] };
  const requests = new Map();
  page.on('console', (m) => seen.console.push(`${m.type()}: ${m.text()}`));
  page.on('pageerror', (e) => seen.errors.push(String(e)));
  const cdp = await context.newCDPSession(page);
  cdp.on('Network.requestWillBeSent', (e) => requests.set(e.requestId, e.request));
  cdp.on('Network.responseReceived', (e) => {
    const method = requests.get(e.requestId)?.method;
    seen.responses.push({ method, url: e.response.url, status: e.response.status });
  });
  cdp.on('Network.loadingFailed', (e) => {
    seen.failed.push({
      request: `${requests.get(e.requestId)?.method} ${requests.get(e.requestId)?.url}`,
      errorText: e.errorText,
      blockedReason: e.blockedReason,
      corsError: e.corsErrorStatus?.corsError,
    });
  });
  await cdp.send('Network.enable');
  return seen;
}
