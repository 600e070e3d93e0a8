// The baseline of the MCP HTTP benchmark (scripts/bench-mcp-http.sh): a
// minimal MCP server on the official TypeScript SDK's streamable HTTP server
// transport, stateful sessions, over node's http module. Its one tool,
// `get_issue`, sends the tracker the very GET requests that vel's `get_issue`
// sends (learnt from the tracker's request log of a vel call), one after the
// other over kept-alive connections, and answers their bodies as one JSON
// text. It lives beside the pinned SDK so that it uses that version.
//
// Usage: node bench_server.mjs <tracker-origin> <token> <targets-file> <issue-id>
// where targets-file holds one request target per line, recorded for
// <issue-id>; a call for another id gets that id in its place. Listens on
// 127.0.0.1 with a free port and prints "listening <port>" on stdout.

import { randomUUID } from 'node:crypto';
import { readFileSync } from 'node:fs';
import http from 'node:http';
import { McpServer } from '@modelcontextprotocol/sdk/server/mcp.js';
import { StreamableHTTPServerTransport } from '@modelcontextprotocol/sdk/server/streamableHttp.js';
import { z } from 'zod';

const [origin, token, targetsFile, recordedId] = process.argv.slice(2);
const targets = readFileSync(targetsFile, 'utf8').split('\n').filter((line) => line.length > 0);
const tracker = new URL(origin);
const agent = new http.Agent({ keepAlive: true, maxSockets: 256 });

function getJson(target) {
  return new Promise((resolve, reject) => {
    const request = http.get(
      {
        host: tracker.hostname,
        port: tracker.port,
        path: target,
        agent,
        headers: { Authorization: `Bearer ${token}`, Accept: 'application/json' },
      },
      (response) => {
        let body = '';
        response.setEncoding('utf8');
        response.on('data', (chunk) => { body += chunk; });
        response.on('end', () => {
          if (response.statusCode !== 200) {
            reject(new Error(`tracker answered ${response.statusCode} for ${target}`));
            return;
          }
          try {
            resolve(JSON.parse(body));
          } catch (e) {
            reject(e);
          }
        });
      },
    );
    request.on('error', reject);
  });
}

function newServer() {
  const server = new McpServer({ name: 'sdk-bench-server', version: '1.0.0' });
  server.registerTool(
    'get_issue',
    { description: 'Read an issue in depth.', inputSchema: { issue_id: z.string() } },
    async ({ issue_id: id }) => {
      const encoded = encodeURIComponent(id);
      const parts = [];
      for (const target of targets) parts.push(await getJson(target.split(recordedId).join(encoded)));
      return { content: [{ type: 'text', text: JSON.stringify({ parts }, null, 2) }] };
    },
  );
  return server;
}

const sessions = new Map();

const listener = http.createServer(async (req, res) => {
  try {
    if (!req.url.startsWith('/mcp')) {
      res.writeHead(404).end();
      return;
    }
    const id = req.headers['mcp-session-id'];
    if (id !== undefined) {
      const transport = sessions.get(id);
      if (!transport) {
        res.writeHead(404).end();
        return;
      }
      await transport.handleRequest(req, res);
      return;
    }
    // A request without a session id: the transport accepts only initialize.
    const transport = new StreamableHTTPServerTransport({
      sessionIdGenerator: () => randomUUID(),
      onsessioninitialized: (sessionId) => { sessions.set(sessionId, transport); },
    });
    transport.onclose = () => { if (transport.sessionId) sessions.delete(transport.sessionId); };
    await newServer().connect(transport);
    await transport.handleRequest(req, res);
  } catch (e) {
    if (!res.headersSent) res.writeHead(500);
    res.end(String(e));
  }
});

listener.keepAliveTimeout = 60_000;
listener.listen(0, '127.0.0.1', () => {
  process.stdout.write(`listening ${listener.address().port}\n`);
});
