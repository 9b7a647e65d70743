// The transport host program (transport_host) as a child process: commands
// in, events out, with waits on events instead of sleeps.
import { spawn } from 'node:child_process';
import { createInterface } from 'node:readline';

// netns: the network namespace to run it in (ip netns exec), if any;
// args, env: of the child; onLog(line): each line of its standard error
// (else it goes to ours).
export function startHost(executable, { onEvent, netns, args = [], env, onLog } = {}) {
  const [file, argv] = netns ? ['ip', ['netns', 'exec', netns, executable, ...args]] : [executable, args];
  const child = spawn(file, argv, { stdio: ['pipe', 'pipe', onLog ? 'pipe' : 'inherit'], env: env || process.env });
  if (onLog) createInterface({ input: child.stderr }).on('line', onLog);
  const events = [];
  const waiters = [];
  createInterface({ input: child.stdout }).on('line', (line) => {
    const sp = line.indexOf(' ');
    const event = { name: sp < 0 ? line : line.slice(0, sp), rest: sp < 0 ? '' : line.slice(sp + 1), at: Date.now() };
    events.push(event);
    if (onEvent) onEvent(event);
    for (const w of [...waiters]) if (w.match(event)) { waiters.splice(waiters.indexOf(w), 1); w.resolve(event); }
  });
  const exited = new Promise((resolve) => child.on('exit', (code, signal) => resolve({ code, signal })));
  return {
    events,
    exited,
    command(line) { child.stdin.write(line + '\n'); },
    // The first event from index `from` on that matches.
    waitFor(match, { timeoutMs = 20000, from = 0 } = {}) {
      const found = events.slice(from).find(match);
      if (found) return Promise.resolve(found);
      return new Promise((resolve, reject) => {
        const w = { match, resolve };
        waiters.push(w);
        setTimeout(() => {
          const i = waiters.indexOf(w);
          if (i >= 0) { waiters.splice(i, 1); reject(new Error('timed out waiting for a host event')); }
        }, timeoutMs).unref();
      });
    },
    async quit() {
      if (child.exitCode === null) child.stdin.end('quit\n');
      const timer = setTimeout(() => child.kill('SIGKILL'), 10000);
      const result = await exited;
      clearTimeout(timer);
      return result;
    },
  };
}

export const State = { DISCONNECTED: 0, CONNECTING: 1, CONNECTED: 2, FAILED: 3 };
export const parseState = (rest) => rest.split(' ').map(Number);

// An onEvent handler that hands the host's signals to viewer() in order.
export function relaySignals(viewer) {
  let chain = Promise.resolve();
  return (e) => {
    if (e.name !== 'signal') return;
    const sp = e.rest.indexOf(' ');
    chain = chain.then(() => viewer() && viewer().apply(e.rest.slice(0, sp), e.rest.slice(sp + 1))).catch(() => {});
  };
}

// RTP timestamp -> capture time (Unix ms) of every frame the host pushed.
export function captureTimes(events) {
  const times = new Map();
  for (const e of events) if (e.name === 'frame') {
    const [rtp, ms] = e.rest.split(' ').map(Number);
    times.set(rtp, ms);
  }
  return times;
}

// The send rate the engine logs on each change (GST_DEBUG corvel-engine:4).
export const sendRateOf = (line) => {
  const m = line.match(/send rate \d+ -> (\d+) bit\/s/);
  return m ? Number(m[1]) : null;
};
