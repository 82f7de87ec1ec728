// Runs the splash page's script against a small stand-in of the page and checks what
// window.tovanStatus and the "Try again" button do to it.
//
//   node splash_script_check.mjs <splash.js> <download page address> <its host name>
//
// Exits with status 0 when every check holds; otherwise prints the first failure.

import assert from "node:assert/strict";
import { readFileSync } from "node:fs";
import vm from "node:vm";

const [scriptPath, downloadPage, downloadHost] = process.argv.slice(2);
const source = readFileSync(scriptPath, "utf8");

// Just enough of an element: text children and child elements, attributes, the hidden flag
// and click listeners. Markup is refused so that a test fails if the script ever parses text.
class Element {
  constructor(tagName, id = "") {
    this.tagName = tagName;
    this.id = id;
    this.hidden = false;
    this.children = [];
    this.attributes = new Map();
    this.listeners = [];
  }
  get textContent() {
    return this.children.map((child) => (typeof child === "string" ? child : child.textContent)).join("");
  }
  set textContent(text) {
    this.children = text === "" ? [] : [String(text)];
  }
  set innerHTML(_) {
    throw new Error("the page must not set markup");
  }
  append(...nodes) {
    this.children.push(...nodes.map((node) => (node instanceof Element ? node : String(node))));
  }
  get className() {
    return this.attributes.get("class") ?? "";
  }
  set className(value) {
    this.attributes.set("class", String(value));
  }
  removeAttribute(name) {
    this.attributes.delete(name);
  }
  addEventListener(type, listener) {
    if (type === "click") this.listeners.push(listener);
  }
  click() {
    for (const listener of this.listeners) listener({ type: "click" });
  }
}

const LOOKING = "Looking for the Tovan Studio on 127.0.0.1:4317\u2026";

function loadPage() {
  const status = new Element("p", "status");
  status.textContent = LOOKING;
  const retry = new Element("button", "retry");
  retry.hidden = true;
  const detail = new Element("pre", "detail");
  detail.hidden = true;
  const byId = { status, retry, detail };
  const loads = [];
  const clock = { now: 1000 };
  const page = {
    document: {
      getElementById: (id) => byId[id] ?? null,
      createElement: (tagName) => new Element(tagName),
    },
    location: { assign: (address) => loads.push(address) },
    Date: { now: () => clock.now },
    URL,
  };
  page.window = page;
  vm.createContext(page);
  vm.runInContext(source, page, { filename: scriptPath });
  return { page, status, retry, detail, loads, clock };
}

// The visible state of the page after a call.
function state({ status, retry, detail }) {
  return {
    status: status.textContent,
    statusClass: status.attributes.has("class") ? status.className : null,
    retryShown: !retry.hidden,
    detail: detail.hidden ? null : detail.textContent,
    detailText: detail.textContent,
  };
}

function links(status) {
  return status.children
    .filter((child) => child instanceof Element)
    .map((child) => ({ tag: child.tagName, href: child.href, text: child.textContent }));
}

const checks = [];
function check(name, body) {
  checks.push([name, body]);
}

check("loading the script changes nothing on the page", () => {
  const view = loadPage();
  assert.equal(typeof view.page.window.tovanStatus, "function");
  assert.deepEqual(state(view), {
    status: LOOKING, statusClass: null, retryShown: false, detail: null, detailText: "",
  });
});

check("three paragraphs: the first is the status, the rest the detail", () => {
  const view = loadPage();
  view.page.tovanStatus("It failed.\n\nSecond part.\n\nThird part.", true);
  assert.deepEqual(state(view), {
    status: "It failed.", statusClass: "error", retryShown: true,
    detail: "Second part.\n\nThird part.", detailText: "Second part.\n\nThird part.",
  });
});

check("further blank lines stay in the detail", () => {
  const view = loadPage();
  view.page.tovanStatus("Head\n\n\n\nTail\n\n", false);
  assert.equal(state(view).status, "Head");
  assert.equal(state(view).detail, "\n\nTail\n\n");
});

check("single line feeds stay in the status and hide the detail", () => {
  const view = loadPage();
  view.page.tovanStatus("a\n\nb", true);
  view.page.tovanStatus("line one\nline two", false);
  assert.deepEqual(state(view), {
    status: "line one\nline two", statusClass: null, retryShown: false, detail: null, detailText: "",
  });
});

check("an error ending with the download page links to it by host name", () => {
  const view = loadPage();
  const message = "This copy of Tovan is missing its Studio files. Reinstall Tovan from " + downloadPage;
  view.page.tovanStatus(message, true);
  assert.equal(state(view).status,
    "This copy of Tovan is missing its Studio files. Reinstall Tovan from " + downloadHost + ".");
  assert.deepEqual(links(view.status), [{ tag: "a", href: downloadPage, text: downloadHost }]);
  assert.equal(view.status.children.at(-1), ".");
});

check("the link needs the address at the very end of the status part", () => {
  const view = loadPage();
  view.page.tovanStatus("Get it from " + downloadPage + "\n\nnode: not found", true);
  assert.deepEqual(links(view.status), [{ tag: "a", href: downloadPage, text: downloadHost }]);
  assert.equal(state(view).detail, "node: not found");

  view.page.tovanStatus("Get it from " + downloadPage + " today.", true);
  assert.deepEqual(links(view.status), []);
  view.page.tovanStatus("Get it from " + downloadPage + "/", true);
  assert.deepEqual(links(view.status), []);
});

check("the same message as progress shows the address as plain text", () => {
  const view = loadPage();
  const message = "Reinstall Tovan from " + downloadPage;
  view.page.tovanStatus(message, false);
  assert.equal(state(view).status, message);
  assert.deepEqual(links(view.status), []);
});

check("empty messages empty the status and follow isError for the button", () => {
  for (const message of [undefined, null, false, 0, ""]) {
    for (const isError of [true, false]) {
      const view = loadPage();
      view.page.tovanStatus("Old.\n\nOld detail.", !isError);
      view.page.tovanStatus(message, isError);
      assert.deepEqual(state(view), {
        status: "", statusClass: isError ? "error" : null, retryShown: isError, detail: null,
        detailText: "",
      }, `message ${String(message)}, isError ${isError}`);
    }
  }
});

check("errors and progress switch the button and the error colour", () => {
  const view = loadPage();
  view.page.tovanStatus("Starting the Tovan Studio\u2026", false);
  view.page.tovanStatus("It stopped.", true);
  assert.equal(state(view).retryShown, true);
  assert.equal(state(view).statusClass, "error");
  view.page.tovanStatus("Starting the Tovan Studio\u2026", false);
  assert.equal(state(view).retryShown, false);
  assert.equal(state(view).statusClass, null);
  view.page.tovanStatus("It stopped again.", true);
  assert.equal(state(view).retryShown, true);
});

check("message text is shown as text, never as markup", () => {
  const view = loadPage();
  view.page.tovanStatus("<b>bold</b> & <a href=x>link</a>\n\n<i>x</i>", true);
  assert.equal(state(view).status, "<b>bold</b> & <a href=x>link</a>");
  assert.deepEqual(links(view.status), []);
  assert.equal(state(view).detail, "<i>x</i>");
});

check("Try again hides the button, shows the start text and loads a new address", () => {
  const view = loadPage();
  view.page.tovanStatus("It failed.\n\nDetail stays.", true);
  view.retry.click();
  assert.deepEqual(state(view), {
    status: "Starting the Tovan Studio\u2026", statusClass: null, retryShown: false,
    detail: "Detail stays.", detailText: "Detail stays.",
  });
  view.clock.now = 2000;
  view.retry.click();
  assert.deepEqual(view.loads, ["index.html?retry=1&t=1000", "index.html?retry=1&t=2000"]);
});

let failed = 0;
for (const [name, body] of checks) {
  try {
    body();
  } catch (error) {
    failed += 1;
    console.log(`FAILED: ${name}\n${error.message}`);
  }
}
process.exit(failed === 0 ? 0 : 1);
