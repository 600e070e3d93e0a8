// Calls tools of `vel mcp stdio` in order through the official MCP TypeScript
// SDK client, one session for all of them, and prints one JSON array on
// stdout: for each call {name, isError, text} when the server answered with
// a result, or {name, code, message} when it answered with a JSON-RPC error.
//
// Usage: node call_tools.mjs <path-to-vel> <tracker-base-url> <token> <home> <calls.json>
// where calls.json holds [{"name": "...", "arguments": {...}}, ...].

import { readFileSync } from 'node:fs';
import { velSession } from './vel_session.mjs';

const [vel, baseUrl, token, home, callsFile] = process.argv.slice(2);
const calls = JSON.parse(readFileSync(callsFile, 'utf8'));

const session = velSession(vel, baseUrl, token, home);
const { client } = session;
const results = [];
let failure;
try {
  await session.connect();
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
process.stdout.write(JSON.stringify({ results, failure, stderr: session.stderr }) + '\n');
