'use strict';
// The audition page's script: polls the status, relays the user's actions as commands, pages the
// draft's parameters and plays the private copy's audio. The token lives only in memory and only
// ever travels in the Authorization header.
(() => {
  const token = location.hash.slice(1);
  const PAGE = 48;
  const $ = (id) => document.getElementById(id);
  const state = {
    listening: false, context: null, sources: new Set(), scheduledEnd: 0, cursor: 0n, epoch: 0,
    offset: 0, total: 0, query: '', generation: 0, pending: false, stopped: false, initialised: false,
    inFlight: new Set(), chain: Promise.resolve(), queued: 0,
  };

  async function request(path, body) {
    const init = { method: body === undefined ? 'GET' : 'POST', cache: 'no-store',
                   headers: { Authorization: 'Bearer ' + token } };
    if (body !== undefined) {
      init.headers['Content-Type'] = 'application/json';
      init.body = JSON.stringify(body);
    }
    const reply = await fetch(path, init);
    if (reply.status < 200 || reply.status > 299) {
      let text = 'Request failed (' + reply.status + ')';
      try {
        const parsed = await reply.json();
        if (parsed && typeof parsed.error === 'string') text = parsed.error;
      } catch (ignored) { /* not JSON */ }
      throw new Error(text);
    }
    return reply;
  }
  const command = async (body) => (await request('/command', body)).json();

  function showError(error) { $('error').textContent = error ? String(error.message || error) : ''; }

  function act(work) {
    if (state.queued >= 8) {
      showError('Audition is busy; wait for the current operation.');
      return;
    }
    state.queued += 1;
    state.chain = state.chain.then(async () => {
      showError('');
      try { await work(); } catch (error) { showError(error); } finally { state.queued -= 1; }
    });
  }

  // ---- status ----------------------------------------------------------------------------
  function applyStatus(status) {
    const owner = status.owner === true;
    $('identity').textContent = (status.plugin || 'Brindlex') + ' · ' + status.state + ' · ' +
      (owner ? 'Host' : 'Guest') + ' private session';
    for (const element of document.querySelectorAll('[data-owner]')) element.hidden = !owner;
    $('capture-area').hidden = status.can_capture !== true;
    $('playback').textContent = (status.mode || 'stopped') + ' · ' + (status.phrase_events || 0) + ' phrase events' +
      (status.capturing === true ? ' · Capturing MIDI' : '');
    $('metrics').textContent = JSON.stringify({ frames: status.rendered_frames, late_blocks: status.late_blocks,
      failures: status.process_failures, midi_drops: status.midi_drops, audio: status.audio }, null, 2);
    if (status.detail !== undefined) $('detail').textContent = status.detail;
    state.pending = status.proposal !== undefined && status.proposal !== false && status.proposal !== '';
    for (const input of document.querySelectorAll('#parameters input')) input.disabled = state.pending;
    $('propose').disabled = state.pending;
    $('cancel-proposal').disabled = !state.pending;
    $('capture-on').disabled = !(status.source_attached === true && status.capturing !== true);
    const follow = document.querySelector('[data-mode="follow"]');
    follow.disabled = !(status.source_attached === true && status.can_capture === true);
    for (const button of document.querySelectorAll('[data-mode]')) {
      button.setAttribute('aria-pressed', String(button.dataset.mode === status.mode));
    }
    if (!state.initialised && status.state === 'ready') {
      state.initialised = true;
      act(loadParameters);
      act(loadDrafts);
    }
    if (status.fault) stopListening();
    if (status.stopped === true) {
      state.stopped = true;
      stopListening();
      $('detail').textContent = 'Audition ended. Saved drafts remain available.';
      for (const control of document.querySelectorAll('button, input, select')) control.disabled = true;
    }
  }

  async function poll() {
    try {
      applyStatus(await (await request('/status')).json());
    } catch (error) {
      stopListening();
      showError(error);
    }
    if (!state.stopped) setTimeout(poll, 500);
  }

  // ---- parameters ------------------------------------------------------------------------
  async function loadParameters() {
    const generation = ++state.generation;
    const page = await command({ kind: 'parameters', offset: state.offset, query: state.query });
    if (generation !== state.generation) return;
    state.total = page.total;
    const pages = Math.ceil(page.total / PAGE);
    $('page').textContent = (page.total === 0 ? 0 : Math.floor(state.offset / PAGE) + 1) + ' / ' + pages;
    $('previous').disabled = state.offset === 0;
    $('next').disabled = state.offset + PAGE >= page.total;
    const grid = $('parameters');
    grid.replaceChildren();
    for (const item of page.items) grid.append(card(item));
  }

  function card(item) {
    const box = document.createElement('div');
    box.className = 'card';
    const label = document.createElement('label');
    const slider = document.createElement('input');
    const shown = document.createElement('span');
    slider.type = 'range';
    slider.min = '0';
    slider.max = '1';
    slider.step = item.steps ? String(1 / item.steps) : '0.001';
    slider.value = item.value === null ? '0' : String(item.value);
    slider.disabled = state.pending;
    const show = () => { shown.textContent = (Number(slider.value) * 100).toFixed(1) + '%'; };
    show();
    label.textContent = item.name;
    label.append(slider);
    box.append(label, shown);
    let wanted = null;
    let sending = false;
    slider.addEventListener('input', () => {
      show();
      wanted = Number(slider.value);
      if (!sending) send();
    });
    function send() {
      sending = true;
      const value = wanted;
      const running = command({ kind: 'parameter', slot: item.slot, value })
        .catch(showError)
        .finally(() => {
          state.inFlight.delete(running);
          sending = false;
          if (wanted !== value) send();
        });
      state.inFlight.add(running);
    }
    return box;
  }

  async function loadDrafts() {
    const list = await command({ kind: 'list' });
    const select = $('drafts');
    const placeholder = document.createElement('option');
    placeholder.value = '';
    placeholder.textContent = 'Choose a saved draft';
    select.replaceChildren(placeholder);
    for (const item of list.items) {
      const option = document.createElement('option');
      option.value = item.id;
      option.textContent = item.name;
      select.append(option);
    }
  }

  // ---- listening -------------------------------------------------------------------------
  function stopListening() {
    state.listening = false;
    state.epoch += 1;
    for (const source of state.sources) { try { source.stop(); } catch (ignored) { /* already ended */ } }
    state.sources.clear();
    state.scheduledEnd = 0;
    $('listen').textContent = 'Listen privately';
  }

  async function startListening() {
    if (!state.context) state.context = new AudioContext({ sampleRate: 48000 });
    await state.context.resume();
    await request('/listen', { enabled: true });
    state.cursor = 0n;
    state.listening = true;
    $('listen').textContent = 'Mute private listening';
    audioLoop(state.epoch);
  }

  async function audioLoop(epoch) {
    while (state.listening && !state.stopped && epoch === state.epoch) {
      try {
        const reply = await request('/audio?after=' + state.cursor.toString());
        const bytes = new Uint8Array(await reply.arrayBuffer());
        if (reply.status !== 204 && bytes.length >= 12 && (bytes.length - 8) % 4 === 0) {
          play(bytes);
        }
      } catch (error) {
        stopListening();
        showError(error);
        return;
      }
      await new Promise((resolve) => setTimeout(resolve, 25));
    }
  }

  function play(bytes) {
    const view = new DataView(bytes.buffer, bytes.byteOffset, bytes.byteLength);
    state.cursor = view.getBigUint64(0, true);
    const frames = (bytes.length - 8) / 4;
    const context = state.context;
    const buffer = context.createBuffer(2, frames, 48000);
    const left = buffer.getChannelData(0);
    const right = buffer.getChannelData(1);
    for (let frame = 0; frame < frames; frame += 1) {
      left[frame] = view.getInt16(8 + frame * 4, true) / 32768;
      right[frame] = view.getInt16(10 + frame * 4, true) / 32768;
    }
    if (state.scheduledEnd - context.currentTime > 0.3) {
      for (const source of state.sources) { try { source.stop(); } catch (ignored) { /* already ended */ } }
      state.sources.clear();
      state.scheduledEnd = 0;
    }
    const source = context.createBufferSource();
    source.buffer = buffer;
    source.connect(context.destination);
    const at = Math.max(context.currentTime + 0.04, state.scheduledEnd);
    source.start(at);
    state.scheduledEnd = at + buffer.duration;
    state.sources.add(source);
    source.onended = () => state.sources.delete(source);
  }

  // ---- buttons ---------------------------------------------------------------------------
  $('listen').addEventListener('click', () => act(async () => {
    if (state.listening) {
      stopListening();
      await request('/listen', { enabled: false });
    } else {
      await startListening();
    }
  }));
  for (const button of document.querySelectorAll('[data-mode]')) {
    button.addEventListener('click', () => act(() => command({ kind: 'playback', mode: button.dataset.mode })));
  }
  $('capture-on').addEventListener('click', () => act(() => command({ kind: 'capture', enabled: true })));
  $('capture-keep').addEventListener('click', () => act(() => command({ kind: 'capture', enabled: false })));
  $('test-phrase').addEventListener('click', () => act(() => command({ kind: 'test_phrase' })));
  $('invite').addEventListener('click', () => act(async () => {
    const reply = await (await request('/invite', {})).json();
    $('invitation').textContent = reply.url;
    stopListening();
  }));
  $('revoke').addEventListener('click', () => act(async () => {
    await request('/revoke', {});
    $('invitation').textContent = 'Guest permission revoked.';
    stopListening();
  }));
  $('end').addEventListener('click', () => act(async () => {
    if (!confirm('End audition? Save the draft first to keep your changes.')) return;
    await request('/stop', {});
    stopListening();
    state.stopped = true;
  }));
  $('save').addEventListener('click', () => act(async () => {
    await Promise.allSettled([...state.inFlight]);
    await command({ kind: 'save', name: $('draft-name').value });
    await loadDrafts();
    $('detail').textContent = 'Draft and phrase saved.';
  }));
  $('load').addEventListener('click', () => act(async () => {
    const id = $('drafts').value;
    if (!id) return;
    if (!confirm('Replace the private draft with this saved sound? Unsaved audition edits will be lost. REAPER stays unchanged.')) return;
    await command({ kind: 'load', id });
    await loadParameters();
  }));
  $('propose').addEventListener('click', () => act(async () => {
    await Promise.allSettled([...state.inFlight]);
    await command({ kind: 'propose' });
    $('detail').textContent = 'Awaiting host review in REAPER.';
  }));
  $('cancel-proposal').addEventListener('click', () => act(() => command({ kind: 'cancel_proposal' })));
  $('previous').addEventListener('click', () => act(async () => {
    state.offset = Math.max(0, state.offset - PAGE);
    await loadParameters();
  }));
  $('next').addEventListener('click', () => act(async () => {
    state.offset += PAGE;
    await loadParameters();
  }));
  let typing = null;
  $('query').addEventListener('input', () => {
    clearTimeout(typing);
    typing = setTimeout(() => {
      state.query = $('query').value;
      state.offset = 0;
      act(loadParameters);
    }, 180);
  });

  // ---- leaving ---------------------------------------------------------------------------
  function leave() {
    if (!state.listening) return;
    stopListening();
    fetch('/listen', { method: 'POST', keepalive: true, cache: 'no-store',
                       headers: { Authorization: 'Bearer ' + token, 'Content-Type': 'application/json' },
                       body: '{"enabled":false}' }).catch(() => {});
  }
  addEventListener('pagehide', leave);
  document.addEventListener('visibilitychange', () => { if (document.visibilityState === 'hidden') leave(); });

  poll();
})();
