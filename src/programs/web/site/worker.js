// The worker that runs the utility: its drives in the in-memory file system, its console
// the page's terminal through the shared ring (see web_console.cpp).
"use strict";

self.onmessage = (e) => {
  const m = e.data;
  if (m.t !== "start") return;
  self.vm7400Control = new Int32Array(m.shared, 0, 4);
  self.vm7400Ring = new Uint8Array(m.shared, 16, 4096);
  self.Module = {
    print: (text) => postMessage({ t: "err", text }),
    printErr: (text) => postMessage({ t: "err", text }),
    onRuntimeInitialized: () => {
      try {
        runUtility(m);
      } catch (error) {
        postMessage({ t: "err", text: `worker: ${error}` });
        postMessage({ t: "done", status: -1, files: [] });
      }
    },
  };
  importScripts("vm7400web.js");
};

function runUtility(m) {
  const FS = Module.FS;
  FS.mkdir("/drives");
  for (const f of m.files) FS.writeFile(f.path, f.bytes);
  const trace = `/drives/unit${m.unit}.trace`;
  const status = Module.ccall("vm7400_web_run", "number", ["string", "string"],
                              [m.options.join("\n"), trace]);
  const files = [];
  const base = `/drives/unit${m.unit}.img`;
  // Named as the page asks: the image's name, its description's beside it, the trace's.
  const stem = m.name.replace(/\.img$/, "");
  for (const [path, name] of [[base, m.name], [base + ".drive", `${m.name}.drive`],
                              [trace, `${stem}.trace`]]) {
    try { files.push({ name, bytes: FS.readFile(path) }); } catch (error) { /* not made */ }
  }
  const busyMs = Module.ccall("vm7400_web_busy_ms", "number", [], []);
  postMessage({ t: "done", status, busyMs, files }, files.map((f) => f.bytes.buffer));
}
