// The Velunor page: sends requests, shows the agent's steps as the server streams them, and
// lists the saved sessions. Text from the model is rendered by markdown.js (DOM nodes only);
// every other text from the model or a tool is inserted with textContent, never as HTML.
"use strict";

(function () {
  const csrfToken = document.querySelector('meta[name="csrf-token"]').content;
  let state = JSON.parse(document.getElementById("initial-state").textContent);
  let source = null;
  let lastEventId = 0;
  let connected = true;
  let following = true;  // keep the newest step in view until the person scrolls up
  let stopPressed = false;
  let settingsTimer = null;
  const toolItems = new Map();
  let step = 0;

  const $ = (id) => document.getElementById(id);
  const log = $("log");

  async function post(path, body) {
    const response = await fetch(path, {
      method: "POST",
      credentials: "same-origin",
      headers: {"Content-Type": "application/json", "X-CSRF-Token": csrfToken},
      body: JSON.stringify(body || {}),
    });
    let data = {};
    try { data = await response.json(); } catch (e) { /* an empty or non-JSON answer */ }
    if (!response.ok) throw new Error(data.error || `The server answered ${response.status}.`);
    return data;
  }

  async function get(path) {
    const response = await fetch(path, {credentials: "same-origin"});
    if (!response.ok) throw new Error(`The server answered ${response.status}.`);
    return response.json();
  }

  function element(tag, className, text) {
    const node = document.createElement(tag);
    if (className) node.className = className;
    if (text !== undefined && text !== null) node.textContent = text;
    return node;
  }

  // Following the newest step: the log keeps to its bottom while `following` holds; a
  // screenshot that loads later grows the log, so it scrolls again once the image is in.
  function atBottom() {
    return log.scrollHeight - log.scrollTop - log.clientHeight < 40;
  }

  // Only the person's own scrolling (wheel, touch, keys, the scroll bar) stops the following:
  // scroll events arrive late, after more may have been added, so "not at the bottom" alone
  // cannot tell a person scrolling up from a log that grew.
  let lastUserScroll = 0;
  for (const kind of ["wheel", "touchmove", "keydown", "mousedown"]) {
    log.addEventListener(kind, () => { lastUserScroll = Date.now(); }, {passive: true});
  }

  function scrollToLatest() {
    log.scrollTop = log.scrollHeight;
  }

  function afterGrowth() {
    if (following) scrollToLatest();
    $("jump-latest").hidden = following || atBottom();
  }

  log.addEventListener("scroll", () => {
    if (atBottom()) following = true;
    else if (Date.now() - lastUserScroll < 1000) following = false;
    $("jump-latest").hidden = following || atBottom();
  });

  $("jump-latest").addEventListener("click", () => {
    following = true;
    scrollToLatest();
    $("jump-latest").hidden = true;
    log.focus();
  });

  function append(node) {
    log.appendChild(node);
    afterGrowth();
    return node;
  }

  function formatTokens(u) {
    const n = (x) => Number(x || 0).toLocaleString("en-US");
    return `in ${n(u.input_tokens)} · out ${n(u.output_tokens)} · cache read ${n(u.cache_read_tokens)} · ` +
        `cache write ${n(u.cache_write_tokens)} tokens`;
  }

  function formatCost(cost, complete) {
    if (cost === null || cost === undefined) return "cost unknown (no price for this model)";
    return `$${Number(cost).toFixed(4)}${complete === 0 || complete === false ? " (some steps without a price)" : ""}`;
  }

  function showTotals(total) {
    $("session-usage").textContent = total
        ? `${total.steps !== undefined ? `${total.steps} step${total.steps === 1 ? "" : "s"} · ` : ""}${formatTokens(total)} · ${formatCost(total.cost, total.cost_complete)}`
        : "";
  }

  function screenshotUrl(name) {
    return `/api/screenshots/${encodeURIComponent(state.conversation)}/${encodeURIComponent(name)}`;
  }

  // A macOS permission the agent lacks (the computer tool's error names it): shown above the
  // conversation in the tool's own words until the page is reloaded.
  function showPermissionBanner(text) {
    const match = /(Screen Recording|Accessibility) permission is missing for [\s\S]*/.exec(text || "");
    if (!match) return;
    const id = "permission-" + match[1].toLowerCase().replace(" ", "-");
    let banner = document.getElementById(id);
    if (!banner) {
      banner = element("div", "banner error");
      banner.id = id;
      banner.setAttribute("role", "alert");
      log.parentNode.insertBefore(banner, log);
    }
    banner.textContent = match[0];
  }

  const render = {
    user(e) { append(element("li", "entry user", e.text)); },
    text(e) {
      const item = element("li", "entry assistant");
      item.appendChild(window.VelunorMarkdown.render(e.text || ""));
      append(item);
    },
    tool_use(e) {
      const item = element("li", "entry tool");
      const head = element("div", "tool-call");
      head.appendChild(element("span", "tool-name", e.name));
      head.appendChild(element("code", "tool-summary", e.summary));
      item.appendChild(head);
      toolItems.set(e.tool_use_id, item);
      append(item);
    },
    tool_result(e) {
      let item = toolItems.get(e.tool_use_id);
      if (!item) item = append(element("li", "entry tool"));
      const box = element("div", "tool-result");
      if (e.system) box.appendChild(element("div", "tool-system", e.system));
      if (e.output) box.appendChild(element("pre", "tool-output", e.output));
      if (e.error) {
        box.appendChild(element("pre", "tool-error", e.error));
        showPermissionBanner(e.error);
      }
      const name = e.screenshot || null;
      if (name) {
        const link = element("a", "screenshot-link");
        link.href = screenshotUrl(name);
        link.target = "_blank";
        link.rel = "noopener";
        link.title = "Open the screenshot at full size";
        const img = element("img", "screenshot");
        img.alt = "Screenshot (opens at full size)";
        img.src = link.href;
        img.addEventListener("load", afterGrowth);
        link.appendChild(img);
        box.appendChild(link);
      }
      if (!box.childNodes.length) box.appendChild(element("div", "tool-empty", "(no output)"));
      item.appendChild(box);
      afterGrowth();
    },
    usage(e) {
      step += 1;
      append(element("li", "entry usage", `Step ${step}: ${formatTokens(e)} · ${formatCost(e.cost)}`));
      showTotals(e.total);
    },
    error(e) { append(element("li", "entry error", "Error: " + e.message)); },
    notice(e) { append(element("li", "entry notice", e.text)); },
    status(e) {
      setRunning(e.running);
      if (!e.running) loadSessions();
    },
  };

  function showStatus() {
    const status = $("status");
    let text, kind;
    if (!connected) { text = "Disconnected: reconnecting…"; kind = "offline"; }
    else if (state.running && stopPressed) { text = "Stopping…"; kind = "running"; }
    else if (state.running) { text = "Working…"; kind = "running"; }
    else { text = "Idle"; kind = "idle"; }
    if (status.textContent !== text) status.textContent = text;
    status.className = `status ${kind}`;
    const busyElsewhere = Boolean(state.busy && !state.running);
    $("busy-elsewhere").hidden = !busyElsewhere;
    $("stop").disabled = !state.running || stopPressed || !connected;
    $("new-conversation").disabled = !connected;
    $("send").disabled = state.running || busyElsewhere || Boolean(state.agent_error) || !connected;
  }

  function setRunning(running) {
    if (!running) stopPressed = false;
    if (state.running && !running) state.busy = false;
    state.running = running;
    if (running) state.busy = true;
    showStatus();
  }

  function connect() {
    if (source) source.close();
    source = null;
    log.replaceChildren();
    toolItems.clear();
    lastEventId = 0;
    step = 0;
    following = true;
    $("jump-latest").hidden = true;
    $("chat-title").textContent = state.title || "New conversation";
    showTotals(state.usage ? {...state.usage} : null);
    if (!state.conversation) return;
    source = new EventSource(`/api/events?conversation=${encodeURIComponent(state.conversation)}`);
    source.onopen = () => {
      if (!connected) {
        connected = true;
        refreshState();
      }
    };
    source.onmessage = (message) => {
      const event = JSON.parse(message.data);
      if (event.id <= lastEventId) return;
      lastEventId = event.id;
      (render[event.type] || (() => {}))(event);
    };
    // A dropped stream: say so, and let the browser retry (it resumes after the last event).
    // A closed one means the server refused the conversation: ask it what is current.
    source.onerror = () => {
      connected = false;
      showStatus();
      if (source.readyState === EventSource.CLOSED) recover();
    };
  }

  async function refreshState() {
    try {
      const fresh = await get("/api/state");
      const same = fresh.conversation === state.conversation;
      state = fresh;
      connected = true;
      showSettings(state.settings);
      showStatus();
      if (!same) connect();
      loadSessions();
    } catch (e) {
      connected = false;
      showStatus();
    }
  }

  function recover() {
    setTimeout(async () => {
      try {
        state = await get("/api/state");
        connected = true;
        showSettings(state.settings);
        setRunning(state.running);
        connect();
        loadSessions();
      } catch (e) {
        recover();  // the server is not back yet
      }
    }, 1000);
  }

  // A blank conversation has no stream: notice a server that went away all the same.
  setInterval(() => {
    if (!state.conversation || !connected) {
      get("/api/state").then((fresh) => {
        if (!connected) { connected = true; state = fresh; showSettings(state.settings); connect(); loadSessions(); }
        state.busy = fresh.busy;
        showStatus();
      }).catch(() => { connected = false; showStatus(); });
    }
  }, 3000);

  // Sessions

  function sessionRow(s) {
    const li = element("li", "session" + (s.id === state.conversation ? " current" : ""));
    const open = element("button", "session-open");
    open.type = "button";
    open.appendChild(element("span", "session-title", s.title));
    const when = new Date(s.created * 1000).toLocaleString();
    const cost = s.usage.cost === null ? "" : ` · $${Number(s.usage.cost).toFixed(4)}`;
    const stateText = s.state === "interrupted" ? " · interrupted" : s.state === "running" ? " · running" : "";
    const steps = `${s.steps} step${s.steps === 1 ? "" : "s"}`;
    open.appendChild(element("span", "session-meta", `${when} · ${steps}${cost}${stateText}`));
    open.setAttribute("aria-label", `Open session: ${s.title}`);
    if (s.id === state.conversation) open.setAttribute("aria-current", "true");
    open.addEventListener("click", () => openSession(s.id));
    li.appendChild(open);

    const tools = element("div", "session-actions");
    const rename = element("button", "small", "Rename");
    rename.type = "button";
    rename.setAttribute("aria-label", `Rename session: ${s.title}`);
    rename.addEventListener("click", () => renameSession(s));
    const exporter = element("a", "small button-like", "Export");
    exporter.href = `/api/sessions/${encodeURIComponent(s.id)}/export`;
    exporter.setAttribute("download", "");
    exporter.setAttribute("aria-label", `Export session as HTML: ${s.title}`);
    const remove = element("button", "small danger", "Delete");
    remove.type = "button";
    remove.setAttribute("aria-label", `Delete session: ${s.title}`);
    remove.addEventListener("click", () => deleteSession(s));
    tools.append(rename, exporter, remove);
    li.appendChild(tools);
    return li;
  }

  async function loadSessions() {
    try {
      const data = await get("/api/sessions");
      $("sessions").replaceChildren(...data.sessions.map(sessionRow));
      $("sessions-empty").hidden = data.sessions.length > 0;
    } catch (e) {
      $("sessions-message").textContent = "The list of sessions could not be loaded.";
    }
  }

  async function openSession(id) {
    try {
      state = await post(`/api/sessions/${encodeURIComponent(id)}/open`);
      $("composer-message").textContent = "";
      stopPressed = false;
      showStatus();
      connect();
      loadSessions();
      $("prompt").focus();
    } catch (e) {
      $("sessions-message").textContent = e.message;
    }
  }

  async function renameSession(s) {
    const title = window.prompt("New name for this session:", s.title);
    if (title === null || !title.trim()) return;
    try {
      await post(`/api/sessions/${encodeURIComponent(s.id)}/rename`, {title});
      if (s.id === state.conversation) { state.title = title.trim(); $("chat-title").textContent = state.title; }
      loadSessions();
    } catch (e) {
      $("sessions-message").textContent = e.message;
    }
  }

  async function deleteSession(s) {
    if (!window.confirm(`Delete the session "${s.title}" and its screenshots?`)) return;
    try {
      const fresh = await post(`/api/sessions/${encodeURIComponent(s.id)}/delete`);
      if (fresh.conversation !== state.conversation) { state = fresh; connect(); }
      $("sessions-message").textContent = "Deleted.";
      loadSessions();
    } catch (e) {
      $("sessions-message").textContent = e.message;
    }
  }

  // Settings

  function pricesText(prices) {
    return Object.entries(prices || {}).map(([name, row]) => [name, ...row].join(" ")).join("\n");
  }

  function parsePrices(text) {
    const table = {};
    for (const [index, raw] of text.split("\n").entries()) {
      const line = raw.trim();
      if (!line) continue;
      const parts = line.split(/\s+/);
      const numbers = parts.slice(1).map(Number);
      if (parts.length !== 5 || numbers.some((x) => !Number.isFinite(x) || x < 0)) {
        throw new Error(`Prices, line ${index + 1}: write a model name and four numbers.`);
      }
      table[parts[0]] = numbers;
    }
    return table;
  }

  function showKeyState(settings) {
    $("api-key-state").textContent = settings.api_key_set ? "(set)"
        : settings.api_key_from_environment ? "(from ANTHROPIC_API_KEY)" : "(not set)";
    $("key-needed").hidden = !(settings.provider === "anthropic" && !settings.api_key_set && !settings.api_key_from_environment);
  }

  function showSettings(settings) {
    $("provider").value = settings.provider;
    $("model").value = settings.model;
    $("suffix").value = settings.system_prompt_suffix;
    $("keep").value = settings.only_n_most_recent_images || 0;
    $("yield").checked = settings.yield_to_user !== false;
    $("cap").value = settings.spending_cap === null || settings.spending_cap === undefined ? "" : settings.spending_cap;
    $("prices").value = pricesText(settings.prices);
    $("api-key").value = "";
    showKeyState(settings);
  }

  function settingsMessage(text) {
    $("settings-message").textContent = text;
    clearTimeout(settingsTimer);
    settingsTimer = setTimeout(() => { $("settings-message").textContent = ""; }, 4000);
  }

  $("provider").addEventListener("change", () => {
    $("model").value = state.default_models[$("provider").value] || "";
  });

  $("settings").addEventListener("submit", async (ev) => {
    ev.preventDefault();
    try {
      const body = {
        provider: $("provider").value,
        model: $("model").value,
        system_prompt_suffix: $("suffix").value,
        only_n_most_recent_images: $("keep").value === "" ? 0 : Number($("keep").value),
        yield_to_user: $("yield").checked,
        spending_cap: $("cap").value === "" ? null : Number($("cap").value),
        prices: parsePrices($("prices").value),
      };
      if ($("api-key").value.trim()) body.api_key = $("api-key").value;
      state = {...state, ...(await post("/api/settings", body))};
      showSettings(state.settings);
      settingsMessage("Saved.");
    } catch (e) {
      settingsMessage(e.message);
    }
  });

  $("clear-key").addEventListener("click", async () => {
    try {
      state = {...state, ...(await post("/api/settings", {clear_api_key: true}))};
      showSettings(state.settings);
      settingsMessage("The key is forgotten.");
    } catch (e) {
      settingsMessage(e.message);
    }
  });

  // Requests

  $("composer").addEventListener("submit", async (ev) => {
    ev.preventDefault();
    const text = $("prompt").value;
    if (!text.trim()) return;
    $("composer-message").textContent = "";
    try {
      const answer = await post("/api/send", {text});
      $("prompt").value = "";
      if (answer.conversation !== state.conversation) {
        state = await get("/api/state");
        connect();
      }
      following = true;
      loadSessions();
    } catch (e) {
      $("composer-message").textContent = e.message;
    }
  });

  $("prompt").addEventListener("keydown", (ev) => {
    if (ev.key === "Enter" && !ev.shiftKey && !ev.isComposing) {
      ev.preventDefault();
      $("composer").requestSubmit();
    }
  });

  async function stop() {
    if (!state.running || stopPressed) return;
    stopPressed = true;
    showStatus();
    try { await post("/api/stop"); } catch (e) { $("composer-message").textContent = e.message; }
  }

  $("stop").addEventListener("click", stop);
  document.addEventListener("keydown", (ev) => {
    if (ev.key === "Escape" && state.running) {
      ev.preventDefault();
      stop();
    }
  });

  $("new-conversation").addEventListener("click", async () => {
    try {
      state = await post("/api/new");
      $("composer-message").textContent = "";
      connect();
      loadSessions();
      $("prompt").focus();
    } catch (e) {
      $("composer-message").textContent = e.message;
    }
  });

  if (state.agent_error) {
    $("agent-error").textContent = state.agent_error;
    $("agent-error").hidden = false;
  }
  log.tabIndex = 0;  // the log scrolls with the keyboard too
  showSettings(state.settings);
  setRunning(state.running);
  connect();
  loadSessions();
})();
