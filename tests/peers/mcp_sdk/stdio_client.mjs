// Drives `vel mcp stdio` with the official MCP TypeScript SDK client, the way
// an editor or assistant does: spawn, initialize, list the tools, call some.
// Prints what it saw as one JSON object on stdout; the calling test checks it.
//
// Usage: node stdio_client.mjs <path-to-vel> <tracker-base-url> <token> <home>

import { velSession } from './vel_session.mjs';

const [vel, baseUrl, token, home] = process.argv.slice(2);

const session = velSession(vel, baseUrl, token, home);
const { client } = session;
const report = {};
try {
  await session.connect();
  report.server = client.getServerVersion();
  report.capabilities = client.getServerCapabilities();
  report.instructionsLength = client.getInstructions()?.length ?? 0;

  const listed = await client.listTools();
  report.tools = listed.tools.map((t) => t.name);
  report.getIssueSchema = listed.tools.find((t) => t.name === 'get_issue')?.inputSchema;

  const bad = await client.callTool({ name: 'get_issue', arguments: {} });
  report.missingArgument = { isError: bad.isError, text: bad.content?.[0]?.text };

  report.calls = {};
  for (const [name, args] of [['list_boards', {}], ['get_issue', { issue_id: 'DEMO-1' }]]) {
    try {
      const result = await client.callTool({ name, arguments: args });
      report.calls[name] = { isError: result.isError, text: result.content?.[0]?.text };
    } catch (e) {
      report.calls[name] = { code: e.code, message: e.message };
    }
  }
  try {
    await client.callTool({ name: 'no_such_tool', arguments: {} });
    report.unknownTool = 'answered';
  } catch (e) {
    report.unknownTool = { code: e.code };
  }
} catch (e) {
  report.failure = String(e?.stack ?? e);
} finally {
  await client.close().catch(() => {});
}
report.stderr = session.stderr;
process.stdout.write(JSON.stringify(report) + '\n');
