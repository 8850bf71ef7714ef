// Headless Chromium from the system (/usr/bin/chromium), driven by playwright-core; no
// browser is ever downloaded. Host names of the scenarios resolve to 127.0.0.1 inside
// the browser only, and the https page port counts as a public address, so a page from
// there meets the browser's local network access rules exactly as the hosted editor
// does on a user's machine.
import { chromium } from 'playwright-core';
import path from 'node:path';

import { agentPort } from './agent.mjs';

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
// Every reply of the agent itself is kept whole in agentReplies, as the contract check
// (contract/contract.mjs) takes it.
export async function watchPage(context, page) {
  const seen = { console: [], errors: [], failed: [], responses: [], agentReplies: [] };
  const requests = new Map();
  const fromAgent = new Map();  // request id -> the reply, until its body is in
  page.on('console', (m) => seen.console.push(`${m.type()}: ${m.text()}`));
  page.on('pageerror', (e) => seen.errors.push(String(e)));
  const cdp = await context.newCDPSession(page);
  cdp.on('Network.requestWillBeSent', (e) => requests.set(e.requestId, e.request));
  cdp.on('Network.responseReceived', (e) => {
    const method = requests.get(e.requestId)?.method;
    seen.responses.push({ method, url: e.response.url, status: e.response.status });
    const url = new URL(e.response.url);
    if (url.port === String(agentPort)) {
      fromAgent.set(e.requestId, {
        method, path: url.pathname, status: e.response.status, headers: e.response.headers,
      });
    }
  });
  cdp.on('Network.loadingFinished', async (e) => {
    const reply = fromAgent.get(e.requestId);
    if (!reply) return;
    fromAgent.delete(e.requestId);
    try {
      const { body, base64Encoded } = await cdp.send('Network.getResponseBody', { requestId: e.requestId });
      if (base64Encoded) {
        reply.bodyLength = Buffer.from(body, 'base64').length;
      } else {
        reply.body = body;
      }
    } catch {
      // No body to be had (a preflight, a HEAD): the reply is checked without one.
    }
    seen.agentReplies.push(reply);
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
