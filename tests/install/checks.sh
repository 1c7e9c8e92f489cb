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
