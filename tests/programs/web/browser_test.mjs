// The browser edition in Debian's chromium, headless, driven by playwright-core (no browser
// is downloaded): the served page prepares a 306x8 drive of two partitions with two defects
// typed into its terminal, the map shows both bad tracks and their alternates beside the
// console, and the downloaded image is judged by mtools and vm7400img check, and compared
// with what the native program makes of the same drive and answers; a brought image comes
// back under its own name; a second run is stopped by Ctrl-C during the format. The Files
// panel adds files and a directory to the prepared drive, which vm7400img, mtools and
// fsck.fat then judge. No request of the page fails.
//
// node browser_test.mjs SITE_DIR NATIVE_BIN_DIR SCREENSHOT.png
import { execFileSync, spawnSync } from "node:child_process";
import { copyFileSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from "node:fs";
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
  const image = await download(page, "unit0.img");
  const description = await download(page, "unit0.img.drive");
  const trace = await download(page, "unit0.trace");

  // The Files panel: two files into partition 1, one dropped and one picked, a directory
  // made, a name refused; the drive downloaded after, and judged natively.
  await page.waitForFunction(() => window.vm7400.filesShown(), null, { timeout: 60000 });
  check(await page.locator("#files-tabs button").count() === 2, "the Files panel has a tab for each partition");
  await page.click('#files-tabs button[data-partition="1"]');
  await page.waitForFunction(() => window.vm7400.filesShown() &&
                             document.getElementById("files-path").textContent.startsWith("Partition 1"));
  const freeBefore = await page.textContent("#files-free");
  const readme = Buffer.from("Put on the drive in the browser.\r\n".repeat(40));
  // Over cylinder 200 head 5, a bad track whose blocks lie on its alternate.
  const data = Buffer.alloc(3800000);
  for (let i = 0; i < data.length; i++) data[i] = (i * 7919 + (i >> 8)) & 0xFF;
  const dataFile = join(work, "DATA.BIN");
  writeFileSync(dataFile, data);
  // A drop onto the panel, as a file dragged from the desktop gives it.
  const dropped = await page.evaluateHandle((text) => {
    const transfer = new DataTransfer();
    transfer.items.add(new File([text], "readme.txt", { lastModified: new Date(1984, 2, 3, 14, 35, 42).getTime() }));
    return transfer;
  }, readme.toString("latin1"));
  await page.dispatchEvent("#files", "drop", { dataTransfer: dropped });
  await page.waitForSelector('#files-list tr[data-name="README.TXT"]');
  await page.setInputFiles("#files-pick", dataFile);
  await page.waitForSelector('#files-list tr[data-name="DATA.BIN"]');
  await page.fill("#files-dirname", "games");
  await page.click("#files-mkdir");
  await page.waitForSelector('#files-list tr[data-name="GAMES"]');
  const rows = await page.$$eval("#files-list tbody tr", (trs) => trs.map((tr) => tr.textContent));
  check(rows.some((r) => r.includes("README.TXT") && r.includes(readme.length.toLocaleString("en-US"))) &&
        rows.some((r) => r.includes("DATA.BIN") && r.includes("3,800,000")) &&
        rows.some((r) => r.includes("GAMES") && r.includes("<DIR>")),
        `the panel lists both files with their sizes and the directory: ${JSON.stringify(rows)}`);
  const freeAfter = await page.textContent("#files-free");
  check(freeAfter !== freeBefore && /free of/.test(freeAfter), `the free space follows: ${freeBefore} -> ${freeAfter}`);
  // A name no short name can be: refused in the panel with the module's words, nothing added.
  const longName = join(work, "toolongname.txt");
  writeFileSync(longName, "x");
  await page.setInputFiles("#files-pick", longName);
  await page.waitForSelector("#files-said.refused");
  const refusal = await page.textContent("#files-said");
  check(refusal === "unit0.img: partition 1: 'toolongname.txt': more than 8 characters before the dot",
        `the panel says why a name is refused: ${refusal}`);
  check(await page.locator("#files-list tbody tr").count() === 3, "the refused file is not listed");
  // Into the directory and out again: a file put there.
  await page.click('#files-list tr[data-name="GAMES"] a');
  await page.waitForFunction(() => window.vm7400.filesShown() &&
                             document.getElementById("files-path").textContent === "Partition 1: /GAMES");
  const inner = join(work, "INNER.TXT");
  writeFileSync(inner, "three levels down\n");
  await page.setInputFiles("#files-pick", inner);
  await page.waitForSelector('#files-list tr[data-name="INNER.TXT"]');
  await page.click('#files-list tr[data-name=".."] a');
  await page.waitForFunction(() => window.vm7400.filesShown() &&
                             document.getElementById("files-path").textContent === "Partition 1: /");
  // A file deleted: gone from the listing, its space free again.
  const freeHere = await page.textContent("#files-free");
  const gone = join(work, "GONE.TMP");
  writeFileSync(gone, Buffer.alloc(20000, 0x47));
  await page.setInputFiles("#files-pick", gone);
  await page.waitForSelector('#files-list tr[data-name="GONE.TMP"]');
  check((await page.textContent("#files-free")) !== freeHere, "the added file takes space");
  await page.click('#files-list tr[data-name="GONE.TMP"] button.delete');
  await page.waitForSelector('#files-list tr[data-name="GONE.TMP"]', { state: "detached" });
  await page.waitForFunction(() => window.vm7400.filesShown());
  check((await page.textContent("#files-free")) === freeHere, "a deleted file's space is free again");
  // Each file a download: the file back byte for byte.
  const waitingFile = page.waitForEvent("download");
  await page.click('#files-list tr[data-name="DATA.BIN"] a.get');
  const gotFile = join(work, "got-DATA.BIN");
  await (await waitingFile).saveAs(gotFile);
  check(Buffer.compare(readFileSync(gotFile), data) === 0, "a file downloads from the panel byte for byte");

  // The drive as the panel left it.
  await page.waitForFunction(() => window.vm7400.filesShown());
  const changed = await download(page, "unit0.img");
  // With its description beside it: the drive's alternates are there.
  copyFileSync(description, `${changed}.drive`);
  const vm7400img = join(bin, "vm7400img");
  const judged = spawnSync(vm7400img, ["check", changed], { encoding: "utf8" });
  check(judged.status === 0, `vm7400img check accepts the drive the panel changed: ${judged.stdout}${judged.stderr}`);
  for (const [name, bytes] of [["README.TXT", readme], ["DATA.BIN", data]]) {
    const got = spawnSync(vm7400img, ["get", changed, `1:/${name}`, "-"], { maxBuffer: 1 << 26 });
    check(got.status === 0 && Buffer.compare(got.stdout, bytes) === 0,
          `vm7400img get returns ${name} byte for byte (${got.status}): ${got.stderr}`);
  }
  const innerGot = spawnSync(vm7400img, ["get", changed, "1:GAMES/INNER.TXT", "-"], { encoding: "utf8" });
  check(innerGot.status === 0 && innerGot.stdout === "three levels down\n",
        `vm7400img get returns the file put into GAMES: ${innerGot.stderr}`);
  const listing = spawnSync(vm7400img, ["ls", changed, "1:/"], { encoding: "utf8" });
  check(/^3 entries/m.test(listing.stdout) && /^GAMES\s+<DIR>/m.test(listing.stdout) && /^README\.TXT\s+\d+\s+1984-03-03 14:35:42/m.test(listing.stdout),
        `vm7400img ls shows the directory and the dropped file's date: ${listing.stdout}${listing.stderr}`);
  const exported = join(work, "changed-part1.img");
  execFileSync(vm7400img, ["export", changed, "1", exported]);
  const mtype = spawnSync("mtype", ["-i", exported, "::/DATA.BIN"], { maxBuffer: 1 << 26 });
  check(mtype.status === 0 && Buffer.compare(mtype.stdout, data) === 0, "mtools reads DATA.BIN from the export");
  const fsck = spawnSync("fsck.fat", ["-n", exported], { encoding: "utf8" });
  check(fsck.status === 0, `fsck.fat passes the exported partition: ${fsck.stdout}${fsck.stderr}`);
  // The pointer on DATA.BIN marks the tracks that hold its clusters: those mtools finds in
  // the export, placed on the drive by the unit's layout that vm7400img info gives.
  const info = JSON.parse(execFileSync(vm7400img, ["info", changed, "--json"], { encoding: "utf8" }));
  const p1 = info.partitions[1];
  const shown = spawnSync("mshowfat", ["-i", exported, "::/DATA.BIN"], { encoding: "utf8" }).stdout;
  const expected = new Set();
  for (const [, from, to] of shown.matchAll(/<(\d+)(?:-(\d+))?>/g))
    for (let cluster = Number(from); cluster <= Number(to ?? from); cluster++)
      for (let s = 0; s < p1.sectors_per_cluster; s++) {
        const block = p1.start_block + p1.data_start + (cluster - 2) * p1.sectors_per_cluster + s;
        const track = Math.floor(block / info.geometry.sectors_per_track);
        let at = { cylinder: Math.floor(track / info.card.heads), head: track % info.card.heads };
        const moved = info.bad_tracks.recovered.find((a) => a.cylinder === at.cylinder && a.head === at.head);
        if (moved) at = moved.alternate;
        expected.add(`cylinder ${at.cylinder}, head ${at.head}`);
      }
  // A window tall enough for the whole page: the screenshot moves nothing under the pointer.
  await page.setViewportSize({ width: 1280, height: 1400 });
  await page.hover('#files-list tr[data-name="DATA.BIN"]');
  const marked = await page.$$eval("#map rect.file-track title", (ts) => ts.map((t) => t.textContent.split(":")[0]));
  check(expected.has("cylinder 305, head 7") && !expected.has("cylinder 200, head 5") &&
        marked.length === expected.size && marked.every((m) => expected.has(m)),
        `the map marks DATA.BIN's ${expected.size} tracks, an alternate among them: ${marked.length} marked (mtools: ${shown.trim()})`);
  await page.screenshot({ path: screenshot, fullPage: true }); // the panel, DATA.BIN marked
  await page.hover("#files h2");
  check(await page.locator("#map rect.file-track").count() === 0, "the marks go with the pointer");

  // The partition's image and the MBR disk from the panel: what export makes.
  const waitingPart = page.waitForEvent("download");
  await page.click("#files-export");
  const part = await waitingPart;
  const partFile = join(work, "page-part1.img");
  await part.saveAs(partFile);
  check(part.suggestedFilename() === "unit0-part1.img" &&
        Buffer.compare(readFileSync(partFile), readFileSync(exported)) === 0,
        `the panel's partition image is export's (${part.suggestedFilename()})`);
  const waitingDisk = page.waitForEvent("download");
  await page.click("#files-disk");
  const disk = await waitingDisk;
  const diskFile = join(work, "page-disk.img");
  await disk.saveAs(diskFile);
  const nativeDisk = join(work, "native-disk.img");
  execFileSync(vm7400img, ["export", changed, "--all", nativeDisk]);
  check(Buffer.compare(readFileSync(diskFile), readFileSync(nativeDisk)) === 0, "the panel's MBR disk is export --all's");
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
  await brought.waitForFunction(() => window.vm7400.filesShown(), null, { timeout: 60000 });
  check(await brought.locator("#files-tabs button").count() === 2 &&
        await brought.locator("#files-list tbody tr").count() === 0,
        "the brought drive's partitions are in the Files panel");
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
