#!/usr/bin/env python3
"""Checks that every #include "..." under src/ points down the layers, never up.

    scripts/check-layers.py [ROOT]

ROOT is the project's root (default: this script's parent folder). Prints one line for each
include that points up a layer, into another program, or nowhere known, and exits 1 if there
is any; exits 0 with nothing printed otherwise."""
import pathlib
import re
import sys

# The layers, bottom first, each with the layers it stands on directly. A file may include
# its own layer and every layer below it; each folder under programs/ is a layer of its own
# that nothing else includes.
LAYERS = {
    "utility": [],  # the card's utility, over its seam (utility/platform.h)
    "files": [],  # the file rules every program follows
    "drive": ["files"],  # a drive as files: image and description
    "machine": ["drive"],  # the simulated machine (the vm7400sim library)
    "unit": ["machine"],  # readers of a prepared unit
    "seam": ["utility", "machine"],  # the seam served by a session on the machine
    "programs/*": ["seam", "unit"],  # vm7400init, vm7400img, the browser edition, ...
}
# Headers the build makes, and who may include them.
GENERATED = {"project_version.h": "programs/*"}

INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"')


def below(layer):
    """Every layer that `layer` may include, itself among them."""
    seen, todo = set(), [layer]
    while todo:
        name = todo.pop()
        if name not in seen:
            seen.add(name)
            todo.extend(LAYERS[name])
    return seen


def layer_of(path):
    """The layer of a path relative to src/, as LAYERS names it, and the program's folder."""
    parts = path.split("/")
    if parts[0] == "programs" and len(parts) > 2:
        return "programs/*", parts[1]
    if parts[0] in LAYERS and len(parts) > 1:
        return parts[0], None
    return None, None


def main():
    root = pathlib.Path(sys.argv[1] if len(sys.argv) > 1 else pathlib.Path(__file__).parent.parent)
    src = root / "src"
    faults = []
    for file in sorted(src.rglob("*")):
        if file.suffix not in (".cpp", ".h") or not file.is_file():
            continue
        name = file.relative_to(src).as_posix()
        layer, program = layer_of(name)
        if layer is None:
            faults.append(f"src/{name}: lies in no layer")
            continue
        allowed = below(layer)
        for number, line in enumerate(file.read_text(errors="replace").splitlines(), 1):
            match = INCLUDE.match(line)
            if not match:
                continue
            target = match.group(1)
            where = f"src/{name}:{number}: #include \"{target}\""
            if target in GENERATED:
                if GENERATED[target] not in allowed:
                    faults.append(f"{where} is the build's header for {GENERATED[target]}")
                continue
            to_layer, to_program = layer_of(target)
            if to_layer is None or not (src / target).is_file():
                faults.append(f"{where} names no header of a layer")
            elif to_layer not in allowed:
                faults.append(f"{where} points up from {layer} to {to_layer}")
            elif to_program is not None and to_program != program:
                faults.append(f"{where} reaches into the program {to_program}")
    for fault in faults:
        print(fault)
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main())
