// End-to-end tests of the chat relay: the shipped relay files are staged into a temporary folder, the
// adapter is installed there with a real `npm install` from the registry, and the relay runs under the
// real `node`. Conversations run against tests/fakes/fake_acp_agent.mjs; the real adapter is started to
// check that a missing Claude login reaches the page as the login hint.

import assert from 'node:assert/strict';
import { spawn, spawnSync } from 'node:child_process';
import fs from 'node:fs';
import http from 'node:http';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';
import { fileURLToPath } from 'node:url';

const ROOT = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..', '..');
// The build's list of the relay's files (resources/CMakeLists.txt), named by the test run.
assert.ok(process.env.TULVIK_RELAY_FILES_JSON,
  'TULVIK_RELAY_FILES_JSON names the build\'s relay_files.json (CTest sets it)');
const RELAY_FILES = JSON.parse(fs.readFileSync(process.env.TULVIK_RELAY_FILES_JSON, 'utf8'));
const FAKE_AGENT = path.join(ROOT, 'tests', 'fakes', 'fake_acp_agent.mjs');
const AUTH_HINT = 'Claude Code へのログインが必要です。 ターミナルで `claude` を実行してログインしてから、チャット窓を開き直してください。';

let work;
let staging;

before(() => {
  work = fs.mkdtempSync(path.join(os.tmpdir(), 'tulvik-relay-'));
  staging = path.join(work, 'channel');
  fs.mkdirSync(staging);
  for (const name of RELAY_FILES) fs.copyFileSync(path.join(ROOT, 'resources', 'chat', name), path.join(staging, name));
  const npm = spawnSync('npm', ['install', '--no-audit', '--no-fund', '--loglevel=error'], {
    cwd: staging, encoding: 'utf8', stdio: ['ignore', 'pipe', 'pipe'],
  });
  assert.equal(npm.status, 0, `npm install failed: ${npm.stderr}`);
});

after(() => fs.rmSync(work, { recursive: true, force: true }));

function freePort() {
  return new Promise((resolve, reject) => {
    const server = net.createServer();
    server.on('error', reject);
    server.listen(0, '127.0.0.1', () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
  });
}

function connects(port) {
  return new Promise((resolve) => {
    const socket = net.connect(port, '127.0.0.1');
    socket.on('connect', () => {
      socket.destroy();
      resolve(true);
    });
    socket.on('error', () => resolve(false));
  });
}

// Checks every 25 ms until `check` answers a value, for at most `waitMs` of wall time.
async function until(what, check, waitMs = 30000) {
  const deadline = Date.now() + waitMs;
  for (;;) {
    const value = await check();
    if (value) return value;
    if (Date.now() > deadline) throw new Error(`timed out waiting for ${what}`);
    await new Promise((resolve) => setTimeout(resolve, 25));
  }
}

// Starts the relay from the staging folder, as the program does, and waits until its port accepts.
async function startRelay(dataDir, { acpCmd, env = {} }) {
  const port = await freePort();
  const relayEnv = { ...process.env, ...env };
  delete relayEnv.ANTHROPIC_API_KEY;
  Object.assign(relayEnv, {
    TULVIK_CHANNEL_DRIVER: 'acp',
    TULVIK_CHANNEL_PORT: String(port),
    TULVIK_CHANNEL_HISTORY: path.join(dataDir, 'history.json'),
    TULVIK_CHANNEL_UPLOADS: path.join(dataDir, 'uploads'),
    TULVIK_ACP_SESSION_FILE: path.join(dataDir, 'acp_session.json'),
    TULVIK_ACP_CWD: path.join(dataDir, 'work'),
    TULVIK_ACP_CMD: acpCmd,
    TULVIK_ACP_LABEL: 'Claude',
    TULVIK_CHAT_ENGINE_ID: 'claude',
    TULVIK_ACP_AUTH_HINT: AUTH_HINT,
  });
  const child = spawn(process.execPath, ['server-relay.mjs'], { cwd: staging, env: relayEnv, stdio: ['ignore', 'pipe', 'inherit'] });
  let output = '';
  child.stdout.on('data', (data) => {
    output += data;
  });
  const exited = new Promise((resolve) => child.on('exit', resolve));
  await until('the relay port', () => connects(port));
  return {
    port,
    output: () => output,
    async stop() {
      child.kill();
      await exited;
    },
  };
}

function request(port, method, urlPath, { body, headers = {} } = {}) {
  return new Promise((resolve, reject) => {
    const req = http.request({ host: '127.0.0.1', port, method, path: urlPath, headers }, (res) => {
      const chunks = [];
      res.on('data', (c) => chunks.push(c));
      res.on('end', () => resolve({ status: res.statusCode, headers: res.headers, body: Buffer.concat(chunks).toString('utf8') }));
    });
    req.on('error', reject);
    req.end(body);
  });
}

async function postJson(port, urlPath, value) {
  const answer = await request(port, 'POST', urlPath, {
    body: JSON.stringify(value),
    headers: { 'content-type': 'application/json', origin: `http://127.0.0.1:${port}` },
  });
  return { status: answer.status, json: JSON.parse(answer.body) };
}

// The page's event stream: every event the relay sent so far, and a wait for one that matches.
function openEvents(port) {
  const events = [];
  const req = http.get({ host: '127.0.0.1', port, path: '/api/events' }, (res) => {
    let buffer = '';
    res.setEncoding('utf8');
    res.on('data', (data) => {
      buffer += data;
      let end;
      while ((end = buffer.indexOf('\n\n')) >= 0) {
        const frame = buffer.slice(0, end);
        buffer = buffer.slice(end + 2);
        if (frame.startsWith('data: ')) events.push(JSON.parse(frame.slice(6)));
      }
    });
  });
  req.on('error', () => {});
  return {
    events,
    next: (what, match, from = 0, waitMs) => until(what, () => events.slice(from).find(match), waitMs),
    close: () => req.destroy(),
  };
}

const agentText = (events, id) => events.filter((e) => e.type === 'text' && e.id === id).map((e) => e.text).join('');

function readLog(file) {
  return fs.readFileSync(file, 'utf8').trim().split('\n').map((line) => JSON.parse(line));
}

describe('chat relay with an ACP agent', { timeout: 120000 }, () => {
  let dataDir;
  let agentLog;
  const fakeAgent = () => ({ acpCmd: `node ${FAKE_AGENT}`, env: { FAKE_ACP_LOG: agentLog } });

  before(() => {
    dataDir = fs.mkdtempSync(path.join(work, 'data-'));
    agentLog = path.join(dataDir, 'agent.log');
  });

  test('serves the chat page and the mark on loopback', async () => {
    const relay = await startRelay(dataDir, fakeAgent());
    try {
      const page = await request(relay.port, 'GET', '/');
      assert.equal(page.status, 200);
      assert.match(page.headers['content-type'], /^text\/html/);
      assert.match(page.body, /<span id="label">Claude<\/span>/);
      assert.match(page.body, /src="\/tulvik_mark.svg"/);
      assert.match(page.body, /new EventSource\("\/api\/events"\)/);
      const mark = await request(relay.port, 'GET', '/tulvik_mark.svg');
      assert.equal(mark.status, 200);
      assert.equal(mark.headers['content-type'], 'image/svg+xml');
      assert.equal(mark.body, fs.readFileSync(path.join(staging, 'tulvik_mark.svg'), 'utf8'));
      assert.match(relay.output(), new RegExp(`listening on http://127\\.0\\.0\\.1:${relay.port}`));
    } finally {
      await relay.stop();
    }
  });

  test('runs a conversation with an uploaded file, streams the reply and keeps it', async () => {
    const relay = await startRelay(dataDir, fakeAgent());
    const page = openEvents(relay.port);
    try {
      await page.next('ready', (e) => e.type === 'status' && e.status === 'ready');
      const upload = await request(relay.port, 'POST', '/api/upload', {
        body: 'meeting notes',
        headers: { 'x-file-name': encodeURIComponent('../会議 notes.txt'), origin: `http://127.0.0.1:${relay.port}` },
      });
      assert.equal(upload.status, 201);
      const { name } = JSON.parse(upload.body);
      assert.match(name, /^\d{8}-\d{6}-[0-9a-f]{8}-会議 notes\.txt$/);
      const saved = path.join(dataDir, 'uploads', name);
      assert.equal(fs.readFileSync(saved, 'utf8'), 'meeting notes');

      const sent = await postJson(relay.port, '/api/send', { text: 'hello there', files: [name] });
      assert.equal(sent.status, 202);
      const end = await page.next('the end of the turn', (e) => e.type === 'turn_end');
      assert.equal(agentText(page.events, end.id), 'echo: hello there files: 会議 notes.txt');
      assert.ok(page.events.filter((e) => e.type === 'text').length >= 3, 'the reply arrives in pieces');

      const promptCall = readLog(agentLog).find((m) => m.method === 'session/prompt');
      assert.deepEqual(promptCall.params.prompt, [
        { type: 'text', text: 'hello there' },
        { type: 'resource_link', uri: new URL(`file://${saved}`).href, name: '会議 notes.txt' },
      ]);
      const history = JSON.parse(fs.readFileSync(path.join(dataDir, 'history.json'), 'utf8'));
      assert.deepEqual(history.messages.map((m) => m.role), ['user', 'agent']);
      assert.equal(history.messages[0].text, 'hello there');
      assert.deepEqual(history.messages[1].parts, [{ kind: 'text', text: 'echo: hello there files: 会議 notes.txt' }]);
    } finally {
      page.close();
      await relay.stop();
    }
  });

  test('a restart loads the saved session and shows the kept conversation', async () => {
    const sessionId = JSON.parse(fs.readFileSync(path.join(dataDir, 'acp_session.json'), 'utf8')).sessionId;
    const relay = await startRelay(dataDir, fakeAgent());
    const page = openEvents(relay.port);
    try {
      await page.next('ready', (e) => e.type === 'status' && e.status === 'ready');
      const snapshot = page.events[0];
      assert.equal(snapshot.type, 'snapshot');
      assert.deepEqual(snapshot.messages.map((m) => m.role), ['user', 'agent']);
      const calls = readLog(agentLog).map((m) => m.method);
      assert.equal(calls.filter((m) => m === 'session/new').length, 1, 'no second session');
      const load = readLog(agentLog).find((m) => m.method === 'session/load');
      assert.equal(load.params.sessionId, sessionId);
      assert.ok(!page.events.some((e) => e.type === 'text'), 'the replayed conversation is not taken for a reply');
    } finally {
      page.close();
      await relay.stop();
    }
  });

  test('asks the user for permission and cancels a running reply', async () => {
    const relay = await startRelay(dataDir, fakeAgent());
    const page = openEvents(relay.port);
    try {
      await page.next('ready', (e) => e.type === 'status' && e.status === 'ready');
      await postJson(relay.port, '/api/send', { text: 'permission please' });
      const { permission } = await page.next('the permission request', (e) => e.type === 'permission');
      assert.equal(permission.title, 'Write notes.md');
      assert.deepEqual(permission.options.map((o) => o.optionId), ['allow', 'reject']);
      assert.equal((await postJson(relay.port, '/api/permission', { id: permission.id, optionId: 'bogus' })).status, 404);
      assert.equal((await postJson(relay.port, '/api/permission', { id: permission.id, optionId: 'allow' })).status, 200);
      const first = await page.next('the end of the first turn', (e) => e.type === 'turn_end');
      assert.equal(agentText(page.events, first.id), 'permission: allow');
      const tool = page.events.filter((e) => e.type === 'tool').pop().tool;
      assert.deepEqual({ title: tool.title, status: tool.status }, { title: 'Write notes.md', status: 'completed' });

      const from = page.events.length;
      await postJson(relay.port, '/api/send', { text: 'wait for me' });
      await page.next('the first words', (e) => e.type === 'text' && e.text === 'waiting', from);
      assert.equal((await postJson(relay.port, '/api/send', { text: 'again' })).status, 409);
      assert.deepEqual((await postJson(relay.port, '/api/cancel', {})).json, { cancelled: true });
      await page.next('the end of the cancelled turn', (e) => e.type === 'turn_end', from);
      assert.ok(readLog(agentLog).some((m) => m.method === 'session/cancel'));
      assert.match(relay.output(), /prompt done \(cancelled\)/);
    } finally {
      page.close();
      await relay.stop();
    }
  });

  test('refuses foreign hosts and origins, unknown uploads and bad bodies', async () => {
    const relay = await startRelay(dataDir, fakeAgent());
    try {
      const rebinding = await request(relay.port, 'GET', '/', { headers: { host: `evil.example:${relay.port}` } });
      assert.equal(rebinding.status, 403);
      const foreign = await request(relay.port, 'POST', '/api/send', {
        body: JSON.stringify({ text: 'hi' }),
        headers: { 'content-type': 'application/json', origin: 'https://evil.example' },
      });
      assert.equal(foreign.status, 403);
      assert.equal((await postJson(relay.port, '/api/send', { text: 'hi', files: ['../../etc/passwd'] })).status, 400);
      assert.equal((await postJson(relay.port, '/api/send', { text: '   ' })).status, 400);
      assert.equal((await postJson(relay.port, '/api/send', [1, 2])).status, 400);
      const history = JSON.parse(fs.readFileSync(path.join(dataDir, 'history.json'), 'utf8'));
      assert.ok(!history.messages.some((m) => m.text === 'hi'), 'nothing refused reaches the conversation');
    } finally {
      await relay.stop();
    }
  });

  test('caps long and non-ASCII file names in bytes and sends the saved names as they are', async () => {
    const ownData = fs.mkdtempSync(path.join(work, 'data-'));
    const ownLog = path.join(ownData, 'agent.log');
    const relay = await startRelay(ownData, { acpCmd: `node ${FAKE_AGENT}`, env: { FAKE_ACP_LOG: ownLog } });
    const page = openEvents(relay.port);
    try {
      await page.next('ready', (e) => e.type === 'status' && e.status === 'ready');
      // [name sent, name part kept]: the kept part is at most 120 bytes of UTF-8, cut between characters.
      const cases = [
        [`${'a'.repeat(100)}.txt`, `${'a'.repeat(100)}.txt`],
        [`${'議'.repeat(94)}.txt`, '議'.repeat(40)],
        [`a${'議'.repeat(60)}`, `a${'議'.repeat(39)}`],
        ['😀'.repeat(40), '😀'.repeat(30)],
        [`${'a'.repeat(119)} b`, 'a'.repeat(119)],
      ];
      const names = [];
      for (const [sent, kept] of cases) {
        const upload = await request(relay.port, 'POST', '/api/upload', {
          body: 'content',
          headers: { 'x-file-name': encodeURIComponent(sent), origin: `http://127.0.0.1:${relay.port}` },
        });
        assert.equal(upload.status, 201, `${sent}: ${upload.body}`);
        const { name } = JSON.parse(upload.body);
        assert.equal(/^\d{8}-\d{6}-[0-9a-f]{8}-(.+)$/.exec(name)?.[1], kept);
        assert.equal(fs.readFileSync(path.join(ownData, 'uploads', name), 'utf8'), 'content');
        names.push(name);
      }

      const sent = await postJson(relay.port, '/api/send', { text: 'names', files: names });
      assert.equal(sent.status, 202, JSON.stringify(sent.json));
      await page.next('the end of the turn', (e) => e.type === 'turn_end');
      const promptCall = readLog(ownLog).find((m) => m.method === 'session/prompt');
      assert.deepEqual(promptCall.params.prompt.slice(1).map((b) => b.name), cases.map(([, kept]) => kept));
    } finally {
      page.close();
      await relay.stop();
    }
  });

  test('a failed upload answers the kind of failure without local paths', async () => {
    const ownData = fs.mkdtempSync(path.join(work, 'data-'));
    const relay = await startRelay(ownData, fakeAgent());
    try {
      // A file where the uploads folder should be: the upload cannot be saved.
      const uploads = path.join(ownData, 'uploads');
      fs.rmSync(uploads, { recursive: true });
      fs.writeFileSync(uploads, 'not a folder');
      const upload = await request(relay.port, 'POST', '/api/upload', {
        body: 'content',
        headers: { 'x-file-name': 'notes.txt', origin: `http://127.0.0.1:${relay.port}` },
      });
      assert.equal(upload.status, 500);
      assert.deepEqual(JSON.parse(upload.body), { error: 'internal error (EEXIST)' });
      assert.equal(fs.readFileSync(uploads, 'utf8'), 'not a folder');
      assert.match(relay.output(), /request POST \/api\/upload failed: EEXIST/);
    } finally {
      await relay.stop();
    }
  });

  test('moves an unreadable history aside instead of overwriting it', async () => {
    const otherData = fs.mkdtempSync(path.join(work, 'data-'));
    fs.writeFileSync(path.join(otherData, 'history.json'), '{"messages": [');
    const relay = await startRelay(otherData, fakeAgent());
    try {
      const aside = fs.readdirSync(otherData).find((n) => n.startsWith('history.json.corrupt-'));
      assert.ok(aside, 'the broken file is kept');
      assert.equal(fs.readFileSync(path.join(otherData, aside), 'utf8'), '{"messages": [');
      const state = JSON.parse((await request(relay.port, 'GET', '/api/state')).body);
      assert.deepEqual(state.messages, []);
    } finally {
      await relay.stop();
    }
  });
});

// The real adapter starts Claude Code before it answers; on a busy machine that alone takes over half a
// minute, so its waits are longer than the fake agent's.
const ADAPTER_WAIT_MS = 80000;

describe('chat relay with the real adapter and no Claude login', { timeout: 180000 }, () => {
  test('the page is told to log in instead of failing silently', async () => {
    const dataDir = fs.mkdtempSync(path.join(work, 'data-'));
    const home = fs.mkdtempSync(path.join(work, 'home-'));
    const entry = path.join(staging, 'node_modules', '@zed-industries', 'claude-code-acp', 'dist', 'index.js');
    assert.ok(fs.existsSync(entry), 'npm installed the adapter');
    // An empty home holds no login. Claude Code refuses to run as root unless told it is sandboxed,
    // and test machines often run as root.
    const env = { HOME: home, CLAUDE_CONFIG_DIR: path.join(home, '.claude'), IS_SANDBOX: '1' };
    const relay = await startRelay(dataDir, { acpCmd: `node ${entry}`, env });
    const page = openEvents(relay.port);
    try {
      await page.next('a session or the hint', (e) => e.type === 'status' && ['ready', 'login', 'error'].includes(e.status),
        0, ADAPTER_WAIT_MS);
      await postJson(relay.port, '/api/send', { text: 'hello' });
      const login = await page.next('the login hint', (e) => e.type === 'status' && e.status !== 'busy' &&
        e.status !== 'connecting' && e.status !== 'ready', 0, ADAPTER_WAIT_MS);
      assert.deepEqual({ status: login.status, notice: login.notice }, { status: 'login', notice: AUTH_HINT });
      const state = JSON.parse((await request(relay.port, 'GET', '/api/state')).body);
      assert.deepEqual({ status: state.status, notice: state.notice }, { status: 'login', notice: AUTH_HINT });
      assert.match(relay.output(), /login required/);
    } finally {
      page.close();
      await relay.stop();
    }
  });
});
