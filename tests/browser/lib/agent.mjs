// The real agent binary for browser scenarios: a copy runs from a folder of its own, with
// a private temporary folder so that its job folders and upload spill files can be
// counted without seeing those of anything else on the machine. ffmpeg and ffprobe come
// from PATH. One agent per scenario file; stop() and the process exit hook both kill it.
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import net from 'node:net';
import path from 'node:path';

export const agentHost = '127.0.0.1';
export const agentPort = 47701;
export const agentUrl = `http://${agentHost}:${agentPort}`;

const readyTimeoutMs = 20000;
const pollMs = 50;

const running = new Set();
process.on('exit', () => {
  for (const child of running) child.kill('SIGKILL');
});
// A signal would end the process without 'exit' handlers; turn it into an exit.
for (const [signal, number] of [['SIGINT', 2], ['SIGTERM', 15], ['SIGHUP', 1]]) {
  process.on(signal, () => process.exit(128 + number));
}

// Resolves true when something accepts connections on the agent's fixed port.
export function portTaken() {
  return new Promise((resolve) => {
    const socket = net.connect({ host: agentHost, port: agentPort });
    socket.once('connect', () => { socket.destroy(); resolve(true); });
    socket.once('error', () => resolve(false));
  });
}

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// What requests left in the agent's temporary folder: its job folders, and the files in
// its spill folder (named "spill-folder/file"), which itself stays while the agent runs.
export function leftovers(agent) {
  const out = [];
  for (const name of fs.readdirSync(agent.tmpDir)) {
    if (name.startsWith('quarn-spill-')) {
      for (const spilt of fs.readdirSync(path.join(agent.tmpDir, name))) out.push(`${name}/${spilt}`);
    } else {
      out.push(name);
    }
  }
  return out.sort();
}

// Copies the binary into <workDir>/agent and starts it there.
export async function startAgent(binary, workDir) {
  if (await portTaken()) {
    throw new Error(`port ${agentPort} on ${agentHost} is already in use by another program; ` +
                    'stop it (another agent or test run?) and try again');
  }
  const binDir = path.join(workDir, 'agent');
  const tmpDir = path.join(workDir, 'agent-tmp');
  fs.mkdirSync(binDir, { recursive: true });
  fs.mkdirSync(tmpDir, { recursive: true });
  const exe = path.join(binDir, path.basename(binary));
  fs.copyFileSync(binary, exe);
  fs.chmodSync(exe, 0o755);

  const child = spawn(exe, [], {
    cwd: binDir,
    env: { ...process.env, TMPDIR: tmpDir },
    stdio: ['ignore', 'ignore', 'pipe'],
  });
  running.add(child);
  const agent = { child, binDir, tmpDir, log: '', exited: null, token: '' };
  child.stderr.setEncoding('utf8');
  child.stderr.on('data', (d) => { agent.log += d; });
  const exited = new Promise((resolve) => {
    child.once('exit', (code, signal) => {
      running.delete(child);
      agent.exited = { code, signal };
      resolve();
    });
  });
  agent.stop = async () => {
    if (!agent.exited) {
      child.kill('SIGKILL');
      await exited;
    }
  };

  // Ready when it answers /health and the token it wrote opens the job routes: that
  // proves the answer came from this process and not from another one on the port.
  const tokenFile = path.join(binDir, 'agent-token.txt');
  const deadline = Date.now() + readyTimeoutMs;
  while (Date.now() < deadline) {
    if (agent.exited) break;
    if (fs.existsSync(tokenFile)) {
      agent.token = fs.readFileSync(tokenFile, 'utf8').trim();
      try {
        const r = await fetch(`${agentUrl}/job/none`, { headers: { 'X-QUARN-Token': agent.token } });
        await r.text();
        if (r.status === 404) return agent;
      } catch {
        // not listening yet
      }
    }
    await sleep(pollMs);
  }
  await agent.stop();
  throw new Error(`agent did not become ready (exit ${JSON.stringify(agent.exited)}); log:\n${agent.log}`);
}
