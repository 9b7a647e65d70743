// The transport and a browser viewer that cannot reach each other, both
// reaching a real TURN relay (Debian's coturn, long-term credentials). Runs in
// the viewer's namespace of tools/turn-netns; the host runs in its own.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { launchViewer } from '../../fakes/viewer/webrtc_viewer.mjs';
import { startHost, State, parseState } from './host_process.mjs';

const HOST = process.env.CORVEL_TRANSPORT_HOST;
const env = process.env;
const Type = { DIRECT: 1, TURN: 2 };
const Proto = { UDP: 1, TCP: 2 };

// The viewer relays only, over UDP: whatever the host picks, its own leg
// decides the protocol it reports.
const viewerConfig = () => ({
  iceServers: [{ urls: `turn:${env.CORVEL_TURN_FROM_VIEWER}:3478?transport=udp`,
                 username: env.CORVEL_TURN_USER, credential: env.CORVEL_TURN_PASSWORD }],
  iceTransportPolicy: 'relay',
});

// viewer: its RTCConfiguration; held(candidate line): true for a candidate
// of either side that waits until s.release() passes on every one held.
async function session(hostTurn, password = env.CORVEL_TURN_PASSWORD, viewer = viewerConfig(), held = () => false) {
  const s = { viewer: null, relay: Promise.resolve(), waiting: [] };
  const toViewer = (kind, payload) => {
    s.relay = s.relay.then(() => s.viewer && s.viewer.apply(kind, payload)).catch(() => {});
  };
  const toHost = (kind, payload) => s.host.command(`signal ${kind} ${payload}`);
  const pass = (kind, payload, send) => (kind === 'ICE' && held(payload) ? s.waiting.push(() => send(kind, payload))
                                                                         : send(kind, payload));
  s.release = () => { for (const send of s.waiting.splice(0)) send(); };
  s.host = startHost(HOST, {
    netns: env.CORVEL_HOST_NETNS,
    onEvent(e) {
      if (e.name !== 'signal') return;
      const sp = e.rest.indexOf(' ');
      pass(e.rest.slice(0, sp), e.rest.slice(sp + 1), toViewer);
    },
  });
  s.viewer = await launchViewer({ onSignal: (kind, payload) => pass(kind, payload, toHost) });
  s.host.command(`start turn:${env.CORVEL_TURN_FROM_HOST}:3478?transport=${hostTurn} ${env.CORVEL_TURN_USER} ${password}`);
  assert.equal((await s.host.waitFor((e) => e.name === 'started')).rest, '1');
  // Candidates gathered before the offer was written are in it too.
  const offer = JSON.parse(await s.viewer.offer(viewer));
  offer.sdp = offer.sdp.split('\r\n').filter((l) => !(l.startsWith('a=candidate:') && held(l))).join('\r\n');
  s.host.command(`signal OFFER ${JSON.stringify(offer)}`);
  return s;
}

// Runs body on a session, then ends it: the host must exit with code 0. A
// failure shows the host's states and signals.
async function withSession(hostTurn, password, body, viewer, held) {
  const s = await session(hostTurn, password, viewer, held);
  let passed = false;
  try {
    await body(s);
    passed = true;
  } catch (e) {
    console.log(s.host.events.map((ev) => `${ev.name} ${ev.rest.slice(0, 240)}`).join('\n'));
    throw e;
  } finally {
    await s.viewer.close();
    const { code } = await s.host.quit();
    if (passed) assert.equal(code, 0);
  }
}

for (const { transport, proto } of [{ transport: 'udp', proto: Proto.UDP }, { transport: 'tcp', proto: Proto.TCP }]) {
  test(`a session relayed over TURN/${transport} reports TURN and ${transport} and delivers the desktop`, () =>
    withSession(transport, env.CORVEL_TURN_PASSWORD, async ({ host, viewer }) => {
      const connected = await host.waitFor((e) => e.name === 'state' && parseState(e.rest)[0] === State.CONNECTED &&
                                                  parseState(e.rest)[1] !== 0, { timeoutMs: 30000 });
      assert.deepEqual(parseState(connected.rest), [State.CONNECTED, Type.TURN, proto]);
      host.command('frames 15 2 320 180 0');
      await host.waitFor((e) => e.name === 'frames-done', { timeoutMs: 10000 });
      let inbound = await viewer.inbound();
      for (let i = 0; i < 50 && inbound.framesDecoded < 25; ++i) {
        await new Promise((r) => setTimeout(r, 100));
        inbound = await viewer.inbound();
      }
      assert.ok(inbound.framesDecoded >= 25, `decoded ${inbound.framesDecoded} of 30 frames`);
      assert.equal(inbound.frameWidth, 320);
      // The host's end of the pair is its own relay candidate.
      assert.deepEqual(await viewer.selectedPair(), { local: 'relay', remote: 'relay' });
    }));
}

test('a wrong TURN password leaves no way through: the session fails and the host ends cleanly', () =>
  withSession('udp', 'not-the-password', async ({ host }) => {
    await host.waitFor((e) => e.name === 'state' && parseState(e.rest)[0] === State.FAILED, { timeoutMs: 90000 });
    assert.ok(!host.events.some((e) => e.name === 'state' && parseState(e.rest)[0] === State.CONNECTED));
    host.command('stop');
    await host.waitFor((e) => e.name === 'stopped', { timeoutMs: 10000 });
  }));

// A direct link between the two namespaces beside the relay, up before the
// session starts so that both sides gather candidates on it.
async function withDirectLink(body) {
  const ip = (...args) => execFileSync('ip', args).toString();
  const [h, v] = [env.CORVEL_HOST_NETNS, env.CORVEL_VIEWER_NETNS];
  ip('-n', h, 'link', 'add', 'direct', 'type', 'veth', 'peer', 'name', 'direct', 'netns', v);
  try {
    ip('-n', h, 'addr', 'add', '10.202.0.1/30', 'dev', 'direct');
    ip('-n', v, 'addr', 'add', '10.202.0.2/30', 'dev', 'direct');
    ip('-n', h, 'link', 'set', 'direct', 'up');
    ip('-n', v, 'link', 'set', 'direct', 'up');
    const up = () => [h, v].every((ns) => ip('-n', ns, '-o', 'link', 'show', 'dev', 'direct').includes('state UP'));
    for (let i = 0; i < 100 && !up(); ++i) await new Promise((r) => setTimeout(r, 50));
    assert.ok(up(), 'the direct link did not come up');
    await body();
  } finally {
    ip('-n', h, 'link', 'del', 'direct');
  }
}

// Only the relayed candidates go across at first; the others follow once
// the session runs over the relay. The viewer then moves it to the direct
// pair, and no state of the connection changes on the way.
test('a session that moves to a direct pair after the checks is reported DIRECT', () => withDirectLink(() =>
  withSession('udp', env.CORVEL_TURN_PASSWORD, async (s) => {
    const connected = await s.host.waitFor((e) => e.name === 'state' && parseState(e.rest)[0] === State.CONNECTED &&
                                                  parseState(e.rest)[1] !== 0, { timeoutMs: 30000 });
    assert.deepEqual(parseState(connected.rest), [State.CONNECTED, Type.TURN, Proto.UDP]);
    const mark = s.host.events.length;
    s.release();
    const moved = await s.host.waitFor((e) => e.name === 'state' && parseState(e.rest)[1] === Type.DIRECT,
                                       { from: mark, timeoutMs: 30000 });
    assert.deepEqual(parseState(moved.rest), [State.CONNECTED, Type.DIRECT, Proto.UDP]);
    assert.ok(!s.host.events.slice(mark).some((e) => e.name === 'state' && parseState(e.rest)[0] !== State.CONNECTED),
      'the session left CONNECTED');
    assert.deepEqual(await s.viewer.selectedPair(), { local: 'host', remote: 'host' });
  }, { ...viewerConfig(), iceTransportPolicy: 'all' }, (candidate) => !/ typ relay /.test(candidate))));
