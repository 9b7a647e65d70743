// The transport on café-like uplinks: the host in a network namespace of
// its own behind the link tools/impaired-link makes, headless Chromium in
// this one. Desktop content is busier than the link carries, so only rate
// adaptation keeps the session usable. CORVEL_LINK_CASE names the case the
// link was made for: "limited" (2 Mbit/s, 40 ms each way, 2 % loss, a
// router buffer of 500 ms) or "deep-queue" (1 Mbit/s, 100 ms each way, 5 %
// loss, a router that queues for seconds).
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { createConnection } from 'node:net';
import { launchViewer } from '../../fakes/viewer/webrtc_viewer.mjs';
import { startHost, State, parseState, relaySignals, sendRateOf } from './host_process.mjs';

const HOST = process.env.CORVEL_TRANSPORT_HOST;
const LINK_BPS = 2_000_000;
const CASE = process.env.CORVEL_LINK_CASE || 'limited';

// One command on wirefilter's management socket.
function linkCommand(command) {
  return new Promise((resolve, reject) => {
    const socket = createConnection(process.env.CORVEL_LINK_MGMT);
    let reply = '', sent = false;
    const timer = setTimeout(() => { socket.destroy(); reject(new Error(`no reply to ${command}: ${reply}`)); }, 10000);
    // A banner and a prompt, then the command's status line.
    socket.on('data', (d) => {
      reply += d;
      if (!sent && reply.includes('$ ')) {
        sent = true;
        reply = '';
        socket.write(command + '\n');
      } else if (/^1000 /m.test(reply)) { clearTimeout(timer); socket.end(); resolve(); }
      else if (/^1\d\d\d /m.test(reply)) { clearTimeout(timer); socket.end(); reject(new Error(reply)); }
    });
    socket.on('error', (e) => { clearTimeout(timer); reject(e); });
  });
}

// A session over the link, frames of busy content for `seconds` once it is
// connected, while `during` runs; gives the states that left CONNECTED.
async function onTheLink({ seconds, onLog }, during) {
  let viewer = null;
  const host = startHost('ip', {
    args: ['netns', 'exec', process.env.CORVEL_LINK_HOST_NS, HOST],
    env: { ...process.env, GST_DEBUG: 'corvel-engine:4', GST_DEBUG_NO_COLOR: '1' },
    onLog: onLog || (() => {}),
    onEvent: relaySignals(() => viewer),
  });
  viewer = await launchViewer({ onSignal: (k, p) => host.command(`signal ${k} ${p}`) });
  try {
    host.command('start');
    assert.equal((await host.waitFor((e) => e.name === 'started')).rest, '1');
    host.command(`signal OFFER ${await viewer.offer()}`);
    await host.waitFor((e) => e.name === 'state' && parseState(e.rest)[0] === State.CONNECTED, { timeoutMs: 30000 });
    const connectedAt = host.events.length;
    host.command(`frames 15 ${seconds} 640 360 0 busy`);
    await during(viewer);
    return host.events.slice(connectedAt).filter((e) => e.name === 'state' && parseState(e.rest)[0] !== State.CONNECTED);
  } finally {
    await viewer.close();
    await host.quit();
  }
}

const wait = (ms) => new Promise((r) => setTimeout(r, ms));

test('on a limited lossy link the session stays up, frames keep coming, the rate settles under the link and rises once it is lifted', { timeout: 150000, skip: CASE !== 'limited' }, async () => {
  const targets = [];  // [ms, bit/s] as the engine logs each change
  const windows = [];
  let limited, liftedAt;
  // 45 s limited, then 35 s free; frames all along.
  const left = await onTheLink({
    seconds: 80,
    onLog(line) {
      const rate = sendRateOf(line);
      if (rate !== null) targets.push([Date.now(), rate]);
    },
  }, async (viewer) => {
    const sample = async () => windows.push((await viewer.inbound()).framesDecoded);
    for (let i = 0; i < 9; ++i) { await wait(5000); await sample(); }
    limited = targets.filter(([at]) => at <= Date.now()).at(-1);
    await linkCommand('bandwidth 0');
    liftedAt = Date.now();
    for (let i = 0; i < 7; ++i) { await wait(5000); await sample(); }
  });

  // Connected throughout, decoding in every 5 s window.
  assert.deepEqual(left.map((e) => e.rest), [], 'the session left CONNECTED');
  for (let i = 1; i < windows.length; ++i)
    assert.ok(windows[i] > windows[i - 1], `no frame decoded in window ${i}: ${windows}`);
  assert.ok(limited, 'the send rate never changed on the limited link');
  assert.ok(limited[1] < LINK_BPS, `send rate ${limited[1]} bit/s at the end of the limited phase`);
  const after = targets.filter(([at]) => at > liftedAt).map(([, bps]) => bps);
  assert.ok(after.length > 0 && Math.max(...after) > 1.5 * limited[1],
    `send rate after the limit was lifted: ${after} (limited: ${limited[1]})`);
});

test('behind a router that queues for seconds the session stays up and frames keep coming', { timeout: 120000, skip: CASE !== 'deep-queue' }, async () => {
  // Longer than it took such a link to end a session that overran it. The
  // start rate fills seconds of the router's queue before the viewer's
  // first report comes back, and the first picture waits behind it; from
  // then on every window shows frames, for most of the session.
  const windows = 12;
  const decoded = [];
  const left = await onTheLink({ seconds: windows * 5 + 10 }, async (viewer) => {
    for (let i = 0; i < windows; ++i) { await wait(5000); decoded.push((await viewer.inbound()).framesDecoded); }
  });
  assert.deepEqual(left.map((e) => e.rest), [], 'the session left CONNECTED');
  const first = decoded.findIndex((n) => n > 0);
  assert.ok(first >= 0 && first < decoded.length / 2, `frames decoded per window: ${decoded}`);
  for (let i = first + 1; i < decoded.length; ++i)
    assert.ok(decoded[i] > decoded[i - 1], `no frame decoded in window ${i}: ${decoded}`);
});
