// Pages of other origins, even ones whose user allowed them onto the local network, get
// nothing from the agent: the browser hides every answer, uploads that do reach the agent
// are refused before anything is stored, and no job folder or spill file is left.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import { after, before, test } from 'node:test';

import { agentUrl, leftovers } from './lib/agent.mjs';
import { makeSource } from './lib/media.mjs';
import { Scenario, setupTimeoutMs, testTimeoutMs } from './lib/scenario.mjs';

const foreignHttps = ['https://evil.quarn.test', 'https://editor.quarn.app.evil.test'];
const scenario = new Scenario('foreign');
before(() => scenario.open({ https: true, grantLocalNetwork: foreignHttps }),
  { timeout: setupTimeoutMs });
after(() => scenario.close(), { timeout: setupTimeoutMs });

const leftoverWaitMs = 5000;
const eventWaitMs = 5000;
const timeline = { width: 320, height: 240, clips: [{ file: 'clip', inPt: 0, outPt: 1, volume: 1 }] };

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

async function waitFor(condition) {
  const deadline = Date.now() + eventWaitMs;
  while (!condition() && Date.now() < deadline) await sleep(50);
}

// Spill files go when the agent has finished with a request, which may be a moment after
// the browser has seen its answer; job folders would stay.
async function waitNothingLeft() {
  const deadline = Date.now() + leftoverWaitMs;
  let left = leftovers(scenario.agent);
  while (left.length && Date.now() < deadline) {
    await sleep(50);
    left = leftovers(scenario.agent);
  }
  return left;
}

// What each page tries; run is evaluated in the page with { tl, token }. blocked: the
// browser refuses the answer (fetch rejects); opaque: a no-cors request, which resolves
// without showing anything.
const attempts = [
  { name: 'reads /health', outcome: 'blocked', run: () => agentPage.health() },
  { name: 'polls a job', outcome: 'blocked', run: () => agentPage.status('000000000000000000000000') },
  { name: 'uploads a transcode', outcome: 'blocked', run: () => agentPage.transcode('clip.mkv') },
  {
    name: 'uploads a render', outcome: 'blocked',
    run: ({ tl }) => agentPage.render(tl, { clip: 'clip.mkv' }),
  },
  {
    name: 'uploads a transcode with a leaked token', outcome: 'blocked', leakToken: true,
    run: ({ token }) => agentPage.transcode('clip.mkv', { withToken: token }),
  },
  {
    name: 'sends an opaque transcode upload', outcome: 'opaque',
    run: () => agentPage.transcode('clip.mkv', { noCors: true }),
  },
  {
    name: 'sends an opaque render upload', outcome: 'opaque',
    run: ({ tl }) => agentPage.render(tl, { clip: 'clip.mkv' }, { noCors: true }),
  },
];

test('pages of other origins get nothing and leave nothing behind', { timeout: testTimeoutMs }, async (t) => {
  const started = Date.now();
  const clip = makeSource(scenario.mediaDir, 'clip.mkv',
    { width: 320, height: 240, fps: 25, seconds: 1 });
  const origins = [...foreignHttps, `http://localhost.example:${scenario.http.port}`];

  for (const origin of origins) {
    const { page, seen } = await scenario.openPage(`${origin}/`, [clip]);
    for (const attempt of attempts) {
      const what = `${origin} ${attempt.name}`;
      await scenario.check(async () => {
        const token = attempt.leakToken ? scenario.agent.token : '';
        const result = await page.evaluate(attempt.run, { tl: timeline, token });
        if (attempt.outcome === 'blocked') {
          assert.match(result.error ?? '', /Failed to fetch/,
            `${what}: the page read ${JSON.stringify(result)}`);
        } else {
          assert.deepEqual([result.type, result.status], ['opaque', 0],
            `${what}: ${JSON.stringify(result)}`);
        }
        assert.deepEqual(await waitNothingLeft(), [],
          `${what}: the agent left files in its temporary folder`);
      });
    }
    await scenario.check(async () => {
      // Every refusal is the browser's CORS check on the agent's own answer, never a
      // connection failure or a local network denial that would hide what the agent did;
      // the opaque uploads did reach the agent, which refused them. The browser reports
      // these a moment after the page's promise settles.
      const fromAgent = (url) => url.startsWith(`${agentUrl}/`);
      const corsRefused = () => seen.failed.filter((f) => f.corsError);
      const refusedUploads = () => seen.responses.filter(
        (r) => fromAgent(r.url) && r.method === 'POST' && r.status === 401);
      const blockedCount = attempts.filter((a) => a.outcome === 'blocked').length;
      const opaqueCount = attempts.filter((a) => a.outcome === 'opaque').length;
      await waitFor(() => corsRefused().length >= blockedCount && refusedUploads().length >= opaqueCount);
      const refusals = corsRefused().map((f) => [f.request, f.corsError]);
      t.diagnostic(`${origin}: CORS refusals ${JSON.stringify(refusals)}`);
      assert.equal(corsRefused().length, blockedCount,
        `${origin}: failed loads ${JSON.stringify(seen.failed)}`);
      for (const f of corsRefused()) {
        assert.ok(fromAgent(f.request.split(' ')[1]), JSON.stringify(f));
        assert.match(f.corsError, /^(Preflight)?MissingAllowOriginHeader$/,
          `${origin}: ${JSON.stringify(f)}`);
      }
      assert.equal(refusedUploads().length, opaqueCount,
        `${origin}: responses ${JSON.stringify(seen.responses)}`);
    });
  }

  // The control: the same upload with the token does leave a job folder where the checks
  // above looked, so their empty folder means something.
  await scenario.check(async () => {
    const form = new FormData();
    form.append('file', new Blob([fs.readFileSync(clip)]), 'clip.mkv');
    const r = await fetch(`${agentUrl}/transcode`, {
      method: 'POST', body: form, headers: { 'X-QUARN-Token': scenario.agent.token },
    });
    assert.equal(r.status, 200, await r.text());
    assert.equal(leftovers(scenario.agent).filter((n) => n.startsWith('quarn-job-')).length, 1);
  });
  t.diagnostic(`scenario took ${Date.now() - started} ms`);
});
