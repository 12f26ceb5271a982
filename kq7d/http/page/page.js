// SPDX-License-Identifier: MIT
// kq7d's page: the board's state from the live feed (/api/events), and request lines sent to
// the board by POST (/api/request). Everything shown is what kq7d tells; nothing is assumed.
"use strict";

(() => {
  // The URLs are built from the origin, never from the page's own address, which may carry a
  // user name and password that a request may not.
  const base = window.location.origin;
  const plotSpanMs = 5 * 60 * 1000;
  const state = { readings: {}, built: false };
  const $ = (id) => document.getElementById(id);

  function element(tag, props, ...children) {
    const e = document.createElement(tag);
    Object.assign(e, props || {});
    for (const c of children) e.append(c);
    return e;
  }

  // --- Requests ---------------------------------------------------------------------------

  async function send(line) {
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

  // Sends a line from a control, showing its answer when it failed.
  function act(line) {
    return send(line).then((result) => {
      if (!result.ok) showAnswer(result);
      return result;
    }, (error) => showAnswer({ request: line, answer: "kq7d did not answer: " + error.message, ok: false }));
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
      direction.textContent = input === null ? "?" : input ? "input" : "output";
      direction.disabled = tris === null;
      const level = $("pin" + pin + "-level");
      level.textContent = high === null ? "?" : high ? "high" : "low";
      level.setAttribute("aria-pressed", high ? "true" : "false");
      level.disabled = input !== 0; // only an output is switched
      $("pin" + pin + "-lamp").classList.toggle("on", high === 1);
    }
  }

  // A slider sends one request at a time: the value it has when the last is answered.
  function buildSlider(name, label, channel) {
    const input = element("input", { type: "range", min: 0, max: 255, step: 1, value: 0, id: name.replace("/", "-") });
    const out = element("output", { id: name.replace("/", "-") + "-value" }, "?");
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
      wanted = Number(input.value);
      flush();
    });
    row.show = () => {
      const duty = known(name);
      out.textContent = duty === null ? "?" : String(duty);
      // Not moved under the user's finger, nor back before its own request is answered.
      if (duty !== null && !busy && wanted === null && Date.now() - touched > 1000) input.value = duty;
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

  const plots = {};
  function buildPlot(name) {
    const canvas = element("canvas", { id: name.replace("/", "-") + "-plot", width: 600, height: 150 });
    canvas.dataset.points = "0";
    const value = element("span", { className: "big", id: name.replace("/", "-") }, "…");
    const box = element("div", { className: "plot" },
      element("div", { className: "plot-head" }, element("h3", {}, "channel " + name.slice(4)), value), canvas);
    $("plots").append(box);
    $("a2d-card").hidden = false;
    plots[name] = { canvas, value, points: [] };
  }

  function addPoint(name, v) {
    const plot = plots[name];
    if (!plot) return;
    plot.value.textContent = v === null ? "?" : String(v);
    if (v === null) return;
    const now = Date.now();
    plot.points.push([now, v]);
    while (plot.points.length && plot.points[0][0] < now - plotSpanMs) plot.points.shift();
    plot.canvas.dataset.points = String(plot.points.length);
  }

  function draw(plot) {
    const c = plot.canvas;
    const ratio = window.devicePixelRatio || 1;
    const w = Math.max(1, Math.round(c.clientWidth * ratio)), h = Math.max(1, Math.round(c.clientHeight * ratio));
    if (c.width !== w || c.height !== h) { c.width = w; c.height = h; }
    const g = c.getContext("2d");
    const style = getComputedStyle(document.documentElement);
    g.clearRect(0, 0, w, h);
    const now = Date.now(), pts = plot.points;
    let lo = Infinity, hi = -Infinity;
    for (const [, v] of pts) { lo = Math.min(lo, v); hi = Math.max(hi, v); }
    if (!pts.length) { lo = 0; hi = 1023; }
    if (hi - lo < 8) { lo -= 4; hi += 4; }
    const pad = 6 * ratio;
    const x = (t) => pad + (w - 2 * pad) * (1 - (now - t) / plotSpanMs);
    const y = (v) => h - pad - (h - 2 * pad) * (v - lo) / (hi - lo);
    g.strokeStyle = style.getPropertyValue("--line");
    g.lineWidth = ratio;
    g.beginPath();
    for (let m = 1; m < 5; ++m) { const gx = x(now - m * 60000); g.moveTo(gx, 0); g.lineTo(gx, h); }
    g.stroke();
    g.fillStyle = style.getPropertyValue("--muted");
    g.font = 11 * ratio + "px sans-serif";
    const low = String(Math.round(lo));
    g.fillText(String(Math.round(hi)), pad, pad + 10 * ratio);
    g.fillText(low, pad, h - pad);
    // The time runs from five minutes ago, on the left, to now.
    g.fillText("← 5 min", pad + g.measureText(low).width + 12 * ratio, h - pad);
    g.fillText("now", w - pad - g.measureText("now").width, h - pad);
    if (!pts.length) return;
    g.strokeStyle = style.getPropertyValue("--accent");
    g.lineWidth = 2 * ratio;
    g.beginPath();
    pts.forEach(([t, v], i) => (i ? g.lineTo(x(t), y(v)) : g.moveTo(x(t), y(v))));
    g.lineTo(x(now), y(pts[pts.length - 1][1])); // the last value holds until the next
    g.stroke();
  }

  function drawAll() {
    for (const name in plots) draw(plots[name]);
  }

  // --- The state --------------------------------------------------------------------------

  function show(name) {
    const v = known(name);
    if (name === "led") {
      const led = $("led");
      led.textContent = v === null ? "not known" : v ? "on" : "off";
      led.setAttribute("aria-pressed", v ? "true" : "false");
    } else if (name === "counter") {
      $("counter").textContent = v === null ? "?" : String(v);
    } else if (name === "pins" || name === "tris") {
      showPins();
    } else if (name === "pwm" || name.startsWith("pwm/")) {
      for (const s of sliders) s.show();
    }
  }

  function build(readings) {
    buildPins();
    buildPwm();
    for (const name of Object.keys(readings)) if (name.startsWith("a2d/")) buildPlot(name);
    $("led").addEventListener("click", () => act("setled " + (known("led") ? 0 : 1)));
    $("request-form").addEventListener("submit", (event) => {
      event.preventDefault();
      const line = $("request-line").value.trim();
      if (!line) return;
      send(line).then(showAnswer, (error) => showAnswer({ request: line, answer: error.message, ok: false }));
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
      for (const name of Object.keys(s.readings)) {
        show(name);
        if (name.startsWith("a2d/")) addPoint(name, s.readings[name]);
      }
      drawAll();
    });
    events.addEventListener("reading", (e) => {
      const r = JSON.parse(e.data);
      state.readings[r.name] = r.value;
      if (r.name.startsWith("a2d/")) { addPoint(r.name, r.value); drawAll(); } else show(r.name);
    });
    events.addEventListener("board", (e) => setBoard(JSON.parse(e.data).online));
    events.addEventListener("request", (e) => {
      const r = JSON.parse(e.data);
      const log = $("request-log");
      log.prepend(element("li", {}, r.request + " → " + r.answer));
      while (log.children.length > 50) log.lastChild.remove();
    });
  }

  window.addEventListener("resize", drawAll);
  setInterval(drawAll, 1000); // the plots move on with the time
  listen();
})();
