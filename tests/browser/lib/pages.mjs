// Serves the test page (page/index.html and page/client.js) the way a user's browser
// meets it: over plain http from a local port, or over https with a throwaway
// self-signed certificate made by openssl for the scenario. The same page plays the
// local tool, the hosted editor and a foreign site; only its origin differs.
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import http from 'node:http';
import https from 'node:https';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const pageDir = path.join(path.dirname(fileURLToPath(import.meta.url)), '..', 'page');
const files = {
  '/': ['index.html', 'text/html; charset=utf-8'],
  '/client.js': ['client.js', 'text/javascript; charset=utf-8'],
};

function handle(req, res) {
  const pathname = new URL(req.url, 'http://x').pathname;
  if (pathname === '/favicon.ico') {
    // Keeps the browser's console free of a 404 that a failing test would show.
    res.writeHead(204);
    res.end();
    return;
  }
  const entry = files[pathname];
  if (!entry) {
    res.writeHead(404, { 'Content-Type': 'text/plain' });
    res.end('not found\n');
    return;
  }
  res.writeHead(200, { 'Content-Type': entry[1], 'Cache-Control': 'no-store' });
  res.end(fs.readFileSync(path.join(pageDir, entry[0])));
}

// A key and certificate valid for the given host names, in dir.
export function makeCertificate(dir, hosts) {
  const key = path.join(dir, 'key.pem');
  const cert = path.join(dir, 'cert.pem');
  execFileSync('openssl', [
    'req', '-x509', '-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:prime256v1', '-nodes',
    '-keyout', key, '-out', cert, '-days', '1', '-subj', `/CN=${hosts[0]}`,
    '-addext', `subjectAltName=${hosts.map((h) => `DNS:${h}`).join(',')}`,
  ], { stdio: ['ignore', 'ignore', 'pipe'] });
  return { key: fs.readFileSync(key), cert: fs.readFileSync(cert) };
}

// Starts a page server on 127.0.0.1:port (0 picks a free port); tls = {key, cert} for
// https. Resolves { port, close() }.
export async function servePage({ port = 0, tls = null } = {}) {
  const server = tls ? https.createServer(tls, handle) : http.createServer(handle);
  await new Promise((resolve, reject) => {
    server.once('error', (e) => reject(new Error(
      `page server cannot listen on 127.0.0.1:${port}: ${e.message}` +
      (e.code === 'EACCES' ? ' (port 443 needs root or CAP_NET_BIND_SERVICE)' : ''))));
    server.listen(port, '127.0.0.1', resolve);
  });
  return {
    port: server.address().port,
    close: () => new Promise((resolve) => {
      server.closeAllConnections?.();
      server.close(() => resolve());
    }),
  };
}
