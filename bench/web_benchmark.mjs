// The browser edition beside the native program: one whole preparation of a new 1023x8
// drive in each, with the same answers. The native process is timed from start to end with
// its answers piped in; the browser's run from its start to its end (the drive's making
// included) less the time its questions waited for the answers typed into the terminal.
// Prints both times and their ratio, from one run.
//
// node bench/web_benchmark.mjs SITE_DIR NATIVE_BIN_DIR
import { spawnSync } from "node:child_process";
import { mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join, resolve } from "node:path";
import { launch, openPage, serve, startDrive, typeAnswers, waitForEnd }
  from "../tests/programs/web/page_driver.mjs";

const [site, binDir] = process.argv.slice(2);
if (!site || !binDir) {
  console.error("usage: node bench/web_benchmark.mjs SITE_DIR NATIVE_BIN_DIR");
  process.exit(64);
}
const clock = "1984-03-03T14:35:42";
// Unit 0, new parameters: seven defaults, 8 heads, 1023 cylinders; format; one partition.
const answers = ["", "y", "", "", "", "", "", "", "", "8", "1023", "", "n", "BENCH", ""];

const work = mkdtempSync(join(tmpdir(), "vm7400-web-bench-"));
const started = process.hrtime.bigint();
const native = spawnSync(resolve(binDir, "vm7400init"),
                         ["--drive", "0=d.img", "--geometry", "0=1023x8", "--clock", clock],
                         { cwd: work, input: answers.join("\n") + "\n" });
const nativeSeconds = Number(process.hrtime.bigint() - started) / 1e9;
rmSync(work, { recursive: true, force: true });
if (native.status !== 0) {
  console.error(`the native run ended with status ${native.status}`);
  process.exit(1);
}

const server = await serve(site);
const browser = await launch();
const page = await openPage(browser, server.url);
const browserStarted = Date.now();
await startDrive(page, { cylinders: 1023, heads: 8, clock });
await typeAnswers(page, answers);
await waitForEnd(page);
const wallSeconds = (Date.now() - browserStarted) / 1000;
const status = await page.evaluate(() => window.vm7400.status());
const browserSeconds = (await page.evaluate(() => window.vm7400.busyMs())) / 1000;
await browser.close();
server.stop();
if (status !== 0) {
  console.error(`the browser run ended with status ${status}`);
  process.exit(1);
}
console.log("   drive   edition   run s   browser/native");
console.log(`1023x8    native   ${nativeSeconds.toFixed(3).padStart(6)}`);
console.log(`1023x8    browser  ${browserSeconds.toFixed(3).padStart(6)}   ${(browserSeconds / nativeSeconds).toFixed(2)}`);
console.log(`(one run each: the native process from start to end with its answers piped in; the
browser's run from its start to its end less the time its questions waited for the typed
answers; the page took ${wallSeconds.toFixed(1)} s in all with the typing and the worker's start)`);
