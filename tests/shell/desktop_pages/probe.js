// The page half of the desktop framework's tests. The scenario comes from ?scenario=
// or from <html data-scenario>; results go back through invoke("report", …), or,
// where a page has no channel, through a navigation to https://report.invalid/#<json>
// that the test's navigation hook catches.
(function () {
  "use strict";
  var k = window.__KELVO__;
  var scenario = new URLSearchParams(location.search).get("scenario") || document.documentElement.dataset.scenario || "";

  function reportByNavigation(value) {
    location.href = "https://report.invalid/#" + encodeURIComponent(JSON.stringify(value));
  }

  if (!k) {
    var handlers = window.webkit && window.webkit.messageHandlers;
    reportByNavigation({ kelvo: typeof window.__KELVO__, handler: typeof (handlers && handlers.kelvo) });
    return;
  }

  function settle(promise) {
    return promise.then(function (value) { return { ok: true, value: value }; },
                        function (error) { return { ok: false, value: error }; });
  }

  // Events of one name, in arrival order; next() waits for the following one.
  function inbox() {
    var items = [], waiters = [], taken = 0;
    return {
      push: function (item) { items.push(item); if (waiters.length) waiters.shift()(items[taken++]); },
      next: function () {
        if (taken < items.length) return Promise.resolve(items[taken++]);
        return new Promise(function (resolve) { waiters.push(resolve); });
      },
      all: items
    };
  }

  var scenarios = {
    commands: async function () {
      var out = {};
      out.greet = await settle(k.invoke("greet", { name: "A" }));
      out.fail = await settle(k.invoke("fail", {}));
      out.unknownPlugin = await settle(k.invoke("plugin:foo|bar", {}));
      out.registeredPlugin = await settle(k.invoke("plugin:test|echo", { x: 1 }));
      out.noArgs = await settle(k.invoke("echo_args"));
      out.bytes = await settle(k.invoke("echo_args", new Uint8Array([1, 2, 3])));
      out.visible = await settle(k.invoke("plugin:window|is_visible"));
      out.hide = await settle(k.invoke("plugin:window|hide"));
      out.visibleAfterHide = await settle(k.invoke("plugin:window|is_visible"));
      out.show = await settle(k.invoke("plugin:window|show"));
      out.visibleAfterShow = await settle(k.invoke("plugin:window|is_visible"));
      out.title = await settle(k.invoke("plugin:window|set_title", { value: "Probe title" }));
      out.badEventName = await settle(k.listen("bad name!", function () {}));
      return out;
    },

    events: async function () {
      var ticks = inbox(), flushes = inbox(), said = inbox();
      var unlistenTick = await k.listen("tick", function (e) { ticks.push({ event: e.event, payload: e.payload }); });
      await k.listen("flush", function () { flushes.push(true); });
      await k.listen("page-said", function (e) { said.push(e.payload); });
      await k.invoke("emit_from_worker", { events: [["tick", { n: 1 }]] });
      await ticks.next();
      await unlistenTick();
      await k.invoke("emit_from_worker", { events: [["tick", { n: 2 }], ["flush", null]] });
      await flushes.next();
      await k.invoke("wait_peer");
      await k.emit("page-said", { from: "main" });
      var heard = await said.next();
      return { ticks: ticks.all, heardOwnEmit: heard };
    },

    peer: async function () {
      await k.listen("page-said", function (e) { k.invoke("report_peer", e.payload); });
      await k.invoke("peer_ready");
      return undefined;
    },

    early: function () {
      var pending = k.invoke("early");
      location.href = "https://signal.invalid/sent";
      return pending.then(function (value) { return { early: value }; });
    },

    links: async function () {
      var cases = [
        { href: "https://example.invalid/blank", target: "_blank" },
        { href: "mailto:someone@example.invalid", target: "_blank" },
        { href: "tel:+10000000" },
        { href: "mailto:ctrl@example.invalid" },
        { href: "https://example.invalid/alt", target: "_blank" },
        { href: "ftp://example.invalid/file", target: "_blank" },
        { href: "kelvo-app://app/probe.html?scenario=never", target: "_blank" },
        { href: "other.html" }
      ];
      cases.forEach(function (c, i) {
        var a = document.createElement("a");
        a.className = "case c" + i;
        a.href = c.href;
        if (c.target) a.target = c.target;
        a.textContent = "case " + i;
        document.body.appendChild(a);
      });
      location.href = "https://example.invalid/away";
      await k.invoke("links_ready", { count: cases.length });
      return undefined;
    },

    other: async function () { return { page: "other" }; },

    // The framework's dialog, opener and notification operations (answers scripted by
    // the test's back ends).
    plugins: async function () {
      var calls = [
        ["message", "plugin:dialog|message", { message: "Saved", title: "KELVO", kind: "warning", okLabel: "Got it" }],
        ["ask", "plugin:dialog|ask", { message: "Delete?", kind: "error", cancelLabel: "Keep" }],
        ["confirm", "plugin:dialog|confirm", { message: "Go on?" }],
        ["openFolder", "plugin:dialog|open", { directory: true, defaultPath: "/srv/work" }],
        ["openMany", "plugin:dialog|open", { multiple: true, filters: [{ name: "Photoshop", extensions: ["psd", "psb"] }] }],
        ["openCancelled", "plugin:dialog|open", {}],
        ["save", "plugin:dialog|save", { defaultPath: "untitled.psd", title: "Save as" }],
        ["saveCancelled", "plugin:dialog|save", {}],
        ["badKind", "plugin:dialog|message", { message: "x", kind: "loud" }],
        ["noMessage", "plugin:dialog|ask", { title: "t" }],
        ["badFilters", "plugin:dialog|open", { filters: [{ name: "x", extensions: "psd" }] }],
        ["notAnObject", "plugin:dialog|confirm", ["Go on?"]],
        ["openUrl", "plugin:opener|open_url", { url: "https://example.invalid/help" }],
        ["openScript", "plugin:opener|open_url", { url: "javascript:alert(1)" }],
        ["reveal", "plugin:opener|reveal_item_in_dir", { path: "/srv/work/a.psd" }],
        ["revealRelative", "plugin:opener|reveal_item_in_dir", { path: "work/a.psd" }],
        ["notify", "plugin:notification|notify", { title: "Backed up", body: "3 files" }],
        ["failNext", "fail_next_notification", {}],
        ["notifyFails", "plugin:notification|notify", { title: "Second" }],
        ["granted", "plugin:notification|is_permission_granted", {}],
        ["request", "plugin:notification|request_permission", {}]
      ];
      var out = {};
      for (var i = 0; i < calls.length; i++) out[calls[i][0]] = await settle(k.invoke(calls[i][1], calls[i][2]));
      return out;
    },

    // A second window's dialog is modal to that window (asked once "main" is done).
    pluginPeer: async function () {
      await k.invoke("wait_main");
      await k.invoke("plugin:dialog|message", { message: "From the peer" });
      await k.invoke("report_peer", {});
      return undefined;
    },

    // The menu bar's Select All reaches the page: reported once the selection shows.
    menu: async function () {
      var text = document.createElement("p");
      text.textContent = "Menu probe text";
      document.body.appendChild(text);
      await k.listen("menu-check", async function () {
        var deadline = Date.now() + 20000;
        while (window.getSelection().toString().indexOf("Menu probe text") < 0 && Date.now() < deadline) {
          await new Promise(function (resolve) { setTimeout(resolve, 20); });
        }
        k.invoke("report", { selection: window.getSelection().toString().trim() });
      });
      await k.invoke("menu_ready");
      return undefined;
    },

    restart: async function () {
      await k.invoke("plugin:process|restart");
      return undefined;
    },

    csp: async function () {
      var out = {
        inlineRan: window.inlineRan === true,
        charset: document.characterSet,
        text: document.getElementById("text").textContent,
        path: location.pathname
      };
      var json = await fetch("data.json");
      out.jsonStatus = json.status;
      out.jsonType = json.headers.get("content-type");
      out.csp = json.headers.get("content-security-policy");
      out.json = await json.json();
      var missing = await fetch("nothing-here.txt");
      out.missingStatus = missing.status;
      return out;
    }
  };

  // The window is hidden and its page ended; shown again, the new page finds the
  // address the first one left and the latest event sent to it meanwhile.
  scenarios.release = async function () {
    if (location.hash !== "#place=kept") {
      history.replaceState(null, "", "#place=kept");
      await k.invoke("hide_me", {});
      return undefined;
    }
    var heard = await new Promise(function (resolve) {
      k.listen("while-away", function (e) { resolve(e.payload); });
    });
    return { hash: location.hash, heard: heard };
  };

  function start() {
    var run = scenarios[scenario];
    if (!run) { k.invoke("report", { error: "no scenario " + scenario }); return; }
    Promise.resolve().then(run).then(function (result) {
      if (result !== undefined) return k.invoke("report", result);
    }, function (error) {
      return k.invoke("report", { error: String(error && error.message || error) });
    });
  }

  if (document.readyState === "loading") document.addEventListener("DOMContentLoaded", start);
  else start();
})();
