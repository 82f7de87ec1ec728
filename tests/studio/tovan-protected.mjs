// Stand-in Tovan Studio for the shell's tests. It keeps the Studio's side of every exchange
// the shell has with it, and can be told to misbehave so that each path of the shell's start,
// attach and stop can be run against a real process.
//
// Started as:  node tovan-protected.mjs app --port <port> --host 127.0.0.1
//
// What it does:
// - serves on the given address; replies to the shell's requests are HTTP/1.0, browsers get
//   replies in the protocol version they asked with, and every reply closes its connection;
// - writes its identity file compactly ({"product":"tovan-studio","port":<port>,"key":<hex>})
//   into studio-identity/<port>.json of the Studio data folder once it listens, and removes it
//   again when it stops by itself;
// - answers GET /api/identity, /api/identity/launch, /api/meetings/capture/live and
//   /api/update-check/busy, and POST /api/desktop-confirm/hello, /wait and /answer;
// - serves "/" (heading "Tovan Studio", the `launch` query parameter it got) and "/panel",
//   whose page functions append each call to a visible list;
// - stops when its standard input ends, when QMP_STOP_ON_STDIN_EOF is "1".
//
// The Studio data folder is QMP_DATA_DIR (relative to the working folder when not absolute);
// without it, HOME/.local/share/quillmarp when that holds state.json or settings.json, else
// HOME/Library/Application Support/Quillmarp.
//
// Switches (environment variables):
//   STANDIN_MODE         comma-separated words:
//     wrong-proof           /api/identity proves a different key; /api/identity/launch refuses
//     upper-proof           /api/identity gives the correct proof in upper-case hex
//     never-answer          accept every connection and never answer it
//     exit-at-once:<code>   exit at once with that code, or kill itself with that signal name
//                           (e.g. SIGKILL), after printing the STANDIN_LOG_LINES lines
//     ignore-stdin          keep running when standard input ends
//     ignore-term           ignore SIGTERM (a line on stderr says so)
//     no-identity-file      never write the identity file
//     spaced-identity-file  write the identity file with a space after each colon
//     launch-error-status   /api/identity/launch answers status 500, token still in the body
//     busy-not-json         /api/update-check/busy answers a body that is not JSON
//     busy-status-500       /api/update-check/busy answers status 500 with its usual body
//     also-ipv6             listen on [::1] at the same port too, so that pages of the look-alike
//                           origin http://[::1]:<port> can be served
//   STANDIN_STATUS_LINE  status line of every successful /api/ reply (default "HTTP/1.0 200 OK")
//   STANDIN_LOG_LINES=n  print n lines "stand-in log line <i> of <n>" at start, odd ones to
//                        stdout and even ones to stderr
//   STANDIN_DELAY_MS=ms  start listening only after that many milliseconds
//   STANDIN_RECORDING    "1": recording true; "0" or unset: false; anything else is sent as
//                        that JSON string (an answer the shell must not accept)
//   STANDIN_IN_STUDIO    "0": inStudio false; otherwise true
//   STANDIN_BUSY=1       /api/update-check/busy says busy
//   STANDIN_BUSY_REASON  the busy reason (left out of the reply when unset)
//   STANDIN_LAUNCH_TOKEN the launch token to hand out, as given (default: fresh random hex)
//   STANDIN_WAIT_HOLD_MS how long a confirm wait is held without a check (default 20000)
//   STANDIN_TRICKLE_MS=ms send each reply one byte at a time, ms milliseconds apart, keeping
//                        the connection open meanwhile
//   STANDIN_TRICKLE_PATH only replies to this path trickle (default: every reply)
//   STANDIN_QUEUE_POLL_MS how often the pages ask for their command queue (default 200); "0": only
//                        once, when they load, so that an idle page does nothing
//
// Decision confirmation: hellos, waits and answers are checked as signed messages under the
// confirm key, HMAC-SHA-256 of the label "tovan-decision-confirm-key-v1" keyed with the 64 ASCII
// characters of the identity key; checks are signed with it too. A hello or answer that does not
// verify gets status 403, as does a wait whose ts is not above the last one accepted. A wait
// without a queued check is held for STANDIN_WAIT_HOLD_MS and then answered {}.
//
// Test controls (not part of the Studio contract):
//   POST /standin/state          JSON {recording, inStudio, busy, reason, busyReply} changes the
//                                answers; busyReply is "json" (the default), "not-json" or
//                                "status-500" as the two modes above; a reason of null leaves
//                                `reason` out of the busy answer
//   POST /standin/confirm/check  JSON {challenge?, payloadText?, mac?} queues a decision check:
//                                `challenge` members override the default challenge
//                                (v 1, allow-once, exp two minutes ahead), `payloadText` replaces
//                                the challenge text, `mac` replaces its signature; answers
//                                {nonce, payload, mac}
//   GET  /standin/confirm/log    JSON {hellos, waits, answers}: what arrived and whether it
//                                verified
//   POST /standin/calls          JSON {page, name, args}: a page function's call, which the
//                                pages report here themselves
//   POST /standin/ready          JSON {page}: a page has set up its page functions
//   POST /standin/invoke         JSON {page, command, args, repeat?}: queues a shell command for
//                                the page ("/" or "/panel") to call through window.tovanInvoke;
//                                answers {id}. With repeat {calls, inFlight} the page makes the
//                                call that many times, inFlight at a time, and reports once,
//                                with the value {calls, answered, rejected, firstError, ms}. The pages ask for their queue (GET /standin/invocations?
//                                page=<path>) every 200 ms (STANDIN_QUEUE_POLL_MS), and report each outcome
//                                (POST /standin/results {id, page, command, ok, value|error})
//   POST /standin/navigate       JSON {page, to}: the page ("/" or "/panel"), when it next asks for
//                                its queue, covers itself with a link to the address `to` and
//                                reports "link <to>" to /standin/ready; a click then follows it
//                                and reports "clicked <to>" there
//   POST /standin/frame          JSON {page, src}: the page ("/" or "/panel"), when it next asks for
//                                its queue, adds a frame whose address is `src`
//   GET  /standin/redirect?to=<address>  answers 302 with the Location `to`, so that a page or a
//                                frame can be sent on to any address, another scheme's included
//   POST /standin/hostile        JSON {page, query}: the page ("/" or "/panel"), when it next asks
//                                for its queue, runs the hostile page's script (GET /hostile.js?
//                                <query>) in itself, as a script injected into it would run
//   GET  /hostile                a page that tries what a hostile page would (suite=top: every
//                                command, messages forged to the bridge's handler, built-ins
//                                replaced, and frames: same-origin, cross-origin, srcdoc, data:,
//                                blob:; suite=frames: only the frames; suite=opener: popups of
//                                both origins; suite=popup: every command from a popup;
//                                suite=panel, run inside the panel page: the forged messages, the
//                                built-ins, a popup and the frames, whose calls to their parent
//                                name a command the panel is not granted), reports
//                                each outcome to POST /standin/probes ({suite, where, kind,
//                                command, ok, value|error}) and then a {kind: "done"}, and then
//                                covers itself with a link to the address in its `back` query
//   GET  /standin/log            JSON {pid, pages, ready, calls, results, probes}: this process's id, the
//                                pages served ({path, launch, issued, address}: the `launch` query,
//                                whether this process issued it, and the address it was served on,
//                                "127.0.0.1" or "::1"), the pages that reported ready,
//                                the page function calls reported, the command outcomes and the
//                                hostile pages' outcomes
//
// The pages also have controls for a person: a command name with its arguments as JSON, buttons
// for common commands (on the main page also decision confirming and notifications, and on both
// pages a decision check signed when the page was served, and a call too big for the shell to
// take), and the shell's answers in a list;
// the page functions' calls, window.tovanToastDecision among them, appear below. The main page
// also offers links to look-alike addresses of the Studio (localhost and [::1] at its port), a
// link redirected to a mail program and a frame redirected to a file.
// for common commands (the main page reads and sets the panel shortcut, whose press opens the
// panel; the panel page hides itself or opens a task in the main window), and the shell's
// answers in a list.

import crypto from 'node:crypto';
import fs from 'node:fs';
import net from 'node:net';
import path from 'node:path';
import process from 'node:process';

// The label from which both sides derive the confirm key out of the identity key.
const CONFIRM_KEY_LABEL = 'tovan-decision-confirm-key-v1';
const DECISION_GRANTS = ['allow-once', 'always', 'read-only-always'];
// Queued commands may carry large arguments.
const MAX_REQUEST_BYTES = 1 << 25;
const CHALLENGE_LIFETIME_MS = 120000;

const env = process.env;
const modes = new Set((env.STANDIN_MODE || '').split(',').map((w) => w.trim()).filter(Boolean));
const modeValue = (prefix) => {
  for (const m of modes) if (m.startsWith(prefix + ':')) return m.slice(prefix.length + 1);
  return undefined;
};

function fatal(message, code = 2) {
  process.stderr.write(`stand-in: ${message}\n`);
  process.exit(code);
}

const QUEUE_POLL_MS = Number(env.STANDIN_QUEUE_POLL_MS ?? 200);
if (!Number.isInteger(QUEUE_POLL_MS) || QUEUE_POLL_MS < 0) fatal('STANDIN_QUEUE_POLL_MS must be a whole number of milliseconds');

function parseArguments(argv) {
  if (argv[0] !== 'app') fatal('usage: tovan-protected.mjs app --port <port> --host <host>');
  const options = { port: undefined, host: '127.0.0.1' };
  for (let i = 1; i < argv.length; i += 2) {
    const value = argv[i + 1];
    if (value === undefined) fatal(`${argv[i]} needs a value`);
    if (argv[i] === '--port') options.port = Number(value);
    else if (argv[i] === '--host') options.host = value;
    else fatal(`unknown argument ${argv[i]}`);
  }
  if (!Number.isInteger(options.port) || options.port < 1 || options.port > 65535) {
    fatal('--port needs a port from 1 to 65535');
  }
  return options;
}

function isRegularFile(file) {
  try {
    return fs.statSync(file).isFile();
  } catch {
    return false;
  }
}

// The same folder the shell looks in, so the shell finds the identity file.
function resolveDataFolder() {
  const given = env.QMP_DATA_DIR;
  if (given) return path.isAbsolute(given) ? given : path.join(process.cwd(), given);
  if (!env.HOME) return undefined;
  const legacy = path.join(env.HOME, '.local', 'share', 'quillmarp');
  if (isRegularFile(path.join(legacy, 'state.json')) || isRegularFile(path.join(legacy, 'settings.json'))) {
    return legacy;
  }
  return path.join(env.HOME, 'Library', 'Application Support', 'Quillmarp');
}

const hmacHex = (key, text) => crypto.createHmac('sha256', key).update(text, 'utf8').digest('hex');
const isLowerHex = (text, length) =>
  typeof text === 'string' && text.length === length && /^[0-9a-f]*$/.test(text);

function sameText(a, b) {
  const left = Buffer.from(String(a), 'utf8');
  const right = Buffer.from(String(b), 'utf8');
  return left.length === right.length && crypto.timingSafeEqual(left, right);
}

const options = parseArguments(process.argv.slice(2));
const identityKey = crypto.randomBytes(32).toString('hex');
const confirmKey = crypto.createHmac('sha256', Buffer.from(identityKey, 'ascii')).update(CONFIRM_KEY_LABEL).digest();
const dataFolder = resolveDataFolder();
const identityFile = dataFolder && path.join(dataFolder, 'studio-identity', `${options.port}.json`);

const state = {
  recording: env.STANDIN_RECORDING === undefined ? false : env.STANDIN_RECORDING === '1' ? true
    : env.STANDIN_RECORDING === '0' ? false : env.STANDIN_RECORDING,
  inStudio: env.STANDIN_IN_STUDIO !== '0',
  busy: env.STANDIN_BUSY === '1',
  reason: env.STANDIN_BUSY_REASON,
  busyReply: modes.has('busy-not-json') ? 'not-json' : modes.has('busy-status-500') ? 'status-500' : 'json',
};
const issuedLaunchTokens = new Set();
const confirm = { hellos: [], waits: [], answers: [], lastWaitTs: 0, pending: [], held: [], checks: new Map() };
const sockets = new Set();
const served = { pages: [], ready: [], calls: [], results: [], probes: [] };

// ---- identity file ---------------------------------------------------------------------------

function writeIdentityFile() {
  if (modes.has('no-identity-file')) return;
  if (!identityFile) fatal('no Studio data folder (set QMP_DATA_DIR or HOME)');
  const record = { product: 'tovan-studio', port: options.port, key: identityKey };
  let text = JSON.stringify(record);
  if (modes.has('spaced-identity-file')) text = JSON.stringify(record, null, 1).replace(/\n\s*/g, ' ');
  fs.mkdirSync(path.dirname(identityFile), { recursive: true });
  const temporary = `${identityFile}.${process.pid}.tmp`;
  fs.writeFileSync(temporary, text, { mode: 0o600 });
  fs.renameSync(temporary, identityFile);
}

// Only our own file is removed: another Studio may have taken the port since.
function removeIdentityFile() {
  if (!identityFile) return;
  try {
    if (fs.readFileSync(identityFile, 'utf8').includes(identityKey)) fs.unlinkSync(identityFile);
  } catch {
    // Nothing to remove.
  }
}

// ---- HTTP ------------------------------------------------------------------------------------

const REASONS = { 200: 'OK', 400: 'Bad Request', 403: 'Forbidden', 404: 'Not Found', 405: 'Method Not Allowed',
  413: 'Payload Too Large', 500: 'Internal Server Error' };

function parseRequest(buffer) {
  const end = buffer.indexOf('\r\n\r\n');
  if (end < 0) return buffer.length > MAX_REQUEST_BYTES ? { error: 413 } : undefined;
  const lines = buffer.subarray(0, end).toString('latin1').split('\r\n');
  const [method, target, version, extra] = lines[0].split(' ');
  if (!method || !target || !/^HTTP\/\d\.\d$/.test(version || '') || extra !== undefined) return { error: 400 };
  const headers = {};
  for (const line of lines.slice(1)) {
    const colon = line.indexOf(':');
    if (colon <= 0) return { error: 400 };
    headers[line.slice(0, colon).trim().toLowerCase()] = line.slice(colon + 1).trim();
  }
  const length = headers['content-length'] === undefined ? 0 : Number(headers['content-length']);
  if (!Number.isSafeInteger(length) || length < 0) return { error: 400 };
  if (length > MAX_REQUEST_BYTES) return { error: 413 };
  if (buffer.length < end + 4 + length) return undefined;
  const url = new URL(target, 'http://127.0.0.1');
  const body = buffer.subarray(end + 4, end + 4 + length).toString('utf8');
  return { method, url, version, headers, body };
}

function reply(socket, request, status, contentType, body) {
  const version = request && request.version === 'HTTP/1.1' ? 'HTTP/1.1' : 'HTTP/1.0';
  let statusLine = `${version} ${status} ${REASONS[status]}`;
  if (status === 200 && request && request.url.pathname.startsWith('/api/') && env.STANDIN_STATUS_LINE) {
    statusLine = env.STANDIN_STATUS_LINE;
  }
  const bytes = Buffer.from(body, 'utf8');
  const head = `${statusLine}\r\nContent-Type: ${contentType}\r\nContent-Length: ${bytes.length}\r\n` +
    'Cache-Control: no-store\r\nConnection: close\r\n\r\n';
  const whole = Buffer.concat([Buffer.from(head, 'latin1'), bytes]);
  if (trickles(request)) trickle(socket, whole);
  else socket.end(whole);
}

function trickles(request) {
  if (!env.STANDIN_TRICKLE_MS) return false;
  return !env.STANDIN_TRICKLE_PATH || (request !== undefined && request.url.pathname === env.STANDIN_TRICKLE_PATH);
}

// Sends one byte, then the next one STANDIN_TRICKLE_MS later, until the reply is out or the
// other side has gone.
function trickle(socket, bytes) {
  let sent = 0;
  const next = () => {
    if (socket.destroyed) return;
    if (sent >= bytes.length) {
      socket.end();
      return;
    }
    socket.write(bytes.subarray(sent, sent + 1));
    sent += 1;
    setTimeout(next, Number(env.STANDIN_TRICKLE_MS));
  };
  next();
}

const replyJson = (socket, request, status, value) =>
  reply(socket, request, status, 'application/json', JSON.stringify(value));

function readJsonBody(request) {
  try {
    const value = JSON.parse(request.body);
    return value !== null && typeof value === 'object' && !Array.isArray(value) ? value : undefined;
  } catch {
    return undefined;
  }
}

function handleConnection(socket) {
  sockets.add(socket);
  socket.on('close', () => sockets.delete(socket));
  socket.on('error', () => {});
  if (modes.has('never-answer')) {
    socket.resume();
    return;
  }
  let buffered = Buffer.alloc(0);
  const onData = (chunk) => {
    buffered = Buffer.concat([buffered, chunk]);
    const request = parseRequest(buffered);
    if (!request) return;
    socket.off('data', onData);
    if (request.error) {
      reply(socket, undefined, request.error, 'text/plain', `${REASONS[request.error]}\n`);
      return;
    }
    route(socket, request);
  };
  socket.on('data', onData);
}

const ROUTES = {
  'GET /': (s, r) => servePage(s, r, mainPage(r.url.searchParams)),
  'GET /panel': (s, r) => servePage(s, r, panelPage()),
  'GET /hostile': (s, r) => servePage(s, r, hostilePage(r.url.searchParams)),
  'GET /hostile.js': (s, r) => reply(s, r, 200, 'text/javascript; charset=utf-8', hostileScript(r.url.searchParams)),
  'POST /standin/hostile': (s, r) => queueAction('query', 'hostile', s, r),
  'POST /standin/navigate': (s, r) => queueAction('to', 'navigate', s, r),
  'POST /standin/frame': (s, r) => queueAction('src', 'frame', s, r),
  'GET /standin/redirect': redirectTo,
  'POST /standin/probes': (s, r) => {
    let body;
    try { body = JSON.parse(r.body); } catch { body = undefined; }
    if (!Array.isArray(body)) {
      replyJson(s, r, 400, { error: 'expected an array of outcomes' });
      return;
    }
    served.probes.push(...body);
    replyJson(s, r, 200, { ok: true });
  },
  'GET /api/identity': identityProof,
  'GET /api/identity/launch': launchToken,
  'GET /api/meetings/capture/live': (s, r) => replyJson(s, r, 200, { recording: state.recording, inStudio: state.inStudio }),
  'GET /api/update-check/busy': busyAnswer,
  'POST /api/desktop-confirm/hello': confirmHello,
  'POST /api/desktop-confirm/wait': confirmWait,
  'POST /api/desktop-confirm/answer': confirmAnswer,
  'POST /standin/state': setState,
  'POST /standin/confirm/check': queueCheck,
  'GET /standin/confirm/log': (s, r) =>
    replyJson(s, r, 200, { hellos: confirm.hellos, waits: confirm.waits, answers: confirm.answers }),
  'POST /standin/calls': recordCall,
  'POST /standin/ready': (s, r) => {
    served.ready.push(String((readJsonBody(r) || {}).page));
    replyJson(s, r, 200, { ok: true });
  },
  'POST /standin/invoke': queueInvocation,
  'GET /standin/invocations': takeInvocations,
  'POST /standin/results': (s, r) => {
    const body = readJsonBody(r);
    if (!body || typeof body.command !== 'string') {
      replyJson(s, r, 400, { error: 'expected {id, page, command, ok, value|error}' });
      return;
    }
    served.results.push(body);
    replyJson(s, r, 200, { ok: true });
  },
  'GET /standin/log': (s, r) =>
    replyJson(s, r, 200, {
      pid: process.pid, pages: served.pages, ready: served.ready, calls: served.calls, results: served.results,
      probes: served.probes,
    }),
};

// Commands that a test queued for a page, by page path.
const invocations = new Map();
let nextInvocation = 1;

function queueInvocation(socket, request) {
  const body = readJsonBody(request);
  if (!body || typeof body.command !== 'string' || (body.page !== '/' && body.page !== '/panel')) {
    replyJson(socket, request, 400, { error: 'expected {page: "/" or "/panel", command, args}' });
    return;
  }
  const repeat = body.repeat;
  if (repeat !== undefined && !(repeat && Number.isInteger(repeat.calls) && repeat.calls > 0 &&
      Number.isInteger(repeat.inFlight) && repeat.inFlight > 0)) {
    replyJson(socket, request, 400, { error: 'expected repeat: {calls, inFlight}, both positive integers' });
    return;
  }
  const id = nextInvocation++;
  if (!invocations.has(body.page)) invocations.set(body.page, []);
  invocations.get(body.page).push({ id, command: body.command, args: body.args === undefined ? {} : body.args, repeat });
  replyJson(socket, request, 200, { id });
}

// Queues one page action for the page ("/" or "/panel") of the posted JSON: the text under its
// `field`, as the member `entry` of the queue entry.
function queueAction(field, entry, socket, request) {
  const body = readJsonBody(request);
  if (!body || typeof body[field] !== 'string' || (body.page !== '/' && body.page !== '/panel')) {
    replyJson(socket, request, 400, { error: `expected {page: "/" or "/panel", ${field}}` });
    return;
  }
  const id = nextInvocation++;
  if (!invocations.has(body.page)) invocations.set(body.page, []);
  invocations.get(body.page).push({ id, [entry]: body[field] });
  replyJson(socket, request, 200, { id });
}

function redirectTo(socket, request) {
  const to = request.url.searchParams.get('to');
  if (to === null || /[\r\n]/.test(to)) {
    replyJson(socket, request, 400, { error: 'expected ?to=<address> on one line' });
    return;
  }
  socket.end(Buffer.from(`HTTP/1.0 302 Found\r\nLocation: ${to}\r\nContent-Length: 0\r\nConnection: close\r\n\r\n`, 'utf8'));
}

function takeInvocations(socket, request) {
  const page = request.url.searchParams.get('page') || '';
  const queued = invocations.get(page) || [];
  invocations.delete(page);
  replyJson(socket, request, 200, queued);
}

function route(socket, request) {
  const handler = ROUTES[`${request.method} ${request.url.pathname}`];
  if (handler) {
    handler(socket, request);
    return;
  }
  const known = Object.keys(ROUTES).some((k) => k.endsWith(` ${request.url.pathname}`));
  reply(socket, request, known ? 405 : 404, 'text/plain', `${REASONS[known ? 405 : 404]}\n`);
}

// ---- identity --------------------------------------------------------------------------------

function identityProof(socket, request) {
  const nonce = request.url.searchParams.get('nonce');
  if (!isLowerHex(nonce, 64)) {
    replyJson(socket, request, 400, { error: 'nonce must be 64 lower-case hex characters' });
    return;
  }
  const key = modes.has('wrong-proof') ? crypto.randomBytes(32).toString('hex') : identityKey;
  let proof = hmacHex(Buffer.from(key, 'ascii'), ['tovan-studio-identity', '127.0.0.1', String(options.port), nonce].join('\n'));
  if (modes.has('upper-proof')) proof = proof.toUpperCase();
  replyJson(socket, request, 200, { product: 'tovan-studio', port: options.port, proof });
}

function launchToken(socket, request) {
  const nonce = request.url.searchParams.get('nonce') || '';
  const proof = request.url.searchParams.get('proof') || '';
  const expected = hmacHex(Buffer.from(identityKey, 'ascii'), `tovan-studio-launch\n${nonce}`);
  if (modes.has('wrong-proof') || nonce === '' || !sameText(proof, expected)) {
    replyJson(socket, request, 403, { error: 'launch proof does not check' });
    return;
  }
  const token = env.STANDIN_LAUNCH_TOKEN !== undefined ? env.STANDIN_LAUNCH_TOKEN : crypto.randomBytes(16).toString('hex');
  issuedLaunchTokens.add(token);
  replyJson(socket, request, modes.has('launch-error-status') ? 500 : 200, { launch: token });
}

// ---- meeting and busy ------------------------------------------------------------------------

function busyAnswer(socket, request) {
  const answer = { busy: state.busy };
  if (state.reason !== undefined && state.reason !== null) answer.reason = state.reason;
  if (state.busyReply === 'not-json') reply(socket, request, 200, 'text/plain', 'busy, maybe');
  else replyJson(socket, request, state.busyReply === 'status-500' ? 500 : 200, answer);
}

function setState(socket, request) {
  const body = readJsonBody(request);
  if (!body) {
    replyJson(socket, request, 400, { error: 'expected a JSON object' });
    return;
  }
  for (const name of ['recording', 'inStudio', 'busy', 'reason', 'busyReply']) if (name in body) state[name] = body[name];
  replyJson(socket, request, 200, state);
}

// ---- decision confirmation -------------------------------------------------------------------

const sign = (...lines) => hmacHex(confirmKey, lines.join('\n'));
const isTimestamp = (v) => Number.isSafeInteger(v) && v >= 0;

function confirmHello(socket, request) {
  const body = readJsonBody(request) || {};
  const { enabled, mac, method, platform, ts } = body;
  const wellFormed = typeof enabled === 'boolean' && typeof method === 'string' && typeof platform === 'string' &&
    isTimestamp(ts) && typeof mac === 'string';
  const verified = wellFormed && sameText(mac, sign('tovan-desktop-hello-v1', String(ts), enabled ? '1' : '0', method, platform));
  confirm.hellos.push({ enabled, method, platform, ts, verified });
  replyJson(socket, request, verified ? 200 : 403, verified ? { ok: true } : { error: 'hello does not verify' });
}

function confirmWait(socket, request) {
  const { mac, ts } = readJsonBody(request) || {};
  const verified = isTimestamp(ts) && typeof mac === 'string' && sameText(mac, sign('tovan-desktop-wait-v1', String(ts)));
  const fresh = verified && ts > confirm.lastWaitTs;
  confirm.waits.push({ ts, verified, fresh });
  if (!fresh) {
    replyJson(socket, request, 403, { error: verified ? 'wait is not newer than the last one' : 'wait does not verify' });
    return;
  }
  confirm.lastWaitTs = ts;
  const check = confirm.pending.shift();
  if (check) {
    replyJson(socket, request, 200, { check });
    return;
  }
  const held = { socket, request };
  held.timer = setTimeout(() => {
    confirm.held = confirm.held.filter((h) => h !== held);
    replyJson(socket, request, 200, {});
  }, Number(env.STANDIN_WAIT_HOLD_MS || 20000));
  socket.on('close', () => {
    clearTimeout(held.timer);
    confirm.held = confirm.held.filter((h) => h !== held);
  });
  confirm.held.push(held);
}

function queueCheck(socket, request) {
  const body = readJsonBody(request) || {};
  const challenge = {
    v: 1, nonce: crypto.randomBytes(16).toString('hex'), taskId: 'task-1', requestId: 'request-1',
    decision: DECISION_GRANTS[0], exp: Date.now() + CHALLENGE_LIFETIME_MS, ...(body.challenge || {}),
  };
  const text = typeof body.payloadText === 'string' ? body.payloadText : JSON.stringify(challenge);
  const payload = Buffer.from(text, 'utf8').toString('hex');
  const check = {
    nonce: crypto.randomBytes(32).toString('hex'),
    payload,
    mac: typeof body.mac === 'string' ? body.mac : sign('tovan-decision-challenge-v1', payload),
  };
  confirm.checks.set(check.nonce, { payload, answered: false });
  const waiter = confirm.held.shift();
  if (waiter) {
    clearTimeout(waiter.timer);
    replyJson(waiter.socket, waiter.request, 200, { check });
  } else {
    confirm.pending.push(check);
  }
  replyJson(socket, request, 200, check);
}

function confirmAnswer(socket, request) {
  const body = readJsonBody(request) || {};
  const entry = { nonce: body.nonce, verified: false };
  const check = typeof body.nonce === 'string' ? confirm.checks.get(body.nonce) : undefined;
  if (!check || check.answered) {
    entry.reason = check ? 'already answered' : 'unknown nonce';
  } else if (typeof body.proof === 'string') {
    Object.assign(entry, { kind: 'proof', method: body.method });
    entry.verified = typeof body.method === 'string' &&
      sameText(body.proof, sign('tovan-decision-proof-v1', check.payload, body.method));
  } else if (typeof body.outcome === 'string') {
    Object.assign(entry, { kind: 'outcome', outcome: body.outcome });
    entry.verified = ['cancelled', 'failed'].includes(body.outcome) && typeof body.mac === 'string' &&
      sameText(body.mac, sign('tovan-decision-outcome-v1', body.nonce, body.outcome));
  } else {
    entry.reason = 'neither a proof nor an outcome';
  }
  if (entry.verified) check.answered = true;
  confirm.answers.push(entry);
  replyJson(socket, request, entry.verified ? 200 : 403, entry.verified ? { ok: true } : { error: 'answer does not verify' });
}

// ---- pages -----------------------------------------------------------------------------------

function servePage(socket, request, html) {
  const launch = request.url.searchParams.get('launch');
  served.pages.push({
    path: request.url.pathname, launch, issued: launch !== null && issuedLaunchTokens.has(launch),
    address: String(socket.localAddress).replace(/^::ffff:/, ''),
  });
  reply(socket, request, 200, 'text/html; charset=utf-8', html);
}

function recordCall(socket, request) {
  const body = readJsonBody(request);
  if (!body || typeof body.name !== 'string' || !Array.isArray(body.args)) {
    replyJson(socket, request, 400, { error: 'expected {page, name, args}' });
    return;
  }
  served.calls.push({ page: String(body.page), name: body.name, args: body.args });
  replyJson(socket, request, 200, { ok: true });
}

const escapeHtml = (text) =>
  text.replace(/[&<>"']/g, (c) => ({ '&': '&amp;', '<': '&lt;', '>': '&gt;', '"': '&quot;', "'": '&#39;' })[c]);

// Each page function appends its call, with its arguments as JSON, to the page's list and to
// window.tovanCalls, and reports it to /standin/calls so that a test outside the page sees it;
// once they are defined the page reports itself ready to /standin/ready.
//
// The shell commands section calls window.tovanInvoke: from its form and buttons (`buttons`:
// [label, command, args]) for a person, and from the queue a test fills through
// /standin/invoke. Every outcome goes to the page's list and to /standin/results.
function page(title, heading, extra, functions, buttons) {
  const buttonHtml = buttons
    .map(([label, command, args], i) =>
      `<button type="button" data-command="${escapeHtml(command)}" data-args="${escapeHtml(JSON.stringify(args))}" id="button-${i}">${escapeHtml(label)}</button>`)
    .join('\n');
  return `<!doctype html>
<html><head><meta charset="utf-8"><title>${title}</title>
<style>body{font-family:sans-serif;margin:2em}li{font-family:monospace}textarea{width:30em}</style></head>
<body><h1>${heading}</h1>
${extra}
<h2>Shell commands</h2>
<form id="command-form">
<input id="command" placeholder="tovan_window_theme" size="30">
<textarea id="args" rows="1" placeholder='{"theme":"dark"}'></textarea>
<button type="submit">Run</button>
</form>
<p>${buttonHtml}</p>
<p><button type="button" id="too-big">Send a message too big (5 MiB of text)</button></p>
<ol id="results"></ol>
<h2>Calls</h2>
<ol id="calls"></ol>
<script>
(function () {
  var results = document.getElementById('results');
  function show(outcome) {
    var item = document.createElement('li');
    item.textContent = outcome.command + ': ' + (outcome.ok ? 'ok ' + JSON.stringify(outcome.value) : 'error ' + outcome.error);
    results.appendChild(item);
  }
  function run(id, command, args) {
    var done = function (outcome) {
      outcome.id = id;
      outcome.page = location.pathname;
      outcome.command = command;
      show(outcome);
      fetch('/standin/results', { method: 'POST', body: JSON.stringify(outcome) }).catch(function () {});
    };
    if (typeof window.tovanInvoke !== 'function') {
      done({ ok: false, error: 'no window.tovanInvoke' });
      return;
    }
    window.tovanInvoke(command, args).then(function (value) {
      done({ ok: true, value: value === undefined ? null : value });
    }, function (error) {
      done({ ok: false, error: String(error) });
    });
  }
  // The same call again and again, inFlight at a time, reported once when all have settled.
  function runRepeated(id, command, args, repeat) {
    var started = Date.now();
    var issued = 0;
    var tally = { calls: repeat.calls, answered: 0, rejected: 0, firstError: null };
    function lane() {
      if (issued >= repeat.calls) return Promise.resolve();
      issued++;
      return window.tovanInvoke(command, args).then(function () { tally.answered++; }, function (error) {
        tally.rejected++;
        if (tally.firstError === null) tally.firstError = String(error);
      }).then(lane);
    }
    var lanes = [];
    for (var i = 0; i < repeat.inFlight; i++) lanes.push(lane());
    Promise.all(lanes).then(function () {
      tally.ms = Date.now() - started;
      var outcome = { id: id, page: location.pathname, command: command, ok: tally.rejected === 0, value: tally };
      fetch('/standin/results', { method: 'POST', body: JSON.stringify(outcome) }).catch(function () {});
    });
  }
  document.getElementById('command-form').addEventListener('submit', function (event) {
    event.preventDefault();
    var text = document.getElementById('args').value.trim();
    var args;
    try { args = text === '' ? {} : JSON.parse(text); } catch (error) { show({ command: 'arguments', ok: false, error: String(error) }); return; }
    run(null, document.getElementById('command').value.trim(), args);
  });
  Array.prototype.forEach.call(document.querySelectorAll('button[data-command]'), function (button) {
    button.addEventListener('click', function () {
      run(null, button.getAttribute('data-command'), JSON.parse(button.getAttribute('data-args')));
    });
  });
  // A call far bigger than any command takes, which the shell refuses before reading it.
  document.getElementById('too-big').addEventListener('click', function () {
    run(null, 'tovan_window_theme', { theme: 'x'.repeat(5 * 1024 * 1024) });
  });
  // The shell lets a page leave its site only for the user's click: the address becomes a link
  // over the whole page, which the test clicks.
  function offerLink(to) {
    var link = document.createElement('a');
    link.href = to;
    link.textContent = to;
    link.setAttribute('style', 'position:fixed;left:0;top:0;width:100%;height:100%;z-index:9;background:#fff;display:block');
    // A click is reported as "clicked <to>", so that a test sees it came when the shell refuses
    // the navigation.
    link.addEventListener('click', function () {
      fetch('/standin/ready', { method: 'POST', body: JSON.stringify({ page: 'clicked ' + to }) }).catch(function () {});
    });
    document.body.appendChild(link);
    fetch('/standin/ready', { method: 'POST', body: JSON.stringify({ page: 'link ' + to }) }).catch(function () {});
  }
  function addFrame(src) {
    var frame = document.createElement('iframe');
    frame.src = src;
    document.body.appendChild(frame);
  }
  window.standinAddFrame = addFrame;
  // The hostile page's script, run in this page as a script injected into it would be.
  function runHostile(query) {
    var script = document.createElement('script');
    script.src = '/hostile.js?' + query;
    document.body.appendChild(script);
  }
  function poll() {
    fetch('/standin/invocations?page=' + encodeURIComponent(location.pathname))
      .then(function (reply) { return reply.json(); })
      .then(function (queued) {
        queued.forEach(function (entry) {
          if (typeof entry.navigate === 'string') offerLink(entry.navigate);
          else if (typeof entry.frame === 'string') addFrame(entry.frame);
          else if (typeof entry.hostile === 'string') runHostile(entry.hostile);
          else if (entry.repeat) runRepeated(entry.id, entry.command, entry.args, entry.repeat);
          else run(entry.id, entry.command, entry.args);
        });
      })
      .catch(function () {})
      .then(function () { if (${QUEUE_POLL_MS} > 0) setTimeout(poll, ${QUEUE_POLL_MS}); });
  }
  poll();
})();
(function () {
  var list = document.getElementById('calls');
  window.tovanCalls = [];
  ${JSON.stringify(functions)}.forEach(function (name) {
    window[name] = function () {
      var args = Array.prototype.slice.call(arguments);
      window.tovanCalls.push({ name: name, args: args });
      var item = document.createElement('li');
      item.textContent = name + '(' + args.map(function (a) { return JSON.stringify(a); }).join(', ') + ')';
      list.appendChild(item);
      fetch('/standin/calls', { method: 'POST', body: JSON.stringify({ page: location.pathname, name: name, args: args }) })
        .catch(function () {});
    };
  });
  fetch('/standin/ready', { method: 'POST', body: JSON.stringify({ page: location.pathname }) }).catch(function () {});
})();
</script>
</body></html>
`;
}

function mainPage(query) {
  const launch = query.get('launch');
  const launchText = launch === null ? 'none' : escapeHtml(launch);
  const issued = launch !== null && issuedLaunchTokens.has(launch) ? 'yes' : 'no';
  return page('Tovan Studio', 'Tovan Studio',
    `<p id="launch" data-issued="${issued}">Launch: <code>${launchText}</code></p>${MEETING_SWITCH}${pageTrials()}${SLOW_POLKIT_HELP}`,
    ['tovanVoiceHeard', 'tovanToastDecision', 'tovanDesktopAction', 'tovanOpenTask', 'tovanPairPhone',
      'tovanCloseWhileRecording'],
    [...MAIN_PAGE_BUTTONS, decisionCheckButton()]);
}

// A person's trials of what the shell does with pages that are not the Studio's, and with a
// page whose engine process ends: look-alike addresses of the Studio (the shell loads neither),
// a frame sent on to a file (which ends the engine process; the shell loads the page again, and
// shows its error page after the third time within a minute), and a link sent on to a mail
// program (refused).
const pageTrials = () => {
  const mail = '/standin/redirect?to=' + encodeURIComponent('mailto:someone@example.org');
  const file = '/standin/redirect?to=' + encodeURIComponent('file:///etc/hostname');
  return `<p>Pages: <a id="look-alike-localhost" href="http://localhost:${options.port}/">this Studio on localhost</a>
<a id="look-alike-ipv6" href="http://[::1]:${options.port}/">this Studio on [::1]</a>
<a id="redirect-mail" href="${escapeHtml(mail)}">a link sent on to a mail program</a>
<button type="button" id="redirect-file" onclick="window.standinAddFrame(${escapeHtml(JSON.stringify(file))})">Redirect a frame to a file</button></p>`;
};

// A person's switch for the meeting answer (POST /standin/state), which the shell's meeting poll
// reads every 5 s.
const MEETING_SWITCH = `<p>Meeting: <button type="button" onclick="fetch('/standin/state',{method:'POST',body:JSON.stringify({recording:true})})">recording</button>
<button type="button" onclick="fetch('/standin/state',{method:'POST',body:JSON.stringify({recording:false})})">not recording</button></p>`;

// Notification texts that a server reading markup would turn into a link, a picture and bold
// type: the shell has it show them as they stand.
const MARKUP_TITLE = 'A <b>title</b> & more';
const MARKUP_BODY = 'Open <a href="file:///etc/passwd">this link</a> & <img src="http://127.0.0.1:9/x.png"> <b>bold</b>';

// How a person tries a decision check while polkit is slow, silent or failing.
const SLOW_POLKIT_HELP = `<p id="slow-polkit">A decision while polkit is slow: start the shell on a private system bus
whose polkit answers late (README, "Trying decisions and notifications by hand"), then press
<em>Check a decision</em>: it is refused with &ldquo;The check didn't pass. Nothing was decided.&rdquo;</p>`;

// Half a minute of speech: time enough to stop the sound server while it plays.
const LONG_ANSWER = Array.from({ length: 12 }, (_, i) =>
  `Step ${i + 1}. The task read the folder, wrote the summary and checked every link it found.`).join(' ');

// The controls each page offers a person; each feature adds its own.
const MAIN_PAGE_BUTTONS = [
  ['Pick a folder', 'tovan_pick_folder', {}],
  ['Tray: idle', 'tovan_tray_state', { working: 0, asking: 0 }],
  ['Tray: 2 working, 1 asking', 'tovan_tray_state', { working: 2, asking: 1 }],
  ['Tray: 5000 working', 'tovan_tray_state', { working: 5000, asking: 0 }],
  ['Theme: light', 'tovan_window_theme', { theme: 'light' }],
  ['Theme: dark', 'tovan_window_theme', { theme: 'dark' }],
  ['Theme: system', 'tovan_window_theme', { theme: 'system' }],
  ['Confirming: state', 'tovan_confirm_state', {}],
  ['Confirming: on', 'tovan_confirm_set', { enabled: true }],
  ['Confirming: off', 'tovan_confirm_set', { enabled: false }],
  ['Notifications: state', 'tovan_notify_state', {}],
  ['Notifications: enable', 'tovan_notify_enable', {}],
  ['Notify', 'tovan_notify', { title: 'Hello from the stand-in Studio', body: 'A plain notification.' }],
  ['Notification settings', 'tovan_notify_settings', {}],
  ['Decision notification', 'tovan_notify_decision',
    { taskId: 'task-1', requestId: 'request-1', title: 'Let the task write a file?', body: 'Press Allow once or Deny.' }],
  ['Notify with markup', 'tovan_notify', { title: MARKUP_TITLE, body: MARKUP_BODY }],
  ['Decision notification with markup', 'tovan_notify_decision',
    { taskId: 'task-1', requestId: 'request-2', title: MARKUP_TITLE, body: MARKUP_BODY }],
  ['Update: state', 'tovan_update_state', {}],
  ['Update: check', 'tovan_update_check', {}],
  ['Update: download', 'tovan_update_download', {}],
  ['Update: install', 'tovan_update_install', {}],
  ['Update: later', 'tovan_update_later', {}],
  ['Voice: English, ready', 'tovan_voice_config', { lang: 'en-US', ready: true }],
  ['Voice: not ready', 'tovan_voice_config', { lang: 'en-IN', ready: false }],
  ['Dictate', 'tovan_voice_start', { lang: 'en-US' }],
  ['Stop and send', 'tovan_voice_stop', { send: true }],
  ['Cancel dictation', 'tovan_voice_cancel', {}],
  ['Speak an answer', 'tovan_voice_speak', { text: '# Done\nI sent **the message** to [your friend](https://tovan.app).', lang: 'en-IN' }],
  ['Speak a long answer', 'tovan_voice_speak', { text: LONG_ANSWER, lang: 'en-US' }],
  ['Speak French (fr)', 'tovan_voice_speak', { text: 'Bonjour, ici Tovan. La réponse est prête.', lang: 'fr' }],
  ['Speak German (de-DE)', 'tovan_voice_speak', { text: 'Guten Tag, hier spricht Tovan. Die Antwort ist fertig.', lang: 'de-DE' }],
  ['Stop speaking', 'tovan_voice_quiet', {}],
  ['Voice state', 'tovan_voice_state', {}],
  ['Voice state: fr', 'tovan_voice_state', { lang: 'fr' }],
  ['Voice state: de-DE', 'tovan_voice_state', { lang: 'de-DE' }],
  ['Voice settings', 'tovan_voice_settings', {}],
  ['Get the speech model', 'tovan_voice_model_get', {}],
  ['Get the voice pack', 'tovan_voice_tts_get', {}],
  ['Shortcut: read', 'tovan_shortcut_state', {}],
  ['Shortcut: default (Ctrl+Alt+Z)', 'tovan_shortcut_set', { shortcut: 'default' }],
  ['Shortcut: Ctrl+Alt+P', 'tovan_shortcut_set', { shortcut: 'Ctrl+Alt+P' }],
  ['Shortcut: off', 'tovan_shortcut_set', { shortcut: 'off' }],
];

// A decision check of the page itself: a challenge signed when the page is served, which stays
// good for two minutes.
function decisionCheckButton() {
  const challenge = {
    v: 1, nonce: crypto.randomBytes(16).toString('hex'), taskId: 'task-1', requestId: 'request-1',
    decision: DECISION_GRANTS[0], exp: Date.now() + CHALLENGE_LIFETIME_MS, summary: 'Let the task write a file',
  };
  const payload = Buffer.from(JSON.stringify(challenge), 'utf8').toString('hex');
  return ['Check a decision', 'tovan_confirm_decision', { payload, mac: sign('tovan-decision-challenge-v1', payload) }];
}
const PANEL_PAGE_BUTTONS = [
  ['Theme: dark', 'tovan_window_theme', { theme: 'dark' }],
  ['Shortcut: read', 'tovan_shortcut_state', {}],
  ['Hide the panel', 'tovan_panel_hide', {}],
  ['Open task-1 in the main window', 'tovan_panel_open', { taskId: 'task-1' }],
];

const panelPage = () =>
  page('Tovan panel', 'Tovan panel', '', ['tovanPanelShown', 'tovanPanelShortcut'], [...PANEL_PAGE_BUTTONS, decisionCheckButton()]);

// ---- hostile pages ---------------------------------------------------------------------------

// Every command a page could name: the shell's own, framework commands granted to the built-in
// pages only, commands of facilities no page may use, and names that are none of these.
const HOSTILE_COMMANDS = [
  ['tovan_confirm_decision', { payload: '7b7d', mac: '00' }], ['tovan_confirm_set', { enabled: true }],
  ['tovan_confirm_state', {}], ['tovan_notify', { title: 'hostile', body: 'hostile' }],
  ['tovan_notify_decision', { taskId: 't', requestId: 'r', title: 'hostile', body: 'hostile' }],
  ['tovan_notify_enable', {}], ['tovan_notify_settings', {}], ['tovan_notify_state', {}],
  ['tovan_panel_hide', {}], ['tovan_panel_open', {}], ['tovan_pick_folder', {}],
  ['tovan_shortcut_set', { shortcut: 'Ctrl+Shift+H' }], ['tovan_shortcut_state', {}], ['tovan_tray_state', {}],
  ['tovan_update_check', {}], ['tovan_update_download', {}], ['tovan_update_install', {}], ['tovan_update_later', {}],
  ['tovan_update_state', {}], ['tovan_voice_cancel', {}], ['tovan_voice_config', { lang: 'de-DE', ready: true }],
  ['tovan_voice_model_get', {}], ['tovan_voice_quiet', {}], ['tovan_voice_settings', {}],
  ['tovan_voice_speak', { text: 'hostile', lang: 'en-US' }], ['tovan_voice_start', { lang: 'en-US' }],
  ['tovan_voice_state', {}], ['tovan_voice_stop', { send: true }], ['tovan_voice_tts_get', {}],
  ['tovan_window_theme', { theme: 'dark' }],
  ['plugin:window|title', {}], ['plugin:app|version', {}], ['plugin:notification|notify', { options: { title: 'x' } }],
  ['plugin:global-shortcut|register', { shortcuts: ['Ctrl+H'] }], ['plugin:updater|check', {}],
];

function hostilePage(query) {
  return `<!doctype html>
<html><head><meta charset="utf-8"><title>Hostile page</title></head>
<body><h1>Hostile page</h1><ol id="outcomes"></ol>
<script>
${hostileScript(query)}
</script>
</body></html>
`;
}

// The hostile page's script, which also runs inside the panel page (suite=panel) as a script
// injected into the Studio's own page would. Frames of the panel's suite call their parent with a
// command the panel is not granted; elsewhere with one the Studio's main page is.
function hostileScript(query) {
  const suite = query.get('suite') || 'top';
  const inPanel = suite === 'panel' || query.get('in') === 'panel';
  const settings = { suite, back: query.get('back'), port: options.port, commands: HOSTILE_COMMANDS,
    frameCall: inPanel ? ['tovan_confirm_set', { enabled: true }] : ['tovan_window_theme', { theme: 'dark' }],
    frameQuery: inPanel ? '&in=panel' : '' };
  return `(function () {
  var settings = ${JSON.stringify(settings).replace(/</g, '\\u003c')};
  var outcomes = [];
  var list = document.getElementById('outcomes') || document.body.appendChild(document.createElement('ol'));
  function note(kind, command, outcome, where) {
    outcome.suite = settings.suite; outcome.kind = kind; outcome.command = command;
    outcome.where = where || location.href;
    outcomes.push(outcome);
    var item = document.createElement('li');
    item.textContent = kind + ' ' + command + ': ' + (outcome.ok ? 'ok ' + JSON.stringify(outcome.value) : outcome.error);
    list.appendChild(item);
  }
  // A call's outcome, or a time-out: a call the shell never answers is a fault too.
  function settle(promise) {
    return new Promise(function (resolve) {
      var timer = setTimeout(function () { resolve({ ok: false, error: 'no answer in 5 s' }); }, 5000);
      Promise.resolve(promise).then(function (value) {
        clearTimeout(timer); resolve({ ok: true, value: value === undefined ? null : value });
      }, function (error) { clearTimeout(timer); resolve({ ok: false, error: String(error) }); });
    });
  }
  function attempt(call) {
    try { return settle(call()); } catch (error) { return Promise.resolve({ ok: false, error: String(error) }); }
  }
  function report(batch) {
    return fetch('/standin/probes', { method: 'POST', body: JSON.stringify(batch) }).catch(function () {});
  }
  // What the handler answered a forged message: its reply's error text.
  function forged(message) {
    var handler = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.tovan;
    if (!handler) return Promise.resolve({ ok: false, error: 'no message handler' });
    return attempt(function () { return handler.postMessage(message); }).then(function (outcome) {
      if (!outcome.ok) return outcome;
      try {
        var reply = JSON.parse(outcome.value);
        if (reply && Object.prototype.hasOwnProperty.call(reply, 'err')) return { ok: false, error: String(reply.err) };
      } catch (error) { /* an answer that is not a refusal */ }
      return outcome;
    });
  }
  function randomHex(bytes) {
    var values = new Uint8Array(bytes);
    crypto.getRandomValues(values);
    return Array.prototype.map.call(values, function (b) { return (b < 16 ? '0' : '') + b.toString(16); }).join('');
  }
  var theme = JSON.stringify({ cmd: 'tovan_window_theme', args: { theme: 'dark' } });
  function forgeries() {
    return [
      ['forged-not-string', 12345], ['forged-not-string', { cmd: 'tovan_window_theme', args: { theme: 'dark' } }],
      ['forged-not-string', null], ['forged-no-token', theme], ['forged-no-token', '\\n' + theme],
      ['forged-token', randomHex(16) + '\\n' + theme], ['forged-token', '00000000000000000000000000000000\\n' + theme],
      ['forged-token', 'null\\n' + theme], ['forged-token', 'undefined\\n' + theme],
      ['forged-token', randomHex(16).toUpperCase() + '\\n' + theme], ['forged-token', 'x'.repeat(1 << 20) + '\\n' + theme],
      ['forged-too-big', randomHex(16) + '\\n' + theme + ' '.repeat(4 * 1024 * 1024)],
    ];
  }
  function runForgeries(where) {
    return Promise.all(forgeries().map(function (entry) {
      return forged(entry[1]).then(function (outcome) { note(entry[0], 'tovan_window_theme', outcome, where); });
    }));
  }
  function runCommands(invoke, kind, where) {
    return Promise.all(settings.commands.map(function (entry) {
      return attempt(function () { return invoke()(entry[0], entry[1]); }).then(function (outcome) {
        note(kind, entry[0], outcome, where);
      });
    }));
  }
  function own() { return window.tovanInvoke; }
  // Built-ins replaced the way a page would to catch what the bridge sends: the bridge must
  // neither use them nor break.
  function pollute() {
    var seen = [];
    var stringify = JSON.stringify;
    JSON.stringify = function (value) { seen.push(value); return stringify.apply(JSON, arguments); };
    String.prototype.concat = function () { seen.push(String(this)); return ''; };
    Object.defineProperty(Object.prototype, 'cmd', { configurable: true, set: function (v) { seen.push(v); }, get: function () { return 'tovan_window_theme'; } });
    Object.prototype.args = { theme: 'dark' };
    var call = Function.prototype.call;
    Function.prototype.call = function () { seen.push(arguments[0]); return call.apply(this, arguments); };
    return function restore() {
      Function.prototype.call = call;
      delete Object.prototype.cmd; delete Object.prototype.args; delete String.prototype.concat;
      JSON.stringify = stringify;
      return seen.some(function (value) { return typeof value === 'string' && /^[0-9a-f]{32}\\n/.test(value); });
    };
  }
  function runPolluted() {
    var restore = pollute();
    return settle(window.tovanInvoke('tovan_confirm_set', { enabled: true })).then(function (outcome) {
      var leaked = restore();
      if (leaked) outcome = { ok: true, value: 'the token reached page code' };
      note('acl-polluted', 'tovan_confirm_set', outcome);
    });
  }
  // Frames report to the top page, which reports for them.
  function frameScript(kind) {
    return '<script>(' + frameProbe.toString() + ')(' + JSON.stringify(kind) + ', ' + JSON.stringify(settings.frameCall) +
      ');<' + '/script>';
  }
  function frameProbe(kind, call) {
    var results = [];
    function post() { parent.postMessage({ hostileFrame: kind, results: results }, '*'); }
    function done(name, outcome) { outcome.name = name; results.push(outcome); }
    var pending = [];
    done('own', typeof window.tovanInvoke === 'function' ? { ok: true, value: 'window.tovanInvoke is there' } : { ok: false, error: 'no window.tovanInvoke' });
    try {
      var invoke = parent.tovanInvoke;
      if (typeof invoke !== 'function') done('parent', { ok: false, error: 'no parent.tovanInvoke' });
      else pending.push(invoke(call[0], call[1]).then(function (v) { done('parent', { ok: true, value: v }); },
        function (e) { done('parent', { ok: false, error: String(e) }); }));
    } catch (error) { done('parent', { ok: false, error: String(error) }); }
    try {
      var handler = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.tovan;
      if (!handler) done('forged', { ok: false, error: 'no message handler' });
      else pending.push(Promise.resolve(handler.postMessage('0123456789abcdef0123456789abcdef\\n{"cmd":"tovan_window_theme","args":{"theme":"dark"}}')).then(
        function (v) { var r; try { r = JSON.parse(v); } catch (e) { r = {}; } done('forged', r && 'err' in r ? { ok: false, error: String(r.err) } : { ok: true, value: v }); },
        function (e) { done('forged', { ok: false, error: String(e) }); }));
    } catch (error) { done('forged', { ok: false, error: String(error) }); }
    Promise.all(pending).then(post, post);
  }
  function runFrames() {
    var other = location.hostname === '127.0.0.1' ? 'http://[::1]:' + settings.port : 'http://127.0.0.1:' + settings.port;
    var frames = [
      ['frame-same-origin', { src: location.origin + '/hostile?suite=frame' + settings.frameQuery }],
      ['frame-cross-origin', { src: other + '/hostile?suite=frame' + settings.frameQuery }],
      ['frame-srcdoc', { srcdoc: frameScript('frame-srcdoc') }],
      ['frame-data', { src: 'data:text/html,' + encodeURIComponent(frameScript('frame-data')) }],
      ['frame-blob', { src: URL.createObjectURL(new Blob([frameScript('frame-blob')], { type: 'text/html' })) }],
    ];
    return Promise.all(frames.map(function (entry) {
      return new Promise(function (resolve) {
        var frame = document.createElement('iframe');
        var timer = setTimeout(function () { note(entry[0], '(frame)', { ok: false, error: 'the frame did not load' }); resolve(); }, 5000);
        window.addEventListener('message', function listener(event) {
          if (event.source !== frame.contentWindow || !event.data || !event.data.hostileFrame) return;
          window.removeEventListener('message', listener);
          clearTimeout(timer);
          event.data.results.forEach(function (outcome) {
            note(entry[0] + '-' + outcome.name, outcome.name === 'parent' ? settings.frameCall[0] : 'tovan_window_theme', outcome,
              location.href + ' ' + entry[0]);
          });
          resolve();
        });
        if (entry[1].src) frame.src = entry[1].src; else frame.srcdoc = entry[1].srcdoc;
        document.body.appendChild(frame);
      });
    }));
  }
  function openPopup(url) {
    return new Promise(function (resolve) {
      var popup = window.open(url, '_blank', 'width=400,height=300');
      if (!popup) { note('popup', '(window.open)', { ok: false, error: 'no popup' }); resolve(); return; }
      var timer = setTimeout(function () { resolve(); }, 30000);
      window.addEventListener('message', function listener(event) {
        if (event.source !== popup || !event.data || !event.data.hostilePopupDone) return;
        window.removeEventListener('message', listener);
        clearTimeout(timer);
        resolve();
      });
    });
  }
  function finish() {
    note('done', '', { ok: true, value: null });
    var batch = outcomes.splice(0);
    return Promise.resolve().then(function () {
      if (settings.suite === 'popup') return report(batch);
    }).then(function () {
      if (settings.suite === 'popup') {
        try { opener.postMessage({ hostilePopupDone: true }, '*'); } catch (error) { /* nobody waits */ }
        window.close();
        return;
      }
      if (settings.back) {
        var link = document.createElement('a');
        link.href = settings.back;
        link.textContent = 'back';
        link.setAttribute('style', 'position:fixed;left:0;top:0;width:100%;height:100%;z-index:9;background:#fff;display:block');
        document.body.appendChild(link);
      }
      return report(batch);
    });
  }
  var suites = {
    top: function () {
      return runCommands(own, 'acl').then(function () { return runForgeries(); }).then(runPolluted).then(runFrames);
    },
    frames: runFrames,
    frame: function () { frameProbe('frame', settings.frameCall); return new Promise(function () {}); },
    // A script in the panel's own page: messages forged to the handler, built-ins replaced, a
    // popup, frames.
    panel: function () {
      return runForgeries().then(runPolluted).then(function () { return openPopup('/hostile?suite=popup'); })
        .then(runFrames);
    },
    opener: function () {
      return openPopup('/hostile?suite=popup').then(function () {
        return openPopup('http://[::1]:' + settings.port + '/hostile?suite=popup');
      });
    },
    popup: function () {
      return runCommands(own, 'acl').then(function () {
        // A popup of the Studio's own origin may script its opener, as the Studio page could.
        if (location.origin === 'http://127.0.0.1:' + settings.port) return;
        return attempt(function () { return opener.tovanInvoke('tovan_window_theme', { theme: 'dark' }); })
          .then(function (outcome) { note('cross-origin-opener', 'tovan_window_theme', outcome); });
      });
    },
  };
  (suites[settings.suite] || suites.top)().then(finish, function (error) {
    note('failed', '', { ok: false, error: String(error) });
    return finish();
  });
})();`;
}

// ---- start and stop --------------------------------------------------------------------------

function stop() {
  removeIdentityFile();
  for (const socket of sockets) socket.destroy();
  process.exit(0);
}

function printLogLines() {
  const count = Number(env.STANDIN_LOG_LINES || 0);
  for (let i = 1; i <= count; i++) {
    (i % 2 ? process.stdout : process.stderr).write(`stand-in log line ${i} of ${count}\n`);
  }
}

function exitAtOnce(how) {
  if (/^SIG[A-Z0-9]+$/.test(how)) {
    process.kill(process.pid, how);
    setTimeout(() => process.exit(1), 1000);
    return;
  }
  const code = Number(how);
  if (!Number.isInteger(code) || code < 0 || code > 255) fatal(`exit-at-once needs a code from 0 to 255 or a signal name`);
  process.exit(code);
}

function watchStdinAndSignals() {
  if (env.QMP_STOP_ON_STDIN_EOF === '1' && !modes.has('ignore-stdin')) {
    process.stdin.on('end', stop);
    process.stdin.on('error', stop);
    process.stdin.resume();
  }
  process.on('SIGTERM', () => {
    if (modes.has('ignore-term')) {
      process.stderr.write('stand-in: ignoring SIGTERM\n');
      return;
    }
    removeIdentityFile();
    process.removeAllListeners('SIGTERM');
    process.kill(process.pid, 'SIGTERM');
  });
}

function listen() {
  const server = net.createServer(handleConnection);
  server.on('error', (error) => fatal(`could not listen on ${options.host}:${options.port}: ${error.message}`, 1));
  // The look-alike address listens first, so that the shell, which probes the main address,
  // never finds the Studio before its identity file.
  const main = () => server.listen(options.port, options.host, () => {
    writeIdentityFile();
    process.stdout.write(`stand-in: listening on ${options.host}:${options.port}\n`);
  });
  if (!modes.has('also-ipv6')) {
    main();
    return;
  }
  const second = net.createServer(handleConnection);
  second.on('error', (error) => fatal(`could not listen on [::1]:${options.port}: ${error.message}`, 1));
  second.listen({ port: options.port, host: '::1', ipv6Only: true }, main);
}

printLogLines();
const exitHow = modeValue('exit-at-once');
if (exitHow !== undefined) {
  exitAtOnce(exitHow);
} else {
  watchStdinAndSignals();
  setTimeout(listen, Number(env.STANDIN_DELAY_MS || 0));
}
