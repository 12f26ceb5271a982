// SPDX-License-Identifier: MIT
// kq7d's page: the board's state from the live feed (/api/events), and request lines sent to
// the board by POST (/api/request). Everything shown is what kq7d tells; nothing is assumed:
// a value kq7d does not know is shown as unknown, never as a control sitting at 0.
"use strict";

(() => {
  // The URLs are built from the origin, never from the page's own address, which may carry a
  // user name and password that a request may not.
  const base = window.location.origin;
  // The spans a plot may show; kq7d keeps the longest (its history), and sends it to a page
  // that connects.
  const spans = [60 * 1000, 5 * 60 * 1000, 15 * 60 * 1000];
  const keptMs = spans[spans.length - 1];
  let spanMs = spans[1];
  const state = { readings: {}, built: false };
  const $ = (id) => document.getElementById(id);
  const idOf = (name) => name.replace("/", "-");

  function element(tag, props, ...children) {
    const e = document.createElement(tag);
    Object.assign(e, props || {});
    for (const c of children) e.append(c);
    return e;
  }

  // --- The log ----------------------------------------------------------------------------
  // Every request this page sends, with its answer or why it was refused, and every change
  // another client made through a page. A change of this page's own comes back in the feed
  // too: it is logged once, with its answer.

  const own = []; // this page's requests whose echo in the feed may still come

  function log(text, kind) {
    const list = $("request-log");
    list.prepend(element("li", { className: kind }, text));
    while (list.children.length > 100) list.lastChild.remove();
  }

  function logged(result) {
    log(result.request + " → " + result.answer, result.ok ? "own" : "own error");
  }

  function echoed(r) {
    const mine = own.find((o) => o.line === r.request && !o.echoed);
    if (mine) { mine.echoed = true; return; }
    log(r.request + " → " + r.answer, "other");
  }

  // --- Requests ---------------------------------------------------------------------------

  async function post(line) {
    const response = await fetch(base + "/api/request", {
      method: "POST", body: line, headers: { "Content-Type": "text/plain" },
      credentials: "same-origin", cache: "no-store",
    });
    let body = null;
    try { body = await response.json(); } catch (e) { body = null; }
    if (!response.ok) {
      const why = body && body.error ? body.error : response.status + " " + response.statusText;
      return { request: line, answer: "refused: " + why, ok: false };
    }
    return body;
  }

  // Sends a line, logging it with its answer; never rejects.
  function send(line) {
    const mine = { line, echoed: false };
    own.push(mine);
    const forget = () => setTimeout(() => own.splice(own.indexOf(mine), 1), 5000);
    return post(line).then((result) => { logged(result); forget(); return result; }, (error) => {
      const result = { request: line, answer: "kq7d did not answer: " + error.message, ok: false };
      logged(result);
      forget();
      return result;
    });
  }

  // Sends a line from a control, showing its answer when it failed.
  function act(line) {
    return send(line).then((result) => { if (!result.ok) showAnswer(result); return result; });
  }

  function showAnswer(result) {
    const out = $("request-answer");
    out.textContent = result.request + " → " + result.answer;
    out.className = result.ok ? "" : "error";
  }

  // --- The controls -----------------------------------------------------------------------

  function known(name) { const v = state.readings[name]; return v === null || v === undefined ? null : v; }

  function buildPins() {
    const body = $("pins").tBodies[0];
    for (let pin = 0; pin < 8; ++pin) {
      const direction = element("button", { type: "button", id: "pin" + pin + "-direction" });
      direction.addEventListener("click", () => {
        const tris = known("tris");
        if (tris !== null) act("settris " + (tris ^ (1 << pin)));
      });
      const level = element("button", { type: "button", id: "pin" + pin + "-level", className: "toggle" });
      level.addEventListener("click", () => {
        const pins = known("pins");
        if (pins !== null) act(((pins >> pin) & 1 ? "low " : "high ") + pin);
      });
      const lamp = element("span", { className: "lamp", id: "pin" + pin + "-lamp" });
      body.append(element("tr", { id: "pin" + pin },
        element("td", {}, String(pin)), element("td", {}, direction), element("td", {}, lamp, " ", level)));
    }
  }

  function showPins() {
    const tris = known("tris");
    const pins = known("pins");
    for (let pin = 0; pin < 8; ++pin) {
      const input = tris === null ? null : (tris >> pin) & 1;
      const high = pins === null ? null : (pins >> pin) & 1;
      const direction = $("pin" + pin + "-direction");
      direction.textContent = input === null ? "unknown" : input ? "input" : "output";
      direction.disabled = tris === null;
      const level = $("pin" + pin + "-level");
      level.textContent = high === null ? "unknown" : high ? "high" : "low";
      level.setAttribute("aria-pressed", high ? "true" : "false");
      level.disabled = input !== 0 || high === null; // only an output is switched
      $("pin" + pin + "-lamp").classList.toggle("on", high === 1);
      $("pin" + pin + "-lamp").classList.toggle("unknown", high === null);
    }
  }

  // A slider, dragged or keyed, keeps at most one request in flight: the value it has when
  // that one is answered is sent next, the values between are dropped, so the last one wins.
  // A duty kq7d does not know shows as unknown: the slider has no thumb until it is set.
  function buildSlider(name, label, channel) {
    const input = element("input", { type: "range", min: 0, max: 255, step: 1, value: 0, id: idOf(name) });
    const out = element("output", { id: idOf(name) + "-value" }, "unknown");
    const row = element("div", { className: "slider" }, element("label", { htmlFor: input.id }, label), input, out);
    let busy = false, wanted = null, touched = 0;
    const flush = () => {
      if (busy || wanted === null) return;
      const duty = wanted;
      wanted = null;
      busy = true;
      act("pwm " + channel + " " + duty + " 0").finally(() => { busy = false; flush(); });
    };
    input.addEventListener("input", () => {
      touched = Date.now();
      out.textContent = input.value;
      input.classList.remove("unknown");
      input.removeAttribute("aria-valuetext");
      wanted = Number(input.value);
      flush();
    });
    row.show = () => {
      const duty = known(name);
      const moving = busy || wanted !== null || Date.now() - touched < 1000;
      if (duty !== null) out.textContent = String(duty); // as the board has it
      // Not moved under the user's finger, nor back before its own request is answered.
      if (moving) return;
      out.textContent = duty === null ? "unknown" : String(duty);
      input.classList.toggle("unknown", duty === null);
      input.dataset.known = duty === null ? "false" : "true";
      if (duty === null) input.setAttribute("aria-valuetext", "unknown");
      else { input.removeAttribute("aria-valuetext"); input.value = duty; }
    };
    return row;
  }

  const sliders = [];
  function buildPwm() {
    const box = $("pwm-sliders");
    sliders.push(buildSlider("pwm", "main", -1));
    for (let c = 0; c < 8; ++c) sliders.push(buildSlider("pwm/" + c, "channel " + c, c));
    for (const s of sliders) box.append(s);
  }

  // --- The plots --------------------------------------------------------------------------
  // Each plotted reading keeps its samples of the last keptMs, as [time, value or null]: an
  // A/D channel each sample, the pins byte and the counter each change (a value holds until
  // the next). kind: "line" (A/D), "step" (the counter), "digital" (the pins, a lane each).

  const plots = {};

  function buildPlot(name, kind, title, box) {
    const id = idOf(name);
    const canvas = element("canvas", { id: id + "-plot", width: 600, height: kind === "digital" ? 200 : 150 });
    canvas.dataset.points = "0";
    canvas.className = kind;
    const csv = element("button", { type: "button", id: id + "-csv", className: "csv", title: "the plot's samples as CSV" }, "CSV");
    csv.addEventListener("click", () => download(plots[name]));
    const head = element("div", { className: "plot-head" }, element("h3", {}, title));
    if (kind === "line") head.append(element("span", { className: "big", id: id }, "…"));
    head.append(csv);
    box.append(element("div", { className: "plot" }, head, canvas));
    plots[name] = { name, kind, canvas, points: [] };
  }

  function shownPoints(plot, now) {
    return plot.points.filter(([t]) => t >= now - spanMs);
  }

  function addPoint(name, v, t) {
    const plot = plots[name];
    if (!plot) return;
    const now = Date.now();
    plot.points.push([t === undefined ? now : t, v]);
    while (plot.points.length && plot.points[0][0] < now - keptMs) plot.points.shift();
    plot.canvas.dataset.points = String(shownPoints(plot, now).length);
  }

  // The samples the plot shows, as CSV: the time (UTC, ISO 8601) and the value, empty when it
  // was not known.
  function download(plot) {
    const rows = ["time," + plot.name];
    for (const [t, v] of shownPoints(plot, Date.now())) rows.push(new Date(t).toISOString() + "," + (v === null ? "" : v));
    const url = URL.createObjectURL(new Blob([rows.join("\n") + "\n"], { type: "text/csv" }));
    const a = element("a", { href: url, download: "kq7-" + idOf(plot.name) + ".csv" });
    document.body.append(a);
    a.click();
    a.remove();
    setTimeout(() => URL.revokeObjectURL(url), 10000);
  }

  function draw(plot) {
    const c = plot.canvas;
    const ratio = window.devicePixelRatio || 1;
    const w = Math.max(1, Math.round(c.clientWidth * ratio)), h = Math.max(1, Math.round(c.clientHeight * ratio));
    if (c.width !== w || c.height !== h) { c.width = w; c.height = h; }
    const g = c.getContext("2d");
    const style = getComputedStyle(document.documentElement);
    g.clearRect(0, 0, w, h);
    const now = Date.now();
    // The sample before the span too: its value holds into the span.
    const first = plot.points.findIndex(([t]) => t >= now - spanMs);
    const pts = first < 0 ? plot.points.slice(-1) : plot.points.slice(Math.max(0, first - 1));
    const pad = 6 * ratio;
    const x = (t) => pad + (w - 2 * pad) * (1 - Math.min(now - t, spanMs) / spanMs);
    const minutes = spanMs / 60000;
    const grid = minutes > 5 ? 5 : 1;
    g.strokeStyle = style.getPropertyValue("--line");
    g.lineWidth = ratio;
    g.beginPath();
    for (let m = grid; m < minutes; m += grid) { const gx = x(now - m * 60000); g.moveTo(gx, 0); g.lineTo(gx, h); }
    g.stroke();
    g.fillStyle = style.getPropertyValue("--muted");
    g.font = 11 * ratio + "px sans-serif";
    g.fillText("now", w - pad - g.measureText("now").width, h - pad);
    g.strokeStyle = style.getPropertyValue("--accent");
    g.lineWidth = 2 * ratio;
    // A trace through the samples, broken where the value was not known; each value holds
    // until the next sample (a step) unless the plot is a line.
    const trace = (y, step) => {
      g.beginPath();
      let open = false, last = null;
      for (const [t, v] of pts) {
        if (v === null) { if (open && last !== null) g.lineTo(x(t), y(last)); open = false; last = null; continue; }
        if (!open) g.moveTo(x(t), y(v));
        else { if (step) g.lineTo(x(t), y(last)); g.lineTo(x(t), y(v)); }
        open = true;
        last = v;
      }
      if (open) g.lineTo(x(now), y(last)); // the last value holds until the next
      g.stroke();
    };
    if (plot.kind === "digital") {
      const lane = (h - 2 * pad) / 8;
      for (let pin = 0; pin < 8; ++pin) {
        const top = pad + lane * (7 - pin);
        g.fillText(String(pin), pad, top + lane * 0.7);
        trace((v) => top + lane * ((v >> pin) & 1 ? 0.2 : 0.8), true);
      }
      g.fillText("← " + minutes + " min", pad + 16 * ratio, h - pad);
      return;
    }
    let lo = Infinity, hi = -Infinity;
    for (const [, v] of pts) if (v !== null) { lo = Math.min(lo, v); hi = Math.max(hi, v); }
    if (lo === Infinity) { lo = 0; hi = plot.kind === "line" ? 1023 : 1; }
    if (hi - lo < 8) { lo -= 4; hi += 4; }
    const y = (v) => h - pad - (h - 2 * pad) * (v - lo) / (hi - lo);
    const low = String(Math.round(lo));
    g.fillText(String(Math.round(hi)), pad, pad + 10 * ratio);
    g.fillText(low, pad, h - pad);
    // The time runs from the span's start, on the left, to now.
    g.fillText("← " + minutes + " min", pad + g.measureText(low).width + 12 * ratio, h - pad);
    g.strokeStyle = style.getPropertyValue("--accent");
    trace(y, plot.kind === "step");
  }

  function drawAll() {
    const now = Date.now();
    for (const name in plots) {
      plots[name].canvas.dataset.points = String(shownPoints(plots[name], now).length);
      draw(plots[name]);
    }
  }

  function buildSpan() {
    const select = $("span");
    for (const ms of spans) select.append(element("option", { value: String(ms), selected: ms === spanMs }, ms / 60000 + " min"));
    select.addEventListener("change", () => {
      spanMs = Number(select.value);
      const minutes = spanMs / 60000;
      $("span-hint").textContent = minutes === 1 ? "the last minute" : "the last " + minutes + " minutes";
      drawAll();
    });
  }

  // kq7d's history, sent when this page connects: each plotted reading's past, its ages in
  // milliseconds before now. It replaces what the page had (a reconnection's gap is in it).
  function history(h) {
    const now = Date.now();
    for (const name of Object.keys(h.readings)) {
      const plot = plots[name];
      if (!plot) continue;
      plot.points = h.readings[name].map(([ago, v]) => [now - ago, v]);
    }
    drawAll();
  }

  // --- The state --------------------------------------------------------------------------

  function show(name) {
    const v = known(name);
    if (name === "led") {
      const led = $("led");
      led.textContent = v === null ? "not known" : v ? "on" : "off";
      led.setAttribute("aria-pressed", v ? "true" : "false");
    } else if (name === "counter") {
      $("counter").textContent = v === null ? "unknown" : String(v);
    } else if (name === "pins" || name === "tris") {
      showPins();
    } else if (name === "pwm" || name.startsWith("pwm/")) {
      for (const s of sliders) s.show();
    }
    if (name.startsWith("a2d/") && $(idOf(name))) $(idOf(name)).textContent = v === null ? "unknown" : String(v);
  }

  function build(readings) {
    buildPins();
    buildPwm();
    buildSpan();
    buildPlot("counter", "step", "counter", $("counter-plot-box"));
    buildPlot("pins", "digital", "pins", $("pins-plot-box"));
    for (const name of Object.keys(readings)) {
      if (!name.startsWith("a2d/")) continue;
      buildPlot(name, "line", "channel " + name.slice(4), $("plots"));
      $("a2d-card").hidden = false;
    }
    $("led").addEventListener("click", () => act("setled " + (known("led") ? 0 : 1)));
    $("request-form").addEventListener("submit", (event) => {
      event.preventDefault();
      const line = $("request-line").value.trim();
      if (line) send(line).then(showAnswer);
    });
    state.built = true;
  }

  function setBoard(online) {
    const b = $("board-status");
    b.textContent = online ? "board online" : "board offline";
    b.className = "badge " + (online ? "good" : "bad");
  }

  function setLive(connected) {
    const l = $("live-status");
    l.textContent = connected ? "live" : "reconnecting…";
    l.className = "badge " + (connected ? "good" : "bad");
  }

  function listen() {
    const events = new EventSource(base + "/api/events");
    events.addEventListener("open", () => setLive(true));
    events.addEventListener("error", () => setLive(false)); // EventSource connects again itself
    events.addEventListener("state", (e) => {
      const s = JSON.parse(e.data);
      $("port").textContent = s.port;
      document.title = "kq7 " + s.port;
      setBoard(s.board === "online");
      state.readings = s.readings;
      if (!state.built) build(s.readings);
      for (const name of Object.keys(s.readings)) show(name);
    });
    events.addEventListener("history", (e) => history(JSON.parse(e.data)));
    events.addEventListener("reading", (e) => {
      const r = JSON.parse(e.data);
      state.readings[r.name] = r.value;
      show(r.name);
      if (plots[r.name]) { addPoint(r.name, r.value); draw(plots[r.name]); }
    });
    events.addEventListener("board", (e) => setBoard(JSON.parse(e.data).online));
    events.addEventListener("request", (e) => echoed(JSON.parse(e.data)));
  }

  window.addEventListener("resize", drawAll);
  setInterval(drawAll, 1000); // the plots move on with the time
  listen();
})();
