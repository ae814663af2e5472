// Ritmora remote: follows the state stream and sends the main window's commands.
'use strict';

(function () {
  const STALE_MS = 2000;          // no event for this long: the stream is taken as lost
  const RETRY_FIRST_MS = 500;
  const RETRY_MAX_MS = 5000;

  const $ = (id) => document.getElementById(id);
  const el = {
    body: document.body,
    conn: $('conn'), run: $('run'), bpm: $('bpm'), factor: $('factor'), lock: $('lockstate'),
    fix: $('fix'), flash: $('flash'), conf: $('conf'), confBar: $('conf-bar'), level: $('level-bar'),
    presets: $('presets'), range: $('range'), status: $('status'),
    start: $('btn-start'), tap: $('btn-tap'), div2: $('btn-div2'), mul2: $('btn-mul2'),
    lockBtn: $('btn-lock'), resync: $('btn-resync'),
    segs: Array.from(document.querySelectorAll('#bar .seg')),
  };

  // Writes only what changed, so 50 events a second cost little.
  const shown = new Map();
  function setText(node, text) {
    if (shown.get(node) !== text) { shown.set(node, text); node.textContent = text; }
  }
  function setClass(node, cls, on) { node.classList.toggle(cls, !!on); }

  function factorText(f) {
    if (f === 1) return '';
    return f > 1 ? '×' + f : '÷' + Math.round(1 / f);
  }

  let presetKey = null;
  function renderPresets(names, active) {
    const key = JSON.stringify(names);
    if (key !== presetKey) {
      presetKey = key;
      el.presets.replaceChildren(...names.map((name) => {
        const b = document.createElement('button');
        b.className = 'preset';
        b.textContent = name;
        b.dataset.name = name;
        b.addEventListener('click', () => send('api/preset/' + encodeURIComponent(name), b));
        return b;
      }));
    }
    for (const b of el.presets.children) setClass(b, 'active', b.dataset.name === active);
  }

  let lastBar = -1;
  function render(s) {
    setText(el.run, s.running ? 'LISTENING' : 'STOPPED');
    setClass(el.run, 'on', s.running);

    const bpm = typeof s.bpm === 'number' ? s.bpm.toFixed(2) : (s.running ? '---' : '--.-');
    setText(el.bpm, bpm);

    const f = factorText(s.factor);
    el.factor.hidden = !f;
    setText(el.factor, f);

    el.lock.hidden = !(s.locked || s.auto_locked);
    setText(el.lock, s.locked ? '🔒 LOCKED' : '🔒 AUTO-LOCK');
    setClass(el.lock, 'auto', !s.locked && s.auto_locked);

    el.fix.hidden = !s.fix;
    setText(el.fix, s.fix || '');

    // The flash: while the application flashes, and on every new bar position.
    const newBeat = s.bar_beat !== lastBar && s.bar_beat >= 0;
    lastBar = s.bar_beat;
    setClass(el.flash, 'on', s.beat_flash || newBeat);
    setClass(el.flash, 'down', s.bar_beat === 0);
    el.segs.forEach((seg, i) => setClass(seg, 'cur', i === s.bar_beat));

    const conf = Math.max(0, Math.min(1, s.conf || 0));
    setText(el.conf, conf.toFixed(2));
    el.confBar.style.width = (conf * 100).toFixed(1) + '%';
    setClass(el.confBar, 'good', conf >= 0.6);
    setClass(el.confBar, 'mid', conf >= 0.3 && conf < 0.6);

    const peak = (s.vu || []).reduce((m, v) => Math.max(m, v), 0);
    const db = peak > 0 ? 20 * Math.log10(peak) : -60;
    el.level.style.width = Math.max(0, Math.min(100, (db + 60) / 60 * 100)).toFixed(1) + '%';
    setClass(el.level, 'hot', db > -3);

    setText(el.start, s.running ? '■ STOP' : '▶ START');
    setClass(el.start, 'running', s.running);
    el.start.dataset.cmd = s.running ? 'stop' : 'start';
    el.resync.disabled = !s.running;
    setClass(el.div2, 'active', s.factor !== 1);
    setClass(el.mul2, 'active', s.factor !== 1);
    setText(el.lockBtn, s.locked ? '🔒 LOCK' : (s.auto_locked ? '🔒 AUTO' : '🔓 LOCK'));
    setClass(el.lockBtn, 'active', s.locked);
    setClass(el.lockBtn, 'auto', !s.locked && s.auto_locked);

    renderPresets(s.presets || [], s.preset);
    setText(el.range, `${Math.round(s.min_bpm)}–${Math.round(s.max_bpm)} BPM`);
  }

  // Commands: answered at once by the application, their effect shows in the stream.
  function send(path, button) {
    return fetch(path, { method: 'POST', cache: 'no-store' })
      .then((r) => { if (!r.ok) throw new Error(String(r.status)); if (button) setClass(button, 'failed', false); })
      .catch(() => {
        if (!button) return;
        setClass(button, 'failed', true);
        setTimeout(() => setClass(button, 'failed', false), 1200);
      });
  }

  for (const id of ['btn-start', 'btn-div2', 'btn-mul2', 'btn-lock', 'btn-resync']) {
    const b = $(id);
    b.addEventListener('click', () => send('api/' + b.dataset.cmd, b));
  }
  // A tap is timed by its arrival at the application: send it on touch, not on release.
  function tap(ev) {
    if (ev) ev.preventDefault();
    send('api/tap', el.tap);
    setClass(el.tap, 'hit', true);
    setTimeout(() => setClass(el.tap, 'hit', false), 90);
  }
  el.tap.addEventListener('pointerdown', tap);
  el.tap.addEventListener('keydown', (ev) => { if (ev.key === 'Enter' || ev.key === ' ') tap(ev); });
  document.addEventListener('keydown', (ev) => {
    if ((ev.key === 't' || ev.key === 'T') && !ev.repeat) tap(ev);
  });

  // The stream, reconnected by hand so that a dead connection is noticed and retried with backoff.
  let source = null;
  let lastEvent = 0;
  let retryMs = RETRY_FIRST_MS;
  let retryTimer = null;

  function setOnline(online) {
    setClass(el.body, 'offline', !online);
    setText(el.conn, online ? 'LIVE' : 'OFFLINE');
    setClass(el.conn, 'ok', online);
    setClass(el.conn, 'lost', !online);
    if (!online) setText(el.status, 'Connection lost. Retrying…');
  }

  function drop() {
    if (source) { source.close(); source = null; }
    setOnline(false);
    clearTimeout(retryTimer);
    retryTimer = setTimeout(connect, retryMs);
    retryMs = Math.min(retryMs * 2, RETRY_MAX_MS);
  }

  function connect() {
    clearTimeout(retryTimer);
    if (source) source.close();
    lastEvent = performance.now();
    source = new EventSource('api/stream');
    source.onmessage = (ev) => {
      lastEvent = performance.now();
      let s;
      try { s = JSON.parse(ev.data); } catch (e) { return; }
      if (el.body.classList.contains('offline')) {
        setOnline(true);
        setText(el.status, 'Connected to ' + location.host);
      }
      retryMs = RETRY_FIRST_MS;
      render(s);
    };
    source.onerror = drop;
  }

  setInterval(() => { if (source && performance.now() - lastEvent > STALE_MS) drop(); }, 500);
  document.addEventListener('visibilitychange', () => { if (!document.hidden && !source) connect(); });
  setOnline(false);
  setText(el.conn, 'CONNECTING…');
  setText(el.status, 'Connecting…');
  connect();
})();
