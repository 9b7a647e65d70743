// Benchmark on a link: 1920×1080 text being typed and scrolled at 15 fps
// from the host program to headless Chromium. Run beside tools/impaired-link
// (the host then runs on the link's far side) or on plain loopback. Prints
// delivered fps, freezes, capture-to-display latency, sent bitrate,
// retransmissions, key frames and the shown pictures' PSNR.
import fs from 'node:fs';
import os from 'node:os';
import { launchViewer } from '../../fakes/viewer/webrtc_viewer.mjs';
import { startHost, State, parseState, relaySignals, captureTimes, sendRateOf } from './host_process.mjs';
import { screenValueSource } from './screen_content.mjs';

const [hostExe, secondsArg, label = 'link'] = process.argv.slice(2);
const SECONDS = Number(secondsArg || 60), FPS = 15, W = 1920, H = 1080;
const ns = process.env.CORVEL_LINK_HOST_NS;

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
viewer = await launchViewer({ onSignal: (k, p) => host.command(`signal ${k} ${p}`) });
try {
  await viewer.page.addScriptTag({ content: screenValueSource });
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
  const after = { ...(await viewer.inbound()), at: Date.now() };
  const [pushed, convertUs, processCpuUs, paintUs] = done.rest.split(' ').map(Number);

  const captureMs = captureTimes(host.events.slice(mark));
  const origin = await viewer.timeOrigin();
  const frames = (await viewer.record()).frames.slice(framesBefore).filter((f) => captureMs.has(f.rtp));
  const latencies = frames.map((f) => origin + f.at - captureMs.get(f.rtp)).sort((a, b) => a - b);
  const pct = (p) => latencies.length ? latencies[Math.min(latencies.length - 1, Math.floor(p * latencies.length))] : NaN;
  const gaps = [];
  for (let i = 1; i < frames.length; ++i) gaps.push(frames[i].at - frames[i - 1].at);
  const freezes = gaps.filter((g) => g > 500);
  const quality = await viewer.page.evaluate(() => window.corvelQuality.samples);
  const psnr = quality.map((q) => q.psnr).sort((a, b) => a - b);
  const seconds = (after.at - before.at) / 1000;
  const inRun = sentLog.filter(([at]) => at >= before.at && at <= after.at);
  const sentBps = inRun.length > 1 ? (inRun.at(-1)[1] - inRun[0][1]) * 8 / ((inRun.at(-1)[0] - inRun[0][0]) / 1000) : NaN;
  const f2 = (v) => Number(v).toFixed(2);
  const d = (k) => (after[k] || 0) - (before[k] || 0);
  console.log(`== ${label}: ${os.cpus().length} cores, load ${os.loadavg().map(f2).join(' ')}`);
  console.log(`pushed ${pushed} frames of ${W}x${H} at ${FPS} fps over ${SECONDS} s; host CPU ${f2((processCpuUs - paintUs) / (SECONDS * 1e6) * 100)} % of one core without painting`);
  console.log(`delivered: ${f2(d('framesDecoded') / seconds)} fps decoded, ${f2(frames.length / seconds)} fps shown (requestVideoFrameCallback)`);
  console.log(`freezes (gaps over 500 ms between shown frames): ${freezes.length}, total ${f2(freezes.reduce((a, b) => a + b, 0))} ms, longest ${f2(Math.max(0, ...gaps))} ms; Chromium's own: ${d('freezeCount')}, ${f2(d('totalFreezesDuration') * 1000)} ms`);
  console.log(`capture to display: p50 ${f2(pct(0.5))} ms, p95 ${f2(pct(0.95))} ms (${latencies.length} frames matched by RTP timestamp)`);
  console.log(`sent ${f2(sentBps / 1e6)} Mbit/s of media (received ${f2(d('bytesReceived') * 8 / seconds / 1e6)} Mbit/s); last send-rate target ${targets.length ? f2(targets.at(-1) / 1e6) : 'start'} Mbit/s`);
  console.log(`retransmissions received ${d('retransmittedPacketsReceived')}, NACKs sent ${d('nackCount')}, packets lost ${d('packetsLost')}, PLIs ${d('pliCount')}, key frames decoded ${d('keyFramesDecoded')}`);
  console.log(`PSNR (luma, ${psnr.length} shown frames against their source): median ${f2(psnr[Math.floor(psnr.length / 2)] ?? NaN)} dB, worst ${f2(psnr[0] ?? NaN)} dB`);
} finally {
  await viewer.close();
  await host.quit();
}
