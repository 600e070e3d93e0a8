// Calls tools of `vel mcp stdio` in order through the official MCP TypeScript
// SDK client, one session for all of them, and prints one JSON array on
// stdout: for each call {name, isError, text} when the server answered with
// a result, or {name, code, message} when it answered with a JSON-RPC error.
//
// Usage: node call_tools.mjs <path-to-vel> <tracker-base-url> <token> <home> <calls.json>
// where calls.json holds [{"name": "...", "arguments": {...}}, ...].

import { readFileSync } from 'node:fs';
import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StdioClientTransport } from '@modelcontextprotocol/sdk/client/stdio.js';

const [vel, baseUrl, token, home, callsFile] = process.argv.slice(2);
const calls = JSON.parse(readFileSync(callsFile, 'utf8'));

const transport = new StdioClientTransport({
  command: vel,
  args: ['mcp', 'stdio'],
  env: { HOME: home, XDG_CONFIG_HOME: `${home}/.config`, YOUTRACK_BASE_URL: baseUrl, YOUTRACK_TOKEN: token },
  stderr: 'pipe',
});
let stderr = '';
transport.stderr?.on('data', (chunk) => { stderr += chunk; });

const client = new Client({ name: 'velmora-sdk-test', version: '1.0.0' });
const results = [];
let failure;
try {
  await client.connect(transport);
  for (const call of calls) {
    try {
      const r = await client.callTool({ name: call.name, arguments: call.arguments ?? {} });
      results.push({ name: call.name, isError: r.isError ?? false, text: r.content?.[0]?.text ?? '' });
    } catch (e) {
      results.push({ name: call.name, code: e.code, message: e.message });
    }
  }
} catch (e) {
  failure = String(e?.stack ?? e);
} finally {
  await client.close().catch(() => {});
}
process.stdout.write(JSON.stringify({ results, failure, stderr }) + '\n');
