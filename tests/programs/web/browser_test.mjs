// The browser edition in Debian's chromium, headless, driven by playwright-core (no browser
// is downloaded): the served page prepares a 306x8 drive of two partitions with two defects
// typed into its terminal, the map shows both bad tracks and their alternates beside the
// console, and the downloaded image is judged by mtools and vm7400img check, and compared
// with what the native program makes of the same drive and answers; a brought image comes
// back under its own name; a second run is stopped by Ctrl-C during the format. No request
// of the page fails.
//
// node browser_test.mjs SITE_DIR NATIVE_BIN_DIR SCREENSHOT.png
import { execFileSync, spawnSync } from "node:child_process";
import { mkdtempSync, readFileSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { basename, join, resolve } from "node:path";
import { launch, openPage, screen, serve, startDrive, typeAnswers, waitForEnd, waitForScreen }
  from "./page_driver.mjs";

const [site, binDir, screenshot] = process.argv.slice(2);
if (!site || !binDir || !screenshot) {
  console.error("usage: node browser_test.mjs SITE_DIR NATIVE_BIN_DIR SCREENSHOT.png");
  process.exit(64);
}
const bin = resolve(binDir);
const work = mkdtempSync(join(tmpdir(), "vm7400-browser-"));
let failures = 0;
function check(ok, what) {
  console.log(`${ok ? "ok  " : "FAIL"} ${what}`);
  if (!ok) failures++;
}

const kClock = "1984-03-03T14:35:42";
const kDefects = "10:2, 200:5:read";
// Unit 0 (Enter), the card's parameters (Enter), format (Enter), partitions (Enter): 150
// cylinders labelled SYS and all the rest labelled WEB; no other unit (Enter).
const kAnswers = ["", "", "", "", "150", "SYS", "", "WEB", ""];

let downloads = 0;
async function download(page, name) {
  const waiting = page.waitForEvent("download");
  await page.click(`#downloads a[download="${name}"]`);
  const file = join(work, `${++downloads}-${name}`);
  await (await waiting).saveAs(file);
  return file;
}

function mapCounts(page) {
  return page.evaluate(() => {
    const counts = {};
    for (const rect of document.querySelectorAll("#map #tracks rect")) {
      const state = rect.getAttribute("class");
      counts[state] = (counts[state] ?? 0) + 1;
    }
    return counts;
  });
}

const server = await serve(site);
const browser = await launch();
try {
  // A whole preparation.
  const page = await openPage(browser, server.url);
  const failed = [];
  page.on("response", (r) => { if (r.status() >= 400) failed.push(`${r.status()} ${r.url()}`); });
  page.on("console", (m) => { if (m.type() === "error") failed.push(m.text()); });
  check(await page.evaluate(() => crossOriginIsolated), "the page is cross-origin isolated");
  await startDrive(page, { cylinders: 306, heads: 8, defects: kDefects, clock: kClock });
  await typeAnswers(page, kAnswers);
  await waitForScreen(page, "Please boot the system.");
  await waitForEnd(page);
  const text = await screen(page);
  check(text.includes("VM7400 Hard Disk Initialization Utility"), "the banner is on the screen");
  check(/START\s+0\s+150/.test(text) && /SIZE\s+150\s+155/.test(text),
        "the summary shows partitions of 150 and 155 cylinders");
  check(await page.evaluate(() => window.vm7400.status()) === 0, "the run ended with status 0");
  const counts = await mapCounts(page);
  check(counts["bad-alternate"] === 2 && counts.alternate === 2 && counts.good === 2444,
        `the map shows two bad tracks with alternates: ${JSON.stringify(counts)}`);
  check(await page.locator("#map #partitions rect.system").count() === 10, "the map shades both system areas");
  check(await page.locator("#map #tracks title").count() === 2448, "every track of the map has its title");
  // In view at 1280x900: the terminal whole, the map beside it.
  const term = await page.locator("#terminal").boundingBox();
  const map = await page.locator("#map").boundingBox();
  check(term.y + term.height <= 900 && map.x >= term.x + term.width && map.y < term.y + term.height &&
        map.y + 100 <= 900, `the map is in view beside the console: ${JSON.stringify({ term, map })}`);
  // Zoomed twice from fit: the picture at twice its own width.
  await page.click("#zoom-in");
  await page.click("#zoom-in");
  const zoomed = await page.evaluate(() => {
    const svg = document.querySelector("#map svg");
    return { shown: svg.getBoundingClientRect().width, own: svg.viewBox.baseVal.width };
  });
  check(Math.abs(zoomed.shown - 2 * zoomed.own) < 1 &&
        (await page.textContent("#zoom-level")) === "2x", `the zoom doubles the map: ${JSON.stringify(zoomed)}`);
  await page.click("#zoom-fit");
  check((await page.textContent("#map")).includes("Unit 0"), "the map names its unit");
  await page.screenshot({ path: screenshot, fullPage: true });

  const image = await download(page, "unit0.img");
  const description = await download(page, "unit0.img.drive");
  const trace = await download(page, "unit0.trace");
  const check_ = spawnSync(join(bin, "vm7400img"), ["check", image], { encoding: "utf8" });
  check(check_.status === 0, `vm7400img check accepts the image: ${check_.stdout}${check_.stderr}`);
  execFileSync(join(bin, "vm7400img"), ["export", image, "1", join(work, "part1.img")]);
  const mdir = spawnSync("mdir", ["-i", join(work, "part1.img"), "::"], { encoding: "utf8" });
  check(mdir.status === 0 && mdir.stdout.includes("Volume in drive : is WEB"),
        `mtools reads partition 1: ${mdir.stdout}${mdir.stderr}`);
  check(failed.length === 0, `no request or script of the page failed: ${failed.join("; ")}`);

  // The same drive and answers in the native program: the same bytes.
  const native = join(work, "native");
  execFileSync("mkdir", [native]);
  const defects = kDefects.split(",").flatMap((d) => ["--defect", `0:${d.trim()}`]);
  const run = spawnSync(join(bin, "vm7400init"),
                        ["--drive", "0=unit0.img", "--geometry", "0=306x8", "--sector-size", "0=512",
                         ...defects, "--clock", kClock, "--trace", "unit0.trace"],
                        { cwd: native, input: kAnswers.join("\n") + "\n", encoding: "latin1" });
  check(run.status === 0, `the native run ended with status 0 (${run.status})`);
  for (const [file, name] of [[image, "unit0.img"], [description, "unit0.img.drive"], [trace, "unit0.trace"]])
    check(Buffer.compare(readFileSync(file), readFileSync(join(native, name))) === 0,
          `${name} is byte for byte the native program's`);
  await page.close();

  // The image and description brought back: the map from its files, and declining the unit
  // leaves every byte as it was.
  const brought = await openPage(browser, server.url);
  await brought.setInputFiles("#image-file", image);
  await brought.setInputFiles("#description-file", description);
  await brought.fill("#clock", kClock);
  await brought.click("#start");
  await brought.click("#terminal");
  await typeAnswers(brought, ["n", ""]);
  await waitForEnd(brought);
  check(await brought.evaluate(() => window.vm7400.status()) === 0, "a brought drive declined: status 0");
  const known = await mapCounts(brought);
  check(known["bad-alternate"] === 2 && known.alternate === 2 && known.good === 2444 &&
        await brought.locator("#map #partitions rect.system").count() === 10,
        `the brought drive's map comes from its files: ${JSON.stringify(known)}`);
  // Downloads named after the image brought.
  const again = await download(brought, basename(image));
  check(await brought.locator(`#downloads a[download="${basename(image)}.drive"]`).count() === 1,
        "the brought image's description downloads under its name");
  check(Buffer.compare(readFileSync(again), readFileSync(join(native, "unit0.img"))) === 0,
        "the brought drive comes back unchanged");
  await brought.close();

  // A 612x4 drive brought without its description: it has the size of the card's 306x8,
  // and its parameter sector says what it is, ahead of the form's 306x8.
  const bare = join(work, "d612.img");
  const made = spawnSync(join(bin, "vm7400init"), ["--drive", `0=${bare}`, "--geometry", "0=612x4"],
                         { input: "\ny\n\n\n\n\n\n\n\n4\n612\n\nn\nBARE\n\n" });
  check(made.status === 0, `the native program prepared a 612x4 drive (${made.status})`);
  const lost = await openPage(browser, server.url);
  await lost.setInputFiles("#image-file", bare);
  await lost.fill("#clock", kClock);
  await lost.click("#start");
  await lost.click("#terminal");
  await typeAnswers(lost, ["n", ""]);
  await waitForEnd(lost);
  check(await lost.evaluate(() => window.vm7400.status()) === 0, "a brought drive without its description declined: status 0");
  const said = await lost.textContent("#messages");
  check(said.includes("unit 0's drive is 612 cylinders x 4 heads"),
        `the drive without its description is taken as 612x4: ${said}`);
  await lost.close();

  // Ctrl-C while the card formats.
  const stopped = await openPage(browser, server.url);
  await startDrive(stopped, { cylinders: 306, heads: 8, trackTime: 5, clock: kClock });
  await typeAnswers(stopped, ["", "", ""]);
  await waitForScreen(stopped, "Formatting...");
  await stopped.waitForFunction(() => {
    const r = document.querySelectorAll("#map #tracks rect.formatted").length;
    return r > 20;
  }, null, { timeout: 60000 });
  await stopped.keyboard.press("Control+C");
  await waitForEnd(stopped, 30000);
  check(await stopped.evaluate(() => window.vm7400.status()) === 1, "Ctrl-C during the format stops the program (status 1)");
  const partial = await mapCounts(stopped);
  check(partial.formatted > 0 && partial.unformatted > 0,
        `the map shows the format stopped part way: ${JSON.stringify(partial)}`);
  check((await stopped.textContent("#state")).includes("Stopped"), "the page says the program stopped");
  await stopped.close();
} catch (error) {
  check(false, `the browser test ran to its end: ${error.stack ?? error}`);
} finally {
  await browser.close();
  server.stop();
  rmSync(work, { recursive: true, force: true });
}
console.log(failures === 0 ? "browser test passed" : `browser test: ${failures} failed`);
process.exit(failures === 0 ? 0 : 1);
