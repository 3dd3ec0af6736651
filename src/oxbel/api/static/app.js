// The oxbel dashboard: one page over the server's HTTP API. No build step,
// nothing loaded from elsewhere. Every refusal shows the route's `detail`.
"use strict";

const TOKEN_KEY = "oxbel.token";
const $ = (id) => document.getElementById(id);
let lastNg = null;
let currentScreen = "run";

class ApiError extends Error {
  constructor(status, detail) {
    super(detail);
    this.status = status;
  }
}

function authHeaders() {
  const token = sessionStorage.getItem(TOKEN_KEY);
  return token ? { Authorization: "Bearer " + token } : {};
}

async function api(method, path, body, { as = "json", type } = {}) {
  const headers = authHeaders();
  let payload;
  if (body instanceof Blob) {
    payload = body;
    headers["Content-Type"] = type || "application/octet-stream";
  } else if (body !== undefined) {
    payload = JSON.stringify(body);
    headers["Content-Type"] = "application/json";
  }
  const found = messagesSaid;
  let reply;
  try {
    reply = await fetch(path, { method, headers, body: payload });
  } catch (error) {
    throw new ApiError(0, "the server does not answer (" + error.message + "); is oxbel serve running?");
  }
  // An answer says the server is back only if it was asked while the page already said it was away: a
  // server that shuts down still answers what it was asked before, and that answer may land after the loss.
  if (messagesSaid === found && $("message").dataset.lost) say("");
  if (!reply.ok) {
    let detail = reply.status + " " + reply.statusText;
    try {
      const parsed = await reply.json();
      if (typeof parsed.detail === "string") detail = parsed.detail;
      else if (parsed.detail) detail = JSON.stringify(parsed.detail);
    } catch (ignored) { /* not JSON: the status line says enough */ }
    if (reply.status === 401) askToken();
    throw new ApiError(reply.status, detail);
  }
  return as === "blob" ? reply.blob() : reply.json();
}

// Counts what was said: an action or a request knows whether the message it found is still the one shown.
let messagesSaid = 0;

// `lost`: the text says the server does not answer, so the next answer clears it.
function say(text, kind = "error", lost = false) {
  messagesSaid += 1;
  const box = $("message");
  showAnswer(box, text, kind);
  if (lost) box.dataset.lost = "1";
  else delete box.dataset.lost;
}

function showAnswer(box, text, kind) {
  box.textContent = text;
  box.className = "message " + kind;
  box.hidden = !text;
}

// Runs an action of a button or form; its failure becomes the message, never a blank page, and its
// success takes away a failure shown before it began: a red line left standing reads as a fault of what
// just worked. A failure said while it ran is another action's, and stays.
async function act(action, done) {
  const found = messagesSaid;
  try {
    const result = await action();
    if (done) say(typeof done === "function" ? done(result) : done, "ok");
    else if (messagesSaid === found && $("message").classList.contains("error")) say("");
    return result;
  } catch (error) {
    say(error.message || String(error), "error", error.status === 0);
    return undefined;
  }
}

function askToken() {
  const dialog = $("token-dialog");
  if (!dialog.open) dialog.showModal();
}

// An id is any text: "p1 " and " p1" are other products than "p1", so the blanks at an id's ends are
// shown as marks; the screen would drop them.
function shownId(id) {
  return String(id).replace(/^\s+|\s+$/g, (blanks) => "\u2423".repeat(blanks.length));
}

function cell(row, text, className) {
  const td = document.createElement("td");
  td.textContent = text === undefined || text === null ? "" : String(text);
  if (className) td.className = className;
  row.appendChild(td);
  return td;
}

function number(value) {
  return typeof value === "number" ? (Math.round(value * 1000) / 1000).toString() : "";
}

// The page stays open for days on a line PC: a picture's memory is given back when another takes its place.
async function showPicture(img, productId, name) {
  const url = name ? URL.createObjectURL(await api("GET", "/api/products/" + encodeURIComponent(productId) +
    "/logs/" + encodeURIComponent(name), undefined, { as: "blob" })) : null;
  const old = img.getAttribute("src");
  if (url) img.src = url;
  else img.removeAttribute("src");
  if (old && old.startsWith("blob:")) URL.revokeObjectURL(old);
  // A record without this picture (a part no module drew an overlay for) shows no empty frame in its place.
  const figure = img.closest("figure");
  if (figure) figure.hidden = !url;
}

// ------------------------------------------------------------------ run screen

let lastStatus = null;
let lastSystem = null;
let serverLost = false;
let runFlipped = false;
let shownProduct = null;
// Per product id: its definition, for the modules the badge names.
const productInfo = new Map();

async function describeProduct(id) {
  if (!productInfo.has(id)) productInfo.set(id, await api("GET", "/api/products/" + encodeURIComponent(id)));
  return productInfo.get(id);
}

function clock(ts) {
  return new Date(ts * 1000).toLocaleTimeString();
}

async function refreshStatus() {
  const status = await api("GET", "/api/runtime/status");
  const wasRunning = Boolean(lastStatus && lastStatus.running);
  noteLosses(status, lastStatus);
  lastStatus = status;
  showStatus(status);
  if (status.product_id) await describeProduct(status.product_id).catch(() => undefined);
  // /system says whether a run is active too: asked again when that changes, not only every 30 s.
  runFlipped = Boolean(status.running) !== wasRunning;
  if (runFlipped) await refreshBadge();
  else drawBadge();
  return status;
}

function showStatus(status) {
  $("run-state").textContent = status.state;
  $("run-state").className = "state-" + String(status.state).toLowerCase();
  $("run-product-now").textContent = status.product_id ? "product " + shownId(status.product_id) : "";
  $("count-ok").textContent = status.counts.OK || 0;
  $("count-ng").textContent = status.counts.NG || 0;
  $("count-error").textContent = status.counts.ERROR || 0;
  $("count-dropped").textContent = status.dropped || 0;
  // Parts the run took and never judged: whatever product they were of, they have no result to show.
  $("count-not-inspected").textContent = status.not_inspected || 0;
  $("run-not-inspected").hidden = !status.not_inspected;
  $("run-last-error").textContent = status.last_error ? "last error: " + status.last_error : "";
  // A trigger only the software trigger takes, and only while its run is on.
  $("run-trigger").hidden = !(status.running && status.trigger === "software");
  $("run-links").replaceChildren(...linkRows(status));
  $("verdict").classList.remove("stale");
}

function listItem(className, text) {
  const item = document.createElement("li");
  item.className = className;
  item.textContent = text;
  return item;
}

// The sinks whose records are being lost: more not sent than at the poll before (at the page's first, any). A
// link that is up meanwhile is not shown as all well; once it sends every record again, its count stays, in
// its words, and its colour is that of a link that is up. What a link lost while the poll before showed it
// down is its outage's, which was shown as such.
let losing = new Set();

function noteLosses(status, previous) {
  const before = previous && previous.sink_failures || {};
  const wasDown = new Set((previous && previous.links || []).filter((link) => !link.up).map((link) => link.sink));
  losing = new Set(Object.entries(status.sink_failures || {})
    .filter(([name, failed]) => failed > (before[name] || 0) && !wasDown.has(name)).map(([name]) => name));
}

// A sink's figures stand on its link's row while the run lasts. The counts outlive the run and its links: then,
// and for a sink that connects nowhere, they stand on a row of their own, named as the console names the sink.
function linkRows(status) {
  const links = Array.isArray(status.links) ? status.links : [];
  const rows = links.map((link) => {
    const sink = link.kind === "sink" ? sinkFigures(status, link.sink) : { lost: false, text: "" };
    const state = link.up ? "up" : "down" + (link.error ? " - " + link.error : "");
    return listItem(!link.up ? "down" : losing.has(link.sink) ? "lossy" : "up",
      linkName(link) + ": " + state + (sink.text ? ", " + sink.text : ""));
  });
  const onLinks = new Set(links.map((link) => link.sink));
  for (const name of Object.keys(status.sink_failures || {})) {
    const sink = sinkFigures(status, name);
    if (!onLinks.has(name) && (sink.lost || sink.waiting)) {
      rows.push(listItem(sink.lost ? "lossy" : "", "sink " + name + ": " + sink.text));
    }
  }
  return rows;
}

// What a sink did not send (of that, what its full back-log let go) and what waits for it now.
function sinkFigures(status, name) {
  const failed = (status.sink_failures || {})[name] || 0;
  const skipped = (status.sink_overflow || {})[name] || 0;
  const waiting = (status.sink_backlog || {})[name];
  const said = [];
  if (failed) said.push(failed + " not sent" + (skipped ? " (" + skipped + " skipped: back-log full)" : ""));
  if (typeof waiting === "number") said.push(waiting + " waiting");
  return { lost: failed > 0, failed, waiting: waiting || 0, text: said.join(", ") };
}

function linkName(link) {
  return (link.kind === "heartbeat" ? "heartbeat to " : "") + link.name + (link.target ? " " + link.target : "");
}

// While the server does not answer, nothing on the page may claim to know what the line does.
function showLost(text) {
  serverLost = true;
  say(text, "error", true);
  $("run-state").textContent = "UNKNOWN";
  $("run-state").className = "state-unknown";
  $("run-product-now").textContent = "(no answer from the server)";
  $("verdict").classList.add("stale");
  $("run-links").replaceChildren();
  drawBadge();
}

async function showFound() {
  serverLost = false;
  // The lost message is not cleared here: the status answer cleared it in api() if it was asked after the loss.
  await refreshBadge();
}

// The product whose run the counters count: the one running, else the one that ran last (none before a run).
function countedProduct(status) {
  if (!status) return null;
  if (status.running) return status.product_id;
  return status.last_result ? status.last_result.product_id : null;
}

const SHOWN_RESULTS = 20;
// Until a product is picked by hand, the Run screen shows the one that runs or ran last, whose parts the
// counters count; a page loaded after a stop would otherwise show the log of the first product in the list.
let productPicked = false;

function followRun(status) {
  const product = countedProduct(status);
  const picker = $("run-product");
  if (!productPicked && product !== null && [...picker.options].some((option) => option.value === product)) {
    picker.value = product;
  }
}

// Reads of the result log may answer out of order (the poll's, and the one of a product just picked): only
// the one asked last is shown, or the product picked before would come back over the one picked now.
let resultsAsked = 0;

async function refreshResults(productId, status) {
  const asked = ++resultsAsked;
  const answer = await api("GET", "/api/products/" + encodeURIComponent(productId) + "/logs?limit=" + SHOWN_RESULTS);
  if (asked !== resultsAsked) return;
  if (productId !== shownProduct) {
    shownProduct = productId;
    showNg(null);
  }
  // Counters beside the log of another product would count parts that log does not hold.
  const counted = countedProduct(status) === productId;
  $("counters").hidden = !counted;
  // The results an imported package brought are shown apart, never as this line's own.
  const cutoff = typeof answer.package_until === "number" ? answer.package_until : null;
  const fromPackage = (record) => cutoff !== null && typeof record.ts === "number" && record.ts <= cutoff;
  const body = $("results");
  body.replaceChildren();
  for (const record of answer.records) {
    const row = document.createElement("tr");
    if (fromPackage(record)) row.className = "from-package";
    cell(row, clock(record.ts));
    cell(row, record.frame_id);
    cell(row, record.verdict, "verdict-" + String(record.verdict).toLowerCase());
    cell(row, number(record.score));
    cell(row, number(record.threshold));
    cell(row, why(record));
    body.appendChild(row);
  }
  const note = $("results-note");
  note.hidden = !answer.records.some(fromPackage);
  note.textContent = note.hidden ? "" : "The results in grey came with the imported package: they were " +
    "inspected on another PC, not on this line.";
  const own = answer.records.filter((record) => !fromPackage(record));
  const live = status && status.running && status.product_id === productId ? status.last_result : null;
  showVerdict(live || own[0] || null);
  const ng = own.find((record) => record.verdict === "NG" && record.image) ||
    await earlierNg(productId, counted ? status : null, answer.records.length);
  if (asked !== resultsAsked) return;
  if (ng && (!lastNg || lastNg.image !== ng.image || lastNg.product !== productId)) {
    await showPicture($("ng-image"), productId, ng.image);
    await showPicture($("ng-heat"), productId, ng.heatmap);
    // Only once both are shown: a picture that failed is asked for again at the next refresh.
    lastNg = { ...ng, product: productId };
    $("ng-caption").textContent = "frame " + ng.frame_id + ", score " + number(ng.score) + ", " + clock(ng.ts);
    showNg(ng);
  }
}

// The last NG with a picture further back than the results shown, looked for once per product and count of
// NG parts: counted NG parts beside "no NG yet" would say the log holds none. The run's parts are the last ones
// of its log, so the look goes no further back than the run.
let ngSought = null;

async function earlierNg(productId, status, shown) {
  const counts = status ? status.counts : {};
  const parts = (counts.OK || 0) + (counts.NG || 0) + (counts.ERROR || 0);
  const sought = productId + "\n" + (counts.NG || 0);
  $("ng-empty").textContent = shown < SHOWN_RESULTS ? "no NG yet" : "no NG among the last " + shown + " results";
  if (!counts.NG) return null;
  if (sought !== ngSought) {
    ngSought = sought;
    const answer = await api("GET", "/api/products/" + encodeURIComponent(productId) + "/logs?limit=" +
      Math.min(Math.max(parts, 1), 10000));
    const found = answer.records.find((record) => record.verdict === "NG" && record.image);
    if (found) return found;
  } else if (lastNg && lastNg.product === productId) {
    return lastNg;
  }
  $("ng-empty").textContent = "NG parts were counted, but the product's log keeps no picture of them";
  return null;
}

// What each entry of the chain that did not pass read, in words: the reason a part is NG or ERROR; for a part
// that no module saw (no frame, a dropped one), the run's own reason.
function why(record) {
  const details = record.details || {};
  const chain = Array.isArray(details.chain) ? details.chain : [];
  return chain.filter((entry) => entry.verdict !== "OK").map((entry) => {
    const read = entry.read || {};
    const seen = entry.error || read.skipped ||
      (Array.isArray(read.codes) ? "read " + (read.codes.map((c) => c.text).join(", ") || "no code") : null) ||
      (typeof read.text === "string" ? "read \"" + read.text + "\"" : null) ||
      (typeof read.delta_e === "number" ? "dE " + number(read.delta_e) : null) ||
      (Array.isArray(read.detections) ? read.count + " found" : null) ||
      (typeof read.count === "number" ? "counted " + read.count : null) ||
      "score " + number(entry.score) + " > " + number(entry.threshold);
    return (entry.region ? entry.region + "/" : "") + entry.module + " " + entry.verdict + ": " + seen;
  }).join("; ") || (typeof details.error === "string" ? details.error : "");
}

function showVerdict(result) {
  const box = $("verdict");
  if (!result) {
    box.textContent = "no result yet";
    box.className = "verdict none";
    $("verdict-caption").textContent = "";
    return;
  }
  const verdict = String(result.verdict);
  box.textContent = verdict;
  box.className = "verdict is-" + verdict.toLowerCase();
  const when = result.ts !== undefined ? result.ts : result.inspected_at;
  $("verdict-caption").textContent = "frame " + result.frame_id + " · score " + number(result.score) +
    (typeof when === "number" ? " · " + clock(when) : "");
}

function showNg(ng) {
  if (!ng) {
    lastNg = null;
    $("ng-caption").textContent = "";
    showPicture($("ng-image"));
    showPicture($("ng-heat"));
  }
  $("ng-empty").hidden = Boolean(ng);
  $("ng-pictures").hidden = !ng;
}

// Lists asked for overlap (a screen opened, then a product created): an older answer that comes last would put
// back the list from before the newest product.
let productsAsked = 0;

async function refreshProducts() {
  const asked = ++productsAsked;
  // The Run picker is filled knowing which product ran: filled before, it would offer the list's first, and a
  // Start clicked then would start that one.
  const [answer] = await Promise.all([api("GET", "/api/products"),
    lastStatus ? null : refreshStatus().catch(() => null)]);
  if (asked !== productsAsked) return;
  productInfo.clear();
  for (const select of [$("run-product"), ...document.querySelectorAll(".product-picker")]) {
    const chosen = select.value;
    select.replaceChildren(...answer.products.map((id) => new Option(shownId(id), id)));
    if (answer.products.includes(chosen)) select.value = chosen;
  }
  if (lastStatus && currentScreen === "run") showRunOf(lastStatus);
  else if (lastStatus) followRun(lastStatus);
  const list = $("product-list");
  list.replaceChildren();
  for (const id of answer.products) {
    const row = document.createElement("tr");
    cell(row, shownId(id));
    const actions = cell(row, "");
    const exportButton = document.createElement("button");
    exportButton.type = "button";
    exportButton.textContent = "Export";
    exportButton.addEventListener("click", () => act(() => exportProduct(id), "exported " + shownId(id)));
    actions.appendChild(exportButton);
    list.appendChild(row);
  }
  // A product whose folder does not answer (a share whose server went away) is named; the others can be picked.
  const unreachable = answer.unreachable || [];
  for (const { product_id: id, reason } of unreachable) {
    const row = document.createElement("tr");
    cell(row, shownId(id));
    cell(row, "could not be read: " + reason);
    list.appendChild(row);
  }
  if (!answer.products.length && !unreachable.length) cell(list.insertRow(), "no products yet: create one below");
  if (unreachable.length) {
    say(unreachable.map(({ product_id: id, reason }) => "product " + shownId(id) + " could not be read: " + reason)
      .join("\n") + "\nThe other products are listed.", "warn");
  }
}

async function exportProduct(id) {
  const blob = await api("GET", "/api/products/" + encodeURIComponent(id) + "/export", undefined, { as: "blob" });
  const link = document.createElement("a");
  link.href = URL.createObjectURL(blob);
  link.download = id + ".zip";
  link.click();
  setTimeout(() => URL.revokeObjectURL(link.href), 10000);
}

async function refreshBadge() {
  try {
    lastSystem = await api("GET", "/system");
  } catch (error) {
    lastSystem = null;
    if (error.status === 0) {
      serverLost = true;
      drawBadge();
      return;
    }
    $("badge").textContent = "status: " + error.message;
    $("badge").className = "badge broken";
    return;
  }
  drawBadge();
}

// During a run the badge names what runs and how its links are; idle, what this server runs on.
function drawBadge() {
  const badge = $("badge");
  if (serverLost) {
    badge.textContent = "the server does not answer";
    badge.className = "badge broken";
    return;
  }
  const status = lastStatus;
  const parts = [];
  let kind = "idle";
  if (status && status.running) {
    const info = productInfo.get(status.product_id);
    const modules = info && Array.isArray(info.modules) ? info.modules.map((m) => m.type || m).join(", ") : "";
    parts.push(status.state + " " + shownId(status.product_id) + (modules ? " (" + modules + ")" : ""));
    const links = Array.isArray(status.links) ? status.links : [];
    const failed = (link) => link.kind === "sink" ? sinkFigures(status, link.sink).failed : 0;
    for (const link of links) {
      const lost = failed(link) ? ", " + failed(link) + " not sent" : "";
      parts.push(linkName(link) + (link.up ? " up" : " DOWN") + lost);
    }
    kind = links.some((link) => !link.up) || status.state !== "RUNNING" ? "broken" :
      links.some((link) => link.kind === "sink" && losing.has(link.sink)) ? "lossy" : "running";
  } else if (lastSystem) {
    const state = lastSystem;
    const onnx = state.onnx.device === "unknown" ? "no model opened yet" : state.onnx.device + " (" + state.onnx.provider + ")";
    parts.push("inference: " + onnx, "torch: " + state.torch.device, "camera: " + state.camera.driver,
      "models " + state.models.ready + "/" + state.models.total);
  }
  if (lastSystem) parts.push(lastSystem.about.product + " " + lastSystem.about.version);
  if (!parts.length) return;
  badge.textContent = parts.join(" · ");
  badge.className = "badge " + kind;
}

// ------------------------------------------------------------------ I/O screen

// A camera setting as one line: plain words and numbers as they are; text that would read as a
// number or a truth value, lists and mappings (features, extensions) as JSON, so a save keeps them.
function paramText(value) {
  if (typeof value === "string" && value === value.trim() && value !== "" && scalarOf(value) === value &&
      !/^["[{]/.test(value)) return value;
  return typeof value === "number" || typeof value === "boolean" || value === null ? String(value)
    : JSON.stringify(value);
}

function scalarOf(raw) {
  // A leading zero keeps digits as text: a camera serial 0123 is not the number 123.
  if (/^-?(0|[1-9]\d*)$/.test(raw)) return parseInt(raw, 10);
  if (/^-?\d*\.\d+$/.test(raw)) return parseFloat(raw);
  if (/^(true|false)$/i.test(raw)) return raw.toLowerCase() === "true";
  return raw === "null" ? null : raw;
}

function parseParams(text) {
  const params = {};
  for (const line of text.split("\n")) {
    const trimmed = line.trim();
    if (!trimmed) continue;
    const at = trimmed.indexOf("=");
    if (at < 1) throw new Error("camera setting '" + trimmed + "' must be written as key=value");
    const key = trimmed.slice(0, at).trim();
    const raw = trimmed.slice(at + 1).trim();
    let value = scalarOf(raw);
    if (/^["[{]/.test(raw)) {
      try {
        value = JSON.parse(raw);
      } catch (error) {
        throw new Error("camera setting '" + key + "' starts like JSON but is not: " + error.message);
      }
    }
    params[key] = value;
  }
  return params;
}

let loadedIo = {};

// The keys each driver reads: an example to start from, the rest by name, and the trigger it goes with where
// that is not any.
const CAMERA_KEYS = {
  file: ["path=/data/good_parts\nloop=true", "path: the folder replayed in name order; loop (default true)"],
  harvester: ["serial=14434208\nexposure_us=5000",
    "serial, or model / vendor / index to choose the camera; cti_path (empty: found automatically); " +
    "width, height, offset_x, offset_y, pixel_format, exposure_us, gain, fps; num_buffers (4); timeout_s (5.0); " +
    "features (any node by name, as JSON); bayer_cv_code; trigger_line (Line0), trigger_activation (RisingEdge) " +
    "for the hardware trigger"],
  opencv: ["device_index=0", "device_index (0) or url=rtsp://...; backend (any); buffer_size (1); width, height; " +
    "open_timeout_ms, read_timeout_ms"],
  hotdir: ["path=/data/incoming\nafter=move", "path: the folder watched; ready_policy (stable, sentinel, none); " +
    "stable_ms (300); sentinel_ext (.done); after (move, delete, keep); processed_dir; extensions; poll_ms (100); " +
    "max_decode_retries (3); max_queue (4); timeout_s (5.0)",
    "Use it with trigger hardware: each picture that arrives is one part (with another trigger, each trigger takes " +
    "the oldest picture waiting)."],
};

function showIoChoices() {
  const form = $("io-form").elements;
  const keys = CAMERA_KEYS[form.camera_driver.value];
  form.camera_params.placeholder = keys ? keys[0] : "";
  $("camera-hint").textContent = keys ? ["Keys: " + keys[1] + ".", keys[2]].filter(Boolean).join(" ") : "";
  for (const part of $("io-form").querySelectorAll(".for-source")) {
    part.hidden = part.dataset.source !== form.trigger_source.value;
  }
  $("modbus-fields").hidden = !form.modbus_on.checked;
}

function fillIoForm(io) {
  loadedIo = io || {};
  const form = $("io-form").elements;
  const camera = loadedIo.camera || {};
  form.camera_driver.value = camera.driver || "file";
  form.camera_params.value = Object.entries(camera.params || {}).map(([k, v]) => k + "=" + paramText(v)).join("\n");
  const trigger = loadedIo.trigger || {};
  const tp = trigger.params || {};
  form.trigger_source.value = trigger.source || "software";
  if (tp.host !== undefined) form.trigger_host.value = tp.host;
  if (tp.port !== undefined) form.trigger_port.value = tp.port;
  if (tp.coil !== undefined) form.trigger_coil.value = tp.coil;
  if (tp.edge !== undefined) form.trigger_edge.value = tp.edge;
  if (tp.interval_ms !== undefined) form.trigger_interval_ms.value = tp.interval_ms;
  const sinks = Array.isArray(loadedIo.sinks) ? loadedIo.sinks : [];
  const modbus = sinks.find((sink) => sink && sink.type === "plcwire");
  form.modbus_on.checked = Boolean(modbus);
  if (modbus) {
    const mp = modbus.params || {};
    if (mp.host !== undefined) form.modbus_host.value = mp.host;
    if (mp.port !== undefined) form.modbus_port.value = mp.port;
    for (const [field, key] of REGISTERS) {
      if (mp[key] !== undefined) form[field].value = mp[key] === null ? "" : mp[key];
    }
  }
  // A site that never chose its sinks keeps its results unless told otherwise: without the log no result is kept.
  form.log_on.checked = !Array.isArray(loadedIo.sinks) || sinks.some((sink) => sink && sink.type === "textdrain");
  showIoChoices();
}

const REGISTERS = [["reg_verdict", "verdict_register"], ["reg_score", "score_register"],
  ["reg_seq", "seq_register"], ["reg_product", "product_register"], ["reg_heartbeat", "heartbeat_register"]];

function ioFromForm() {
  const form = $("io-form").elements;
  const io = JSON.parse(JSON.stringify(loadedIo));
  io.camera = { ...(io.camera || {}), driver: form.camera_driver.value, params: parseParams(form.camera_params.value) };
  const source = form.trigger_source.value;
  const previous = io.trigger && io.trigger.source === source ? io.trigger.params || {} : {};
  const params = { ...previous };
  if (source === "coilwatch") {
    Object.assign(params, { host: form.trigger_host.value, port: Number(form.trigger_port.value),
      coil: Number(form.trigger_coil.value), edge: form.trigger_edge.value });
  } else if (source === "interval") {
    params.interval_ms = Number(form.trigger_interval_ms.value);
  }
  io.trigger = { source, params };
  const others = (Array.isArray(io.sinks) ? io.sinks : []).filter((s) => !s || !["plcwire", "textdrain"].includes(s.type));
  const sinks = [];
  if (form.modbus_on.checked) {
    const old = (loadedIo.sinks || []).find((s) => s && s.type === "plcwire") || {};
    const params = { ...(old.params || {}), host: form.modbus_host.value, port: Number(form.modbus_port.value) };
    // The record's boxes are never blank here (fieldProblem); an empty heartbeat box writes no heartbeat.
    for (const [field, key] of REGISTERS) params[key] = Number(form[field].value);
    if (form.reg_heartbeat.value.trim() === "") delete params.heartbeat_register;
    sinks.push({ type: "plcwire", params });
  }
  if (form.log_on.checked) {
    const old = (loadedIo.sinks || []).find((s) => s && s.type === "textdrain") || {};
    sinks.push({ type: "textdrain", params: old.params || {} });
  }
  io.sinks = sinks.concat(others);
  return io;
}

// The browser's own check of a form stops a submit without a word when the field at fault is hidden, leaves
// the answer to the last one standing as if it were this one's, and would check the fields of a trigger or
// output not chosen. Only the blocks shown are sent, so only they are checked, and the page says what is
// wrong (`nothing`: what was not done): a blank number is never saved as 0.
function fieldProblem(form, nothing) {
  for (const input of form.querySelectorAll("input[type=number], input[data-host], input[required]")) {
    if (input.closest("[hidden]")) continue;
    const label = input.closest("label").firstChild.textContent.trim();
    const fieldset = input.closest("fieldset");
    // A legend's note in brackets is read on the form; the message names the block by its title.
    const where = fieldset ? fieldset.querySelector("legend").textContent.replace(/\s+\(.*$/s, "") + ": " : "";
    if (input.dataset.host !== undefined) {
      const problem = hostProblem(input.value.trim());
      if (problem) return where + label + " " + problem + ". " + nothing;
      continue;
    }
    if (input.validity.valid) continue;
    if (input.type !== "number") return where + label + " is empty. " + nothing;
    const range = input.max ? "from " + input.min + " to " + input.max : "of " + input.min + " or more";
    return where + label + " " + numberProblem(input.validity) + "; enter a whole number " + range + ". " + nothing;
  }
  return null;
}

// As the server reads a host: one colon, or one after a closing bracket, is a port (IPv6 keeps its colons).
function hostProblem(host) {
  if (host === "") return "is empty; enter the PLC's IP address or host name";
  if ((host.match(/:/g) || []).length !== 1 && !host.includes("]:")) return null;
  const alone = host.slice(0, host.lastIndexOf(":")).replace(/^\[|\]$/g, "");
  return host + " has a port in it; enter the address alone (" + alone + ") and the port under Port";
}

function numberProblem(validity) {
  if (validity.valueMissing) return "is empty";
  if (validity.badInput) return "is not a number";
  if (validity.rangeUnderflow || validity.rangeOverflow) return "is out of range";
  return "is not a whole number";
}

async function loadSettings() {
  const io = await api("GET", "/api/settings/io");
  fillIoForm(io.io);
  $("io-path").textContent = "saved in " + io.path;
  const artifacts = await api("GET", "/api/settings/artifacts");
  $("artifacts-form").elements.artifacts_dir.value = artifacts.artifacts_dir;
}

function showOutput(value) {
  $("hand-output").textContent = typeof value === "string" ? value : JSON.stringify(value, null, 2);
}

// ------------------------------------------------------------------ training

function trainingProduct() {
  return $("train-form").elements.product_id.value;
}

async function loadTraining() {
  const state = $("training-state");
  // Start stays usable when the answer is unknown: the route then gives its own reason.
  let canTrain = true, built = true;
  try {
    const product = trainingProduct();
    const preflight = await api("GET", "/api/training/preflight" + (product ? "?product_id=" + encodeURIComponent(product) : ""));
    canTrain = Boolean(preflight.ok);
    built = preflight.in_this_build !== false;
    state.textContent = preflight.ok
      ? "This server can train on " + preflight.gpu + " (" + preflight.vram_free_mb + " MB free)."
      : "This server cannot train: " + preflight.reason;
    state.className = preflight.ok ? "ok" : "error";
  } catch (error) {
    canTrain = !(error.status === 404 && !trainingProduct());
    built = canTrain;
    state.textContent = canTrain
      ? "Training state unknown: " + error.message
      : "This server cannot train: training is not part of this installation. Run oxbel doctor on this PC.";
    state.className = canTrain ? "dim" : "error";
  }
  $("train-start").disabled = !canTrain;
  $("train-start").title = canTrain ? "" : "this server cannot train: see the reason above";
  // A build without the pipeline has no preview either: the reason above says so, and what to use instead.
  for (const id of ["preview-start", "train-cancel", "preview-cancel"]) {
    $(id).disabled = !built;
    $(id).title = built ? "" : "not part of this build: see the reason above";
  }
  // Nor is there a job to ask for: the screen's own words say so.
  if (!built) return;
  await refreshTraining();
  await refreshPreview();
}

// Per kind of job, the product whose job the polls follow: asked while it runs and once after it ended (a
// job writes its last fields after its status), never when there is none to ask for. A job is looked for
// once when the screen opens, its product changes, a run starts or stops, or the page starts one.
const followed = { training: null, preview: null };

async function lookUpJob(kind, path) {
  const product = trainingProduct();
  try {
    const job = await api("GET", "/api/training/" + encodeURIComponent(product) + path);
    const was = followed[kind];
    const ended = job.status !== "running";
    followed[kind] = !ended || (was && was.product === product && !was.ended) ? { product, ended } : null;
    return job;
  } catch (error) {
    if (error.status === 404) followed[kind] = null;
    throw error;
  }
}

// A job the page started is followed to its end, even one that ended before its first look: the note that it
// started is withdrawn by a poll.
function follow(kind) {
  followed[kind] = { product: trainingProduct(), ended: false };
}

function following(kind) {
  return Boolean(followed[kind]) && followed[kind].product === trainingProduct();
}

async function refreshTraining() {
  if (!trainingProduct()) return;
  try {
    const job = await lookUpJob("training", "");
    const eta = job.eta_sec ? ", about " + Math.round(job.eta_sec / 60) + " min left" : "";
    $("training-progress").textContent = job.status + ": " + job.stage + " " + Math.round(job.progress * 100) + "%" + eta +
      (job.error ? " - " + job.error : "");
    $("training-progress").className = job.status === "error" ? "error" : job.status === "done" ? "ok" : "dim";
    $("training-output").textContent = (job.log_tail || []).join("\n");
    if (job.status !== "running") withdraw("training started for ");
  } catch (error) {
    $("training-progress").textContent = error.status === 404 ? "no training job since the server started" : error.message;
  }
}

let shownSamples = null;

async function refreshPreview() {
  if (!trainingProduct()) return;
  let job;
  try {
    job = await lookUpJob("preview", "/preview");
  } catch (error) {
    $("preview-progress").textContent = error.status === 404 ? "no preview since the server started" : error.message;
    $("preview-output").textContent = "";
    showSamples([]);
    return;
  }
  const counted = job.total ? " " + job.current + "/" + job.total : "";
  const eta = job.eta_sec !== null && job.status === "running" ? ", about " + job.eta_sec + " s left" : "";
  const classes = job.num_classes !== null ? ", " + job.num_classes + " clusters" : "";
  $("preview-progress").textContent = job.status + ": " + job.stage + counted + eta + classes +
    " (" + job.elapsed_sec + " s)";
  $("preview-progress").className = job.status === "error" ? "error" : job.status === "done" ? "ok" : "dim";
  // The failure text already ends with the child's last lines; otherwise its tail shows what it is doing.
  $("preview-output").textContent = job.error || (job.log_tail || []).join("\n");
  showSamples(job.samples || []);
  if (job.status !== "running") withdraw("preview started for ");
}

// A "started" note must not stand above a job that has ended: its panel says how it ended.
function withdraw(prefix) {
  const box = $("message");
  if (box.classList.contains("ok") && box.textContent.startsWith(prefix)) say("");
}

// Rebuilt only when the pictures change: a poll every two seconds must not reload a dozen data URLs.
function showSamples(samples) {
  const key = samples.map((sample) => Object.values(sample).join("|")).join("\n");
  if (key === shownSamples) return;
  shownSamples = key;
  const box = $("preview-samples");
  box.replaceChildren();
  samples.forEach((sample, index) => {
    for (const [kind, url] of Object.entries(sample)) {
      const figure = document.createElement("figure");
      const img = document.createElement("img");
      img.src = url;
      img.alt = "sample " + index + " " + kind;
      const caption = document.createElement("figcaption");
      caption.textContent = "sample " + index + ": " + kind;
      figure.append(img, caption);
      box.appendChild(figure);
    }
  });
}

// ------------------------------------------------------------------ wiring

function readAsBase64(file) {
  return new Promise((resolve, reject) => {
    const reader = new FileReader();
    reader.onload = () => resolve(String(reader.result));
    reader.onerror = () => reject(new Error("cannot read " + file.name));
    reader.readAsDataURL(file);
  });
}

// The server names a refused picture by its place in the list sent ("image 2 of 3", from 1; of a request that
// sends two lists, "defect image 2 of 3": their `kind`); the user chose files by their names.
async function sendPictures(files, send, kind = "") {
  const images = await Promise.all(files.map(readAsBase64));
  try {
    return await send(images);
  } catch (error) {
    const found = error.status === 400 ? new RegExp("\\b" + (kind ? kind + " " : "") + "image (\\d+) of \\d+")
      .exec(error.message) : null;
    const file = found && files[Number(found[1]) - 1];
    if (!file) throw error;
    throw new ApiError(error.status, error.message.replace(found[0], found[0] + " (" + file.name + ")"));
  }
}

// The modules a chain may name and their settings, from the server that inspects with them.
async function loadModules() {
  if ($("module-picker").options.length) return;
  const answer = await api("GET", "/api/modules");
  $("module-picker").replaceChildren(...answer.modules.map((m) => new Option(m.key, m.key)));
  const list = $("module-settings");
  list.replaceChildren();
  for (const module of answer.modules) {
    const title = document.createElement("h3");
    title.textContent = module.key;
    const table = document.createElement("table");
    for (const setting of module.settings || []) {
      const row = document.createElement("tr");
      cell(row, setting.key);
      cell(row, setting.default === null ? "" : JSON.stringify(setting.default));
      cell(row, setting.choices.length ? setting.choices.join(" | ") : setting.kind);
      cell(row, setting.help);
      table.append(row);
    }
    list.append(title, table);
  }
}

// The chain's entries from its module keys and the settings lines: one line per module, in the chain's order; an
// empty line leaves its module the defaults. A line no module is left for (its module taken out of the chain)
// is refused, never dropped: the product would not be the one typed.
function chainOf(keys, text) {
  const lines = text.split("\n");
  while (lines.length && !lines[lines.length - 1].trim()) lines.pop();
  if (lines.length > keys.length) {
    const counted = (count, word) => count + " " + word + (count === 1 ? "" : "s");
    throw new Error("settings: " + counted(lines.length, "line") + " for " + counted(keys.length, "module") +
      " (" + (keys.join(", ") || "none") + "); give one line per module of the " +
      "chain, in its order (an empty line: its defaults), and remove the line of a module no longer in the chain. " +
      "Nothing was created.");
  }
  return keys.map((key, index) => {
    const line = (lines[index] || "").trim();
    if (!line) return key;
    let settings, why = "";
    try {
      settings = JSON.parse(line);
    } catch (error) {
      why = ": " + error.message;
    }
    if (why || settings === null || typeof settings !== "object" || Array.isArray(settings)) {
      throw new Error("settings: line " + (index + 1) + " must be a JSON object such as {\"expected\": " +
        "\"LOT-4711\"}, not " + line + why + ". Nothing was created.");
    }
    return { type: key, ...settings };
  });
}

function show(screen) {
  currentScreen = screen;
  for (const tab of document.querySelectorAll(".tab")) tab.classList.toggle("active", tab.dataset.screen === screen);
  for (const section of document.querySelectorAll(".screen")) section.hidden = section.id !== "screen-" + screen;
  if (screen === "io") act(loadSettings);
  if (screen === "products") act(async () => {
    await refreshProducts();
    await loadModules();
  });
  if (screen === "training") act(async () => {
    await refreshProducts();
    await loadTraining();
  });
}

function wire() {
  for (const tab of document.querySelectorAll(".tab")) tab.addEventListener("click", () => show(tab.dataset.screen));

  $("run-start").addEventListener("click", () => act(async () => {
    const product = $("run-product").value;
    if (!product) throw new Error("choose a product first (create one on the Products screen)");
    const answer = await api("POST", "/api/runtime/start", { product_id: product });
    await refreshStatus();
    // Started, but every part will be ERROR: the operator reads why at once, not in the result log.
    if (answer.warning) say("run started\nwarning: " + answer.warning, "warn");
    else say("run started", "ok");
  }));
  $("run-product").addEventListener("change", () => {
    productPicked = true;
    // During a run the screen shows the running product's parts whatever is picked.
    if (lastStatus && !lastStatus.running) act(() => refreshResults($("run-product").value, lastStatus));
  });
  $("run-trigger").addEventListener("click", () => act(() => api("POST", "/runtime/trigger", {}),
    "one part triggered"));
  $("run-stop").addEventListener("click", () => act(async () => {
    await api("POST", "/api/runtime/stop");
    await refreshStatus();
  }, "run stopped"));

  // The box starts with the default chain; the first module added takes its place, so a chain built by picking
  // holds what was picked. A chain typed into the box is added to.
  $("product-form").elements.modules.addEventListener("input", (event) => { event.target.dataset.own = "1"; });
  $("module-add").addEventListener("click", () => {
    const chain = $("product-form").elements.modules;
    const kept = chain.dataset.own ? chain.value.trim() : "";
    chain.value = [kept, $("module-picker").value].filter(Boolean).join(", ");
    chain.dataset.own = "1";
  });

  $("product-form").addEventListener("submit", (event) => {
    event.preventDefault();
    const form = event.target.elements;
    const problem = fieldProblem(event.target, "Nothing was created.");
    if (problem) {
      say(problem);
      return;
    }
    let body;
    try {
      body = { product_id: form.product_id.value.trim(),
        modules: chainOf(form.modules.value.split(",").map((m) => m.trim()).filter(Boolean), form.settings.value) };
    } catch (error) {
      say(error.message, "error");
      return;
    }
    // A blank box is left out of the region: x and y from 0, w and h to the frame's edge.
    const roi = {};
    for (const key of ["x", "y", "w", "h"]) {
      if (form[key].value.trim() !== "") roi[key] = Number(form[key].value);
    }
    if (Object.keys(roi).length) body.roi = roi;
    act(async () => {
      await api("POST", "/api/products", body);
      // The next product starts afresh, as the first one did: a region or settings left in the form would be
      // stored with it unseen, and picking would add to the last product's chain.
      event.target.reset();
      delete form.modules.dataset.own;
      await refreshProducts();
    }, "created " + body.product_id);
  });

  $("teach-form").addEventListener("submit", (event) => {
    event.preventDefault();
    const form = event.target.elements;
    act(async () => {
      const answer = await sendPictures([...form.images.files], (images) =>
        api("POST", "/api/products/" + encodeURIComponent(form.product_id.value) + "/teach", { images }));
      // A chain that learns nothing was not taught: the answer says so in its note.
      const taught = answer.note || "taught " + shownId(answer.product_id) + " (" + answer.taught.join(", ") +
        ") on " + answer.images + " images";
      // Taught, but not as it should be: the operator reads why before the next run.
      if (answer.warning) say(taught + "\nwarning: " + answer.warning, "warn");
      else say(taught, "ok");
    });
  });

  $("import-form").addEventListener("submit", (event) => {
    event.preventDefault();
    const form = event.target.elements;
    const query = new URLSearchParams();
    if (form.as_id.value.trim()) query.set("product_id", form.as_id.value.trim());
    if (form.force.checked) query.set("force", "true");
    act(async () => {
      const answer = await api("POST", "/api/products/import?" + query, form.archive.files[0],
        { type: "application/zip" });
      await refreshProducts();
      return answer;
    }, (answer) => "imported " + shownId(answer.product_id) +
      (answer.kept_log ? "; the line's own result log was kept as " + answer.kept_log : ""));
  });

  $("io-form").addEventListener("submit", (event) => {
    event.preventDefault();
    const problem = fieldProblem($("io-form"), "Nothing was saved.");
    if (problem) {
      say(problem);
      return;
    }
    // On a refusal the form keeps what was typed: nothing is reloaded.
    act(async () => {
      const answer = await api("PUT", "/api/settings/io", { io: ioFromForm() });
      fillIoForm(answer.io);
      $("io-path").textContent = "saved in " + answer.path;
      // The badge names the saved camera now, not at its next look.
      await refreshBadge();
      const saved = "I/O saved; it applies from the next run start";
      // Saved, but with a setting nothing reads or a folder that is not there: read before the next run.
      const warnings = Array.isArray(answer.warnings) ? answer.warnings : [];
      if (warnings.length) say(saved + warnings.map((warning) => "\nwarning: " + warning).join(""), "warn");
      else say(saved, "ok");
    });
  });

  for (const name of ["camera_driver", "trigger_source", "modbus_on"]) {
    $("io-form").elements[name].addEventListener("change", showIoChoices);
  }

  $("artifacts-form").addEventListener("submit", (event) => {
    event.preventDefault();
    const value = event.target.elements.artifacts_dir.value.trim();
    act(() => api("PUT", "/api/settings/artifacts", { artifacts_dir: value }), "artefact folder saved");
  });

  $("coil-toggle").addEventListener("click", () => act(async () => {
    const answer = await api("POST", "/api/io/coil-pulse");
    showOutput(answer);
  }, "coil pulsed"));
  $("capture").addEventListener("click", () => act(async () => {
    const blob = await api("POST", "/api/io/capture", undefined, { as: "blob" });
    const img = $("capture-image");
    if (img.src) URL.revokeObjectURL(img.src);
    img.src = URL.createObjectURL(blob);
    img.hidden = false;
    showOutput("captured one frame (" + blob.size + " bytes)");
  }));
  $("sink-test").addEventListener("click", () => act(async () => showOutput(await api("POST", "/api/io/sink-test"))));
  $("cameras").addEventListener("click", () => act(async () => showOutput(await api("GET", "/api/io/cameras"))));
  $("diagnose").addEventListener("click", () => act(async () => showOutput(await api("POST", "/api/io/diagnose"))));

  $("train-form").addEventListener("submit", (event) => {
    event.preventDefault();
    const form = event.target.elements;
    act(async () => {
      const job = await sendPictures([...form.images.files], (images) =>
        api("POST", "/api/training/" + encodeURIComponent(form.product_id.value) + "/start",
          { images, salad_steps: Number(form.salad_steps.value), sigma: Number(form.sigma.value) }));
      follow("training");
      await refreshTraining();
      return job;
    }, (job) => "training started for " + shownId(job.product_id));
  });
  $("train-form").elements.product_id.addEventListener("change", () => loadTraining());
  $("preview-form").addEventListener("submit", (event) => {
    event.preventDefault();
    const form = event.target.elements;
    act(async () => {
      const job = await sendPictures([...$("train-form").elements.images.files], (images) =>
        api("POST", "/api/training/" + encodeURIComponent(trainingProduct()) + "/preview",
          { images, prompt: form.prompt.value, background_prompt: form.background_prompt.value,
            n: Number(form.n.value) }));
      follow("preview");
      await refreshPreview();
      return job;
    }, (job) => "preview started for " + shownId(job.product_id));
  });
  $("preview-cancel").addEventListener("click", () => act(async () => {
    await api("POST", "/api/training/" + encodeURIComponent(trainingProduct()) + "/preview/cancel");
    await refreshPreview();
  }, "preview cancelled"));
  $("train-cancel").addEventListener("click", () => act(async () => {
    await api("POST", "/api/training/" + encodeURIComponent(trainingProduct()) + "/cancel");
    await refreshTraining();
  }, "training cancelled"));

  $("token-form").addEventListener("submit", () => {
    sessionStorage.setItem(TOKEN_KEY, $("token-form").elements.token.value);
    say("");
    start();
  });
}

// ------------------------------------------------------------------ calibration

// A check that lets defects through is made stricter with pictures of bad parts: each taught threshold is put
// where the good and the defect pictures' scores part, unless it parts them not at all or misjudges more of them
// than the one before, which then stays. Each line says what both thresholds misjudge of the pictures; the
// server's warning says why one was kept, or what the one put in still lets through. An entry that judges by its
// settings moves nothing; it says how it judged the pictures.
function calibrationSaid(answer) {
  const misjudged = (judged) => judged.good_ng + " of " + answer.good + " good NG, " + judged.defect_ok + " of " +
    answer.defect + " defects OK";
  const entries = Object.entries(answer.calibrated).map(([entry, m]) => {
    if (!m.new) {
      return entry + ": " + m.good_ok + " of " + m.good + " good OK, " + m.defect_ng + " of " + m.defect +
        " defects NG (its settings judge; no threshold to move)";
    }
    const [used, other] = m.kept ? [m.before, m.new] : [m.new, m.before];
    const parted = typeof m.good_max === "number" ?
      "; good up to " + number(m.good_max) + ", defects from " + number(m.defect_min) : "";
    return entry + ": threshold " + number(used.threshold) +
      (m.kept ? " kept, " + number(other.threshold) + " not put in: " : " (before " + number(other.threshold) + "): ") +
      misjudged(used) + " (" + (m.kept ? "with the new one" : "with the one before") + ": " + misjudged(other) + ")" +
      parted;
  });
  return [!answer.warning, "calibrated " + shownId(answer.product_id) + " on " + answer.good + " good and " +
    answer.defect + " defect images\n" + entries.join("\n") + (answer.warning ? "\n" + answer.warning : "")];
}

// The answer stands beside the Calibrate button: the form lies far down the Products screen, where the
// message line at the top of the page is out of view.
function wireCalibration() {
  $("calibrate-form").addEventListener("submit", async (event) => {
    event.preventDefault();
    const form = event.target.elements;
    const box = $("calibrate-answer");
    showAnswer(box, "", "ok");
    try {
      const answer = await sendPictures([...form.good.files], (good) => sendPictures([...form.defect.files],
        (defect) => api("POST", "/api/products/" + encodeURIComponent(form.product_id.value) + "/calibrate",
          { good, defect }), "defect"), "good");
      const [plain, said] = calibrationSaid(answer);
      showAnswer(box, said, plain ? "ok" : "warn");
    } catch (error) {
      showAnswer(box, error.message || String(error), "error");
    }
    box.scrollIntoView({ block: "nearest" });
  });
}

// The result log is read beside the status poll, never in its way: a log whose share stops answering leaves
// the badge and the Run screen following the run. One read at a time, so a hung one is not asked again.
let readingResults = false;
function readResultsBeside(productId, status) {
  if (readingResults) return;
  readingResults = true;
  refreshResults(productId, status)
    .catch((error) => { if (error.status !== 0) say(error.message); })
    .finally(() => { readingResults = false; });
}

function showRunOf(status) {
  followRun(status);
  const product = status.product_id || $("run-product").value;
  if (product) readResultsBeside(product, status);
}

// Status is asked on every screen: it feeds the badge, and it notices a server that went away or came back.
async function poll() {
  try {
    const status = await refreshStatus();
    if (serverLost) await showFound();
    if (currentScreen === "run") showRunOf(status);
    // A run that starts or stops changes whether this server can train.
    if (currentScreen === "training" && runFlipped) await loadTraining();
    else if (currentScreen === "training") {
      if (following("training")) await refreshTraining();
      if (following("preview")) await refreshPreview();
    }
  } catch (error) {
    if (error.status === 0) showLost(error.message);
    else say(error.message);
  }
  setTimeout(poll, 2000);
}

function start() {
  act(refreshProducts);
  refreshBadge();
}

wire();
wireCalibration();
showIoChoices();
start();
poll();
setInterval(refreshBadge, 30000);
