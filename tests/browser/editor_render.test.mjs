// The hosted editor (https://editor.quarn.app, a public origin that its user has allowed
// to reach local network devices) renders a two-clip timeline with a crossfade without
// any token, follows the progress and plays the result.
import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';

import { makeSource } from './lib/media.mjs';
import { Scenario, checkJobPlays, editorOrigin, setupTimeoutMs, testTimeoutMs } from './lib/scenario.mjs';

const scenario = new Scenario('editor');
before(() => scenario.open({ https: true, grantLocalNetwork: [editorOrigin] }),
  { timeout: setupTimeoutMs });
after(() => scenario.close(), { timeout: setupTimeoutMs });

const timeline = {
  width: 480,
  height: 270,
  fps: 30,
  clips: [
    { file: 'intro', inPt: 0.5, outPt: 2.5, volume: 1 },
    { file: 'beach', inPt: 0, outPt: 2, volume: 1, transition: { type: 'crossfade', dur: 0.5 } },
  ],
};
// 2 s + 2 s, overlapping by the 0.5 s crossfade.
const timelineSeconds = 3.5;
// Two frames for the encoders' rounding and padding, plus the 1.5 frames that a
// crossfade offset falling between two frames can add to the picture.
const frameSlack = 3.5;
const durationSlack = frameSlack / timeline.fps;

test('the hosted editor renders a crossfaded timeline without a token and plays it', { timeout: testTimeoutMs }, async (t) => {
  const started = Date.now();
  const files = [
    makeSource(scenario.mediaDir, 'intro.mkv',
      { width: 320, height: 240, fps: 30, seconds: 3, tone: 440 }),
    makeSource(scenario.mediaDir, 'beach.avi', {
      width: 640, height: 360, fps: 25, seconds: 3, tone: 660, audioCodec: 'pcm_s16le',
    }),
  ];
  const { page } = await scenario.openPage(`${editorOrigin}/`, files);

  await scenario.check(async () => {
    assert.equal(await page.evaluate(() => agentPage.hasToken), false);
    const health = await page.evaluate(() => agentPage.health());
    assert.equal(health.status, 200);

    const submitted = await page.evaluate(
      (tl) => agentPage.render(tl, { intro: 'intro.mkv', beach: 'beach.avi' }), timeline);
    assert.equal(submitted.status, 200, 'the editor is authorised by its origin');
    assert.match(submitted.json.id, /^[0-9a-f]{24}$/);

    await checkJobPlays(t, page, submitted.json.id, {
      width: timeline.width, height: timeline.height, seconds: timelineSeconds, fps: timeline.fps,
      durationSlack, frameSlack,
    });
  });
  t.diagnostic(`scenario took ${Date.now() - started} ms`);
});
