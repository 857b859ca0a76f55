// The page side of the command channel, injected at document start into the top frame
// of channel windows at our origin. It defines window.__KELVO__ (see desktop_app.h);
// calls travel as {cmd, args} (args: the JSON text, or bytes: true) to the script
// message handler "kelvo", whose reply is the JSON text of the answer, or an error
// whose message is the JSON text of the rejection.
#include "shell/desktop/desktop_app_impl.h"

namespace kelvo::desktop {

const char kBridgeScript[] = R"JS((function () {
  "use strict";
  if (window.__KELVO__) return;
  var handlers = window.webkit && window.webkit.messageHandlers;
  var channel = handlers && handlers.kelvo;
  if (!channel) return;

  function fromJson(text) {
    if (text === undefined || text === null) return null;
    try { return JSON.parse(text); } catch (_) { return text; }
  }

  function invoke(cmd, args) {
    var message = { cmd: String(cmd) };
    if (args instanceof ArrayBuffer || ArrayBuffer.isView(args)) {
      message.bytes = true;
    } else {
      try { message.args = JSON.stringify(args === undefined ? {} : args); }
      catch (error) { return Promise.reject(String(error)); }
      if (message.args === undefined) message.args = "null";
    }
    return channel.postMessage(message).then(fromJson, function (error) {
      throw fromJson(error && typeof error.message === "string" ? error.message : String(error));
    });
  }

  var listeners = new Map();
  var nextId = 1;

  function unlisten(event, id) {
    listeners.delete(id);
    return invoke("plugin:event|unlisten", { event: String(event), eventId: id });
  }

  function listen(event, callback) {
    if (typeof callback !== "function") return Promise.reject("listen() needs a callback");
    var name = String(event);
    var id = nextId++;
    listeners.set(id, { event: name, callback: callback });
    return invoke("plugin:event|listen", { event: name, handler: id }).then(function () {
      return function () { return unlisten(name, id); };
    }, function (error) {
      listeners.delete(id);
      throw error;
    });
  }

  function emit(event, payload) {
    return invoke("plugin:event|emit", { event: String(event), payload: payload === undefined ? null : payload });
  }

  function dispatch(event, payloadText) {
    var payload = fromJson(payloadText);
    listeners.forEach(function (entry, id) {
      if (entry.event !== event) return;
      try { entry.callback({ event: event, id: id, payload: payload }); }
      catch (error) { console.error(error); }
    });
  }

  Object.defineProperty(window, "__KELVO__", {
    value: Object.freeze({ invoke: invoke, listen: listen, unlisten: unlisten, emit: emit, __dispatch: dispatch }),
    enumerable: false, configurable: false, writable: false
  });
})();
)JS";

}  // namespace kelvo::desktop
