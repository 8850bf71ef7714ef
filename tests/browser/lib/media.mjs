// Source media made with ffmpeg's lavfi generators at test time: picture and sound in
// containers and codecs that a browser does not play itself, so the agent's MP4 is the
// only way they reach the <video> element.
import { execFileSync } from 'node:child_process';
import path from 'node:path';

// Writes dir/name: `seconds` of testsrc2 at width x height and fps, with a sine tone.
// videoCodec/audioCodec choose the (non-browser) codecs of the container.
export function makeSource(dir, name, {
  width, height, fps, seconds, tone = 440, videoCodec = 'mpeg4', audioCodec = 'mp2',
}) {
  const out = path.join(dir, name);
  execFileSync('ffmpeg', [
    '-hide_banner', '-loglevel', 'error', '-y',
    '-f', 'lavfi', '-i', `testsrc2=size=${width}x${height}:rate=${fps}:duration=${seconds}`,
    '-f', 'lavfi', '-i', `sine=frequency=${tone}:sample_rate=48000:duration=${seconds}`,
    '-c:v', videoCodec, '-q:v', '4', '-c:a', audioCodec, '-shortest', out,
  ], { stdio: ['ignore', 'ignore', 'pipe'] });
  return out;
}
