// Drives the browser edition's page in Debian's chromium with playwright-core: the served
// site, the drive form, the terminal's answers. Shared by the browser test and the benchmark.
import { chromium } from "playwright-core";
import { spawn } from "node:child_process";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";

const here = dirname(fileURLToPath(import.meta.url));

// Serves SITE on a free port of 127.0.0.1; resolves to { url, stop }.
export async function serve(site) {
  const server = spawn(process.execPath, [join(here, "../../../src/programs/web/serve.mjs"), site, "0"]);
  const url = await new Promise((resolve, reject) => {
    server.stdout.on("data", (d) => { const m = /http:\/\/\S+/.exec(String(d)); if (m) resolve(m[0]); });
    server.on("exit", () => reject(new Error("the server ended")));
  });
  return { url, stop: () => server.kill() };
}

// The system's chromium (CHROMIUM overrides the path), headless.
export function launch() {
  return chromium.launch({ executablePath: process.env.CHROMIUM ?? "/usr/bin/chromium",
                           args: ["--no-sandbox"] });
}

export async function openPage(browser, url) {
  const page = await browser.newPage({ viewport: { width: 1280, height: 900 }, acceptDownloads: true });
  page.on("pageerror", (e) => console.log(`page error: ${e.message}`));
  await page.goto(url);
  return page;
}

// Fills the form for a new drive and starts the utility.
export async function startDrive(page, { cylinders, heads, defects = "", trackTime = 0, clock = "" }) {
  await page.fill("#cylinders", String(cylinders));
  await page.fill("#heads", String(heads));
  await page.fill("#defects", defects);
  await page.fill("#track-time", String(trackTime));
  await page.fill("#clock", clock);
  await page.click("#start");
  await page.click("#terminal");
}

export const screen = (page) => page.evaluate(() => window.vm7400.screen());
export const waitForScreen = (page, text, timeout = 600000) =>
  page.waitForFunction((t) => window.vm7400.screen().includes(t), text, { timeout });
export const waitForEnd = (page, timeout = 600000) =>
  page.waitForFunction(() => window.vm7400.status() !== null, null, { timeout });

// Types each answer, with Enter, once the utility asks for it: its prompt ends the screen
// (a question's "?", a value's "[default]", the Enter prompt, a label's, one partition's or
// each of several).
export async function typeAnswers(page, answers, timeout = 600000) {
  for (const answer of answers) {
    await page.waitForFunction(
      () => / \? $|\] $|formating $|label : $|partition \d : $/.test(window.vm7400.screen().trimEnd() + " "),
      null, { timeout });
    await page.keyboard.type(answer, { delay: 10 });
    const before = await screen(page);
    await page.keyboard.press("Enter");
    await page.waitForFunction((b) => window.vm7400.screen() !== b || !window.vm7400.running(), before,
                               { timeout });
  }
}
