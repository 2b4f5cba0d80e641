// A stand-in for a coding agent that speaks the Agent Client Protocol over standard input and output
// (JSON-RPC 2.0, one message per line), for the chat relay's tests. The Claude model behind the real
// adapter needs a login this machine does not have; this agent answers at once and predictably.
//
// Every message it receives is appended as one JSON line to the file in FAKE_ACP_LOG (when set), so a
// test can check what the client sent. With FAKE_ACP_AUTH_REQUIRED=1 it refuses sessions with the
// protocol's "authentication required" error. A prompt's text picks the behaviour:
//   contains "permission"  reports a tool call, asks for permission, and tells which option was chosen
//   contains "wait"        writes "waiting" and answers only after session/cancel
//   anything else          streams back "echo: <text>" (and " files: <names>" for attached files)

import crypto from 'node:crypto';
import fs from 'node:fs';

const AUTH_REQUIRED = -32000;
const sessions = new Set();
const waiting = new Map();  // request id of a pending request to the client -> resolve
let nextId = 1;
let cancelTurn = null;

function send(message) {
  process.stdout.write(`${JSON.stringify({ jsonrpc: '2.0', ...message })}\n`);
}

function update(sessionId, body) {
  send({ method: 'session/update', params: { sessionId, update: body } });
}

function chunk(sessionId, text) {
  update(sessionId, { sessionUpdate: 'agent_message_chunk', content: { type: 'text', text } });
}

function askClient(method, params) {
  const id = `fake-${nextId++}`;
  send({ id, method, params });
  return new Promise((resolve) => waiting.set(id, resolve));
}

const pause = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

class AgentError extends Error {
  constructor(code, message) {
    super(message);
    this.code = code;
  }
}

function requireLogin() {
  if (process.env.FAKE_ACP_AUTH_REQUIRED === '1') throw new AgentError(AUTH_REQUIRED, 'Authentication required');
}

async function prompt({ sessionId, prompt: blocks }) {
  requireLogin();
  if (!sessions.has(sessionId)) throw new AgentError(-32602, 'Session not found');
  const text = blocks.filter((b) => b.type === 'text').map((b) => b.text).join('\n');
  const files = blocks.filter((b) => b.type === 'resource_link').map((b) => b.name);
  if (text.includes('permission')) {
    update(sessionId, { sessionUpdate: 'tool_call', toolCallId: 'tool-1', title: 'Write notes.md', status: 'pending' });
    const answer = await askClient('session/request_permission', {
      sessionId,
      toolCall: { toolCallId: 'tool-1', title: 'Write notes.md' },
      options: [
        { optionId: 'allow', name: 'Allow', kind: 'allow_once' },
        { optionId: 'reject', name: 'Reject', kind: 'reject_once' },
      ],
    });
    const chosen = answer.outcome.outcome === 'selected' ? answer.outcome.optionId : 'cancelled';
    update(sessionId, {
      sessionUpdate: 'tool_call_update', toolCallId: 'tool-1', status: chosen === 'allow' ? 'completed' : 'failed',
    });
    chunk(sessionId, `permission: ${chosen}`);
    return { stopReason: 'end_turn' };
  }
  if (text.includes('wait')) {
    chunk(sessionId, 'waiting');
    await new Promise((resolve) => {
      cancelTurn = resolve;
    });
    return { stopReason: 'cancelled' };
  }
  const reply = `echo: ${text}${files.length ? ` files: ${files.join(', ')}` : ''}`;
  const third = Math.ceil(reply.length / 3);
  for (let i = 0; i < reply.length; i += third) {
    chunk(sessionId, reply.slice(i, i + third));
    await pause(5);
  }
  return { stopReason: 'end_turn' };
}

const methods = {
  initialize: () => ({
    protocolVersion: 1,
    agentCapabilities: { loadSession: true, promptCapabilities: {} },
    agentInfo: { name: 'fake-acp-agent', version: '1.0.0' },
    authMethods: [{ id: 'fake-login', name: 'Log in', description: 'Log in first' }],
  }),
  'session/new': () => {
    requireLogin();
    const sessionId = `fake-session-${crypto.randomUUID()}`;
    sessions.add(sessionId);
    return { sessionId };
  },
  'session/load': ({ sessionId }) => {
    requireLogin();
    if (!sessionId.startsWith('fake-session-')) throw new AgentError(-32602, 'Session not found');
    sessions.add(sessionId);
    // Loading replays the conversation, as real agents do; a client must not take it for a new reply.
    update(sessionId, { sessionUpdate: 'user_message_chunk', content: { type: 'text', text: 'replayed question' } });
    chunk(sessionId, 'replayed answer');
    return {};
  },
  'session/prompt': prompt,
};

async function handle(message) {
  if (process.env.FAKE_ACP_LOG) fs.appendFileSync(process.env.FAKE_ACP_LOG, `${JSON.stringify(message)}\n`);
  if (message.method === undefined) {
    waiting.get(message.id)?.(message.result);
    waiting.delete(message.id);
    return;
  }
  if (message.method === 'session/cancel') {
    cancelTurn?.();
    cancelTurn = null;
    return;
  }
  const method = methods[message.method];
  try {
    if (!method) throw new AgentError(-32601, `Method not found: ${message.method}`);
    send({ id: message.id, result: await method(message.params) });
  } catch (err) {
    send({ id: message.id, error: { code: err.code ?? -32603, message: err.message } });
  }
}

let buffer = '';
process.stdin.setEncoding('utf8');
process.stdin.on('data', (data) => {
  buffer += data;
  let end;
  while ((end = buffer.indexOf('\n')) >= 0) {
    const line = buffer.slice(0, end).trim();
    buffer = buffer.slice(end + 1);
    if (line) handle(JSON.parse(line));
  }
});
