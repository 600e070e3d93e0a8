// Runs mcp-remote against a service URL as a desktop MCP client does (over
// its standard input and output), with the stand-in browser of bin/ doing the
// sign-in and consent: initialize, tools/list, one tools/call. Prints one JSON
// report: {"answers": {id: message}, "stderr": text, "failure"}.
//
//   node session.mjs PLAN.json
//
// The plan: {"url": the service's /mcp, "callback_port": a free port,
// "home": a fresh folder for mcp-remote's stored tokens, "browser_log": file,
// "call": {"name", "arguments"}}.
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
const plan = JSON.parse(fs.readFileSync(process.argv[2], 'utf8'));
const report = { answers: {}, stderr: '', failure: null };
const standIn = path.join(here, 'bin', 'xdg-open');
const child = spawn(process.execPath,
  [path.join(here, 'node_modules/mcp-remote/dist/proxy.js'), plan.url, String(plan.callback_port)], {
    env: {
      ...process.env, HOME: plan.home, BROWSER: standIn, PATH: `${path.join(here, 'bin')}:${process.env.PATH}`,
      VEL_BROWSER_LOG: plan.browser_log, MCP_REMOTE_CONFIG_DIR: path.join(plan.home, '.mcp-auth'),
    },
    stdio: ['pipe', 'pipe', 'pipe'],
  });
child.stderr.on('data', (chunk) => { report.stderr += chunk; });
const waiting = new Map();
let buffered = '';
child.stdout.on('data', (chunk) => {
  buffered += chunk;
  for (let end; (end = buffered.indexOf('\n')) >= 0;) {
    const line = buffered.slice(0, end);
    buffered = buffered.slice(end + 1);
    if (!line.trim()) continue;
    const message = JSON.parse(line);
    if (message.id !== undefined && waiting.has(message.id)) {
      report.answers[message.id] = message;
      waiting.get(message.id)(message);
    }
  }
});
const send = (message) => child.stdin.write(JSON.stringify(message) + '\n');
const request = (id, method, params) => new Promise((resolve) => {
  waiting.set(id, resolve);
  send({ jsonrpc: '2.0', id, method, params });
});

const timer = setTimeout(() => {
  report.failure = 'no answer within 60 s';
  finish();
}, 60000);
function finish() {
  clearTimeout(timer);
  child.kill('SIGTERM');
  process.stdout.write(JSON.stringify(report));
  process.exit(0);
}

try {
  await request(1, 'initialize',
    { protocolVersion: '2025-11-25', capabilities: {}, clientInfo: { name: 'mcp-remote-e2e', version: '1' } });
  send({ jsonrpc: '2.0', method: 'notifications/initialized' });
  await request(2, 'tools/list', {});
  await request(3, 'tools/call', plan.call);
} catch (error) {
  report.failure = String(error && error.stack || error);
}
finish();
