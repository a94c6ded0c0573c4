// A share worker as the sharing supervisor starts it: node fake_share_worker.mjs <runtime.json>
// <group> <host pid> --coordinator. It reads the supervisor's lines on standard input, appends
// each one unchanged to "worker.log" beside runtime.json, and reports
// states on standard output as {"instance", "state"} lines: a full share for an attached source
// (8 guests, 20 invitation links, a page of 32 saved templates) and a MIDI bank of three patterns
// for a bank attachment. A few actions change what it reports, as the real worker's would.
import { appendFileSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { createInterface } from 'node:readline';

const log = (line) => appendFileSync(join(dirname(process.argv[2]), 'worker.log'), `${line}\n`);

const permissions = ['parameters_write', 'presets_read', 'mirror_view', 'audio_listen', 'template_read'];
const share = {
  phase: 'sharing',
  paired: true,
  busy: false,
  source: 'attached',
  canManagePeople: true,
  canReuseTemplate: true,
  onlineNames: ['Guest 0', 'Guest 1', 'Guest 2'],
  link: { url: '' },
  destination: {
    id: 'public', kind: 'public', label: 'Public', available: true, active: true, revision: 4, directory: 'ready',
    servers: [{ id: 's1', label: 'Studio', location: 'Berlin', status: 'ready' }],
  },
  peopleStatus: 'current',
  people: Array.from({ length: 8 }, (_, index) => ({
    memberId: `0123456789abcdef0123456789abcd${10 + index}`,
    username: `Guest ${index % 6}`,
    online: index < 3,
    wholeSession: true,
    trackCount: index,
    permissions,
  })),
  links: Array.from({ length: 20 }, (_, index) => ({ linkId: `link-${index}`, uses: index, revoked: index % 5 === 0 })),
  library: {
    offset: 0, hasNext: true, loaded: true,
    entries: Array.from({ length: 32 }, (_, index) => ({ id: `template-${index}`, title: `Session template ${index}`, revision: index + 1 })),
  },
};

const bank = {
  midiBank: {
    project: { id: 'p1', name: 'Song', scope: 'project' },
    projects: [{ id: 'p1', name: 'Song' }, { id: 'p2', name: 'Other' }],
    noteLabels: [],
    total: 3, page: 0, pages: 1, busy: false,
    entries: [
      { id: 'e1', title: 'Drum groove', project: { id: 'p1', name: 'Song' }, bpm: 96, noteCount: 64 },
      { id: 'e2', title: 'Bass line', project: { id: 'p1', name: 'Song' }, bpm: 96, noteCount: 22 },
      { id: 'e3', title: 'Pad', project: { id: 'p2', name: 'Other' }, bpm: 120, noteCount: 8 },
    ],
  },
};

const shares = new Set();
const banks = new Set();
const report = (instance, state) => process.stdout.write(`${JSON.stringify({ instance, state })}\n`);

function act(instance, request) {
  if (shares.has(instance)) {
    if (request.action === 'generate') {
      share.link.url = `https://share.example/join#${share.links.length}`;
      share.links.push({ linkId: `link-${share.links.length}`, uses: 0, revoked: false });
    } else if (request.action === 'member_revoke' && request.expected === share.destination.revision) {
      share.people = share.people.filter((person) => person.memberId !== request.member);
    }
    report(instance, share);
  } else if (banks.has(instance)) {
    if (request.action === 'midi-bank-rename') {
      const entry = bank.midiBank.entries.find((item) => item.id === request.entry && item.project.id === request.project);
      if (entry && entry.title === request.expected) entry.title = request.title;
    }
    report(instance, bank);
  }
}

createInterface({ input: process.stdin }).on('line', (line) => {
  log(line);
  let message;
  try {
    message = JSON.parse(line);
  } catch {
    return;
  }
  if (message.type === 'attach') {
    shares.add(message.instance);
    report(message.instance, share);
  } else if (message.type === 'bank_attach') {
    banks.add(message.instance);
    report(message.instance, bank);
  } else if (message.type === 'action') {
    act(message.instance, message.request ?? {});
  }
}).on('close', () => process.exit(0));
