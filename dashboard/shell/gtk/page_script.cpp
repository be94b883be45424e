// window.__vornShell: invoke(cmd, args | Uint8Array) -> Promise, Channel with toJSON() as its
// reference, and primary presses on [data-vorn-drag-region] (not on its controls) starting a window drag.
#include "dashboard/shell/gtk/page_script.hpp"

namespace vorn::shell {

namespace {

const char *kScript = R"JS((function () {
  "use strict";
  if (window.__vornShell) return;
  const post = window.webkit.messageHandlers.vornShell;
  const channels = new Map();
  let nextChannel = __FIRST_CHANNEL__;

  function toBase64(bytes) {
    let s = "";
    for (let i = 0; i < bytes.length; i += 0x8000) s += String.fromCharCode.apply(null, bytes.subarray(i, i + 0x8000));
    return btoa(s);
  }
  function fromBase64(text) {
    const s = atob(text);
    const out = new Uint8Array(s.length);
    for (let i = 0; i < s.length; i++) out[i] = s.charCodeAt(i);
    return out;
  }

  class Channel {
    constructor() {
      this.id = nextChannel++;
      this.onmessage = function () {};
      channels.set(this.id, this);
    }
    toJSON() { return "__CHANNEL__:" + this.id; }
  }

  function invoke(cmd, args) {
    let msg;
    try {
      if (args instanceof ArrayBuffer) args = new Uint8Array(args);
      if (ArrayBuffer.isView(args)) {
        const bytes = new Uint8Array(args.buffer, args.byteOffset, args.byteLength);
        msg = JSON.stringify({ cmd: String(cmd), raw: toBase64(bytes) });
      } else {
        msg = JSON.stringify(args === undefined ? { cmd: String(cmd) } : { cmd: String(cmd), args: args });
      }
    } catch (e) {
      return Promise.reject(String(e));
    }
    return post.postMessage(msg).then(
      function (reply) {
        const answer = JSON.parse(reply);
        if ("ok" in answer) return answer.ok;
        throw answer.err;
      },
      function (e) { throw String(e && e.message !== undefined ? e.message : e); });
  }

  function deliver(id, text) {
    const ch = channels.get(id);
    if (ch && typeof ch.onmessage === "function") ch.onmessage(fromBase64(text));
  }

  Object.defineProperty(window, "__vornShell", {
    value: Object.freeze({ invoke: invoke, Channel: Channel, __deliver: deliver }),
    writable: false, configurable: false, enumerable: false,
  });

  // A region holds the controls too: a press on one of them is the control's, not a drag.
  const CONTROLS = "button, a[href], input, select, textarea, [contenteditable], [role=button], [role=textbox]";
  window.addEventListener("mousedown", function (e) {
    if (e.button !== 0 || e.detail > 1) return;
    const t = e.target;
    const region = t instanceof Element ? t.closest("[data-vorn-drag-region]") : null;
    if (!region) return;
    const control = t.closest(CONTROLS);
    if (control && region.contains(control)) return;
    e.preventDefault();
    invoke("plugin:window|start_dragging").catch(function () {});
  }, true);
})();
)JS";

}  // namespace

std::string page_script(uint64_t first_channel_id) {
  std::string s = kScript;
  const std::string mark = "__FIRST_CHANNEL__";
  s.replace(s.find(mark), mark.size(), std::to_string(first_channel_id));
  return s;
}

}  // namespace vorn::shell
