// Benchmark on a link: 1920×1080 text being typed and scrolled at 15 fps
// from the host program to headless Chromium, then the same frames from the
// browser's own WebRTC stack (its fake camera looping a Y4M file of them,
// CORVEL_BENCH_Y4M) over the same link to the same kind of viewer. Run
// beside tools/impaired-link (the senders then run on the link's far side)
// or on plain loopback. Prints per sender delivered fps, freezes,
// capture-to-display latency, sent bitrate, retransmissions, key frames,
// the shown pictures' PSNR and the sender's CPU, and the two side by side.
import fs from 'node:fs';
import os from 'node:os';
import { launchViewer } from '../../fakes/viewer/webrtc_viewer.mjs';
import { startHost, State, parseState, relaySignals, captureTimes, sendRateOf } from './host_process.mjs';
import { launchReferenceSender } from './reference_sender.mjs';
import { screenValueSource } from './screen_content.mjs';

const [hostExe, secondsArg, label = 'link'] = process.argv.slice(2);
const SECONDS = Number(secondsArg || 60), FPS = 15, W = 1920, H = 1080, MAX_BPS = 12_000_000;
const ns = process.env.CORVEL_LINK_HOST_NS;
const y4m = process.env.CORVEL_BENCH_Y4M;
const f2 = (v) => Number(v).toFixed(2);

async function openViewer(onSignal) {
  const viewer = await launchViewer({ onSignal });
  await viewer.page.addScriptTag({ content: screenValueSource });
  return viewer;
}

// What the viewer saw between two snapshots. latencyOf(frame): capture to
// display in ms, or undefined for a frame not to count.
async function viewerFigures(viewer, before, framesBefore, latencyOf) {
  const after = { ...(await viewer.inbound()), at: Date.now() };
  const seconds = (after.at - before.at) / 1000;
  const shown = (await viewer.record()).frames.slice(framesBefore);
  const counted = shown.filter((f) => latencyOf(f) !== undefined);
  const latencies = counted.map(latencyOf).sort((a, b) => a - b);
  const pct = (p) => latencies.length ? latencies[Math.min(latencies.length - 1, Math.floor(p * latencies.length))] : NaN;
  const gaps = [];
  for (let i = 1; i < counted.length; ++i) gaps.push(counted[i].at - counted[i - 1].at);
  const freezes = gaps.filter((g) => g > 500);
  const quality = await viewer.page.evaluate(() => window.corvelQuality.samples);
  const psnr = quality.map((q) => q.psnr).sort((a, b) => a - b);
  const d = (k) => (after[k] || 0) - (before[k] || 0);
  return {
    seconds, after,
    decodedFps: d('framesDecoded') / seconds, shownFps: counted.length / seconds,
    freezes: freezes.length, freezeMs: freezes.reduce((a, b) => a + b, 0), longestGapMs: Math.max(0, ...gaps),
    chromeFreezes: d('freezeCount'), chromeFreezeMs: d('totalFreezesDuration') * 1000,
    p50: pct(0.5), p95: pct(0.95), matched: latencies.length,
    receivedBps: d('bytesReceived') * 8 / seconds,
    rtx: d('retransmittedPacketsReceived'), nacks: d('nackCount'), lost: d('packetsLost'), plis: d('pliCount'),
    keyFrames: d('keyFramesDecoded'),
    psnrMedian: psnr[Math.floor(psnr.length / 2)] ?? NaN, psnrWorst: psnr[0] ?? NaN, psnrSamples: psnr.length,
  };
}

function printSender(name, r, notes) {
  console.log(`-- ${name}`);
  console.log(`delivered: ${f2(r.decodedFps)} fps decoded, ${f2(r.shownFps)} fps shown (requestVideoFrameCallback)`);
  console.log(`freezes (gaps over 500 ms between shown frames): ${r.freezes}, total ${f2(r.freezeMs)} ms, longest ${f2(r.longestGapMs)} ms; Chromium's own: ${r.chromeFreezes}, ${f2(r.chromeFreezeMs)} ms`);
  console.log(`capture to display: p50 ${f2(r.p50)} ms, p95 ${f2(r.p95)} ms (${r.matched} frames)`);
  console.log(`sent ${f2(r.sentBps / 1e6)} Mbit/s of media (received ${f2(r.receivedBps / 1e6)} Mbit/s)${notes.rate || ''}`);
  console.log(`retransmissions received ${r.rtx}, NACKs sent ${r.nacks}, packets lost ${r.lost}, PLIs ${r.plis}, key frames decoded ${r.keyFrames}`);
  console.log(`PSNR (luma, ${r.psnrSamples} shown frames against their source): median ${f2(r.psnrMedian)} dB, worst ${f2(r.psnrWorst)} dB`);
  console.log(`sender CPU ${f2(r.cpuPercent)} % of one core${notes.cpu || ''}`);
}

async function hostRun() {
  const logFile = process.env.CORVEL_BENCH_LOG ? fs.openSync(process.env.CORVEL_BENCH_LOG, 'w') : null;
  const sentLog = [];  // [ms, bytes sent] from the engine's feedback lines
  const targets = [];
  let viewer = null;
  const host = startHost(ns ? 'ip' : hostExe, {
    args: ns ? ['netns', 'exec', ns, hostExe] : [],
    env: { ...process.env, GST_DEBUG: 'corvel-engine:6', GST_DEBUG_NO_COLOR: '1' },
    onLog(line) {
      if (logFile !== null) fs.writeSync(logFile, line + '\n');
      const m = line.match(/feedback: .* sent \d+ packets (\d+) bytes/);
      if (m) sentLog.push([Date.now(), Number(m[1])]);
      const rate = sendRateOf(line);
      if (rate !== null) targets.push(rate);
    },
    onEvent: relaySignals(() => viewer),
  });
  viewer = await openViewer((k, p) => host.command(`signal ${k} ${p}`));
  try {
    host.command('start');
    await host.waitFor((e) => e.name === 'started');
    host.command(`signal OFFER ${await viewer.offer()}`);
    await host.waitFor((e) => e.name === 'state' && parseState(e.rest)[0] === State.CONNECTED, { timeoutMs: 30000 });
    await viewer.page.waitForFunction(() => window.viewer.state().dc === 'open', null, { timeout: 20000 });

    const mark = host.events.length;
    const before = { ...(await viewer.inbound()), at: Date.now() };
    const framesBefore = (await viewer.record()).frames.length;
    host.command(`frames ${FPS} ${SECONDS} ${W} ${H} 1 screen`);
    const done = await host.waitFor((e) => e.name === 'frames-done', { from: mark, timeoutMs: (SECONDS + 60) * 1000 });
    const [pushed, , processCpuUs, paintUs] = done.rest.split(' ').map(Number);
    const captureMs = captureTimes(host.events.slice(mark));
    const origin = await viewer.timeOrigin();
    const r = await viewerFigures(viewer, before, framesBefore,
                                  (f) => captureMs.has(f.rtp) ? origin + f.at - captureMs.get(f.rtp) : undefined);
    const inRun = sentLog.filter(([at]) => at >= before.at && at <= r.after.at);
    r.sentBps = inRun.length > 1 ? (inRun.at(-1)[1] - inRun[0][1]) * 8 / ((inRun.at(-1)[0] - inRun[0][0]) / 1000) : NaN;
    r.cpuPercent = (processCpuUs - paintUs) / (SECONDS * 1e6) * 100;
    console.log(`host: pushed ${pushed} frames of ${W}x${H} at ${FPS} fps over ${SECONDS} s`);
    printSender('host (this engine)', r, {
      rate: `; last send-rate target ${targets.length ? f2(targets.at(-1) / 1e6) : 'start'} Mbit/s`,
      cpu: ' (the host process, without painting the frames)',
    });
    return r;
  } finally {
    await viewer.close();
    await host.quit();
  }
}

async function browserRun() {
  let viewer = null, sender = null, senderReady;
  const ready = new Promise((resolve) => { senderReady = resolve; });
  let toSender = Promise.resolve(), toViewer = Promise.resolve();
  viewer = await openViewer((k, p) => {
    toSender = toSender.then(async () => { await ready; await sender.apply(k, p); }).catch(() => {});
  });
  try {
    sender = await launchReferenceSender({
      netns: ns, y4m,
      onSignal: (k, p) => { toViewer = toViewer.then(() => viewer.apply(k, p)).catch(() => {}); },
    });
    await viewer.page.evaluate(() => { window.corvelQuality.fromBarcode = true; });
    const answer = await sender.answer(await viewer.offer(), { maxBitrate: MAX_BPS, maxFramerate: FPS });
    senderReady();
    await viewer.apply('ANSWER', answer);
    await viewer.page.waitForFunction(() => window.viewer.state().dc === 'open', null, { timeout: 30000 });

    const before = { ...(await viewer.inbound()), at: Date.now() };
    const framesBefore = (await viewer.record()).frames.length;
    const sentBefore = await sender.outbound(), cpuBefore = sender.cpuSeconds();
    await new Promise((resolve) => setTimeout(resolve, SECONDS * 1000));
    const sentAfter = await sender.outbound(), cpuAfter = sender.cpuSeconds();
    const r = await viewerFigures(viewer, before, framesBefore,
                                  (f) => f.captureTime !== undefined ? f.at - f.captureTime : undefined);
    r.sentBps = (sentAfter.bytesSent - sentBefore.bytesSent) * 8 / r.seconds;
    r.cpuPercent = (cpuAfter - cpuBefore) / r.seconds * 100;
    printSender('browser (Chromium\'s own stack, fake camera)', r, {
      rate: `; ${sentAfter.frameWidth}x${sentAfter.frameHeight} sent, ${sentAfter.keyFramesEncoded - sentBefore.keyFramesEncoded} key frames encoded, last target ${f2((sentAfter.targetBitrate || NaN) / 1e6)} Mbit/s, limited by ${sentAfter.qualityLimitationReason}`,
      cpu: ' (all of its processes, the camera reading the file included)',
    });
    return r;
  } finally {
    await viewer.close();
    if (sender) await sender.close();
  }
}

console.log(`== ${label}: ${os.cpus().length} cores, load ${os.loadavg().map(f2).join(' ')}`);
const host = await hostRun();
const browser = y4m ? await browserRun() : null;
if (browser) {
  const columns = [
    ['fps shown', 'shownFps'], ['freezes', 'freezes'], ['longest gap ms', 'longestGapMs'], ['p50 ms', 'p50'],
    ['p95 ms', 'p95'], ['sent Mbit/s', 'sentBps', 1e-6], ['rtx', 'rtx'], ['NACKs', 'nacks'], ['lost', 'lost'],
    ['PLIs', 'plis'], ['key frames', 'keyFrames'], ['PSNR dB', 'psnrMedian'], ['CPU %', 'cpuPercent'],
  ];
  const width = 15;
  const cell = (r, [, k, scale = 1]) => f2(r[k] * scale).padStart(width);
  console.log(`-- side by side (${label})`);
  console.log('sender      ' + columns.map(([name]) => name.padStart(width)).join(''));
  console.log('host        ' + columns.map((c) => cell(host, c)).join(''));
  console.log('browser     ' + columns.map((c) => cell(browser, c)).join(''));
  console.log('host/browser' + columns.map(([, k]) => (browser[k] ? f2(host[k] / browser[k]) : '-').padStart(width)).join(''));
}
