// What a page does with the agent: health check, uploads with FormData, polling, and
// playing the result from a blob. The token comes from the page's query string (?token=),
// the way a user pastes it into a local tool; the hosted editor has none. Every exchange
// with the agent is kept in agentPage.seen so that a failing test can show it.
'use strict';

(() => {
  const agent = 'http://127.0.0.1:47701';
  const token = new URLSearchParams(location.search).get('token') || '';
  const pollEveryMs = 100;
  const jobTimeoutMs = 60000;
  const playTimeoutMs = 30000;
  const seen = [];

  function mediaFile(name) {
    const file = [...document.getElementById('media').files].find((f) => f.name === name);
    if (!file) throw new Error(`no picked file named ${name}`);
    return file;
  }

  // One fetch to the agent. as: 'text' (parsed as JSON when it is) or 'blob'. Returns
  // { status, text, json } or { status, blob }, or { error } when the fetch itself failed.
  // noCors: an opaque request, as a foreign page can send one without any permission;
  // it cannot carry the token. withToken: a token to send instead of the page's own.
  async function exchange(step, path, {
    method = 'GET', body, as = 'text', noCors = false, quiet = false, withToken = token,
  } = {}) {
    const entry = { step, method, path };
    const init = { method, body };
    if (noCors) init.mode = 'no-cors';
    else if (withToken) init.headers = { 'X-QUARN-Token': withToken };
    try {
      const r = await fetch(agent + path, init);
      entry.status = r.status;
      entry.type = r.type;
      entry.contentType = r.headers.get('Content-Type');
      if (as === 'blob') {
        const blob = await r.blob();
        entry.size = blob.size;
        if (r.status !== 200) entry.text = await blob.text();
        if (!quiet) seen.push(entry);
        return { status: r.status, type: r.type, blob, contentType: entry.contentType };
      }
      entry.text = await r.text();
      let json = null;
      try { json = JSON.parse(entry.text); } catch { /* not JSON */ }
      if (!quiet || r.status !== 200) seen.push(entry);
      return { status: r.status, type: r.type, text: entry.text, json, contentType: entry.contentType };
    } catch (e) {
      entry.error = String(e);
      seen.push(entry);
      return { error: entry.error };
    }
  }

  function uploadBody(fields, files) {
    const form = new FormData();
    for (const [name, value] of Object.entries(fields)) form.append(name, value);
    for (const [name, fileName] of Object.entries(files)) {
      const file = mediaFile(fileName);
      form.append(name, file, file.name);
    }
    return form;
  }

  const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

  // Polls the job until it is "done" or "error"; keeps every progress value seen.
  async function waitDone(id) {
    const progress = [];
    const states = [];
    const deadline = Date.now() + jobTimeoutMs;
    while (Date.now() < deadline) {
      const r = await exchange('status', `/job/${id}`, { quiet: true });
      if (r.error || r.status !== 200 || !r.json) return { state: 'unreadable', progress, states, reply: r };
      progress.push(r.json.progress);
      if (states[states.length - 1] !== r.json.state) {
        states.push(r.json.state);
        seen.push({ step: 'status', path: `/job/${id}`, status: r.status, text: r.text });
      }
      if (r.json.state === 'done' || r.json.state === 'error') {
        return { state: r.json.state, error: r.json.error, progress, states };
      }
      await sleep(pollEveryMs);
    }
    return { state: 'timeout', progress, states };
  }

  function withTimeout(promise, ms, what) {
    let timer;
    const timeout = new Promise((_, reject) => {
      timer = setTimeout(() => reject(new Error(`${what}: no answer within ${ms} ms`)), ms);
    });
    return Promise.race([promise, timeout]).finally(() => clearTimeout(timer));
  }

  // Downloads the result as a blob and plays it to the end in a <video> element.
  async function playResult(id) {
    const r = await exchange('result', `/job/${id}/result`, { as: 'blob' });
    if (r.error || r.status !== 200) return { ...r, blob: undefined };
    const video = document.createElement('video');
    video.muted = true;
    document.getElementById('player').append(video);
    const failed = new Promise((_, reject) => {
      video.addEventListener('error', () => {
        reject(new Error(`<video> error ${video.error?.code}: ${video.error?.message}`));
      });
    });
    const next = (event) => Promise.race([
      new Promise((resolve) => video.addEventListener(event, resolve, { once: true })), failed]);
    const out = { status: r.status, contentType: r.contentType, blobType: r.blob.type, size: r.blob.size };
    try {
      const loaded = next('loadedmetadata');
      video.src = URL.createObjectURL(r.blob);
      await withTimeout(loaded, playTimeoutMs, 'loadedmetadata');
      Object.assign(out, {
        videoWidth: video.videoWidth, videoHeight: video.videoHeight, duration: video.duration,
      });
      const ended = next('ended');
      await withTimeout(Promise.race([video.play(), failed]), playTimeoutMs, 'play');
      await withTimeout(ended, playTimeoutMs, 'ended');
      const quality = video.getVideoPlaybackQuality();
      Object.assign(out, {
        ended: video.ended, endedAt: video.currentTime,
        totalVideoFrames: quality.totalVideoFrames, droppedVideoFrames: quality.droppedVideoFrames,
      });
    } catch (e) {
      Object.assign(out, {
        playError: String(e), currentTime: video.currentTime, readyState: video.readyState,
      });
    }
    return out;
  }

  window.agentPage = {
    seen,
    hasToken: token !== '',
    health: () => exchange('health', '/health'),
    status: (id) => exchange('status', `/job/${id}`),
    transcode: (fileName, { noCors = false, withToken = token } = {}) => exchange('transcode', '/transcode', {
      method: 'POST', noCors, withToken, body: uploadBody({}, { file: fileName }),
    }),
    render: (timeline, files, { noCors = false, withToken = token } = {}) => exchange('render', '/job', {
      method: 'POST', noCors, withToken, body: uploadBody({ timeline: JSON.stringify(timeline) }, files),
    }),
    waitDone,
    playResult,
  };
})();
