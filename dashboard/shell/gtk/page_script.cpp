// window.__vornShell: invoke(cmd, args | Uint8Array) -> Promise, Channel with toJSON() as its
// reference, primary presses on [data-vorn-drag-region] (not on its controls) starting a window drag,
// and word to the shell when the titled element under a pointer at rest goes.
#include "dashboard/shell/gtk/page_script.hpp"

namespace vorn::shell {

namespace {

// Holds the script that runs in a page, and fills in its two placeholders. In the page, invoke
// posts one JSON text and turns the "ok" or "err" of the reply into a resolved or rejected
// promise. A channel enters itself in a map under a running id, travels as the text of toJSON, and
// gets its messages through __deliver, which drops those for an unknown id. Capturing listeners
// and a mutation observer post to the shell for drags and changed titles. The early return keeps a
// second run in one window from restarting the ids with an empty map.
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

  // The view shows a tooltip for the title under the pointer as it last moved, and looks again
  // only when it moves. When the page removes, hides or moves that element, or changes its
  // title, the shell has the view look again, so the tooltip goes (or changes) with it.
  let at = null, titled = null, title = null;
  window.addEventListener("mousemove", function (e) {
    at = [e.clientX, e.clientY];
    titled = e.target instanceof Element ? e.target.closest("[title]") : null;
    title = titled && titled.getAttribute("title");
  }, true);
  new MutationObserver(function () {
    if (!titled) return;
    const hit = document.elementFromPoint(at[0], at[1]);
    if (hit && hit.closest("[title]") === titled && titled.getAttribute("title") === title) return;
    titled = null;  // the move the view makes notes what lies there now
    window.webkit.messageHandlers.__POINTER__.postMessage("");
  }).observe(document, { subtree: true, childList: true, attributes: true });
})();
)JS";

}  // namespace

// Copies the template and replaces the first occurrence of each placeholder, so kScript itself
// stays as it is for the next page load. With 41 the script reads "let nextChannel = 41;": the
// first channel gets id 41 and the reference "__CHANNEL__:41", the second gets 42.
std::string page_script(uint64_t first_channel_id) {
  std::string s = kScript;
  const std::string mark = "__FIRST_CHANNEL__";
  // find gives npos for a missing mark, and replace then throws std::out_of_range, so an edit of
  // the script must keep both marks, each exactly once.
  s.replace(s.find(mark), mark.size(), std::to_string(first_channel_id));
  const std::string pointer = "__POINTER__";
  // The pointer handler's name comes from the constant, but the script spells "vornShell" out, so
  // a change of kMessageHandler must be made in the script as well.
  s.replace(s.find(pointer), pointer.size(), kPointerHandler);
  return s;
}

}  // namespace vorn::shell
