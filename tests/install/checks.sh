# The install tests' checks: each failure is said on standard error and counted in
# `failures`, which the test looks at before it ends.
failures=0
fail() {
    echo "FAIL: $*" >&2
    failures=$((failures + 1))
}
expect_eq() { # what, expected, actual
    [[ $2 == "$3" ]] || fail "$1: expected [$2], got [$3]"
}
# nbdkit, with the sanitizers' runtime loaded first for a sanitized plugin
# (VM7400_NBDKIT_PRELOAD); a client it runs with --run starts without it.
run_nbdkit() {
    if [[ -n ${VM7400_NBDKIT_PRELOAD-} ]]; then
        LD_PRELOAD=$VM7400_NBDKIT_PRELOAD ASAN_OPTIONS=detect_leaks=0 nbdkit "$@"
    else
        nbdkit "$@"
    fi
}
