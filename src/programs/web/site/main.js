// The page of the browser edition: the terminal, the drive form, the worker that runs the
// utility, the surface map, the downloads and the Files panel.
"use strict";

const kRingSize = 4096;
const shared = new SharedArrayBuffer(16 + kRingSize);
const control = new Int32Array(shared, 0, 4); // written, taken, interrupt
const ring = new Uint8Array(shared, 16, kRingSize);

const term = new Terminal({ cols: 80, rows: 25, convertEol: true, scrollback: 0,
                            fontFamily: "monospace", fontSize: 15 });
term.open(document.getElementById("terminal"));

let running = false;
let status = null;
let busyMs = null; // the run's time less the time at questions
const mapText = new TextDecoder(); // the map comes as the bytes of its SVG

// Keys go to the worker through the ring; Ctrl-C raises the interrupt flag instead.
function sendKeys(text) {
  if (!running) return;
  for (const ch of text) {
    const code = ch.charCodeAt(0);
    if (code === 3) {
      Atomics.store(control, 2, 1);
    } else if (code < 256) {
      const written = Atomics.load(control, 0);
      if (written - Atomics.load(control, 1) >= kRingSize) continue; // full: the key is lost
      ring[written % kRingSize] = code;
      Atomics.store(control, 0, written + 1);
    }
  }
  Atomics.notify(control, 0);
}
term.onData(sendKeys);

function say(text) { document.getElementById("state").textContent = text; }

function message(text) {
  const li = document.createElement("li");
  li.textContent = text;
  document.getElementById("messages").appendChild(li);
}

function parseDefects(text, unit) {
  const options = [];
  for (const item of text.split(",").map((s) => s.trim()).filter((s) => s)) {
    if (!/^\d+:\d+(:read|:write)?$/.test(item)) throw new Error(`defect "${item}" is not CYL:HEAD[:read|:write]`);
    options.push("--defect", `${unit}:${item}`);
  }
  return options;
}

async function fileBytes(input) {
  const file = input.files[0];
  return file ? new Uint8Array(await file.arrayBuffer()) : null;
}

// The map's zoom: 0 fits the whole map to its box, otherwise pixels per pixel of the map.
const kZooms = [0, 1, 2, 4, 8];
let zoom = 0;
function applyZoom() {
  const svg = document.querySelector("#map svg");
  document.getElementById("zoom-level").textContent = zoom === 0 ? "fit" : `${zoom}x`;
  if (!svg) return;
  const width = svg.viewBox.baseVal.width;
  svg.style.width = zoom === 0 ? "100%" : `${width * zoom}px`;
  svg.style.height = "auto";
}
function stepZoom(step) {
  const at = kZooms.indexOf(zoom);
  zoom = kZooms[Math.min(kZooms.length - 1, Math.max(0, at + step))];
  applyZoom();
}
document.getElementById("zoom-in").addEventListener("click", () => stepZoom(1));
document.getElementById("zoom-out").addEventListener("click", () => stepZoom(-1));
document.getElementById("zoom-fit").addEventListener("click", () => { zoom = 0; applyZoom(); });

// A download link; one of the same name already there is replaced in its place.
function offerDownload(name, bytes, type) {
  const link = document.createElement("a");
  link.href = URL.createObjectURL(new Blob([bytes], { type }));
  link.download = name;
  link.textContent = `Download ${name} (${bytes.length.toLocaleString()} bytes)`;
  const downloads = document.getElementById("downloads");
  const old = [...downloads.children].find((a) => a.download === name);
  if (old) {
    URL.revokeObjectURL(old.href);
    old.replaceWith(link);
  } else {
    downloads.appendChild(link);
  }
}

// Saves bytes under a name at once, as a click on a download link would.
function saveBytes(name, bytes) {
  const link = document.createElement("a");
  link.href = URL.createObjectURL(new Blob([bytes], { type: "application/octet-stream" }));
  link.download = name;
  document.body.appendChild(link);
  link.click();
  link.remove();
  setTimeout(() => URL.revokeObjectURL(link.href), 60000);
}

// The Files panel: the files of the prepared unit's partitions, kept by the worker that
// ran the utility (worker.js), which answers each request through the module.
const files = {
  worker: null,
  name: null, // the drive's download name
  requests: new Map(),
  next: 0,
  partitions: [],
  partition: 0,
  path: "/",
  busy: false,
};

function filesRequest(op, fields = {}, transfer = []) {
  const id = ++files.next;
  return new Promise((resolve) => {
    files.requests.set(id, resolve);
    files.worker.postMessage({ t: "files", id, op, ...fields }, transfer);
  });
}

function filesSay(text, refused = false) {
  const said = document.getElementById("files-said");
  said.textContent = text;
  said.classList.toggle("refused", refused);
}

const kilobytes = (n) => `${n.toLocaleString()} bytes`;
const joinPath = (dir, name) => (dir.endsWith("/") ? dir : dir + "/") + name;
const stemOf = (name) => name.replace(/\.img$/, "");

function filesTabs() {
  const tabs = document.getElementById("files-tabs");
  tabs.replaceChildren();
  for (const p of files.partitions) {
    const tab = document.createElement("button");
    tab.type = "button";
    tab.setAttribute("role", "tab");
    tab.dataset.partition = p.index;
    tab.textContent = `Partition ${p.index}`;
    tab.setAttribute("aria-selected", String(p.index === files.partition));
    if (p.why) tab.title = p.why;
    tab.addEventListener("click", () => { files.partition = p.index; files.path = "/"; filesShow(); });
    tabs.appendChild(tab);
  }
}

// Marks on the map the tracks ([cylinder, head]) a file's clusters lie on; [] clears them.
function markTracks(tracks) {
  for (const rect of document.querySelectorAll("#map rect.file-track")) rect.classList.remove("file-track");
  if (tracks.length === 0) return;
  const rects = new Map();
  for (const rect of document.querySelectorAll("#map #tracks rect")) {
    const at = /^cylinder (\d+), head (\d+):/.exec(rect.querySelector("title")?.textContent ?? "");
    if (at) rects.set(`${at[1]},${at[2]}`, rect);
  }
  for (const [cylinder, head] of tracks) rects.get(`${cylinder},${head}`)?.classList.add("file-track");
}

function entryRow(e) {
  const row = document.createElement("tr");
  row.dataset.name = e.name;
  if (e.tracks.length > 0) {
    row.title = `on ${e.tracks.length} ${e.tracks.length === 1 ? "track" : "tracks"}, marked on the map`;
    row.addEventListener("mouseenter", () => markTracks(e.tracks));
    row.addEventListener("mouseleave", () => markTracks([]));
  }
  const name = document.createElement("td");
  if (e.directory) {
    const open = document.createElement("a");
    open.href = "#";
    open.textContent = e.name + "/";
    open.addEventListener("click", (event) => {
      event.preventDefault();
      files.path = e.name === ".." ? files.path.replace(/\/?[^/]+\/?$/, "") || "/" : joinPath(files.path, e.name);
      filesShow();
    });
    name.appendChild(open);
  } else {
    const get = document.createElement("a");
    get.href = "#";
    get.className = "get";
    get.textContent = e.name;
    get.title = "download";
    get.addEventListener("click", async (event) => {
      event.preventDefault();
      const got = await filesRequest("get", { partition: files.partition, path: joinPath(files.path, e.name) });
      if (got.ok) saveBytes(e.name, got.bytes);
      else filesSay(got.why, true);
    });
    name.appendChild(get);
  }
  const size = document.createElement("td");
  size.className = "size";
  size.textContent = e.name === ".." ? "" : e.directory ? "<DIR>" : e.size.toLocaleString();
  const date = document.createElement("td");
  date.textContent = `${e.date} ${e.time}`;
  const tools = document.createElement("td");
  if (e.name !== "..") {
    const remove = document.createElement("button");
    remove.type = "button";
    remove.className = "delete";
    remove.textContent = "Delete";
    remove.addEventListener("click", () => filesChange("remove", { path: joinPath(files.path, e.name) },
                                                       `${e.name} deleted.`));
    tools.appendChild(remove);
  }
  row.append(name, size, date, tools);
  return row;
}

// The current partition's directory, listed afresh.
async function filesShow() {
  filesTabs();
  const body = document.querySelector("#files-list tbody");
  const p = files.partitions.find((q) => q.index === files.partition);
  if (p && p.why) {
    body.replaceChildren();
    document.getElementById("files-free").textContent = "";
    document.getElementById("files-path").textContent = `Partition ${files.partition}`;
    filesSay(p.why, true);
    return;
  }
  const listed = await filesRequest("list", { partition: files.partition, path: files.path });
  if (!listed.ok) {
    filesSay(listed.why, true);
    return;
  }
  markTracks([]);
  // A subdirectory's way back up, as its ".." entry (which the listing leaves out).
  const up = files.path === "/" ? [] : [{ name: "..", directory: true, size: 0, date: "", time: "", tracks: [] }];
  body.replaceChildren(...up.concat(listed.entries).map(entryRow));
  document.getElementById("files-path").textContent = `Partition ${files.partition}: ${files.path}`;
  document.getElementById("files-free").textContent =
    `${kilobytes(listed.free_bytes)} free of ${kilobytes(p.bytes)}`;
}

// A change through the worker: the listing and the drive's download follow it.
async function filesChange(op, fields, said, transfer = []) {
  if (files.busy) return;
  files.busy = true;
  try {
    const changed = await filesRequest(op, { partition: files.partition, ...fields }, transfer);
    if (changed.image) offerDownload(files.name, changed.image, "application/octet-stream");
    if (changed.ok) filesSay(said);
    else filesSay(changed.why, true);
    await filesShow();
    if (!changed.ok) filesSay(changed.why, true);
  } finally {
    files.busy = false;
  }
}

async function filesAdd(list) {
  const picked = [];
  for (const f of list)
    picked.push({ name: f.name, bytes: new Uint8Array(await f.arrayBuffer()), seconds: Math.floor(f.lastModified / 1000) });
  if (picked.length === 0) return;
  await filesChange("put", { path: files.path, files: picked },
                    `${picked.length} ${picked.length === 1 ? "file" : "files"} added.`,
                    picked.map((f) => f.bytes.buffer));
}

async function filesOpen(worker, name) {
  files.worker = worker;
  files.name = name;
  const found = await filesRequest("partitions");
  if (!found.ok) return; // no prepared unit: no panel
  files.partitions = found.partitions;
  files.partition = 0;
  files.path = "/";
  filesSay("");
  document.getElementById("files").hidden = false;
  await filesShow();
}

function filesClose() {
  if (files.worker) files.worker.terminate();
  files.worker = null;
  files.requests.clear();
  document.getElementById("files").hidden = true;
}

document.getElementById("files-pick").addEventListener("change", async (event) => {
  await filesAdd(event.target.files);
  event.target.value = "";
});
document.getElementById("files-mkdir").addEventListener("click", async () => {
  const name = document.getElementById("files-dirname").value.trim();
  if (!name) { filesSay("Type the new directory's name first.", true); return; }
  await filesChange("mkdir", { path: joinPath(files.path, name), seconds: Math.floor(Date.now() / 1000) },
                    `${name} made.`);
  document.getElementById("files-dirname").value = "";
});
document.getElementById("files-export").addEventListener("click", async () => {
  const got = await filesRequest("export", { partition: files.partition });
  if (got.ok) saveBytes(`${stemOf(files.name)}-part${files.partition}.img`, got.bytes);
  else filesSay(got.why, true);
});
document.getElementById("files-disk").addEventListener("click", async () => {
  const got = await filesRequest("export", { partition: -1 });
  if (got.ok) saveBytes(`${stemOf(files.name)}-disk.img`, got.bytes);
  else filesSay(got.why, true);
});
const panel = document.getElementById("files");
panel.addEventListener("dragover", (event) => { event.preventDefault(); panel.classList.add("dropping"); });
panel.addEventListener("dragleave", () => panel.classList.remove("dropping"));
panel.addEventListener("drop", async (event) => {
  event.preventDefault();
  panel.classList.remove("dropping");
  await filesAdd(event.dataTransfer.files);
});

async function start(event) {
  event.preventDefault();
  if (running) return;
  const unit = document.getElementById("unit").value;
  const path = `/drives/unit${unit}.img`;
  // Downloads are named after the image brought, or after the unit for a new drive.
  let name = `unit${unit}.img`;
  const options = ["--drive", `${unit}=${path}`];
  const given = []; // the image and description brought, for the worker's file system
  try {
    const image = await fileBytes(document.getElementById("image-file"));
    const description = await fileBytes(document.getElementById("description-file"));
    if (image) {
      name = document.getElementById("image-file").files[0].name || name;
      given.push({ path, bytes: image });
      if (description) given.push({ path: path + ".drive", bytes: description });
    }
    // A new drive is made with the form's geometry; a brought image without its
    // description takes it only when its parameter sector records none that fits.
    if (!(image && description)) {
      options.push("--geometry", `${unit}=${document.getElementById("cylinders").value}x${document.getElementById("heads").value}`);
      options.push("--sector-size", `${unit}=${document.getElementById("sector-size").value}`);
    }
    options.push(...parseDefects(document.getElementById("defects").value, unit));
  } catch (error) {
    message(error.message);
    return;
  }
  options.push("--track-time", String(Number(document.getElementById("track-time").value) || 0));
  const clock = document.getElementById("clock").value.trim();
  if (clock) options.push("--clock", clock);

  Atomics.store(control, 0, 0);
  Atomics.store(control, 1, 0);
  Atomics.store(control, 2, 0);
  document.getElementById("messages").replaceChildren();
  document.getElementById("downloads").replaceChildren();
  document.getElementById("start").disabled = true;
  filesClose();
  running = true;
  status = null;
  busyMs = null;
  term.reset();
  term.focus();
  say("Running.");

  const worker = new Worker("worker.js");
  worker.onmessage = (e) => {
    const m = e.data;
    if (m.t === "out") term.write(m.data);
    else if (m.t === "err") message(m.text);
    else if (m.t === "map") {
      document.getElementById("map").innerHTML = mapText.decode(m.svg);
      applyZoom();
    }
    else if (m.t === "files") {
      const resolve = files.requests.get(m.id);
      files.requests.delete(m.id);
      if (resolve) resolve(m);
    }
    else if (m.t === "done") {
      running = false;
      status = m.status;
      busyMs = m.busyMs;
      say(m.status === 0 ? "Done (status 0)." : `Stopped (status ${m.status}).`);
      for (const f of m.files) offerDownload(f.name, f.bytes, "application/octet-stream");
      document.getElementById("start").disabled = false;
      // The worker stays with the drive for the Files panel, until the next start.
      if (m.files.length > 0 && m.files[0].name === name) filesOpen(worker, name);
      else worker.terminate();
    }
  };
  worker.onerror = (e) => { message(`worker: ${e.message}`); running = false; };
  worker.postMessage({ t: "start", shared, options, files: given, unit: Number(unit), name });
}
document.getElementById("drive-form").addEventListener("submit", start);

// For scripts that drive the page (the browser test, the benchmark).
window.vm7400 = {
  screen() {
    const lines = [];
    const buffer = term.buffer.active;
    for (let y = 0; y < term.rows; y++) lines.push(buffer.getLine(buffer.baseY + y).translateToString(true));
    return lines.join("\n");
  },
  running: () => running,
  status: () => status,
  busyMs: () => busyMs,
  type: sendKeys,
  filesShown: () => !document.getElementById("files").hidden && !files.busy && files.requests.size === 0,
};
