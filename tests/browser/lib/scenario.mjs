// One browser scenario's world: a work folder, the agent, the page servers and the
// browser, torn down in reverse order by close() however far open() got. check() adds
// everything the pages saw (agent exchanges, console, failed loads) and the agent's log
// to a failure, so a red test says what the browser met.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

import { loadContract } from '../contract/contract.mjs';
import { startAgent } from './agent.mjs';
import { mappedHosts, openBrowser, watchPage } from './browser.mjs';
import { makeCertificate, servePage } from './pages.mjs';

// The hosted editor's origin has no port, so its page is served on 443.
export const httpsPort = 443;
export const editorOrigin = 'https://editor.quarn.app';
// Generous bounds for setting up and tearing down one scenario, and for one test, on a
// loaded machine.
export const setupTimeoutMs = 60000;
export const testTimeoutMs = 120000;

const repoRoot = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..', '..', '..');
const contract = loadContract(path.join(repoRoot, 'docs', 'openapi.yaml'));

export function agentBinary() {
  const bin = path.resolve(
    process.env.QUARN_AGENT_BIN || path.join(repoRoot, 'build', 'debug', 'quarn-agent'));
  if (!fs.existsSync(bin)) throw new Error(`agent binary not found: ${bin} (build it first)`);
  return bin;
}

export class Scenario {
  constructor(name) {
    this.name = name;
    this.cleanups = [];
    this.pages = [];
  }

  defer(fn) {
    this.cleanups.push(fn);
  }

  // https: also serve the page over TLS on httpsPort. grantLocalNetwork: origins the
  // user has allowed to reach the agent on loopback.
  async open({ https = false, grantLocalNetwork = [] } = {}) {
    const root = process.env.QUARN_BROWSER_RUN_DIR || os.tmpdir();
    this.workDir = fs.mkdtempSync(path.join(root, `quarn-browser-${this.name}-`));
    this.defer(() => fs.rmSync(this.workDir, { recursive: true, force: true }));
    this.mediaDir = path.join(this.workDir, 'media');
    fs.mkdirSync(this.mediaDir);

    this.agent = await startAgent(agentBinary(), this.workDir);
    this.defer(() => this.agent.stop());
    this.http = await servePage();
    this.defer(() => this.http.close());
    if (https) {
      this.https = await servePage({ port: httpsPort, tls: makeCertificate(this.workDir, mappedHosts) });
      this.defer(() => this.https.close());
    }
    this.context = await openBrowser(this.workDir, { publicPort: httpsPort, grantLocalNetwork });
    this.defer(() => this.context.close());
  }

  // close tears the scenario down; a reply of the agent that its description does not
  // allow fails it too.
  async close() {
    const errors = [];
    const replies = this.pages.flatMap(({ seen }) => seen.agentReplies);
    const problems = replies.flatMap((r) => contract.check(r));
    if (problems.length) {
      errors.push(new Error(`replies outside docs/openapi.yaml:\n${[...new Set(problems)].join('\n')}`));
    }
    for (const fn of this.cleanups.reverse()) {
      try {
        await fn();
      } catch (e) {
        errors.push(e);
      }
    }
    this.cleanups = [];
    if (errors.length) {
      const why = errors.map((e) => e.message).join('\n');
      throw new AggregateError(errors, `closing scenario ${this.name} failed:\n${why}`);
    }
  }

  // Opens url in a new tab and picks the given media files in its file input.
  async openPage(url, files = []) {
    const page = await this.context.newPage();
    const seen = await watchPage(this.context, page);
    this.pages.push({ url, page, seen });
    const response = await page.goto(url);
    if (!response || response.status() !== 200) {
      throw new Error(`page ${url} did not load: ${response?.status()}`);
    }
    if (files.length) await page.setInputFiles('#media', files);
    return { page, seen };
  }

  async report() {
    const parts = [];
    for (const { url, page, seen } of this.pages) {
      let exchanges;
      try {
        exchanges = await page.evaluate(() => window.agentPage?.seen);
      } catch (e) {
        exchanges = `unreadable: ${e.message}`;
      }
      parts.push(`--- page ${url}`,
        `agent exchanges: ${JSON.stringify(exchanges, null, 1)}`,
        `console: ${JSON.stringify(seen.console, null, 1)}`,
        `page errors: ${JSON.stringify(seen.errors)}`,
        `failed loads: ${JSON.stringify(seen.failed, null, 1)}`,
        `responses: ${JSON.stringify(seen.responses)}`);
    }
    parts.push(`--- agent log (exit ${JSON.stringify(this.agent?.exited)})`, this.agent?.log ?? '');
    return parts.join('\n');
  }

  // Runs assertions; a failure carries the report of what the pages saw.
  async check(fn) {
    try {
      return await fn();
    } catch (e) {
      throw new Error(`${e.message}\n\n${await this.report()}`, { cause: e });
    }
  }
}

// What is wrong with the progress values a page polled, or null: they must stay within
// [0, 1], never fall, and end at 1.
export function progressProblem(values) {
  if (!values.length) return 'no progress value seen';
  for (let i = 0; i < values.length; i++) {
    const v = values[i];
    if (typeof v !== 'number' || v < 0 || v > 1) return `progress ${v} outside [0, 1]`;
    if (i > 0 && v < values[i - 1]) return `progress fell from ${values[i - 1]} to ${v}`;
  }
  if (values[values.length - 1] !== 1) return `last progress ${values[values.length - 1]}, not 1`;
  return null;
}

// Follows job id on page to its end and plays its result: the job must end done with
// sound progress, and the video must play whole at the wanted size and length (want:
// width, height, seconds, fps, durationSlack in seconds, frameSlack in frames).
export async function checkJobPlays(t, page, id, want) {
  const job = await page.evaluate((jobId) => agentPage.waitDone(jobId), id);
  t.diagnostic(`states ${job.states.join(' > ')}; ${job.progress.length} polls`);
  assert.equal(job.state, 'done', `job ended ${job.state}: ${job.error ?? ''}`);
  assert.equal(progressProblem(job.progress), null, `progress ${JSON.stringify(job.progress)}`);

  const played = await page.evaluate((jobId) => agentPage.playResult(jobId), id);
  t.diagnostic(`played: ${JSON.stringify(played)}`);
  assert.equal(played.status, 200);
  assert.equal(played.contentType, 'video/mp4');
  assert.equal(played.playError, undefined);
  assert.equal(played.videoWidth, want.width);
  assert.equal(played.videoHeight, want.height);
  assert.ok(Math.abs(played.duration - want.seconds) <= want.durationSlack,
    `duration ${played.duration}, wanted ${want.seconds} s`);
  assert.equal(played.ended, true);
  assert.ok(Math.abs(played.totalVideoFrames - want.seconds * want.fps) <= want.frameSlack,
    `${played.totalVideoFrames} frames played`);
}
