'use strict';
// Raw SIGHUPs under the shipped units, as operators send them, while a
// client inside the container makes a new connection every 10 ms: each
// scenario's refused, reset and answered connections, systemd's restarts,
// the reloads done and the state at the end. For the systemd cell
// (systemd.js).
const fs = require('node:fs');
const path = require('node:path');
const { setTimeout: sleep } = require('node:timers/promises');

const UNIT = 'hot-restart';
const CLIENT = '/srv/hup-client.js';
const SETTLED = '/srv/hup-settled.js';
const CLIENT_PID = '/run/hup-client.pid';
const SEED = 35;

// A new connection every 10 ms, each waited for on its own, until SIGTERM;
// then, once those under way have ended, the counts as JSON.
const CLIENT_SOURCE = `'use strict';
const fs = require('node:fs');
const http = require('node:http');
const counts = { connections: 0, answered: 0, refused: 0, reset: 0, other: 0, slowestMs: 0, errors: {} };
let open = 0;
function connect() {
  const started = Date.now();
  let done = false;
  counts.connections += 1;
  open += 1;
  const end = (kind, code) => {
    if (done) return;
    done = true;
    open -= 1;
    counts[kind] += 1;
    if (code) counts.errors[code] = (counts.errors[code] ?? 0) + 1;
    counts.slowestMs = Math.max(counts.slowestMs, Date.now() - started);
  };
  const req = http.get({ host: '127.0.0.1', port: 8080, path: '/', agent: false, timeout: 10000 }, (res) => {
    res.resume();
    res.on('end', () => (res.statusCode === 200 ? end('answered') : end('other', 'status ' + res.statusCode)));
    res.on('error', (e) => end('reset', e.code));
  });
  req.on('timeout', () => req.destroy(Object.assign(new Error('timed out'), { code: 'ETIMEDOUT' })));
  req.on('error', (e) => end(e.code === 'ECONNREFUSED' ? 'refused' : e.code === 'ECONNRESET' ? 'reset' : 'other', e.code || e.message));
}
const timer = setInterval(connect, 10);
process.on('SIGTERM', async () => {
  clearInterval(timer);
  for (const deadline = Date.now() + 15000; open > 0 && Date.now() < deadline; ) await new Promise((r) => setTimeout(r, 20));
  console.log(JSON.stringify({ ...counts, unfinished: open }));
  process.exit(0);
});
fs.writeFileSync(${JSON.stringify(CLIENT_PID)}, String(process.pid));
`;

// Waits until the service's main process is a generation that is ready
// and stays so (no reload under way, none coalesced behind it), bounded;
// prints what it saw last.
const SETTLED_SOURCE = `'use strict';
const { execFileSync } = require('node:child_process');
const { statusOf } = require('/srv/app/node_modules/inplace-exec/lib/hot-restart/status.js');
const look = () => {
  const pid = Number(execFileSync('systemctl', ['show', '-p', 'MainPID', '--value', ${JSON.stringify(UNIT)}], { encoding: 'utf8' }));
  const found = pid > 0 ? statusOf(pid) : { missing: 'no main process' };
  return { pid, state: found.record?.state ?? found.missing };
};
(async () => {
  let last = null;
  let steady = 0;
  for (const deadline = Date.now() + 60000; steady < 3 && Date.now() < deadline; await new Promise((r) => setTimeout(r, 250))) {
    const now = look();
    steady = now.state === 'ready' && now.pid === last?.pid ? steady + 1 : now.state === 'ready' ? 1 : 0;
    last = now;
  }
  console.log(JSON.stringify({ ...last, settled: steady >= 3 }));
})();
`;

// A small seeded generator, so that a run's random gaps are the next run's.
function random(seed) {
  let state = seed >>> 0;
  return () => {
    state = (state + 0x6d2b79f5) >>> 0;
    let t = Math.imul(state ^ (state >>> 15), 1 | state);
    t = (t + Math.imul(t ^ (t >>> 7), 61 | t)) ^ t;
    return ((t ^ (t >>> 14)) >>> 0) / 2 ** 32;
  };
}
const gaps = (count, from, to, next) =>
  Array.from({ length: count - 1 }, () => Math.round((from + (to - from) * next()) * 1000) / 1000);

// The HUP to the main process as `kill -HUP $MAINPID` sends it (none while
// systemd is between two starts), to every process of the unit, and to the
// main process through systemd (252+).
const RAW = `pid=$(systemctl show -p MainPID --value ${UNIT}); if [ "$pid" -gt 0 ]; then kill -HUP "$pid" && echo hup; else echo no-main-pid; fi`;
const WHOLE = `systemctl kill -s HUP ${UNIT} && echo hup`;
const MAIN = `systemctl kill --kill-whom=main -s HUP ${UNIT} && echo hup`;
const series = (hup, between) => [hup, ...between.flatMap((s) => [`sleep ${s}`, hup])].join('\n');

// The sweep's gaps between the two HUPs of a pair, in seconds.
const PAIR_GAPS = Array.from({ length: 50 }, (_, i) => Math.round((0.05 + 0.05 * i) * 100) / 100);

async function hupScenarios({ inside, show, log, dir, say }) {
  const sh = (script, options) => inside(['sh', '-c', script], options);
  fs.writeFileSync(path.join(dir, CLIENT.slice(1)), CLIENT_SOURCE);
  fs.writeFileSync(path.join(dir, SETTLED.slice(1)), SETTLED_SOURCE);
  const settled = async () => JSON.parse((await inside(['/usr/bin/node', SETTLED])).stdout || '{}');
  // The module's events in the journal (the generations' `ready`, the refusals) since the boot.
  const journal = async () =>
    (await inside(['journalctl', '-u', UNIT, '-o', 'cat', '--no-pager'], { log: null })).stdout;
  const readies = (text) =>
    [...text.matchAll(/^hot-restart: ready generation=(\d+) /gm)].filter(([, n]) => Number(n) >= 2).length;
  const refusals = (text) => (text.match(/^hot-restart: refused /gm) ?? []).length;
  // Back to a service that serves, should a scenario have left it down.
  const revive = async () => {
    await sh(`systemctl reset-failed ${UNIT}.socket ${UNIT} 2>/dev/null; systemctl start ${UNIT}`);
    await settled();
  };

  // One scenario: `steps` (scripts run inside, one after the other, each
  // followed by a wait for a settled service) while the client counts.
  const scenario = async (name, steps) => {
    await settled();
    const before = { state: await show(), journal: await journal() };
    await sh(`rm -f ${CLIENT_PID}`);
    const client = inside(['/usr/bin/node', CLIENT], { timeout: 900_000, log: null });
    for (
      const deadline = Date.now() + 10_000;
      !fs.existsSync(path.join(dir, CLIENT_PID.slice(1))) && Date.now() < deadline;
    )
      await sleep(20);
    const started = Date.now();
    const perStep = [];
    let hups = 0;
    for (const step of steps) {
      const restartsBefore = Number((await show()).NRestarts);
      const sent = await sh(step.script);
      hups += (sent.stdout.match(/^hup$/gm) ?? []).length;
      const end = await settled();
      perStep.push({
        ...step.label,
        restarts: Number((await show()).NRestarts) - restartsBefore,
        settled: end.settled,
      });
    }
    await sh(`kill -TERM $(cat ${CLIENT_PID})`);
    const counts = JSON.parse((await client).stdout.trim().split('\n').pop() || '{}');
    const after = { state: await show(), journal: await journal() };
    const socket = (await inside(['systemctl', 'show', `${UNIT}.socket`, '-p', 'ActiveState', '-p', 'Result'])).stdout
      .trim()
      .split('\n')
      .join(', ');
    const figures = {
      name,
      seconds: Math.round((Date.now() - started) / 100) / 10,
      hups,
      ...counts,
      restarts: Number(after.state.NRestarts) - Number(before.state.NRestarts),
      reloads: readies(after.journal) - readies(before.journal),
      reloadsRefused: refusals(after.journal) - refusals(before.journal),
      state: `${after.state.ActiveState} (${after.state.SubState}, Result=${after.state.Result})`,
      socket,
      active: after.state.ActiveState === 'active',
      steps: perStep,
    };
    say(
      `${name}: ${figures.hups} HUPs, ${figures.connections} connections: ${figures.answered} answered, ${figures.refused} refused, ${figures.reset} reset, ${figures.other} other; ${figures.restarts} restarts, ${figures.reloads} reloads done, ${figures.reloadsRefused} refused; ${figures.state}; socket ${figures.socket}`,
    );
    fs.appendFileSync(log, `\n### scenario ${name}\n${JSON.stringify(figures, null, 2)}\n`);
    if (!figures.active) await revive();
    return figures;
  };

  const next = random(SEED);
  const raw = gaps(13, 0.25, 0.9, next);
  const whole = gaps(12, 0.2, 1, next);
  return [
    // The first right after a start, where the first generation has not got to start() yet.
    await scenario('13 kill -HUP $MAINPID, 0.25-0.9 s apart', [
      { label: { gaps: raw }, script: `systemctl restart ${UNIT}\n${series(RAW, raw)}` },
    ]),
    await scenario(
      'HUP pairs 0.05-2.5 s apart',
      PAIR_GAPS.map((gap) => ({ label: { gap }, script: series(RAW, [gap]) })),
    ),
    await scenario('12 systemctl kill -s HUP, 0.2-1 s apart', [
      { label: { gaps: whole }, script: series(WHOLE, whole) },
    ]),
    await scenario('12 systemctl kill --kill-whom=main -s HUP, 0.2-1 s apart', [
      { label: { gaps: whole }, script: series(MAIN, whole) },
    ]),
    // What the start limit takes: each HUP kills the start it lands in
    // (half the unit's StartLimitBurst; 100 of them reached it).
    await scenario('50 kill -HUP $MAINPID in a tight loop, from a start', [
      { label: {}, script: `systemctl restart ${UNIT}\n${series(RAW, Array(49).fill(0.01))}` },
    ]),
  ];
}

module.exports = { hupScenarios };
