// The browser's own WebRTC stack as a reference sender for the link
// benchmark: headless Chromium in the host's network namespace answers the
// viewer's offer with its fake camera, which loops a Y4M file of the same
// screen frames the host sends (screen_y4m.mjs).
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { createRequire } from 'node:module';

// playwright-core as the viewer fake has it installed.
const { chromium } = createRequire(new URL('../../fakes/viewer/package.json', import.meta.url))('playwright-core');

const PAGE = `<!doctype html><meta charset="utf-8"><title>reference sender</title><script>
'use strict';
let pc = null;
window.sender = {
  // The viewer's offer in, the answer out; candidates go to corvelSignal.
  async answer(offerJson, { maxBitrate, maxFramerate }) {
    pc = new RTCPeerConnection({ iceServers: [] });
    pc.onicecandidate = (e) => {
      if (e.candidate && e.candidate.candidate) window.corvelSignal('ICE', JSON.stringify(e.candidate.toJSON()));
    };
    pc.ondatachannel = (e) => { window.channel = e.channel; };
    await pc.setRemoteDescription(JSON.parse(offerJson));
    const stream = await navigator.mediaDevices.getUserMedia(
      { video: { width: 1920, height: 1080, frameRate: maxFramerate } });
    const track = stream.getVideoTracks()[0];
    // What a browser does with a shared screen of text.
    track.contentHint = 'text';
    const video = pc.getTransceivers().find((t) => t.receiver.track.kind === 'video');
    await video.sender.replaceTrack(track);
    video.direction = 'sendonly';
    const vp8 = RTCRtpSender.getCapabilities('video').codecs.filter((c) => /VP8|rtx/i.test(c.mimeType));
    video.setCodecPreferences(vp8);
    await pc.setLocalDescription(await pc.createAnswer());
    const p = video.sender.getParameters();
    p.degradationPreference = 'maintain-resolution';
    p.encodings[0].maxBitrate = maxBitrate;
    p.encodings[0].maxFramerate = maxFramerate;
    await video.sender.setParameters(p);
    return JSON.stringify({ type: 'answer', sdp: pc.localDescription.sdp });
  },
  async apply(kind, payload) {
    if (kind === 'ICE') await pc.addIceCandidate(JSON.parse(payload));
  },
  async outbound() {
    const stats = await pc.getStats();
    for (const s of stats.values())
      if (s.type === 'outbound-rtp' && s.kind === 'video')
        return { bytesSent: s.bytesSent || 0, retransmittedPacketsSent: s.retransmittedPacketsSent || 0,
                 nackCount: s.nackCount || 0, pliCount: s.pliCount || 0, keyFramesEncoded: s.keyFramesEncoded || 0,
                 framesEncoded: s.framesEncoded || 0, frameWidth: s.frameWidth, frameHeight: s.frameHeight,
                 targetBitrate: s.targetBitrate, qualityLimitationReason: s.qualityLimitationReason,
                 timestamp: s.timestamp };
    return { bytesSent: 0 };
  },
  close() { if (pc) pc.close(); },
};
</script>`;

// CPU seconds of the processes whose command line holds marker, and of all
// their descendants (Linux /proc).
export function treeCpuSeconds(marker) {
  const parent = new Map(), cpu = new Map(), roots = new Set();
  for (const name of fs.readdirSync('/proc')) {
    if (!/^\d+$/.test(name)) continue;
    try {
      const stat = fs.readFileSync(`/proc/${name}/stat`, 'utf8');
      const f = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
      parent.set(Number(name), Number(f[1]));
      cpu.set(Number(name), Number(f[11]) + Number(f[12]));
      if (fs.readFileSync(`/proc/${name}/cmdline`, 'utf8').includes(marker)) roots.add(Number(name));
    } catch { /* gone meanwhile */ }
  }
  const inTree = (pid) => {
    for (let p = pid, hops = 0; p > 1 && hops < 64; p = parent.get(p) ?? 0, ++hops) if (roots.has(p)) return true;
    return false;
  };
  let ticks = 0;
  for (const [pid, t] of cpu) if (inTree(pid)) ticks += t;
  return ticks / 100;  // USER_HZ
}

// netns: where Chromium runs; y4m: the file its camera loops; onSignal(kind,
// payload): the sender's candidates for the viewer.
export async function launchReferenceSender({ netns, y4m, onSignal,
                                              executablePath = process.env.CORVEL_CHROMIUM || '/usr/bin/chromium' }) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'corvel-reference-'));
  // Chromium in the other namespace: a wrapper playwright can start.
  const wrapper = path.join(dir, 'chromium');
  fs.writeFileSync(wrapper, `#!/bin/sh\nexec ip netns exec '${netns}' '${executablePath}' "$@"\n`, { mode: 0o755 });
  const cameraArg = `--use-file-for-fake-video-capture=${path.resolve(y4m)}`;
  const browser = await chromium.launch({
    executablePath: netns ? wrapper : executablePath, headless: true,
    args: ['--headless', '--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
           '--disable-component-update', '--disable-sync', '--use-fake-ui-for-media-stream',
           '--use-fake-device-for-media-stream', cameraArg],
  });
  const origin = 'http://127.0.0.1';
  const context = await browser.newContext();
  await context.grantPermissions(['camera', 'microphone'], { origin });
  const page = await context.newPage();
  // The page comes from here, not over the link: the sender's namespace
  // reaches nothing of this one but the viewer.
  await page.route(`${origin}/**`, (route) => route.fulfill({ contentType: 'text/html', body: PAGE }));
  await page.exposeFunction('corvelSignal', (kind, payload) => onSignal && onSignal(kind, payload));
  await page.goto(`${origin}/`);
  const call = (fn, ...args) => page.evaluate(([name, a]) => window.sender[name](...a), [fn, args]);
  return {
    page,
    answer: (offer, options) => call('answer', offer, options),
    apply: (kind, payload) => call('apply', kind, payload),
    outbound: () => call('outbound'),
    // The browser's processes (its main one and every child).
    cpuSeconds: () => treeCpuSeconds(cameraArg),
    async close() {
      await call('close').catch(() => {});
      await browser.close().catch(() => {});
      fs.rmSync(dir, { recursive: true, force: true });
    },
  };
}
