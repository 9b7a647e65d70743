// Benchmark: 1920×1080 screen-like frames at 15 fps for 30 s from the host
// program to headless Chromium; prints CPU per frame, delivered fps,
// bitrate and capture-to-receive latency matched by RTP timestamp.
import os from 'node:os';
import { launchViewer } from '../../fakes/viewer/webrtc_viewer.mjs';
import { startHost, State, parseState, relaySignals, captureTimes } from './host_process.mjs';

const [hostExe, secondsArg] = process.argv.slice(2);
const SECONDS = Number(secondsArg || 30), FPS = 15, W = 1920, H = 1080;

const host = startHost(hostExe, {
  onEvent: relaySignals(() => viewer),
});
let viewer = null;
viewer = await launchViewer({ onSignal: (k, p) => host.command(`signal ${k} ${p}`) });
try {
  host.command('start');
  await host.waitFor((e) => e.name === 'started');
  host.command(`signal OFFER ${await viewer.offer()}`);
  await host.waitFor((e) => e.name === 'state' && parseState(e.rest)[0] === State.CONNECTED);
  await viewer.page.waitForFunction(() => window.viewer.state().dc === 'open', null, { timeout: 20000 });

  const mark = host.events.length;
  const before = { ...(await viewer.inbound()), at: Date.now() };
  host.command(`frames ${FPS} ${SECONDS} ${W} ${H} 1`);
  const done = await host.waitFor((e) => e.name === 'frames-done', { from: mark, timeoutMs: (SECONDS + 30) * 1000 });
  await new Promise((r) => setTimeout(r, 500));
  const after = { ...(await viewer.inbound()), at: Date.now() };
  const [pushed, convertUs, processCpuUs, paintUs] = done.rest.split(' ').map(Number);

  const captureMs = captureTimes(host.events.slice(mark));
  const origin = await viewer.timeOrigin();
  const { frames } = await viewer.record();
  const latencies = frames
    .filter((f) => captureMs.has(f.rtp) && f.receiveTime !== undefined)
    .map((f) => origin + f.receiveTime - captureMs.get(f.rtp))
    .sort((a, b) => a - b);
  const pct = (p) => latencies.length ? latencies[Math.min(latencies.length - 1, Math.floor(p * latencies.length))] : NaN;
  const seconds = (after.at - before.at) / 1000;
  const sendCpuUs = processCpuUs - paintUs - convertUs;
  const f2 = (v) => v.toFixed(2);
  console.log(`machine: ${os.cpus().length} cores (${os.cpus()[0].model})`);
  console.log(`pushed: ${pushed} frames of ${W}x${H} at ${FPS} fps over ${SECONDS} s`);
  console.log(`conversion (BGRA to I420, PushFrame): ${f2(convertUs / pushed / 1000)} ms CPU per frame`);
  console.log(`encoding and sending (rest of the host process): ${f2(sendCpuUs / pushed / 1000)} ms CPU per frame`);
  console.log(`host CPU without the synthetic desktop: ${f2((processCpuUs - paintUs) / (SECONDS * 1e6) * 100)} % of one core`);
  console.log(`delivered at the viewer: ${f2((after.framesDecoded - before.framesDecoded) / seconds)} fps ` +
              `(${after.framesDecoded - before.framesDecoded} frames decoded in ${f2(seconds)} s)`);
  console.log(`bitrate: ${f2((after.bytesReceived - before.bytesReceived) * 8 / seconds / 1e6)} Mbit/s`);
  console.log(`capture to receive: p50 ${f2(pct(0.5))} ms, p95 ${f2(pct(0.95))} ms ` +
              `(${latencies.length} frames matched by RTP timestamp)`);
} finally {
  await viewer.close();
  await host.quit();
}
