// The agent's own status page in the browser, with the real agent and ffmpeg: it loads
// from the agent alone, a render's progress bar moves while its time left falls, the
// keyboard alone reaches a finished job's download link and a running job's cancel
// button, and a page of another origin can neither frame it nor read it or the listing.
// With QUARN_STATUS_SHOTS=<folder> it also takes the screenshots the README shows.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { after, before, test } from 'node:test';

import { agentUrl, startAgent } from './lib/agent.mjs';
import { makeSource } from './lib/media.mjs';
import { Scenario, agentBinary, setupTimeoutMs, testTimeoutMs } from './lib/scenario.mjs';

const scenario = new Scenario('status');
before(() => scenario.open(), { timeout: setupTimeoutMs });
after(() => scenario.close(), { timeout: setupTimeoutMs });

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const waitMs = 60000;

async function waitFor(what, condition) {
  const deadline = Date.now() + waitMs;
  for (;;) {
    const value = await condition();
    if (value) return value;
    if (Date.now() > deadline) throw new Error(`timed out waiting for ${what}`);
    await sleep(100);
  }
}

async function submit(route, fields) {
  const form = new FormData();
  for (const [name, value] of Object.entries(fields)) {
    if (typeof value === 'string') form.append(name, value);
    else form.append(name, new Blob([fs.readFileSync(value.file)]), path.basename(value.file));
  }
  const r = await fetch(`${agentUrl}${route}`, {
    method: 'POST', body: form, headers: { 'X-QUARN-Token': scenario.agent.token },
  });
  const body = await r.json();
  assert.equal(r.status, 200, JSON.stringify(body));
  return body.id;
}

async function listing() {
  const r = await fetch(`${agentUrl}/jobs`, { headers: { 'X-QUARN-Token': scenario.agent.token } });
  assert.equal(r.status, 200);
  return (await r.json()).jobs;
}

// What the page shows of job id: its state, its bar's value and the seconds it says
// are left (null when it says none).
function shown(page, id) {
  return page.evaluate((jobId) => {
    const view = [...document.querySelectorAll('.job')].find((v) => v.dataset.id === jobId);
    if (!view) return null;
    const left = view.querySelector('.left')?.textContent ?? '';
    const m = left.match(/about (?:(\d+) h )?(?:(\d+) min )?(\d+) s left/);
    return {
      state: view.dataset.state,
      bar: view.querySelector('progress').value,
      left: m ? (Number(m[1] ?? 0) * 3600 + Number(m[2] ?? 0) * 60 + Number(m[3])) : null,
    };
  }, id);
}

// Presses Tab until the focused element is the one labelled label; the number of presses.
async function tabTo(page, label) {
  for (let presses = 1; presses <= 40; presses++) {
    await page.keyboard.press('Tab');
    const focused = await page.evaluate(() => document.activeElement?.getAttribute('aria-label'));
    if (focused === label) return presses;
  }
  throw new Error(`Tab never reached "${label}"`);
}

// A render that runs for many seconds on any machine: three minutes of 1080p.
function longRender(file) {
  const clip = { file: 'a', inPt: 0, outPt: 60, volume: 1 };
  return { timeline: JSON.stringify({ width: 1920, height: 1080, fps: 30, clips: [clip, clip, clip] }), a: { file } };
}

test('the status page follows, downloads and cancels jobs by keyboard alone', { timeout: testTimeoutMs * 2 }, async (t) => {
  const small = makeSource(scenario.mediaDir, 'small.mkv', { width: 320, height: 240, fps: 25, seconds: 1 });
  const long = makeSource(scenario.mediaDir, 'long.mkv', { width: 640, height: 360, fps: 30, seconds: 60 });
  const { page, seen } = await scenario.openPage(`${agentUrl}/`);
  await scenario.check(async () => {
    const finished = await submit('/transcode', { file: { file: small } });
    await waitFor('the transcode to show done', async () => (await shown(page, finished))?.state === 'done');

    // The render's bar moves and its time left falls, look after look.
    const render = await submit('/job', longRender(long));
    const looks = [];
    await waitFor('four looks at the running render', async () => {
      const s = await shown(page, render);
      if (s?.state === 'running' && s.left != null && s.bar > 0 && s.bar < 100 &&
          (!looks.length || s.bar > looks[looks.length - 1].bar)) {
        looks.push(s);
      }
      await sleep(400);
      return looks.length >= 4 || s?.state === 'done';
    });
    t.diagnostic(`looks at the render: ${JSON.stringify(looks)}`);
    assert.ok(looks.length >= 4, `the render ended before four looks: ${JSON.stringify(looks)}`);
    assert.ok(looks[looks.length - 1].left < looks[0].left, `time left ${JSON.stringify(looks)}`);

    // The keyboard alone: to the finished transcode's download link, whose file is the
    // agent's result ...
    await page.evaluate(() => document.activeElement?.blur());
    const downloadPresses = await tabTo(page, `Download transcode ${finished}`);
    // The page refreshes every second; the focus stays where the keyboard put it.
    await sleep(2500);
    assert.equal(await page.evaluate(() => document.activeElement?.getAttribute('aria-label')),
      `Download transcode ${finished}`);
    const [download] = await Promise.all([page.waitForEvent('download'), page.keyboard.press('Enter')]);
    const saved = await download.path();
    const want = (await listing()).find((j) => j.id === finished);
    assert.equal(fs.statSync(saved).size, want.size);
    const r = await fetch(`${agentUrl}/job/${finished}/result`, { headers: { 'X-QUARN-Token': scenario.agent.token } });
    assert.ok(Buffer.from(await r.arrayBuffer()).equals(fs.readFileSync(saved)), 'the download differs from the result');

    // ... and to the running render's cancel button.
    await page.evaluate(() => document.activeElement?.blur());
    const cancelPresses = await tabTo(page, `Cancel render ${render}`);
    t.diagnostic(`Tab presses: ${downloadPresses} to download, ${cancelPresses} to cancel`);
    await page.keyboard.press('Enter');
    await waitFor('the page to show the render cancelled', async () => (await shown(page, render))?.state === 'cancelled');
    const ended = (await listing()).find((j) => j.id === render);
    assert.deepEqual([ended.state, ended.error], ['error', 'cancelled']);

    // Encoders whose hardware this computer lacks (none here has a GPU) read as not
    // available, not as failed, and the tools card gives ffmpeg's version number.
    const encoders = await fetch(`${agentUrl}/encoders`, { headers: { 'X-QUARN-Token': scenario.agent.token } });
    const missing = (await encoders.json()).encoders.filter((e) => e.missingHardware).map((e) => e.name);
    await waitFor('the encoders card', async () => (await page.locator('#encoders li').count()) > 0);
    const card = await page.locator('#encoders li').evaluateAll((items) => items.map((li) => ({
      name: li.querySelector('code').textContent, state: li.querySelector('.state').textContent,
    })));
    t.diagnostic(`encoders without their hardware here: ${missing.join(', ') || 'none'}`);
    for (const name of missing) {
      assert.deepEqual(card.find((e) => e.name === name), { name, state: 'not available on this computer' });
    }
    assert.match(await page.locator('#ffmpeg-version').textContent(), /^version \S+$/);

    // Ended rows can be removed: the cancelled render by its own button, the rest at
    // once by "Clear finished"; each goes from the listing with its files.
    // A cancelled job's run may still be stopping: Remove takes it once it has.
    await waitFor('the cancelled render to go', async () => {
      await page.getByRole('button', { name: `Remove render ${render}` }).click();
      await sleep(300);
      return !(await listing()).some((j) => j.id === render);
    });
    await page.getByRole('button', { name: 'Clear finished' }).click();
    await waitFor('every ended job to go', async () => (await listing()).length === 0);
    await waitFor('the page to show no job', async () => (await page.locator('.job').count()) === 0);
    assert.equal(await page.locator('#clear-finished').isVisible(), false);

    // Everything the page loaded came from the agent, and nothing failed to load.
    const elsewhere = seen.responses.filter((x) => !x.url.startsWith(`${agentUrl}/`));
    assert.deepEqual(elsewhere, []);
    assert.deepEqual(seen.failed.filter((f) => !/net::ERR_ABORTED/.test(f.errorText)), []);
    assert.deepEqual(seen.errors, []);
  });
});

// While the agent does not answer, its rows stay as last shown, greyed out and without
// buttons, under a banner; once a new start answers (taking the jobs up) they come back
// with their buttons. A queued job says its place in the queue.
test('a stopped agent greys its rows out until it answers again', { timeout: testTimeoutMs * 2 }, async () => {
  const small = makeSource(scenario.mediaDir, 'queue.mkv', { width: 320, height: 240, fps: 25, seconds: 1 });
  const long = makeSource(scenario.mediaDir, 'long2.mkv', { width: 640, height: 360, fps: 30, seconds: 60 });
  const { page } = await scenario.openPage(`${agentUrl}/`);
  await scenario.check(async () => {
    const done = await submit('/transcode', { file: { file: small } });
    await waitFor('the transcode to show done', async () => (await shown(page, done))?.state === 'done');
    const running = await submit('/job', longRender(long));
    const second = await submit('/job', longRender(long));
    await waitFor('the queue to show', async () => {
      const text = await page.locator(`.job[data-id="${second}"] .elapsed`).textContent();
      return (await shown(page, running))?.state === 'running' && /number 1 in the queue$/.test(text);
    });
    const download = page.getByRole('link', { name: `Download transcode ${done}` });
    assert.equal(await download.isVisible(), true);

    await scenario.agent.stop();
    await waitFor('the banner', async () => page.locator('#unreachable').isVisible());
    await waitFor('the buttons to go', async () => !(await download.isVisible()));
    assert.equal(await page.getByRole('button', { name: `Cancel render ${running}` }).isVisible(), false);
    for (const id of [done, running, second]) {
      assert.equal(await page.locator(`.job[data-id="${id}"]`).count(), 1, 'the rows stay');
    }

    scenario.agent = await startAgent(agentBinary(), scenario.workDir);
    await waitFor('the banner to go', async () => !(await page.locator('#unreachable').isVisible()));
    await waitFor('the buttons to come back', async () => download.isVisible());
    for (const id of [running, second]) {
      await fetch(`${agentUrl}/job/${id}`, { method: 'DELETE', headers: { 'X-QUARN-Token': scenario.agent.token } });
    }
  });
});

// The page's download cookie goes with every request to 127.0.0.1, whatever the port,
// and SameSite counts another local server's page as the same site: the agent must
// still refuse that page's download.
test('a page of another local server cannot download a result with the page cookie', { timeout: testTimeoutMs }, async () => {
  const small = makeSource(scenario.mediaDir, 'cookie.mkv', { width: 320, height: 240, fps: 25, seconds: 1 });
  const id = await submit('/transcode', { file: { file: small } });
  const { page: status } = await scenario.openPage(`${agentUrl}/`);
  await waitFor('the transcode to show done', async () => (await shown(status, id))?.state === 'done');
  const cookies = await scenario.context.cookies();
  assert.ok(cookies.some((c) => c.name === 'quarn-page' && c.httpOnly && c.sameSite === 'Strict'), JSON.stringify(cookies));

  const { page, seen } = await scenario.openPage(`http://127.0.0.1:${scenario.http.port}/`);
  await scenario.check(async () => {
    const result = `${agentUrl}/job/${id}/result`;
    await page.evaluate(async (url) => {
      await fetch(url, { mode: 'no-cors', credentials: 'include' });
      const a = document.createElement('a');
      a.href = url;
      a.download = 'stolen.mp4';
      document.body.append(a);
      a.click();
    }, result);
    await waitFor('both requests to be answered',
      () => seen.responses.filter((r) => r.url === result).length >= 2);
    assert.deepEqual(seen.responses.filter((r) => r.url === result).map((r) => r.status), [401, 401]);
  });
});

test('a page of another origin can neither frame the status page nor read it or the listing', { timeout: testTimeoutMs }, async () => {
  const origin = `http://localhost.example:${scenario.http.port}`;
  const { page } = await scenario.openPage(`${origin}/`);
  await scenario.check(async () => {
    const got = await page.evaluate(async (agent) => {
      const attempt = async (url, init) => {
        try {
          const r = await fetch(url, init);
          return { status: r.status, text: await r.text() };
        } catch (e) {
          return { error: String(e) };
        }
      };
      const frame = document.createElement('iframe');
      frame.src = `${agent}/`;
      const framed = new Promise((resolve) => { frame.onload = () => resolve('load'); });
      document.body.append(frame);
      await Promise.race([framed, new Promise((r) => setTimeout(r, 5000))]);
      let frameText;
      try {
        frameText = frame.contentDocument?.body?.innerText ?? null;
      } catch (e) {
        frameText = `unreadable: ${e.name}`;
      }
      const script = document.createElement('script');
      script.src = `${agent}/`;
      const asScript = new Promise((resolve) => {
        script.onload = () => resolve('ran');
        script.onerror = () => resolve('refused');
      });
      document.head.append(script);
      return {
        page: await attempt(`${agent}/`),
        jobs: await attempt(`${agent}/jobs`),
        frameText,
        asScript: await asScript,
      };
    }, agentUrl);
    assert.match(got.page.error ?? '', /Failed to fetch/, JSON.stringify(got.page));
    assert.match(got.jobs.error ?? '', /Failed to fetch/, JSON.stringify(got.jobs));
    assert.equal(got.asScript, 'refused');
    // A framed page of another origin is unreadable anyway; the status page also
    // refuses to be framed at all, so the frame holds the browser's error page.
    assert.ok(got.frameText === null || got.frameText.startsWith('unreadable'), JSON.stringify(got.frameText));
    const frame = page.frames().find((f) => f !== page.mainFrame());
    assert.ok(frame, 'no frame');
    assert.notEqual(frame.url(), `${agentUrl}/`, 'the status page loaded in a frame');
    const blocked = await frame.evaluate(() => document.title).catch(() => 'unreachable');
    assert.notEqual(blocked, 'Quarn Render Agent');
  });
});

// The README's pictures: a queued, a running, a finished and a failed job, at 400 and
// at 1280 px.
test('screenshots of the status page', { timeout: testTimeoutMs, skip: !process.env.QUARN_STATUS_SHOTS }, async () => {
  const folder = path.resolve(process.env.QUARN_STATUS_SHOTS);
  const small = makeSource(scenario.mediaDir, 'shot.mkv', { width: 320, height: 240, fps: 25, seconds: 1 });
  const long = makeSource(scenario.mediaDir, 'shot-long.mkv', { width: 640, height: 360, fps: 30, seconds: 60 });
  const broken = path.join(scenario.mediaDir, 'broken.mp4');
  fs.writeFileSync(broken, 'not a video file');
  const finished = await submit('/transcode', { file: { file: small } });
  const failed = await submit('/transcode', { file: { file: broken } });
  const running = await submit('/job', longRender(long));
  const queued = await submit('/job', longRender(long));
  for (const width of [1280, 400]) {
    const { page } = await scenario.openPage(`${agentUrl}/`);
    await page.setViewportSize({ width, height: 900 });
    await waitFor('all four states', async () => {
      const states = await Promise.all([finished, failed, running, queued].map(async (id) => (await shown(page, id))?.state));
      return states.join() === 'done,error,running,queued' && (await shown(page, running)).bar > 5;
    });
    await page.screenshot({ path: path.join(folder, `status-page-${width}.png`), fullPage: true });
    await page.close();
  }
  for (const id of [queued, running]) {
    await fetch(`${agentUrl}/job/${id}`, { method: 'DELETE', headers: { 'X-QUARN-Token': scenario.agent.token } });
  }
});
