// Tulvik chat relay.
//
// Serves the chat page (chat.html beside this script) on 127.0.0.1 and carries the conversation to a
// coding agent that speaks the Agent Client Protocol (JSON-RPC 2.0, one JSON message per line over the
// agent's standard input and output). The desktop program starts this script with its working folder
// set to the staging folder and these variables:
//   TULVIK_CHANNEL_DRIVER    "acp", the only driver
//   TULVIK_CHANNEL_PORT      the loopback port to listen on
//   TULVIK_CHANNEL_HISTORY   the conversation file (JSON)
//   TULVIK_CHANNEL_UPLOADS   the folder that uploaded files are saved into
//   TULVIK_ACP_SESSION_FILE  where the agent's session id is kept, so that a restart continues it
//   TULVIK_ACP_CWD           the agent's working folder
//   TULVIK_ACP_CMD           the agent's command line, split at white space (never run through a shell)
//   TULVIK_ACP_LABEL         the agent's name on the page
//   TULVIK_CHAT_ENGINE_ID    tags the saved session, so a session of another engine is never loaded
//   TULVIK_ACP_AUTH_HINT     what the page shows when the agent says it needs a login
// Log lines go to standard output, which the program sends into its daily log. Message texts are never
// logged. Only Node.js built-ins are used.

import { spawn } from 'node:child_process';
import crypto from 'node:crypto';
import fs from 'node:fs';
import http from 'node:http';
import path from 'node:path';
import { fileURLToPath, pathToFileURL } from 'node:url';

const HERE = path.dirname(fileURLToPath(import.meta.url));
const MARK_FILE = path.join(HERE, 'tulvik_mark.svg');
const PAGE_FILE = path.join(HERE, 'chat.html');
const ACP_PROTOCOL_VERSION = 1;
// JSON-RPC error code of the Agent Client Protocol for "authentication required".
const ACP_AUTH_REQUIRED = -32000;
const JSON_RPC_METHOD_NOT_FOUND = -32601;
const MAX_JSON_BODY = 1024 * 1024;
const MAX_UPLOAD = 50 * 1024 * 1024;
const SSE_KEEPALIVE_MS = 25000;

function log(text) {
  process.stdout.write(`[channel-relay] ${text}\n`);
}

function readConfig(env) {
  const required = (name) => {
    const value = env[name];
    if (!value) throw new Error(`${name} is not set`);
    return value;
  };
  const driver = env.TULVIK_CHANNEL_DRIVER || 'acp';
  if (driver !== 'acp') throw new Error(`unsupported TULVIK_CHANNEL_DRIVER: ${driver}`);
  const port = Number(required('TULVIK_CHANNEL_PORT'));
  if (!Number.isInteger(port) || port < 1 || port > 65535) {
    throw new Error(`TULVIK_CHANNEL_PORT is not a port number: ${env.TULVIK_CHANNEL_PORT}`);
  }
  const argv = required('TULVIK_ACP_CMD').trim().split(/\s+/).filter(Boolean);
  if (argv.length === 0) throw new Error('TULVIK_ACP_CMD is empty');
  return {
    port,
    historyFile: required('TULVIK_CHANNEL_HISTORY'),
    uploadsDir: required('TULVIK_CHANNEL_UPLOADS'),
    sessionFile: required('TULVIK_ACP_SESSION_FILE'),
    agentCwd: env.TULVIK_ACP_CWD || process.cwd(),
    agentArgv: argv,
    label: env.TULVIK_ACP_LABEL || 'Agent',
    engineId: env.TULVIK_CHAT_ENGINE_ID || 'agent',
    authHint: env.TULVIK_ACP_AUTH_HINT || 'The agent needs a login.',
  };
}

// ---------------------------------------------------------------------------------------------------
// Files

// Writes `text` so that a crash leaves the old or the new content, never half of one.
function writeFileAtomic(file, text) {
  const temp = `${file}.tmp-${process.pid}`;
  const fd = fs.openSync(temp, 'w', 0o600);
  try {
    fs.writeFileSync(fd, text);
    fs.fsyncSync(fd);
  } finally {
    fs.closeSync(fd);
  }
  fs.renameSync(temp, file);
}

// Reads a JSON file. Missing: null. Unreadable or not JSON: the file is moved aside (so nothing is lost
// when it is later rewritten) and null is answered.
function readJsonFile(file, isValid) {
  let text;
  try {
    text = fs.readFileSync(file, 'utf8');
  } catch (err) {
    if (err.code === 'ENOENT') return null;
    throw err;
  }
  try {
    const value = JSON.parse(text);
    if (isValid(value)) return value;
  } catch {
    // handled below
  }
  const aside = `${file}.corrupt-${Date.now()}`;
  fs.renameSync(file, aside);
  log(`${path.basename(file)} was not readable; moved it to ${aside}`);
  return null;
}

class History {
  constructor(file, engineId) {
    this.file = file;
    this.engineId = engineId;
    const saved = readJsonFile(file, (v) => v && Array.isArray(v.messages));
    this.messages = saved ? saved.messages : [];
  }

  save() {
    writeFileAtomic(this.file, JSON.stringify({ version: 1, engine: this.engineId, messages: this.messages }));
  }
}

class SessionStore {
  constructor(file, engineId) {
    this.file = file;
    this.engineId = engineId;
  }

  load() {
    const saved = readJsonFile(this.file, (v) => v && typeof v.sessionId === 'string');
    return saved && saved.engine === this.engineId ? saved.sessionId : null;
  }

  save(sessionId) {
    writeFileAtomic(this.file, JSON.stringify({ engine: this.engineId, sessionId }));
  }
}

// Uploaded files are saved as "<date>-<time>-<random>-<name>"; the name part is what the user sees.
const UPLOAD_NAME = /^\d{8}-\d{6}-[0-9a-f]{8}-(.+)$/;
// The most UTF-8 bytes of the name part. With the date, time and random prefix and the ".part" form of the
// file being written, the longest saved name stays well inside the 255 bytes a file name may have.
const MAX_NAME_BYTES = 120;

// The longest start of `text` that takes at most `limit` bytes in UTF-8, cut between code points.
function truncateUtf8(text, limit) {
  let bytes = 0;
  let end = 0;
  for (const codePoint of text) {
    bytes += Buffer.byteLength(codePoint, 'utf8');
    if (bytes > limit) break;
    end += codePoint.length;
  }
  return text.slice(0, end);
}

function safeFileName(raw) {
  const base = raw.split(/[/\\]/).pop() ?? '';
  const cleaned = base
    .replace(/[\u0000-\u001f\u007f:*?"<>|]/g, '_')
    .replace(/^[.\s]+/, '');
  return truncateUtf8(cleaned, MAX_NAME_BYTES).trim() || 'file';
}

function uploadStamp(now) {
  const pad = (n) => String(n).padStart(2, '0');
  return `${now.getFullYear()}${pad(now.getMonth() + 1)}${pad(now.getDate())}-` +
    `${pad(now.getHours())}${pad(now.getMinutes())}${pad(now.getSeconds())}`;
}

// The saved upload's path for a name the page sent back, or null when the name is not one of ours. The
// name is used as the upload answered it: a plain file name in the uploads folder.
function uploadPath(uploadsDir, name) {
  if (typeof name !== 'string' || !UPLOAD_NAME.test(name) || path.basename(name) !== name) return null;
  const file = path.join(uploadsDir, name);
  return fs.existsSync(file) ? file : null;
}

// ---------------------------------------------------------------------------------------------------
// The agent: a child process spoken to with JSON-RPC 2.0 over its standard streams

class RpcError extends Error {
  constructor(code, message, data) {
    super(data && data.details ? `${message} (${data.details})` : message);
    this.code = code;
  }
}

class Agent {
  // `handlers.notify(method, params)` gets the agent's notifications, `handlers.request(method, params)`
  // answers its requests (a promise of the result; a thrown RpcError becomes the error answer), and
  // `handlers.exit(text)` hears that the process ended.
  constructor(argv, cwd, handlers) {
    this.handlers = handlers;
    this.nextId = 1;
    this.pending = new Map();
    this.exited = false;
    fs.mkdirSync(cwd, { recursive: true });
    this.child = spawn(argv[0], argv.slice(1), { cwd, stdio: ['pipe', 'pipe', 'inherit'], shell: false });
    this.child.on('error', (err) => this.onExit(`could not start the agent: ${err.message}`));
    this.child.on('exit', (code, signal) => this.onExit(`the agent exited (code=${code}, signal=${signal})`));
    this.child.stdin.on('error', () => {});  // a write to a dead agent is reported by its exit
    let buffer = '';
    this.child.stdout.setEncoding('utf8');
    this.child.stdout.on('data', (chunk) => {
      buffer += chunk;
      let end;
      while ((end = buffer.indexOf('\n')) >= 0) {
        const line = buffer.slice(0, end).trim();
        buffer = buffer.slice(end + 1);
        if (line) this.onLine(line);
      }
    });
    if (this.child.pid) log(`agent started (pid=${this.child.pid}): ${argv.join(' ')}`);
  }

  request(method, params) {
    if (this.exited) return Promise.reject(new Error('the agent is not running'));
    const id = this.nextId++;
    return new Promise((resolve, reject) => {
      this.pending.set(id, { resolve, reject });
      this.write({ jsonrpc: '2.0', id, method, params });
    });
  }

  notify(method, params) {
    this.write({ jsonrpc: '2.0', method, params });
  }

  stop() {
    if (!this.exited) this.child.kill();
  }

  write(message) {
    if (!this.exited) this.child.stdin.write(`${JSON.stringify(message)}\n`);
  }

  onLine(line) {
    let message;
    try {
      message = JSON.parse(line);
    } catch {
      log(`agent wrote a line that is not JSON (${line.length} bytes); ignored`);
      return;
    }
    if (typeof message.method === 'string') {
      if ('id' in message) this.answer(message);
      else this.handlers.notify(message.method, message.params ?? {});
      return;
    }
    const waiter = this.pending.get(message.id);
    if (!waiter) return;
    this.pending.delete(message.id);
    if (message.error) {
      const { code, message: text, data } = message.error;
      waiter.reject(new RpcError(code, text, data));
    } else {
      waiter.resolve(message.result ?? null);
    }
  }

  async answer(request) {
    try {
      const result = await this.handlers.request(request.method, request.params ?? {});
      this.write({ jsonrpc: '2.0', id: request.id, result });
    } catch (err) {
      const code = err instanceof RpcError ? err.code : -32603;
      this.write({ jsonrpc: '2.0', id: request.id, error: { code, message: err.message } });
    }
  }

  onExit(text) {
    if (this.exited) return;
    this.exited = true;
    log(text);
    for (const waiter of this.pending.values()) waiter.reject(new Error(text));
    this.pending.clear();
    this.handlers.exit(text);
  }
}

// ---------------------------------------------------------------------------------------------------
// The conversation

class Chat {
  constructor(config) {
    this.config = config;
    this.history = new History(config.historyFile, config.engineId);
    this.sessions = new SessionStore(config.sessionFile, config.engineId);
    this.clients = new Set();
    this.status = 'idle';  // idle, connecting, ready, busy, login, error
    this.notice = null;
    this.agent = null;
    this.sessionId = null;
    this.connecting = null;
    this.loading = false;  // while a saved session loads, the agent replays it: those updates are skipped
    this.turn = null;      // { message } of the prompt in flight
    this.permissions = new Map();
  }

  snapshot() {
    return {
      type: 'snapshot',
      label: this.config.label,
      status: this.status,
      notice: this.notice,
      messages: this.history.messages,
      permissions: [...this.permissions.values()].map((p) => p.view),
    };
  }

  broadcast(event) {
    const frame = `data: ${JSON.stringify(event)}\n\n`;
    for (const client of this.clients) client.write(frame);
  }

  setStatus(status, notice = null) {
    this.status = status;
    this.notice = notice;
    this.broadcast({ type: 'status', status, notice });
  }

  // A page connected: a conversation that is not running is (re)started, so reopening the window after a
  // login or a failure tries again.
  attach(client) {
    this.clients.add(client);
    client.write(`data: ${JSON.stringify(this.snapshot())}\n\n`);
    if (['idle', 'login', 'error'].includes(this.status)) this.ensureSession().catch(() => {});
  }

  detach(client) {
    this.clients.delete(client);
  }

  ensureSession() {
    if (this.sessionId) return Promise.resolve(this.sessionId);
    if (!this.connecting) {
      this.connecting = this.connect().finally(() => {
        this.connecting = null;
      });
    }
    return this.connecting;
  }

  async connect() {
    this.setStatus('connecting');
    try {
      const agent = new Agent(this.config.agentArgv, this.config.agentCwd, {
        notify: (method, params) => this.onAgentNotification(method, params),
        request: (method, params) => this.onAgentRequest(method, params),
        exit: (text) => this.onAgentExit(agent, text),
      });
      this.agent = agent;
      const init = await this.agent.request('initialize', {
        protocolVersion: ACP_PROTOCOL_VERSION,
        clientCapabilities: { fs: { readTextFile: false, writeTextFile: false }, terminal: false },
        clientInfo: { name: 'tulvik-chat-relay', version: '1.0.0' },
      });
      if (init?.protocolVersion !== ACP_PROTOCOL_VERSION) {
        throw new Error(`the agent speaks protocol version ${init?.protocolVersion}, not ${ACP_PROTOCOL_VERSION}`);
      }
      const info = init.agentInfo ?? {};
      log(`agent initialized (${info.name ?? 'unnamed'} ${info.version ?? ''})`.trimEnd());
      this.sessionId = await this.openSession(Boolean(init.agentCapabilities?.loadSession));
      this.setStatus('ready');
      return this.sessionId;
    } catch (err) {
      this.fail(err);
      throw err;
    }
  }

  async openSession(canLoad) {
    const cwd = this.config.agentCwd;
    const saved = canLoad ? this.sessions.load() : null;
    if (saved) {
      this.loading = true;
      try {
        await this.agent.request('session/load', { sessionId: saved, cwd, mcpServers: [] });
        log(`session loaded: ${saved}`);
        return saved;
      } catch (err) {
        if (err.code === ACP_AUTH_REQUIRED) throw err;
        log(`session ${saved} could not be loaded (${err.message}); starting a new one`);
      } finally {
        this.loading = false;
      }
    }
    const created = await this.agent.request('session/new', { cwd, mcpServers: [] });
    if (typeof created?.sessionId !== 'string') throw new Error('the agent answered session/new without a session id');
    this.sessions.save(created.sessionId);
    log(`session created: ${created.sessionId}`);
    return created.sessionId;
  }

  // Ends the agent after a failure and tells the page why. A login failure shows the login hint; the
  // next page connection starts a fresh agent, which then sees the new login.
  fail(err) {
    const needsLogin = err.code === ACP_AUTH_REQUIRED;
    log(needsLogin ? `login required: ${err.message}` : `agent error: ${err.message}`);
    this.sessionId = null;
    this.dropPermissions();
    if (this.agent) {
      const agent = this.agent;
      this.agent = null;
      agent.stop();
    }
    if (needsLogin) this.setStatus('login', this.config.authHint);
    else this.setStatus('error', err.message);
  }

  // The current agent ended (an agent already replaced after a failure is no longer heard). A request in
  // flight fails by itself; an idle conversation shows the exit, and the next page connection or message
  // starts a new agent.
  onAgentExit(agent, text) {
    if (agent !== this.agent) return;
    this.agent = null;
    this.sessionId = null;
    this.dropPermissions();
    this.setStatus('error', text);
  }

  // Starts a prompt turn for a message the user wrote. Answers the stored user message.
  send(text, files) {
    const user = { id: crypto.randomUUID(), role: 'user', text, files, at: new Date().toISOString() };
    this.history.messages.push(user);
    try {
      this.history.save();
    } catch (err) {
      this.history.messages.pop();  // not kept, so not sent: the page hears the failure
      throw err;
    }
    this.broadcast({ type: 'message', message: user });
    this.turn = { message: null };
    this.runTurn(user)
      .catch((err) => log(`reply could not be kept: ${err.message}`))
      .finally(() => {
        this.turn = null;
      });
    return user;
  }

  async runTurn(user) {
    let sessionId;
    try {
      sessionId = await this.ensureSession();
    } catch {
      return;  // the page shows why
    }
    const prompt = [];
    if (user.text) prompt.push({ type: 'text', text: user.text });
    for (const name of user.files) {
      const file = path.join(this.config.uploadsDir, name);
      prompt.push({ type: 'resource_link', uri: pathToFileURL(file).href, name: UPLOAD_NAME.exec(name)[1] });
    }
    this.setStatus('busy');
    log(`prompt sent (${user.text.length} chars, ${user.files.length} files)`);
    try {
      const result = await this.agent.request('session/prompt', { sessionId, prompt });
      log(`prompt done (${result?.stopReason ?? 'no stop reason'})`);
      if (this.turn.message) this.turn.message.stopReason = result?.stopReason ?? null;
      this.setStatus('ready');
    } catch (err) {
      this.fail(err);
    } finally {
      if (this.turn.message) this.history.save();
      this.broadcast({ type: 'turn_end', id: this.turn.message?.id ?? null });
    }
  }

  cancel() {
    if (!this.turn || !this.sessionId) return false;
    log('prompt cancelled by the user');
    this.agent.notify('session/cancel', { sessionId: this.sessionId });
    this.dropPermissions();
    return true;
  }

  // The agent's reply of this turn, created with its first update.
  replyMessage() {
    if (!this.turn.message) {
      this.turn.message = { id: crypto.randomUUID(), role: 'agent', parts: [], at: new Date().toISOString() };
      this.history.messages.push(this.turn.message);
      this.broadcast({ type: 'message', message: this.turn.message });
    }
    return this.turn.message;
  }

  onAgentNotification(method, params) {
    if (method !== 'session/update' || this.loading || !this.turn) return;
    if (params.sessionId !== this.sessionId) return;
    const update = params.update ?? {};
    switch (update.sessionUpdate) {
      case 'agent_message_chunk': {
        if (update.content?.type !== 'text' || !update.content.text) return;
        const message = this.replyMessage();
        const last = message.parts[message.parts.length - 1];
        if (last && last.kind === 'text') last.text += update.content.text;
        else message.parts.push({ kind: 'text', text: update.content.text });
        this.broadcast({ type: 'text', id: message.id, text: update.content.text });
        return;
      }
      case 'tool_call':
      case 'tool_call_update': {
        const message = this.replyMessage();
        let tool = message.parts.find((p) => p.kind === 'tool' && p.toolCallId === update.toolCallId);
        if (!tool) {
          tool = { kind: 'tool', toolCallId: update.toolCallId, title: '', status: 'pending' };
          message.parts.push(tool);
        }
        if (typeof update.title === 'string') tool.title = update.title;
        if (typeof update.status === 'string') tool.status = update.status;
        this.broadcast({ type: 'tool', id: message.id, tool });
        return;
      }
      default:
        return;  // plans, thoughts, command lists and mode changes are not shown
    }
  }

  onAgentRequest(method, params) {
    if (method !== 'session/request_permission') {
      throw new RpcError(JSON_RPC_METHOD_NOT_FOUND, `method not supported by this client: ${method}`);
    }
    const options = (params.options ?? []).map((o) => ({ optionId: o.optionId, name: o.name, kind: o.kind }));
    const view = { id: crypto.randomUUID(), title: params.toolCall?.title ?? '', options };
    return new Promise((resolve) => {
      this.permissions.set(view.id, { view, resolve });
      this.broadcast({ type: 'permission', permission: view });
    });
  }

  // Answers a permission request with the user's choice. False when there is no such request or option.
  choose(id, optionId) {
    const pending = this.permissions.get(id);
    if (!pending || !pending.view.options.some((o) => o.optionId === optionId)) return false;
    this.permissions.delete(id);
    pending.resolve({ outcome: { outcome: 'selected', optionId } });
    this.broadcast({ type: 'permission_done', id });
    return true;
  }

  dropPermissions() {
    for (const [id, pending] of this.permissions) {
      pending.resolve({ outcome: { outcome: 'cancelled' } });
      this.broadcast({ type: 'permission_done', id });
    }
    this.permissions.clear();
  }

  shutdown() {
    if (this.agent) this.agent.stop();
  }
}

// ---------------------------------------------------------------------------------------------------
// HTTP

class HttpError extends Error {
  constructor(status, message) {
    super(message);
    this.status = status;
  }
}

function sendJson(res, status, value) {
  const body = JSON.stringify(value);
  res.writeHead(status, { 'content-type': 'application/json; charset=utf-8', 'cache-control': 'no-store' });
  res.end(body);
}

function readJsonBody(req) {
  return new Promise((resolve, reject) => {
    const chunks = [];
    let size = 0;
    req.on('data', (chunk) => {
      size += chunk.length;
      if (size <= MAX_JSON_BODY) chunks.push(chunk);
    });
    req.on('end', () => {
      if (size > MAX_JSON_BODY) return reject(new HttpError(413, 'request body too large'));
      let value;
      try {
        value = JSON.parse(Buffer.concat(chunks).toString('utf8'));
      } catch {
        return reject(new HttpError(400, 'request body is not JSON'));
      }
      if (value === null || typeof value !== 'object' || Array.isArray(value)) {
        return reject(new HttpError(400, 'request body is not a JSON object'));
      }
      resolve(value);
    });
    req.on('error', reject);
  });
}

// Streams the request body into the uploads folder: into a temporary file first, renamed when the whole
// body has arrived, so an aborted or oversized upload leaves nothing behind.
function saveUpload(req, uploadsDir, rawName) {
  const name = `${uploadStamp(new Date())}-${crypto.randomBytes(4).toString('hex')}-${safeFileName(rawName)}`;
  const final = path.join(uploadsDir, name);
  const temp = path.join(uploadsDir, `.${name}.part`);
  return new Promise((resolve, reject) => {
    fs.mkdirSync(uploadsDir, { recursive: true });
    const out = fs.createWriteStream(temp, { mode: 0o600 });
    let size = 0;
    let failed = false;
    const abandon = (err) => {
      if (failed) return;
      failed = true;
      out.destroy();
      fs.rm(temp, { force: true }, () => reject(err));
    };
    req.on('data', (chunk) => {
      size += chunk.length;
      if (size > MAX_UPLOAD && !failed) {
        req.unpipe(out);
        req.resume();  // the rest of the body is read and dropped
        abandon(new HttpError(413, `file larger than ${MAX_UPLOAD} bytes`));
      }
    });
    req.on('close', () => {
      if (!req.complete) abandon(new HttpError(400, 'upload aborted'));
    });
    out.on('error', abandon);
    out.on('finish', () => {
      if (failed) return;
      fs.rename(temp, final, (err) => {
        if (err) return abandon(err);
        log(`upload saved: ${name} (${size} bytes)`);
        resolve({ name, size });
      });
    });
    req.pipe(out);
  });
}

function escapeHtml(text) {
  return text.replace(/[&<>"']/g, (c) => ({ '&': '&amp;', '<': '&lt;', '>': '&gt;', '"': '&quot;', "'": '&#39;' })[c]);
}

function createServer(config, chat, page) {
  const hosts = new Set([`127.0.0.1:${config.port}`, `localhost:${config.port}`]);
  const origins = new Set([...hosts].map((h) => `http://${h}`));

  async function route(req, res) {
    // Only the page itself may talk to the relay: a foreign Host is a DNS-rebinding attempt, a foreign
    // Origin another web site in a browser.
    if (!hosts.has(req.headers.host ?? '')) throw new HttpError(403, 'unknown host');
    if (req.method !== 'GET' && req.headers.origin !== undefined && !origins.has(req.headers.origin)) {
      throw new HttpError(403, 'foreign origin');
    }
    const url = new URL(req.url, `http://${req.headers.host}`);
    const key = `${req.method} ${url.pathname}`;
    switch (key) {
      case 'GET /':
        res.writeHead(200, { 'content-type': 'text/html; charset=utf-8', 'cache-control': 'no-store' });
        res.end(page);
        return;
      case 'GET /tulvik_mark.svg':
        res.writeHead(200, { 'content-type': 'image/svg+xml' });
        res.end(fs.readFileSync(MARK_FILE));
        return;
      case 'GET /api/state':
        sendJson(res, 200, chat.snapshot());
        return;
      case 'GET /api/events': {
        res.writeHead(200, {
          'content-type': 'text/event-stream; charset=utf-8',
          'cache-control': 'no-store',
          connection: 'keep-alive',
        });
        const keepalive = setInterval(() => res.write(': keepalive\n\n'), SSE_KEEPALIVE_MS);
        req.on('close', () => {
          clearInterval(keepalive);
          chat.detach(res);
        });
        chat.attach(res);
        return;
      }
      case 'POST /api/send': {
        const body = await readJsonBody(req);
        const text = typeof body.text === 'string' ? body.text.trim() : '';
        const files = Array.isArray(body.files) ? body.files : [];
        if (!text && files.length === 0) throw new HttpError(400, 'empty message');
        if (files.some((name) => uploadPath(config.uploadsDir, name) === null)) {
          throw new HttpError(400, 'unknown upload');
        }
        if (chat.turn) throw new HttpError(409, 'a reply is still running');
        sendJson(res, 202, { message: chat.send(text, files) });
        return;
      }
      case 'POST /api/cancel':
        sendJson(res, 200, { cancelled: chat.cancel() });
        return;
      case 'POST /api/permission': {
        const body = await readJsonBody(req);
        if (!chat.choose(body.id, body.optionId)) throw new HttpError(404, 'no such permission request');
        sendJson(res, 200, { ok: true });
        return;
      }
      case 'POST /api/upload': {
        let rawName;
        try {
          rawName = decodeURIComponent(req.headers['x-file-name'] ?? '');
        } catch {
          throw new HttpError(400, 'bad file name');
        }
        sendJson(res, 201, await saveUpload(req, config.uploadsDir, rawName));
        return;
      }
      default:
        throw new HttpError(404, 'not found');
    }
  }

  return http.createServer((req, res) => {
    route(req, res).catch((err) => {
      // The log keeps the whole cause; the page hears no local paths, only the kind of failure.
      const status = err instanceof HttpError ? err.status : 500;
      if (status === 500) log(`request ${req.method} ${req.url} failed: ${err.message}`);
      const message = status === 500 ? `internal error${err.code ? ` (${err.code})` : ''}` : err.message;
      if (!res.headersSent) sendJson(res, status, { error: message });
      else res.end();
    });
  });
}

// ---------------------------------------------------------------------------------------------------
// The chat page

// The page of chat.html with every `{{label}}` replaced by the agent's name, HTML-escaped.
function chatPage(label) {
  return fs.readFileSync(PAGE_FILE, 'utf8').replaceAll('{{label}}', () => escapeHtml(label));
}

// ---------------------------------------------------------------------------------------------------

function main() {
  let config;
  let chat;
  let page;
  try {
    config = readConfig(process.env);
    fs.mkdirSync(config.uploadsDir, { recursive: true });
    chat = new Chat(config);
    page = chatPage(config.label);
  } catch (err) {
    log(`cannot start: ${err.message}`);
    process.exit(1);
  }
  const server = createServer(config, chat, page);
  server.on('error', (err) => {
    log(`cannot listen on 127.0.0.1:${config.port}: ${err.message}`);
    process.exit(1);
  });
  server.listen(config.port, '127.0.0.1', () => {
    log(`listening on http://127.0.0.1:${config.port} (agent: ${config.label})`);
  });
  for (const signal of ['SIGTERM', 'SIGINT']) {
    process.on(signal, () => {
      chat.shutdown();
      process.exit(0);
    });
  }
}

main();
