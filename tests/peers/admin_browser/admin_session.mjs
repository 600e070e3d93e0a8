// An administrator's session on the admin pages of `vel mcp serve`, in
// headless Chromium (Debian's build, a fresh profile, the flags a container
// needs), driven by playwright-core.
//
//   node admin_session.mjs PLAN.json
//
// The plan: {"chromium": path, "base_url": the service's origin (Hub signs
// the administrator in), "artifacts": folder for screenshots,
// "new_entry": text typed into the allowlist form, "disable": the Hub id of
// the user to disable, "setting": {"key", "value"}}.
// Prints one JSON report: {"steps": [{name, status, url, ...}], "failure"}.
// A step's checks that fail end the run with "failure" set.

import { chromium } from 'playwright-core';
import fs from 'node:fs';
import http from 'node:http';
import os from 'node:os';
import path from 'node:path';

const plan = JSON.parse(fs.readFileSync(process.argv[2], 'utf8'));
const report = { steps: [], failure: null };
const profile = fs.mkdtempSync(path.join(os.tmpdir(), 'vel-admin-chromium-'));
fs.mkdirSync(plan.artifacts, { recursive: true });

function check(condition, message) {
  if (!condition) throw new Error(message);
}

// The administrator signs in as a person does: the service's sign-in sends
// the browser to Hub (the fake Hub answers at once for the signed-in person)
// and Hub back to the service, which sets the session cookie and returns to
// the admin area.
async function sign_in(context, page) {
  const response = await page.goto(`${plan.base_url}/login/start?return_to=%2Fadmin`);
  check(page.url() === `${plan.base_url}/admin`, `sign-in ended at ${page.url()} (${response && response.status()})`);
  const cookies = await context.cookies(plan.base_url);
  check(cookies.some(c => c.name === 'vel_mcp_session' && c.httpOnly && c.secure), 'no HttpOnly, Secure session cookie');
  return page;
}

async function step(page, name, response, extra = {}) {
  await page.screenshot({ path: path.join(plan.artifacts, `${report.steps.length + 1}-${name}.png`), fullPage: true });
  const entry = { name, status: response ? response.status() : null, url: page.url(), ...extra };
  report.steps.push(entry);
  return entry;
}

const cellTexts = (page, section) =>
  page.$$eval(`h2:text-is("${section}") ~ table >> nth=0 >> tbody tr`, rows =>
    rows.map(r => Array.from(r.querySelectorAll('td')).map(td => td.textContent.trim())));

// A page on another origin of the same site (another port of the loopback
// address), whose form posts to the admin area with the page's real token:
// only the Origin check can stop it.
async function crossSitePage(token) {
  const server = http.createServer((req, res) => {
    res.setHeader('Content-Type', 'text/html; charset=utf-8');
    res.end(`<!DOCTYPE html><title>elsewhere</title>
<form method="post" action="${plan.base_url}/admin/allowlist/add">
<input type="hidden" name="csrf_token" value="${token}">
<input type="hidden" name="entry" value="planted-by-another-site">
<button type="submit">Win a prize</button></form>`);
  });
  await new Promise(resolve => server.listen(0, '127.0.0.1', resolve));
  return server;
}

let browser;
let elsewhere;
try {
  browser = await chromium.launchPersistentContext(profile, {
    executablePath: plan.chromium,
    headless: true,
    args: ['--no-sandbox', '--headless=new', '--disable-gpu', '--disable-dev-shm-usage'],
    viewport: { width: 1100, height: 900 },
  });
  const page = await sign_in(browser, browser.pages()[0] ?? await browser.newPage());

  let response = await page.goto(`${plan.base_url}/admin`);
  check(response.status() === 200, `GET /admin answered ${response.status()}`);
  const token = await page.inputValue('form[action="/admin/allowlist/add"] input[name="csrf_token"]');
  await step(page, 'dashboard', response, {
    signed_in_as: await page.textContent('p.muted .primary'),
    users: await cellTexts(page, 'Users'),
  });

  await page.fill('form[action="/admin/allowlist/add"] input[name="entry"]', plan.new_entry);
  [response] = await Promise.all([page.waitForNavigation(), page.click('form[action="/admin/allowlist/add"] button')]);
  await step(page, 'allowlist-added', response, { allowlist: await cellTexts(page, 'Allowlist') });

  const added = page.locator('tr', { has: page.locator('code', { hasText: plan.new_entry.trim() }) });
  [response] = await Promise.all([page.waitForNavigation(), added.locator('button:text-is("Remove")').click()]);
  await step(page, 'allowlist-removed', response, { allowlist: await cellTexts(page, 'Allowlist') });

  const target = page.locator('tr', { has: page.locator('code', { hasText: plan.disable }) });
  [response] = await Promise.all([page.waitForNavigation(), target.locator('button').click()]);
  await step(page, 'user-disabled', response, { users: await cellTexts(page, 'Users') });

  await page.fill('form[action="/admin/settings"] input[name="key"]', plan.setting.key);
  await page.fill('form[action="/admin/settings"] input[name="value"]', plan.setting.value);
  [response] = await Promise.all([page.waitForNavigation(), page.click('form[action="/admin/settings"] button')]);
  await step(page, 'setting-saved', response, { settings: await cellTexts(page, 'Settings') });

  elsewhere = await crossSitePage(token);
  const other = await browser.newPage();
  await other.goto(`http://127.0.0.1:${elsewhere.address().port}/`);
  [response] = await Promise.all([other.waitForNavigation(), other.click('button')]);
  await step(other, 'cross-site-refused', response, { message: await other.textContent('.card p') });

  response = await page.goto(`${plan.base_url}/admin`);
  await step(page, 'dashboard-after', response, { allowlist: await cellTexts(page, 'Allowlist') });
} catch (error) {
  report.failure = String(error && error.stack || error);
} finally {
  if (elsewhere) elsewhere.close();
  if (browser) await browser.close().catch(() => {});
  fs.rmSync(profile, { recursive: true, force: true });
}
process.stdout.write(JSON.stringify(report));
