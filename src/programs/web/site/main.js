// The page of the browser edition: the terminal, the drive form, the worker that runs the
// utility, the surface map and the downloads.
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

function offerDownload(name, bytes, type) {
  const link = document.createElement("a");
  link.href = URL.createObjectURL(new Blob([bytes], { type }));
  link.download = name;
  link.textContent = `Download ${name} (${bytes.length.toLocaleString()} bytes)`;
  document.getElementById("downloads").appendChild(link);
}

async function start(event) {
  event.preventDefault();
  if (running) return;
  const unit = document.getElementById("unit").value;
  const path = `/drives/unit${unit}.img`;
  // Downloads are named after the image brought, or after the unit for a new drive.
  let name = `unit${unit}.img`;
  const options = ["--drive", `${unit}=${path}`];
  const files = [];
  try {
    const image = await fileBytes(document.getElementById("image-file"));
    const description = await fileBytes(document.getElementById("description-file"));
    if (image) {
      name = document.getElementById("image-file").files[0].name || name;
      files.push({ path, bytes: image });
      if (description) files.push({ path: path + ".drive", bytes: description });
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
    else if (m.t === "done") {
      running = false;
      status = m.status;
      busyMs = m.busyMs;
      say(m.status === 0 ? "Done (status 0)." : `Stopped (status ${m.status}).`);
      for (const f of m.files) offerDownload(f.name, f.bytes, "application/octet-stream");
      document.getElementById("start").disabled = false;
      worker.terminate();
    }
  };
  worker.onerror = (e) => { message(`worker: ${e.message}`); running = false; };
  worker.postMessage({ t: "start", shared, options, files, unit: Number(unit), name });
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
};
