// A browser of the daemon's preset service, played by the npm "ws" package:
//   node presets_browser.mjs <port> <instance> <scenario>
// "session": saves a sound, lists, loads it, finds it among the native presets, native-loads it and
// makes it a favourite, and prints "NATIVE <its native id>" (a capture of the loaded sound may
// follow); "plugin-preset": native-loads the instrument's own preset "Plucked tone" and prints
// "NATIVE <its native id>"; "lists": the saved sounds' list (empty) and the native list, which
// holds the instrument's own preset "Plucked tone"; "after-restart": lists once the provider serves again; "vst3": over a nested VST3 with
// programs and a .vstpreset named "Loud" among its factory files, selects a program, applies the
// file, makes it a favourite and prints "FAVOURITE <its native id>". Prints "OK <scenario>" or
// "FAIL <why>".
import { WebSocket } from 'ws';

const [port, instance, scenario] = process.argv.slice(2);
const fail = (why) => {
  console.log(`FAIL ${why}`);
  process.exit(1);
};
setTimeout(() => fail('timed out'), 40000);
const correlation = '6ba7b810-9dad-41d1-80b4-00c04fd430c8';

const ws = new WebSocket(`ws://127.0.0.1:${port}/presets/v1`);
const replies = [];
let wake = null;
ws.on('message', (data) => {
  const message = JSON.parse(data.toString());
  if ('phase' in message) return;  // progress of a correlated request
  replies.push(message);
  if (wake) wake();
});
ws.on('error', (error) => fail(`connection: ${error.message}`));
await new Promise((resolve) => ws.once('open', resolve));

let nextId = 1;
async function ask(operation) {
  const request_id = nextId++;
  ws.send(JSON.stringify({ request_id, correlation, instance_id: instance, operation }));
  while (replies.length === 0) await new Promise((resolve) => { wake = resolve; });
  const reply = replies.shift();
  if (reply.request_id !== request_id) fail(`reply ${reply.request_id} to request ${request_id}`);
  return reply;
}
// The relay answers for a provider that is not admitted yet, or not again: after a load that
// changed a VST3's sound its bridge registers anew, and the provider connects again behind it (a
// request that was waiting for the provider that went is answered so too, and one that found its
// queue closing is told that it is busy). Only those answers, which say that nothing was queued, are
// asked again: any other, the relay's "not confirmed" included, stands, since an operation that may
// have been carried out must not be sent twice.
const noProvider = 'This host has not registered a managed preset service. Use its native browser.';
const busy = 'Preset provider is busy; no operation queued.';
async function untilServed(operation) {
  for (;;) {
    const reply = await ask(operation);
    if (reply.error !== noProvider && reply.error !== busy) return reply;
    await new Promise((resolve) => setTimeout(resolve, 100));
  }
}
const expect = (what, ok, reply) => { if (!ok) fail(`${what}: ${JSON.stringify(reply)}`); };

if (scenario === 'session') {
  const empty = await untilServed({ kind: 'list', offset: 0 });
  expect('an empty library', empty.total === 0, empty);
  const saved = await ask({ kind: 'save', name: 'Warm pad' });
  expect('save', saved.error === null && saved.items.length === 1 && saved.items[0].name === 'Warm pad' &&
         saved.last_applied?.id === saved.items[0].id, saved);
  const loaded = await ask({ kind: 'load', preset_id: saved.items[0].id });
  expect('load', loaded.error === null && loaded.last_applied?.name === 'Warm pad', loaded);
  const native = await ask({ kind: 'native_list', offset: 0, query: 'warm', refresh: true });
  const entry = native.items?.[0];
  expect('native list', native.error === null && native.total === 1 && entry?.metadata?.folder === 'Saved sounds', native);
  const nativeLoad = await ask({ kind: 'native_load', preset_id: entry.id, query: '' });
  expect('native load', nativeLoad.error === null && nativeLoad.last_applied?.id === entry.id, nativeLoad);
  const favourite = await ask({ kind: 'favorite_set', native: true, preset_id: entry.id, favorite: true });
  expect('favourite', favourite.error === null && favourite.items.length === 1 && favourite.items[0].favorite === true, favourite);
  const inspected = await ask({ kind: 'inspect' });
  expect('inspect', inspected.error === null && inspected.modified === false, inspected);
  console.log(`NATIVE ${entry.id}`);
} else if (scenario === 'vst3') {
  // The factory files are scanned beside the requests: the list is asked for again until it has them.
  let listed = null;
  for (let turn = 0; turn < 100; ++turn) {
    listed = await untilServed({ kind: 'native_list', offset: 0, query: '', refresh: turn === 0 });
    if (listed.items.some((item) => item.name === 'Loud') && listed.items.filter((item) => item.name !== 'Loud').length >= 2) break;
    await new Promise((resolve) => setTimeout(resolve, 100));
  }
  const file = listed.items.find((item) => item.name === 'Loud');
  const programs = listed.items.filter((item) => item.name !== 'Loud');
  expect('programs and the preset file', file !== undefined && programs.length >= 2, listed);
  const program = await ask({ kind: 'native_load', preset_id: programs[1].id, query: '' });
  expect('program selection', program.error === null && program.last_applied?.id === programs[1].id, program);
  const unchanged = await untilServed({ kind: 'inspect' });
  expect('the program as selected', unchanged.error === null && unchanged.modified === false, unchanged);
  const applied = await untilServed({ kind: 'native_load', preset_id: file.id, query: '' });
  expect('the preset file', applied.error === null && applied.last_applied?.id === file.id, applied);
  const inspected = await untilServed({ kind: 'inspect' });
  expect('the file as applied', inspected.error === null && inspected.modified === false, inspected);
  const favourite = await untilServed({ kind: 'favorite_set', native: true, preset_id: file.id, favorite: true });
  expect('favourite', favourite.error === null && favourite.items.length === 1 && favourite.items[0].id === file.id, favourite);
  console.log(`FAVOURITE ${file.id}`);
} else if (scenario === 'plugin-preset') {
  // The instrument's own presets come from its indexer, which runs beside the requests.
  let listed = null;
  for (let turn = 0; turn < 100; ++turn) {
    listed = await untilServed({ kind: 'native_list', offset: 0, query: 'plucked', refresh: turn === 0 });
    if (listed.items.length > 0) break;
    await new Promise((resolve) => setTimeout(resolve, 100));
  }
  const entry = listed.items[0];
  expect('the plug-in preset', listed.total === 1 && entry?.name === 'Plucked tone' &&
         entry?.metadata?.creator === 'Brindlex Tests', listed);
  const loaded = await ask({ kind: 'native_load', preset_id: entry.id, query: 'plucked' });
  expect('native load', loaded.error === null && loaded.last_applied?.id === entry.id, loaded);
  console.log(`NATIVE ${entry.id}`);
} else if (scenario === 'lists') {
  const saved = await untilServed({ kind: 'list', offset: 0 });
  expect('the saved sounds', saved.error === null && saved.total === 0, saved);
  let listed = null;
  for (let turn = 0; turn < 100; ++turn) {
    listed = await ask({ kind: 'native_list', offset: 0, query: '', refresh: turn === 0 });
    if (listed.items?.some((item) => item.name === 'Plucked tone')) break;
    await new Promise((resolve) => setTimeout(resolve, 100));
  }
  expect('the native list', listed.error === null && listed.items.some((item) => item.name === 'Plucked tone' &&
         item.metadata?.creator === 'Brindlex Tests'), listed);
} else if (scenario === 'after-restart') {
  const listed = await untilServed({ kind: 'list', offset: 0 });
  expect('the library after the restart', listed.total === 1 && listed.items[0].name === 'Warm pad', listed);
} else {
  fail(`unknown scenario ${scenario}`);
}
console.log(`OK ${scenario}`);
process.exit(0);
