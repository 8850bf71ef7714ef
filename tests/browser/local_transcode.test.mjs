// A local page (plain http from localhost) transcodes a clip with the token its user
// pasted, and plays the agent's MP4 in a <video> element.
import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';

import { makeSource } from './lib/media.mjs';
import { Scenario, checkJobPlays, setupTimeoutMs, testTimeoutMs } from './lib/scenario.mjs';

const scenario = new Scenario('local');
before(() => scenario.open(), { timeout: setupTimeoutMs });
after(() => scenario.close(), { timeout: setupTimeoutMs });

const source = { width: 320, height: 240, fps: 25, seconds: 2 };
// The MP4's duration may differ from the source's by the audio encoder's padding.
const durationSlack = 2 / source.fps;
// Every frame is decoded once when the video plays to its end.
const frameSlack = 1;

test('local origins are let through but must send the token', { timeout: testTimeoutMs }, async () => {
  const cases = [
    { name: 'localhost', host: 'localhost' },
    { name: 'loopback address', host: '127.0.0.1' },
  ];
  for (const c of cases) {
    const { page } = await scenario.openPage(`http://${c.host}:${scenario.http.port}/`);
    await scenario.check(async () => {
      const health = await page.evaluate(() => agentPage.health());
      assert.equal(health.status, 200, c.name);
      assert.deepEqual(health.json, { ffmpeg: true, ok: true, transcode: true, version: '0.3.0' }, c.name);
      const status = await page.evaluate(() => agentPage.status('000000000000000000000000'));
      assert.equal(status.status, 401, c.name);
      assert.deepEqual(status.json, { error: 'bad token', ok: false }, c.name);
    });
  }
});

test('a local page transcodes an mkv with its token and plays the MP4', { timeout: testTimeoutMs }, async (t) => {
  const started = Date.now();
  const file = makeSource(scenario.mediaDir, 'holiday.mkv',
    { ...source, videoCodec: 'mpeg4', audioCodec: 'ac3' });
  const token = encodeURIComponent(scenario.agent.token);
  const { page } = await scenario.openPage(`http://localhost:${scenario.http.port}/?token=${token}`, [file]);

  await scenario.check(async () => {
    const submitted = await page.evaluate(() => agentPage.transcode('holiday.mkv'));
    assert.equal(submitted.status, 200, 'the preflighted upload went through');
    assert.match(submitted.json.id, /^[0-9a-f]{24}$/);

    await checkJobPlays(t, page, submitted.json.id, { ...source, durationSlack, frameSlack });
  });
  t.diagnostic(`scenario took ${Date.now() - started} ms`);
});
