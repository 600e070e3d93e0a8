// One SDK client session with `vel mcp stdio` configured for a tracker, its
// stderr collected for the report the calling test reads.

import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StdioClientTransport } from '@modelcontextprotocol/sdk/client/stdio.js';

export function velSession(vel, baseUrl, token, home) {
  const transport = new StdioClientTransport({
    command: vel,
    args: ['mcp', 'stdio'],
    env: { HOME: home, XDG_CONFIG_HOME: `${home}/.config`, YOUTRACK_BASE_URL: baseUrl, YOUTRACK_TOKEN: token },
    stderr: 'pipe',
  });
  const session = {
    client: new Client({ name: 'velmora-sdk-test', version: '1.0.0' }),
    stderr: '',
    connect: () => session.client.connect(transport),
  };
  transport.stderr?.on('data', (chunk) => { session.stderr += chunk; });
  return session;
}
