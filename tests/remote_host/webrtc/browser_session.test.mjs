// The transport against an unmodified browser as the technician's viewer:
// the test relays signals between the page and the host program as the
// central service would. Run inside a network namespace with only loopback.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { launchViewer } from '../../fakes/viewer/webrtc_viewer.mjs';
import { startHost, State, parseState } from './host_process.mjs';
import { execFileSync } from 'node:child_process';

const HOST = process.env.CORVEL_TRANSPORT_HOST;
const Type = { DIRECT: 1 };
const Proto = { UDP: 1 };

// Host and viewer joined: the host answers the viewer's offer.
async function openSession({ offer: offerOptions } = {}) {
  const host = startHost(HOST, {
    onEvent(e) {
      if (e.name !== 'signal') return;
      const sp = e.rest.indexOf(' ');
      const kind = sp < 0 ? e.rest : e.rest.slice(0, sp);
      const payload = sp < 0 ? '' : e.rest.slice(sp + 1);
      session.relay = session.relay.then(() => session.viewer && session.viewer.apply(kind, payload)).catch(() => {});
    },
  });
  const session = { host, viewer: null, relay: Promise.resolve() };
  session.viewer = await launchViewer({ onSignal: (kind, payload) => host.command(`signal ${kind} ${payload}`) });
  host.command('start');
  assert.equal((await host.waitFor((e) => e.name === 'started')).rest, '1');
  const offer = await session.viewer.offer(offerOptions);
  host.command(`signal OFFER ${offer}`);
  await host.waitFor((e) => e.name === 'state' && parseState(e.rest)[0] === State.CONNECTED);
  await session.viewer.page.waitForFunction(() => window.viewer.state().dc === 'open', null, { timeout: 20000 });
  session.close = async () => {
    await session.viewer.close();
    return host.quit();
  };
  return session;
}

const stateNow = (host) => parseState(host.events.filter((e) => e.name === 'state').at(-1).rest);

test('the viewer connects directly over UDP and gets the desktop with per-frame geometry', async () => {
  const { host, viewer, close } = await openSession();
  try {
    await host.waitFor((e) => e.name === 'state' && parseState(e.rest)[1] === Type.DIRECT);
    assert.deepEqual(stateNow(host), [State.CONNECTED, Type.DIRECT, Proto.UDP]);
    // VP8 alone in the answer; the audio m-line inactive.
    const { directions, videoCodecs, video } = await viewer.negotiated();
    assert.deepEqual(directions, [['video', 'recvonly'], ['audio', 'inactive']]);
    assert.deepEqual([...new Set(videoCodecs)].filter((c) => c !== 'rtx'), ['VP8']);
    // Lost packets are asked for again and resent on their own payload.
    const vp8 = video.match(/a=rtpmap:(\d+) VP8\/90000/)[1];
    assert.match(video, new RegExp(`a=rtcp-fb:${vp8} nack\r\n`));
    assert.match(video, new RegExp(`a=rtpmap:\\d+ rtx/90000\r\na=fmtp:\\d+ apt=${vp8}\r\n`));
    assert.match(video, /a=ssrc-group:FID \d+ \d+/);
    // The desktop's stream id (webrtcbin names the track after its transceiver).
    assert.match(video, /a=ssrc:\d+ msid:corvel-screen \S+\r\n/);

    // Control texts both ways.
    host.command('send {"type":"INPUT_STATUS","ok":true}');
    assert.equal((await host.waitFor((e) => e.name === 'sent')).rest, '1');
    await viewer.page.waitForFunction(() => window.viewer.record().messages.some((m) => m.text.includes('INPUT_STATUS')));
    await viewer.send('{"type":"REQUEST_LAYOUT"}');
    await host.waitFor((e) => e.name === 'message' && e.rest === '{"type":"REQUEST_LAYOUT"}');

    // A moving desktop at 15 fps for 4 s, each frame announced by FRAME_GEOMETRY.
    const before = await viewer.inbound();
    const mark = host.events.length;
    host.command('frames 15 4 640 360 5');
    await host.waitFor((e) => e.name === 'frames-done', { from: mark });
    await viewer.page.waitForFunction(
      (n) => window.viewer.record().frames.length >= n, 20, { timeout: 10000 });
    // Decoding may trail the last push by a few frames on a loaded machine.
    let after = await viewer.inbound();
    for (let i = 0; i < 30 && after.framesDecoded - before.framesDecoded < 60; ++i) {
      await new Promise((r) => setTimeout(r, 100));
      after = await viewer.inbound();
    }
    const decoded = after.framesDecoded - before.framesDecoded;
    assert.ok(decoded >= 54, `decoded ${decoded} of 60 frames`);
    assert.equal(after.frameWidth, 640);

    const pushed = new Set(host.events.slice(mark).filter((e) => e.name === 'frame').map((e) => Number(e.rest.split(' ')[0])));
    const { frames, messages } = await viewer.record();
    const geometry = messages
      .filter((m) => m.text.startsWith('{"type":"FRAME_GEOMETRY"'))
      .map((m) => ({ ...JSON.parse(m.text), at: m.at, text: m.text }));
    assert.ok(geometry.length > 0);
    for (const g of geometry) assert.equal(g.text, `{"type":"FRAME_GEOMETRY","revision":5,"rtp":${g.rtp}}`);
    const seen = frames.filter((f) => pushed.has(f.rtp));
    assert.ok(seen.length >= 20, `${seen.length} frames seen with a pushed rtp`);
    for (const f of frames) {
      assert.ok(pushed.has(f.rtp), `rtp ${f.rtp} of a shown frame is not 90 x a capture millisecond`);
      const g = geometry.find((m) => m.rtp === f.rtp);
      assert.ok(g, `no FRAME_GEOMETRY for rtp ${f.rtp}`);
      assert.ok(g.at <= f.at, `FRAME_GEOMETRY for ${f.rtp} arrived after its frame`);
    }
  } finally {
    await close();
  }
});

test('an offer whose VP8 payload carries parameters is answered with VP8 and gets frames', async () => {
  const { host, viewer, close } = await openSession({ offer: { vp8Fmtp: 'max-fs=12288;max-fr=60' } });
  try {
    const { directions, video } = await viewer.negotiated();
    assert.deepEqual(directions[0], ['video', 'recvonly']);
    assert.match(video, /a=rtpmap:\d+ VP8\/90000/);
    assert.match(video, /a=sendonly/);
    const before = await viewer.inbound();
    const mark = host.events.length;
    host.command('frames 15 1 320 180 0');
    await host.waitFor((e) => e.name === 'frames-done', { from: mark });
    await viewer.page.waitForFunction(
      (n) => window.viewer.record().frames.length >= n, 3, { timeout: 10000 });
    assert.ok((await viewer.inbound()).framesDecoded > before.framesDecoded);
  } finally {
    await close();
  }
});

test('the viewer closing its connection makes the state leave CONNECTED', async () => {
  const { host, viewer, close } = await openSession();
  try {
    const mark = host.events.length;
    await viewer.closePeer();
    await host.waitFor((e) => e.name === 'state' && parseState(e.rest)[0] !== State.CONNECTED,
      { from: mark, timeoutMs: 30000 });
  } finally {
    await close();
  }
});

test('a viewer that vanishes ends the session FAILED', async () => {
  const { host, viewer, close } = await openSession();
  try {
    const mark = host.events.length;
    const started = Date.now();
    // The browser dies with all its processes, without a word to the host.
    const children = execFileSync('ps', ['-o', 'pid=,comm=', '--ppid', String(process.pid)], { encoding: 'utf8' });
    const browsers = children.split('\n').map((l) => l.trim().split(/\s+/)).filter(([, comm]) => comm === 'chromium');
    assert.ok(browsers.length > 0, children);
    for (const [pid] of browsers) process.kill(-Number(pid), 'SIGKILL');
    await host.waitFor((e) => e.name === 'state' && parseState(e.rest)[0] === State.FAILED,
      { from: mark, timeoutMs: 35000 });
    assert.ok(Date.now() - started < 31000);
  } finally {
    await close();
  }
});

test('Stop tears the session down and a second Start serves a new viewer', async () => {
  const first = await openSession();
  const { host } = first;
  try {
    host.command('stop');
    await host.waitFor((e) => e.name === 'stopped');
    assert.deepEqual(stateNow(host), [State.DISCONNECTED, 0, 0]);
    await first.viewer.close();

    // The same process, a fresh viewer.
    first.viewer = null;
    const second = await launchViewer({ onSignal: (kind, payload) => host.command(`signal ${kind} ${payload}`) });
    first.viewer = second;
    const mark = host.events.length;
    host.command('start');
    assert.equal((await host.waitFor((e) => e.name === 'started', { from: mark })).rest, '1');
    host.command(`signal OFFER ${await second.offer()}`);
    await host.waitFor((e) => e.name === 'state' && parseState(e.rest)[0] === State.CONNECTED, { from: mark });
    host.command('frames 15 1 320 180 0');
    await second.page.waitForFunction(() => window.viewer.record().frames.length >= 3, null, { timeout: 10000 });
  } finally {
    await first.close();
  }
});

test('Stop while a message callback runs waits for it and no callback follows', async () => {
  const { host, viewer, close } = await openSession();
  try {
    host.command('block-next-message 400');
    const mark = host.events.length;
    await viewer.send('{"type":"SLOW"}');
    await host.waitFor((e) => e.name === 'message', { from: mark });
    host.command('stop');
    await host.waitFor((e) => e.name === 'stopped', { from: mark });
    const names = host.events.slice(mark).map((e) => e.name);
    assert.ok(names.indexOf('blocked-callback-done') >= 0 && names.indexOf('blocked-callback-done') < names.indexOf('stopped'));
    // What the viewer sends now reaches no callback.
    await viewer.send('{"type":"LATE"}').catch(() => {});
    host.command('send {"type":"AFTER"}');
    assert.equal((await host.waitFor((e) => e.name === 'sent', { from: mark })).rest, '0');
    assert.ok(!host.events.some((e) => e.name === 'callback-after-stop'));
  } finally {
    await close();
  }
});
