// A local page (plain http from localhost) transcodes a clip with the token its user
// pasted, and plays the agent's MP4 in a <video> element.
import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';

import { makeSource } from './lib/media.mjs';
import { Scenario, setupTimeoutMs, progressProblem } from './lib/scenario.mjs';

const scenario = new Scenario('local');
before(() => scenario.open(), { timeout: setupTimeoutMs });
after(() => scenario.close(), { timeout: setupTimeoutMs });

const source = { width: 320, height: 240, fps: 25, seconds: 2 };
// The MP4's duration may differ from the source's by the audio encoder's padding.
const durationSlack = 2 / source.fps;
// Every frame is decoded once when the video plays to its end.
const frameSlack = 1;

test('local origins are let through but must send the token', async () => {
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

test('a local page transcodes an mkv with its token and plays the MP4', async (t) => {
  const started = Date.now();
  const file = makeSource(scenario.mediaDir, 'holiday.mkv',
    { ...source, videoCodec: 'mpeg4', audioCodec: 'ac3' });
  const token = encodeURIComponent(scenario.agent.token);
  const { page } = await scenario.openPage(`http://localhost:${scenario.http.port}/?token=${token}`, [file]);

  await scenario.check(async () => {
    const submitted = await page.evaluate(() => agentPage.transcode('holiday.mkv'));
    assert.equal(submitted.status, 200, 'the preflighted upload went through');
    assert.match(submitted.json.id, /^[0-9a-f]{24}$/);

    const job = await page.evaluate((id) => agentPage.waitDone(id), submitted.json.id);
    assert.equal(job.state, 'done', `job ended ${job.state}: ${job.error ?? ''}`);
    assert.equal(progressProblem(job.progress), null, `progress ${JSON.stringify(job.progress)}`);

    const played = await page.evaluate((id) => agentPage.playResult(id), submitted.json.id);
    t.diagnostic(`played: ${JSON.stringify(played)}`);
    assert.equal(played.status, 200);
    assert.equal(played.contentType, 'video/mp4');
    assert.equal(played.playError, undefined);
    assert.equal(played.videoWidth, source.width);
    assert.equal(played.videoHeight, source.height);
    assert.ok(Math.abs(played.duration - source.seconds) <= durationSlack,
      `duration ${played.duration}, rendered ${source.seconds} s`);
    assert.equal(played.ended, true);
    assert.ok(Math.abs(played.totalVideoFrames - source.seconds * source.fps) <= frameSlack,
      `${played.totalVideoFrames} frames played`);
  });
  t.diagnostic(`scenario took ${Date.now() - started} ms`);
});
