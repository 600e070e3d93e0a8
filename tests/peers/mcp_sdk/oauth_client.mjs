// Connects to an MCP service the way an assistant that knows only the
// service's URL does, with the official MCP TypeScript SDK's OAuth client:
// discovery, dynamic registration, the user's sign-in and consent in a
// browser (played here: it follows redirects with a cookie jar, reads the
// consent form and posts it), the code exchange, tool calls with the token,
// and a refresh once the access token stops working. Then it presents the
// refresh token that was rotated away at once, as a client that lost the
// refresh's answer would, and tries the newest access token again. Prints
// one JSON report on stdout.
//
// Usage: node oauth_client.mjs <plan.json>
// Plan: {"url": ".../mcp", "redirectUrl": "http://127.0.0.1:<port>/callback",
//        "calls": [{"name", "arguments"}]}
// Report: {client, browser (each step's {method, url, status}), consentPage
//   ({clientName, redirectShown, fields}), scopeAsked, tokensAfterLogin,
//   tools, calls, refreshed, callsAfterRefresh, reuse ({status, error,
//   sameRefreshToken}), afterReuse ({status}), failure}.

import { readFileSync } from 'node:fs';
import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StreamableHTTPClientTransport } from '@modelcontextprotocol/sdk/client/streamableHttp.js';
import { UnauthorizedError } from '@modelcontextprotocol/sdk/client/auth.js';

const plan = JSON.parse(readFileSync(process.argv[2], 'utf8'));
const serviceUrl = new URL(plan.url);
const report = { browser: [] };

// The assistant's store of what it learnt: in memory.
class MemoryProvider {
  constructor() {
    this.stored = {};
  }
  get redirectUrl() {
    return plan.redirectUrl;
  }
  get clientMetadata() {
    return {
      client_name: 'velmora SDK OAuth test',
      redirect_uris: [plan.redirectUrl],
      grant_types: ['authorization_code', 'refresh_token'],
      response_types: ['code'],
      token_endpoint_auth_method: 'none',
    };
  }
  state() {
    this.stored.state = `state-${Math.random().toString(36).slice(2)}`;
    return this.stored.state;
  }
  clientInformation() {
    return this.stored.client;
  }
  saveClientInformation(info) {
    this.stored.client = info;
  }
  tokens() {
    return this.stored.tokens;
  }
  saveTokens(tokens) {
    this.stored.history = [...(this.stored.history ?? []), tokens];
    this.stored.tokens = tokens;
  }
  redirectToAuthorization(url) {
    this.stored.authorizationUrl = url;
  }
  saveCodeVerifier(verifier) {
    this.stored.verifier = verifier;
  }
  codeVerifier() {
    return this.stored.verifier;
  }
}

// The browser: one cookie jar per origin, redirects followed by hand.
const jar = new Map();
function cookieFor(url) {
  return jar.get(new URL(url).origin);
}
function keepCookie(url, response) {
  const set = response.headers.get('set-cookie');
  if (set) jar.set(new URL(url).origin, set.split(';')[0]);
}
async function browse(method, url, body) {
  const headers = {};
  const cookie = cookieFor(url);
  if (cookie) headers.Cookie = cookie;
  if (body !== undefined) {
    headers['Content-Type'] = 'application/x-www-form-urlencoded';
    headers.Origin = new URL(url).origin;
  }
  const response = await fetch(url, { method, headers, body, redirect: 'manual' });
  keepCookie(url, response);
  report.browser.push({ method, url: String(url), status: response.status });
  return response;
}
function decodeHtml(text) {
  return text
    .replaceAll('&quot;', '"')
    .replaceAll('&#x27;', "'")
    .replaceAll('&lt;', '<')
    .replaceAll('&gt;', '>')
    .replaceAll('&amp;', '&');
}

// Follows the sign-in from the authorization URL to the redirect back to the
// client, answering the consent page; returns the URL the client receives.
async function signInAndConsent(authorizationUrl) {
  let url = new URL(authorizationUrl);
  for (let step = 0; step < 10; step++) {
    if (String(url).startsWith(plan.redirectUrl)) return url;
    const response = await browse('GET', url);
    if (response.status === 302) {
      url = new URL(response.headers.get('location'), url);
      continue;
    }
    const page = await response.text();
    if (response.status !== 200) throw new Error(`browser got ${response.status} at ${url}: ${page}`);
    const form = page.match(/<form method="post" action="([^"]*)">([\s\S]*?)<\/form>/);
    if (!form) throw new Error(`no consent form at ${url}: ${page}`);
    const fields = [...form[2].matchAll(/<input type="hidden" name="([^"]*)" value="([^"]*)">/g)].map((m) => [
      decodeHtml(m[1]),
      decodeHtml(m[2]),
    ]);
    report.consentPage = {
      clientName: page.match(/<span class="primary">([^<]*)<\/span>/)?.[1],
      redirectShown: decodeHtml(page.match(/Your answer goes to <code>([^<]*)<\/code>/)?.[1] ?? ''),
      fields: fields.map(([name]) => name),
      cacheControl: response.headers.get('cache-control'),
    };
    const body = new URLSearchParams([...fields, ['consent', 'granted']]).toString();
    const posted = await browse('POST', new URL(form[1], url), body);
    if (posted.status !== 302) throw new Error(`consent answered ${posted.status}: ${await posted.text()}`);
    return new URL(posted.headers.get('location'), url);
  }
  throw new Error('too many redirects');
}

async function callAll(client) {
  const out = [];
  for (const { name, arguments: args } of plan.calls ?? []) {
    try {
      const r = await client.callTool({ name, arguments: args ?? {} });
      out.push({ name, isError: r.isError ?? false, text: r.content?.[0]?.text ?? '' });
    } catch (e) {
      out.push({ name, code: e.code, message: e.message });
    }
  }
  return out;
}

async function connect(provider) {
  const client = new Client({ name: 'velmora-sdk-oauth-test', version: '1.0.0' });
  const transport = new StreamableHTTPClientTransport(serviceUrl, { authProvider: provider });
  await client.connect(transport);
  return { client, transport };
}

const provider = new MemoryProvider();
try {
  // First contact: 401, discovery, registration, then the browser is sent off.
  const transport = new StreamableHTTPClientTransport(serviceUrl, { authProvider: provider });
  const first = new Client({ name: 'velmora-sdk-oauth-test', version: '1.0.0' });
  try {
    await first.connect(transport);
    throw new Error('connected without authorization');
  } catch (e) {
    if (!(e instanceof UnauthorizedError)) throw e;
  }
  report.client = provider.stored.client;
  report.scopeAsked = provider.stored.authorizationUrl.searchParams.get('scope');
  const back = await signInAndConsent(provider.stored.authorizationUrl);
  report.stateReturned = back.searchParams.get('state') === provider.stored.state;
  const code = back.searchParams.get('code');
  if (!code) throw new Error(`no code: ${back}`);
  await transport.finishAuth(code);
  report.tokensAfterLogin = Object.keys(provider.stored.tokens);

  let session = await connect(provider);
  report.tools = (await session.client.listTools()).tools.length;
  report.calls = await callAll(session.client);
  await session.client.close();

  // The access token stops working (as when it expires): the SDK refreshes
  // with its refresh token and goes on.
  const loginPair = provider.stored.tokens;
  provider.stored.tokens = { ...loginPair, access_token: 'expired-access-token' };
  session = await connect(provider);
  report.refreshed = provider.stored.tokens.refresh_token !== loginPair.refresh_token;
  report.callsAfterRefresh = await callAll(session.client);
  await session.client.close();

  // The refresh token rotated away comes back at once (a client's retry of
  // an answer it lost): its successor is handed out again, and nothing else
  // is touched (the newest access token works).
  const tokenUrl = new URL('/token', serviceUrl);
  const reuse = await fetch(tokenUrl, {
    method: 'POST',
    headers: { 'Content-Type': 'application/x-www-form-urlencoded' },
    body: new URLSearchParams({
      grant_type: 'refresh_token',
      refresh_token: loginPair.refresh_token,
      client_id: provider.stored.client.client_id,
    }).toString(),
  });
  const reuseBody = await reuse.json();
  report.reuse = {
    status: reuse.status,
    error: reuseBody.error,
    sameRefreshToken: reuseBody.refresh_token === provider.stored.tokens.refresh_token,
  };
  const after = await fetch(serviceUrl, {
    method: 'POST',
    headers: {
      Authorization: `Bearer ${provider.stored.tokens.access_token}`,
      'Content-Type': 'application/json',
      Accept: 'application/json, text/event-stream',
    },
    body: JSON.stringify({
      jsonrpc: '2.0',
      id: 1,
      method: 'initialize',
      params: { protocolVersion: '2025-11-25', capabilities: {}, clientInfo: { name: 'x', version: '1' } },
    }),
  });
  report.afterReuse = { status: after.status };
} catch (e) {
  report.failure = String(e?.stack ?? e);
}
process.stdout.write(JSON.stringify(report) + '\n');
