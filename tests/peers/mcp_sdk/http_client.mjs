// Drives an MCP service over streamable HTTP with the official MCP TypeScript
// SDK client, as a user's assistant does: the user's bearer token on every
// request, the SDK's own session handling. Prints one JSON report on stdout;
// the calling test checks it.
//
// Usage: node http_client.mjs <plan.json>
//
// The plan is {"mode": ..., "url": ".../mcp", "token": "...", ...}:
//
// "session": initialize, list the tools, call each of "calls"
//   ([{"name", "arguments"}]) in order, end the session with DELETE, then try
//   "callAfterEnd" ({"name", "arguments"}) on the ended session id. With
//   "keepOpen": true the session is left open instead (no DELETE, no call
//   after it), so another run can use its id. "toolsFile", when given,
//   receives the tool listing ({"tools": [...]}) as the server sent it.
//   Report: {sessionId, protocolVersion, server, capabilities, tools (names),
//   calls, terminated, afterEnd, http, failure}.
//
// "resume": joins the open session "sessionId" without a new handshake (as
//   the SDK does on reconnecting) and makes "call" ({"name", "arguments"}).
//   Report: {call, http, failure}.
//
// A call's entry is {name, isError, text} for a tool result, {name, code,
// message} for a JSON-RPC error, or {name, status, message} when the HTTP
// request itself was refused (status is the HTTP status). "http" lists every
// HTTP exchange: {method, status, contentType, rpc (the JSON-RPC method of a
// POST), sessionId (the Mcp-Session-Id sent)}.

import { readFileSync, writeFileSync } from 'node:fs';
import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StreamableHTTPClientTransport, StreamableHTTPError } from '@modelcontextprotocol/sdk/client/streamableHttp.js';

const plan = JSON.parse(readFileSync(process.argv[2], 'utf8'));
const http = [];

// fetch that notes each exchange; bodies are left to the SDK.
async function loggingFetch(url, init = {}) {
  const headers = new Headers(init.headers);
  let rpc;
  if (typeof init.body === 'string') {
    try {
      rpc = JSON.parse(init.body).method;
    } catch {
      rpc = undefined;
    }
  }
  const entry = { method: init.method ?? 'GET', rpc, sessionId: headers.get('mcp-session-id') ?? undefined };
  http.push(entry);
  const response = await fetch(url, init);
  entry.status = response.status;
  entry.contentType = response.headers.get('content-type') ?? undefined;
  return response;
}

function transportFor(sessionId) {
  return new StreamableHTTPClientTransport(new URL(plan.url), {
    requestInit: { headers: { Authorization: `Bearer ${plan.token}` } },
    fetch: loggingFetch,
    sessionId,
  });
}

function newClient() {
  return new Client({ name: 'velmora-sdk-http-test', version: '1.0.0' });
}

async function call(client, { name, arguments: args }) {
  try {
    const r = await client.callTool({ name, arguments: args ?? {} });
    return { name, isError: r.isError ?? false, text: r.content?.[0]?.text ?? '' };
  } catch (e) {
    if (e instanceof StreamableHTTPError) return { name, status: e.code, message: e.message };
    return { name, code: e.code, message: e.message };
  }
}

const report = {};
try {
  if (plan.mode === 'session') {
    const client = newClient();
    const transport = transportFor(undefined);
    await client.connect(transport);
    report.sessionId = transport.sessionId;
    report.protocolVersion = transport.protocolVersion;
    report.server = client.getServerVersion();
    report.capabilities = client.getServerCapabilities();
    const listed = await client.listTools();
    report.tools = listed.tools.map((t) => t.name);
    if (plan.toolsFile) writeFileSync(plan.toolsFile, JSON.stringify({ tools: listed.tools }));
    report.calls = [];
    for (const c of plan.calls ?? []) report.calls.push(await call(client, c));
    if (plan.keepOpen) {
      // Closing the client side only: the server keeps the session.
      await client.close();
    } else {
      await transport.terminateSession();
      report.terminated = transport.sessionId === undefined;
      await client.close();
      const again = newClient();
      await again.connect(transportFor(report.sessionId));
      report.afterEnd = await call(again, plan.callAfterEnd ?? { name: 'list_projects', arguments: {} });
      await again.close();
    }
  } else if (plan.mode === 'resume') {
    const client = newClient();
    await client.connect(transportFor(plan.sessionId));
    report.call = await call(client, plan.call);
    await client.close();
  } else {
    throw new Error(`unknown mode ${plan.mode}`);
  }
} catch (e) {
  report.failure = String(e?.stack ?? e);
}
report.http = http;
process.stdout.write(JSON.stringify(report) + '\n');
