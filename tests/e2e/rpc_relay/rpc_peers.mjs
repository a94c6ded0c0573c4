// Providers and browsers of the daemon's preset and audition services, played by the npm "ws"
// package: node rpc_peers.mjs <ws://host:port> <scenario> <registrations.json>. Prints "OK <scenario>"
// or "FAIL <why>"; the shutdown scenario prints "WAITING" when its request is pending and the server
// may stop.
//
// The daemon takes a provider only from the process that has its instance registered as a plugin on
// a live-topology connection, so this process registers each instance before it provides for it:
// registrations.json holds, per instance, the chunks of a plugin registration made for a stand-in
// session, whose id is put in place once the daemon names the real one.
//
// The relay does not acknowledge a provider's hello, and admitting it takes a while on a busy machine,
// so a scenario learns that its provider serves by a probe request through its own browser: answered
// "no provider" means not yet, forwarded to the provider means it serves.
import { readFileSync } from 'node:fs';
import { WebSocket } from 'ws';
import { MessageType, Speaker, decodeFrame, types, uuidBytes } from '../live_topology/peer.mjs';

const [base, scenario, registrationsFile] = process.argv.slice(2);
const registrations = JSON.parse(readFileSync(registrationsFile, 'utf8'));
const fail = (why) => {
  console.log(`FAIL ${why}`);
  process.exit(1);
};
// The stress run goes on until it has seen enough traffic, which takes longer on a busy machine.
setTimeout(() => fail('timed out'), scenario === 'stress' ? 70000 : 25000);

// The relay names an instance by its identity's 32 hex digits.
const instanceId = (number) => `730000000000400080000000${number.toString(16).padStart(8, '0')}`;
const instanceA = instanceId(1);
const instanceB = instanceId(2);
const missing = instanceId(0xff);  // registered by nobody
const correlation = '6ba7b810-9dad-11d1-80b4-00c04fd430c8';
const ticket = 'd'.repeat(64);

// A connection whose messages and close are taken in order (a binary message's bytes as well).
async function open(path) {
  const ws = new WebSocket(base + path);
  const events = [];
  let wake = null;
  const push = (event) => {
    events.push(event);
    if (wake) {
      const w = wake;
      wake = null;
      w();
    }
  };
  ws.on('message', (data, isBinary) => push({ type: isBinary ? 'binary' : 'text', text: data.toString(), bytes: data }));
  ws.on('close', (code) => push({ type: 'close', code }));
  ws.on('error', (error) => push({ type: 'error', text: error.message }));
  await new Promise((resolve, reject) => {
    ws.once('open', resolve);
    ws.once('error', reject);
  });
  const next = async (ms = 8000) => {
    const deadline = Date.now() + ms;
    while (events.length === 0) {
      const left = deadline - Date.now();
      if (left <= 0) return { type: 'none' };
      await new Promise((resolve) => {
        wake = resolve;
        setTimeout(resolve, left);
      });
    }
    return events.shift();
  };
  // Waits like next() but leaves the event in place: true once something arrived.
  const arrived = async (ms = 8000) => {
    const deadline = Date.now() + ms;
    while (events.length === 0) {
      const left = deadline - Date.now();
      if (left <= 0) return false;
      await new Promise((resolve) => {
        wake = resolve;
        setTimeout(resolve, left);
      });
    }
    return true;
  };
  return {
    ws,
    send: (value) => ws.send(typeof value === 'string' ? value : JSON.stringify(value)),
    next,
    arrived,
    pending: () => events.length > 0,
    async text(what, ms) {
      const event = await next(ms);
      if (event.type !== 'text') fail(`${what}: expected a text, received ${event.type} ${event.code ?? event.text ?? ''}`);
      return event.text;
    },
    async closed(what, code) {
      const event = await next();
      if (event.type !== 'close' || event.code !== code) fail(`${what}: expected close ${code}, received ${event.type} ${event.code ?? event.text ?? ''}`);
    },
    // Nothing more arrives for a while: exactly one final reply was sent.
    async quiet(what) {
      const event = await next(150);
      if (event.type !== 'none') fail(`${what}: unexpected ${event.type} ${event.text ?? event.code}`);
    },
  };
}

// This process's plugin registration of `instance`, made once and kept open for the whole run, on a
// connection `open` makes.
const registered = new Map();
async function register(instance) {
  if (registered.has(instance)) return registered.get(instance);
  const chunks = registrations.instances[instance];
  if (!chunks) fail(`no registration for ${instance}`);
  const connection = await open('/');
  const { ws } = connection;
  const next = async () => {
    const event = await connection.next(5000);
    if (event.type !== 'binary' && event.type !== 'text') fail(`registration of ${instance}: nothing from the daemon`);
    return event.bytes;
  };
  const speaker = new Speaker(uuidBytes(registrations.source_id));
  await next();  // the daemon's hello
  speaker.sessionId = decodeFrame(await next()).envelope.session_id;
  ws.send(speaker.message(MessageType.TransportOffer, {
    versions: [{ major: 1, minor: 5 }], codecs: [1], compressions: [0], max_frame_bytes: 8192, max_decompressed_bytes: 8192,
  }));
  await next();  // the accept
  speaker.version = { major: 1, minor: 5 };
  for (const { type, payload } of chunks) {
    let bytes = Buffer.from(payload, 'hex');
    const reader = type === MessageType.SessionSetup ? types.SessionHandleTable
      : type === MessageType.StateSnapshot ? types.StateSnapshot : null;
    if (reader) {
      const message = reader.decode(bytes);
      message.session_id = speaker.sessionId;
      bytes = Buffer.from(reader.encode(message).finish());
    }
    ws.send(speaker.frame(type, bytes));
  }
  const reply = decodeFrame(await next());
  if (reply.envelope.message_type !== MessageType.SessionSetup) {
    fail(`registration of ${instance} answered with type ${reply.envelope.message_type}`);
  }
  const registration = { ws, close: () => { ws.close(1000); registered.delete(instance); } };
  registered.set(instance, registration);
  return registration;
}

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// A provider for `instance` on `path`. With `via`, a browser of the same service, it returns once the
// relay forwards that browser's requests to it: probe requests (ids from 900) are sent until one
// reaches the provider instead of being answered "no provider"; the provider answers it and the
// browser's answer is read, so both streams are empty again. Admission looks both processes up in the
// system's socket and process tables, which can take seconds on a busy machine. Without `via` (the
// stress run, which takes "no provider" replies as they come, and a provider that must be refused) it
// only pauses.
async function provider(path, instance, { unregistered = false, via = null } = {}) {
  if (!unregistered) await register(instance);
  const peer = await open(path);
  peer.send({ version: 1, instance_id: instance });
  if (!via) {
    await sleep(500);
    return peer;
  }
  const audition = path.startsWith('/auditions/');
  const probe = (id) => audition
    ? { request_id: id, instance_id: instance, ticket, operation: { kind: 'status' } }
    : JSON.parse(list(id, instance, false));
  const notYet = audition ? noAuditionProvider : noProvider;
  const until = Date.now() + 20000;
  for (let id = 900; ; ++id) {
    via.send(probe(id));
    await Promise.race([peer.arrived(), via.arrived()]);
    if (peer.pending()) {
      const forwarded = JSON.parse(await peer.text('probe at the provider'));
      same(forwarded.request_id, id, 'probe at the provider');
      peer.send(audition ? { request_id: id, state: 'paused' } : page(id));
      const answer = JSON.parse(await via.text('probe answer'));
      same(answer.request_id, id, 'probe answer');
      same(answer.error, null, 'probe answer');
      return peer;
    }
    const reply = JSON.parse(await via.text('probe reply'));
    if (reply.request_id !== id || reply.error !== notYet) fail(`probe ${id} answered ${JSON.stringify(reply)}`);
    if (Date.now() > until) fail(`the provider for ${instance} was not taken`);
    await sleep(50);
  }
}

const same = (actual, expected, what) => {
  if (actual !== expected) fail(`${what}: ${actual} instead of ${expected}`);
};
const list = (id, instance, correlated) =>
  JSON.stringify({ ...(correlated ? { correlation } : {}), request_id: id, instance_id: instance, operation: { kind: 'list', offset: 0 } });
const page = (id) => ({ request_id: id, available: true, items: [], total: 0, offset: 0 });
const pageWritten = (id) => `{"request_id":${id},"available":true,"error":null,"items":[],"total":0,"offset":0,"last_applied":null}`;
const relayReply = (id, available, error) =>
  `{"request_id":${id},"available":${available},"error":"${error}","items":[],"total":0,"offset":0,"last_applied":null}`;
const noProvider = 'This host has not registered a managed preset service. Use its native browser.';
const noAuditionProvider = 'This host has not registered participant audition support.';
const busy = 'Preset provider is busy; no operation queued.';
const notConfirmed = 'Preset operation was not confirmed. Check the plugin before trying again; it will not be replayed.';

const scenarios = {
  async preset() {
    const browser = await open('/presets/v1');
    const providerA = await provider('/preset-provider/v1', instanceA, { via: browser });

    // Answered, with progress in order.
    browser.send(list(1, instanceA, true));
    same(await providerA.text('request at the provider'), list(1, instanceA, true), 'forwarded request');
    providerA.send({ request_id: 1, correlation, phase: 'accepted' });
    providerA.send({ request_id: 1, correlation, phase: 'applied' });
    providerA.send(page(1));
    same(await browser.text('progress'), `{"request_id":1,"correlation":"${correlation}","phase":"accepted"}`, 'progress 1');
    same(await browser.text('progress'), `{"request_id":1,"correlation":"${correlation}","phase":"applied"}`, 'progress 2');
    same(await browser.text('final'), pageWritten(1), 'final');
    await browser.quiet('after the answer');

    // Save and load, with the entry last applied written back in its fixed form.
    const presetId = 'e'.repeat(64);
    browser.send({ operation: { name: 'Warm pad', kind: 'save' }, instance_id: instanceA, request_id: 20 });
    same(await providerA.text('save at the provider'),
      `{"request_id":20,"instance_id":"${instanceA}","operation":{"kind":"save","name":"Warm pad"}}`, 'forwarded save');
    providerA.send({ ...page(20), total: 1, items: [[presetId, 'Warm pad']], last_applied: { name: 'Warm pad', id: presetId, favorite: false } });
    same(await browser.text('saved'),
      `{"request_id":20,"available":true,"error":null,"items":[{"id":"${presetId}","name":"Warm pad"}],"total":1,"offset":0,"last_applied":{"id":"${presetId}","name":"Warm pad"}}`,
      'save reply');
    browser.send({ request_id: 21, instance_id: instanceA, operation: ['load', presetId] });
    same(await providerA.text('load at the provider'),
      `{"request_id":21,"instance_id":"${instanceA}","operation":{"kind":"load","preset_id":"${presetId}"}}`, 'forwarded load');
    providerA.send({ ...page(21), modified: false, last_applied: [presetId, 'Warm pad', null, true] });
    same(await browser.text('loaded'),
      `{"modified":false,"request_id":21,"available":true,"error":null,"items":[],"total":0,"offset":0,"last_applied":{"id":"${presetId}","name":"Warm pad","favorite":true}}`,
      'load reply');
    await browser.quiet('after the load');

    // No provider for the instance; the session goes on.
    browser.send(list(2, missing, false));
    same(await browser.text('no provider'), relayReply(2, false, noProvider), 'no provider');

    // One in progress, one queued, the third busy.
    const second = await open('/presets/v1');
    const third = await open('/presets/v1');
    browser.send(list(3, instanceA, false));
    await providerA.text('third request');
    second.send(list(4, instanceA, false));
    await new Promise((resolve) => setTimeout(resolve, 100));
    third.send(list(5, instanceA, false));
    same(await third.text('busy'), relayReply(5, true, busy), 'busy');
    providerA.send(page(3));
    same(await browser.text('answer 3'), pageWritten(3), 'answer 3');
    await providerA.text('queued request');
    providerA.send(page(4));
    same(await second.text('answer 4'), pageWritten(4), 'answer 4');

    // The provider goes while it holds the job.
    browser.send(list(6, instanceA, true));
    await providerA.text('request before leaving');
    providerA.ws.close(1000);
    same(await browser.text('not confirmed'), relayReply(6, false, notConfirmed), 'provider gone');
    await browser.quiet('after provider gone');

    // A message over the preset service's limit closes with 1009.
    third.send('x'.repeat(9000));
    await third.closed('too big', 1009);
    browser.ws.close(1000);
    await browser.closed('browser close', 1000);
    second.ws.close();
  },

  // A provider serves an instance only while this process has it registered as a plugin.
  async binding() {
    const stranger = await provider('/preset-provider/v1', missing, { unregistered: true });
    await stranger.closed('a provider for an instance nobody registered', 1008);
    const browser = await open('/presets/v1');
    const providerA = await provider('/preset-provider/v1', instanceA, { via: browser });
    browser.send(list(30, instanceA, false));
    same(await providerA.text('request'), list(30, instanceA, false), 'forwarded request');
    providerA.send(page(30));
    same(await browser.text('answer'), pageWritten(30), 'answer');
    registered.get(instanceA).close();
    await providerA.closed('the provider once its registration went', 1008);
    browser.send(list(31, instanceA, false));
    same(await browser.text('no provider'), relayReply(31, false, noProvider), 'after the registration went');
    browser.ws.close();
  },

  async deadline() {
    const browser = await open('/presets/v1');
    const providerB = await provider('/preset-provider/v1', instanceB, { via: browser });
    const started = Date.now();
    browser.send(list(7, instanceB, false));
    await providerB.text('request');
    // The provider stays silent: the browser is told after the 5 s deadline, the provider dropped.
    same(await browser.text('not confirmed', 9000), relayReply(7, false, notConfirmed), 'deadline passed');
    if (Date.now() - started < 4800) fail(`answered after ${Date.now() - started} ms`);
    await providerB.closed('provider dropped', 1008);
    browser.send(list(8, instanceB, false));
    same(await browser.text('no provider now'), relayReply(8, false, noProvider), 'after the drop');
    browser.ws.close();
  },

  async audition() {
    const browser = await open('/auditions/v1');
    const providerA = await provider('/auditions/provider/v1', instanceA, { via: browser });
    const pattern = { steps: 16, bpm: 120, schema: 'brindlex-midi-pattern/2', notes: [{ pitch: 60, step: 0, length: 1, velocity: 100, channel: 1 }], meter: { numerator: 4, denominator: 4 } };
    browser.send({ operation: { pattern, action: 'play', kind: 'pattern', window: { start: 0, end: 16, repeat: false } }, ticket, instance_id: instanceA, request_id: 9 });
    const normalisedPattern = '{"schema":"brindlex-midi-pattern/2","bpm":120,"steps":16,"notes":[{"pitch":60,"step":0.0,"length":1.0,"velocity":100}]}';
    same(await providerA.text('audition request'),
      `{"request_id":9,"instance_id":"${instanceA}","ticket":"${ticket}","operation":{"kind":"pattern","action":"play","pattern":${normalisedPattern},"window":{"start":0.0,"end":16.0,"repeat":false}}}`,
      'forwarded audition request');
    providerA.send({ request_id: 9, state: 'ready', pattern });
    same(await browser.text('audition reply'), `{"request_id":9,"state":"ready","error":null,"invitation":null,"pattern":${normalisedPattern}}`, 'audition reply');
    await browser.quiet('after the audition reply');
    browser.send({ request_id: 10, instance_id: missing, ticket, operation: { kind: 'status' } });
    same(await browser.text('no audition provider'),
      `{"request_id":10,"state":"unavailable","error":"${noAuditionProvider}","invitation":null}`,
      'no audition provider');
    // 20000 bytes fit the audition service.
    browser.send({ request_id: 11, instance_id: instanceA, ticket, operation: { kind: 'status', pad: 'x'.repeat(20000) } });
    same(await providerA.text('large request'), `{"request_id":11,"instance_id":"${instanceA}","ticket":"${ticket}","operation":{"kind":"status"}}`, 'large request');
    providerA.send({ request_id: 11, state: 'paused' });
    same(await browser.text('large reply'), '{"request_id":11,"state":"paused","error":null,"invitation":null}', 'large reply');
    browser.ws.close();
    providerA.ws.close();
  },

  async shutdown() {
    const browser = await open('/presets/v1');
    const providerA = await provider('/preset-provider/v1', instanceA, { via: browser });
    browser.send(list(12, instanceA, true));
    await providerA.text('request');
    console.log('WAITING');
    same(await browser.text('not confirmed at shutdown'), relayReply(12, false, notConfirmed), 'shutdown reply');
    await browser.closed('browser at shutdown', 1001);
    await providerA.closed('provider at shutdown', 1001);
  },

  // 16 providers and 64 browsers, requests at random, for 4 s and then until providers have answered
  // 20 requests and browsers heard 20 final replies (admitting a provider can take seconds on a busy
  // machine, and a provider that leaves is admitted again). Every request gets exactly one final reply;
  // no provider receives a request later than its pickup deadline (3 s) after the browser sent it; a
  // browser whose provider left while holding its job hears so at once.
  async stress() {
    const started = Date.now();
    const enough = () => answered >= 20 && final >= 20;
    // 50 s is only a net for a relay that stops forwarding.
    const running = () => Date.now() < started + 4000 || (!enough() && Date.now() < started + 50000);
    const sentAt = new Map();
    const goneAt = new Map();
    let answered = 0;
    let final = 0;
    let releasedAtOnce = 0;
    const idOf = (index) => instanceId(0x100 + index);
    const runProvider = async (index) => {
      while (running()) {
        let peer;
        try {
          peer = await provider('/preset-provider/v1', idOf(index));
        } catch {
          await sleep(20);
          continue;
        }
        for (;;) {
          const event = await peer.next(200);
          if (event.type === 'none') {
            if (!running()) break;
            continue;
          }
          if (event.type !== 'text') break;  // dropped by the relay (a late answer)
          const request = JSON.parse(event.text);
          // The slack is for this process's own event loop, which serves 80 connections and lags on
          // a loaded machine.
          if (Date.now() - sentAt.get(request.request_id) > 3000 + 1000) fail(`request ${request.request_id} after its pickup deadline`);
          const choice = Math.floor(Math.random() * 20);
          if (choice === 0) {
            goneAt.set(index, [...(goneAt.get(index) ?? []), Date.now()]);
            break;
          }
          if (request.correlation) peer.send({ request_id: request.request_id, correlation: request.correlation, phase: 'applying' });
          peer.send(page(request.request_id));
          ++answered;
        }
        peer.ws.close();
        await sleep(20);
      }
    };
    let nextId = 1;
    const runBrowser = async () => {
      while (running()) {
        let browser;
        try {
          browser = await open('/presets/v1');
        } catch {
          await sleep(20);  // the transport's class limit refused the upgrade
          continue;
        }
        for (let r = 0; r < 3 && running(); ++r) {
          const id = nextId++;
          const target = Math.random() < 0.6 ? Math.floor(Math.random() * 2) : Math.floor(Math.random() * 17);
          const correlated = Math.random() < 0.5;
          sentAt.set(id, Date.now());
          browser.send(list(id, idOf(target), correlated));
          let event = await browser.next(7000);
          while (event.type === 'text' && JSON.parse(event.text).phase !== undefined) {
            if (!correlated) fail(`progress for the uncorrelated request ${id}`);
            event = await browser.next(7000);
          }
          if (event.type === 'close') break;  // refused at admission: four browsers are already in
          if (event.type !== 'text') fail(`no final reply to request ${id}: ${event.type}`);
          ++final;
          const reply = JSON.parse(event.text);
          if (reply.request_id !== id) fail(`reply ${event.text} to request ${id}`);
          if (reply.error === notConfirmed) {
            for (const departure of goneAt.get(target) ?? []) {
              if (departure > sentAt.get(id) && Date.now() - departure < 1000) ++releasedAtOnce;
            }
          } else if (event.text !== pageWritten(id) && reply.error !== busy && reply.error !== noProvider) {
            fail(`request ${id} got ${event.text}`);
          }
        }
        browser.ws.close();
        await sleep(Math.random() * 20);
      }
    };
    const providers = Array.from({ length: 16 }, (_, index) => runProvider(index));
    const browsers = Array.from({ length: 64 }, () => runBrowser());
    await Promise.all([...providers, ...browsers]);
    if (!enough()) fail(`only ${answered} answered, ${final} final replies`);
    console.log(`STATS answered ${answered} final ${final} released ${releasedAtOnce}`);
  },
};

if (!scenarios[scenario]) fail(`unknown scenario ${scenario}`);
await scenarios[scenario]();
console.log(`OK ${scenario}`);
process.exit(0);
