// The Velunor page: sends requests, shows the agent's steps as the server streams them.
// Every text from the model or a tool is inserted with textContent, never as HTML.
"use strict";

(function () {
  const csrfToken = document.querySelector('meta[name="csrf-token"]').content;
  let state = JSON.parse(document.getElementById("initial-state").textContent);
  let source = null;
  let lastEventId = 0;
  const toolItems = new Map();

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

  function element(tag, className, text) {
    const node = document.createElement(tag);
    if (className) node.className = className;
    if (text !== undefined && text !== null) node.textContent = text;
    return node;
  }

  function append(node) {
    const nearBottom = log.scrollHeight - log.scrollTop - log.clientHeight < 80;
    log.appendChild(node);
    if (nearBottom) node.scrollIntoView({block: "end"});
    return node;
  }

  function setRunning(running) {
    state.running = running;
    $("status").textContent = running ? "Working…" : "Idle";
    $("status").className = "status " + (running ? "running" : "idle");
    $("stop").disabled = !running;
    $("new-conversation").disabled = running;
    $("send").disabled = running || Boolean(state.agent_error);
  }

  const render = {
    user(e) { append(element("li", "entry user", e.text)); },
    text(e) { append(element("li", "entry assistant", e.text)); },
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
      if (e.error) box.appendChild(element("pre", "tool-error", e.error));
      if (e.image) {
        const img = element("img", "screenshot");
        img.alt = "Screenshot";
        img.src = e.image;
        box.appendChild(img);
      }
      if (!box.childNodes.length) box.appendChild(element("div", "tool-empty", "(no output)"));
      item.appendChild(box);
      if (log.lastChild === item) item.scrollIntoView({block: "end"});
    },
    error(e) { append(element("li", "entry error", "Error: " + e.message)); },
    notice(e) { append(element("li", "entry notice", e.text)); },
    status(e) { setRunning(e.running); },
  };

  function connect() {
    if (source) source.close();
    log.replaceChildren();
    toolItems.clear();
    lastEventId = 0;
    source = new EventSource(`/api/events?conversation=${encodeURIComponent(state.conversation)}`);
    source.onmessage = (message) => {
      const event = JSON.parse(message.data);
      if (event.id <= lastEventId) return;
      lastEventId = event.id;
      (render[event.type] || (() => {}))(event);
    };
    // The browser retries a dropped stream by itself; a closed one means the server forgot
    // this conversation (it was restarted), so pick up the current one.
    source.onerror = () => {
      if (source.readyState === EventSource.CLOSED) recover();
    };
  }

  function recover() {
    setTimeout(async () => {
      try {
        const response = await fetch("/api/state", {credentials: "same-origin"});
        if (!response.ok) throw new Error(String(response.status));
        state = await response.json();
        showSettings(state.settings);
        setRunning(state.running);
        connect();
      } catch (e) {
        recover();  // the server is not back yet
      }
    }, 2000);
  }

  function showSettings(settings) {
    $("provider").value = settings.provider;
    $("model").value = settings.model;
    $("suffix").value = settings.system_prompt_suffix;
    $("keep").value = settings.only_n_most_recent_images || 0;
    $("yield").checked = settings.yield_to_user !== false;
    $("api-key").value = "";
    $("api-key-state").textContent = settings.api_key_set ? "(set)"
        : settings.api_key_from_environment ? "(from ANTHROPIC_API_KEY)" : "(not set)";
  }

  $("provider").addEventListener("change", () => {
    $("model").value = state.default_models[$("provider").value] || "";
  });

  $("settings").addEventListener("submit", async (ev) => {
    ev.preventDefault();
    const body = {
      provider: $("provider").value,
      model: $("model").value,
      system_prompt_suffix: $("suffix").value,
      only_n_most_recent_images: $("keep").value === "" ? 0 : Number($("keep").value),
      yield_to_user: $("yield").checked,
    };
    if ($("api-key").value.trim()) body.api_key = $("api-key").value;
    try {
      state = await post("/api/settings", body);
      showSettings(state.settings);
      $("settings-message").textContent = "Saved.";
    } catch (e) {
      $("settings-message").textContent = e.message;
    }
  });

  $("clear-key").addEventListener("click", async () => {
    try {
      state = await post("/api/settings", {clear_api_key: true});
      showSettings(state.settings);
      $("settings-message").textContent = "The key is forgotten.";
    } catch (e) {
      $("settings-message").textContent = e.message;
    }
  });

  $("composer").addEventListener("submit", async (ev) => {
    ev.preventDefault();
    const text = $("prompt").value;
    if (!text.trim()) return;
    $("composer-message").textContent = "";
    try {
      await post("/api/send", {text});
      $("prompt").value = "";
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

  $("stop").addEventListener("click", async () => {
    try { await post("/api/stop"); } catch (e) { $("composer-message").textContent = e.message; }
  });

  $("new-conversation").addEventListener("click", async () => {
    try {
      state = await post("/api/new");
      $("composer-message").textContent = "";
      connect();
    } catch (e) {
      $("composer-message").textContent = e.message;
    }
  });

  if (state.agent_error) {
    $("agent-error").textContent = state.agent_error;
    $("agent-error").hidden = false;
  }
  showSettings(state.settings);
  setRunning(state.running);
  connect();
})();
