// The browser edition beside the native program: a whole preparation of a new 1023x8 drive
// in each, with the same answers, in turn (native, browser, native, ...). The native process
// is timed from start to end with its answers piped in; the browser's run from its start to
// its end (the drive's making included) less the time its questions waited for the answers
// typed into the terminal. Prints min/median/max of both and of their ratio, pair by pair.
//
// node bench/web_benchmark.mjs SITE_DIR NATIVE_BIN_DIR [REPETITIONS]
import { spawnSync } from "node:child_process";
import { mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join, resolve } from "node:path";
import { launch, openPage, serve, startDrive, typeAnswers, waitForEnd }
  from "../tests/programs/web/page_driver.mjs";

const [site, binDir, repetitionsText = "5"] = process.argv.slice(2);
const repetitions = Number(repetitionsText);
if (!site || !binDir || !(repetitions >= 1)) {
  console.error("usage: node bench/web_benchmark.mjs SITE_DIR NATIVE_BIN_DIR [REPETITIONS]");
  process.exit(64);
}
const clock = "1984-03-03T14:35:42";
// Unit 0, new parameters: seven defaults, 8 heads, 1023 cylinders; format; one partition.
const answers = ["", "y", "", "", "", "", "", "", "", "8", "1023", "", "n", "BENCH", ""];

function nativeRun() {
  const work = mkdtempSync(join(tmpdir(), "vm7400-web-bench-"));
  const started = process.hrtime.bigint();
  const run = spawnSync(resolve(binDir, "vm7400init"),
                        ["--drive", "0=d.img", "--geometry", "0=1023x8", "--clock", clock],
                        { cwd: work, input: answers.join("\n") + "\n" });
  const seconds = Number(process.hrtime.bigint() - started) / 1e9;
  rmSync(work, { recursive: true, force: true });
  if (run.status !== 0) throw new Error(`the native run ended with status ${run.status}`);
  return seconds;
}

async function browserRun(browser, url) {
  const page = await openPage(browser, url);
  const started = Date.now();
  await startDrive(page, { cylinders: 1023, heads: 8, clock });
  await typeAnswers(page, answers);
  await waitForEnd(page);
  const wall = (Date.now() - started) / 1000;
  const status = await page.evaluate(() => window.vm7400.status());
  const busy = (await page.evaluate(() => window.vm7400.busyMs())) / 1000;
  await page.close();
  if (status !== 0) throw new Error(`the browser run ended with status ${status}`);
  return { busy, wall };
}

const spread = (values, digits = 3) => {
  const sorted = [...values].sort((a, b) => a - b);
  const middle = sorted.length % 2 ? sorted[(sorted.length - 1) / 2]
                                   : (sorted[sorted.length / 2 - 1] + sorted[sorted.length / 2]) / 2;
  return [sorted[0], middle, sorted[sorted.length - 1]].map((v) => v.toFixed(digits)).join("/");
};

const server = await serve(site);
const browser = await launch();
const natives = [], browsers = [], walls = [];
try {
  for (let i = 0; i < repetitions; ++i) {
    natives.push(nativeRun());
    const { busy, wall } = await browserRun(browser, server.url);
    browsers.push(busy);
    walls.push(wall);
  }
} finally {
  await browser.close();
  server.stop();
}
const ratios = browsers.map((b, i) => b / natives[i]);
console.log("   drive   edition   run s min/median/max   browser/native min/median/max");
console.log(`1023x8    native   ${spread(natives).padStart(20)}`);
console.log(`1023x8    browser  ${spread(browsers).padStart(20)}   ${spread(ratios, 2).padStart(20)}`);
console.log(`(${repetitions} runs each, in turn: the native process from start to end with its
answers piped in; the browser's run from its start to its end less the time its questions
waited for the typed answers; the page took ${spread(walls, 1)} s in all with the typing
and the worker's start)`);
