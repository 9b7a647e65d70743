// The transport and a browser viewer that cannot reach each other, both
// reaching a real TURN relay (Debian's coturn, long-term credentials). Runs in
// the viewer's namespace of tools/turn-netns; the host runs in its own.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { launchViewer } from '../../fakes/viewer/webrtc_viewer.mjs';
import { startHost, State, parseState } from './host_process.mjs';

const HOST = process.env.CORVEL_TRANSPORT_HOST;
const env = process.env;
const Type = { TURN: 2 };
const Proto = { UDP: 1, TCP: 2 };

// The viewer relays only, over UDP: whatever the host picks, its own leg
// decides the protocol it reports.
const viewerConfig = () => ({
  iceServers: [{ urls: `turn:${env.CORVEL_TURN_FROM_VIEWER}:3478?transport=udp`,
                 username: env.CORVEL_TURN_USER, credential: env.CORVEL_TURN_PASSWORD }],
  iceTransportPolicy: 'relay',
});

async function session(hostTurn, password = env.CORVEL_TURN_PASSWORD) {
  const s = { viewer: null, relay: Promise.resolve() };
  s.host = startHost(HOST, {
    netns: env.CORVEL_HOST_NETNS,
    onEvent(e) {
      if (e.name !== 'signal') return;
      const sp = e.rest.indexOf(' ');
      const kind = e.rest.slice(0, sp), payload = e.rest.slice(sp + 1);
      s.relay = s.relay.then(() => s.viewer && s.viewer.apply(kind, payload)).catch(() => {});
    },
  });
  s.viewer = await launchViewer({ onSignal: (kind, payload) => s.host.command(`signal ${kind} ${payload}`) });
  s.host.command(`start turn:${env.CORVEL_TURN_FROM_HOST}:3478?transport=${hostTurn} ${env.CORVEL_TURN_USER} ${password}`);
  assert.equal((await s.host.waitFor((e) => e.name === 'started')).rest, '1');
  s.host.command(`signal OFFER ${await s.viewer.offer(viewerConfig())}`);
  return s;
}

// Runs body on a session, then ends it: the host must exit with code 0. A
// failure shows the host's states and signals.
async function withSession(hostTurn, password, body) {
  const s = await session(hostTurn, password);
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
