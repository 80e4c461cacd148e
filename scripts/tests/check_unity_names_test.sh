#!/usr/bin/env bash
# The unity name check passes on the tree's own list and fails on each kind of clash. Every case writes
# two small sources into a scratch folder, lists them under one target (or two) and runs the check.
# Usage: check_unity_names_test.sh <source-root> <scratch-dir> [<unity-sources list of the tree>]
set -uo pipefail

source_root=$1
scratch=$2
tree_list=${3:-}
check="$source_root/scripts/check-unity-names.sh"

rm -rf "$scratch"
mkdir -p "$scratch"

failures=0
fail() {
    echo "FAIL [$1]: $2"
    failures=$((failures + 1))
}

if [ -n "$tree_list" ]; then
    out=$(bash "$check" "$tree_list" 2>&1)
    rc=$?
    [ $rc -eq 0 ] || fail "tree" "the tree's unity sources are refused (exit $rc): $out"
fi

# name | first source | second source | targets (same or two) | expected: pass, or the name reported
cases=(
    "file-local functions of one name, other parameters|namespace {\nint lowered(int c) { return c; }\n}  // namespace|namespace {\nstd::string lowered(std::string_view s);\n}  // namespace|same|\"lowered\""
    "static functions at namespace scope|static int count(int a) { return a; }|namespace app {\nstatic long count(long a) { return a; }\n}  // namespace app|same|\"count\""
    "a function template against a function|namespace {\ntemplate <typename T>\nT twice(T v) { return v + v; }\n}  // namespace|namespace {\ntemplate <typename T> T twice(T v, int n);\n}  // namespace|same|\"twice\""
    "a constant hiding one of an outer scope|namespace {\nconstexpr int kLimit = 4;\n}  // namespace|namespace app {\nnamespace {\nconstexpr int kLimit = 8;\n}  // namespace\n}  // namespace app|same|\"kLimit\""
    "a namespace-scope constant hiding an anonymous one|namespace {\nconst char* const kName = \"a\";\n}  // namespace|namespace app {\nconst char* const kName = \"b\";\n}  // namespace app|same|\"kName\""
    "types of one name in nested scopes|namespace {\nstruct Slot {\n    int v;\n};\n}  // namespace|namespace app {\nnamespace {\nclass Slot : public Base {};\n}  // namespace\n}  // namespace app|same|\"Slot\""
    "constants of one scope, refused only when a batch joins them|namespace app {\nnamespace {\nconstexpr int kTag = 1;\n}  // namespace\n}  // namespace app|namespace app {\nnamespace {\nconstexpr int kTag = 2;\n}  // namespace\n}  // namespace app|same|\"kTag\""
    "types of one scope, refused only when a batch joins them|namespace {\nstruct Holder {\n    int v;\n};\n}  // namespace|namespace {\nstruct Holder {\n    long v;\n};\n}  // namespace|same|\"Holder\""
    "a name brought in by using against a file-local function|namespace {\nusing text::lower;\n}  // namespace|namespace {\nstd::string lower(std::string_view s);\n}  // namespace|same|\"lower\""
    "one name brought in from two namespaces|namespace {\nusing vplatform::hex::digitValue;\n}  // namespace|using other::digitValue;|same|\"digitValue\""
    "one name brought in from one namespace by both|namespace {\nusing text::lower;\nusing vplatform::Bytes;\n}  // namespace|namespace {\nusing text::lower;\n}  // namespace\nusing vplatform::Bytes;|same|pass"
    "one alias in one scope|namespace {\nusing Bytes = std::vector<std::uint8_t>;\n}  // namespace|namespace {\nusing Bytes = std::vector<std::uint8_t>;\n}  // namespace|same|pass"
    "the same helper in two targets|namespace {\nint lowered(int c) { return c; }\n}  // namespace|namespace {\nint lowered(int c) { return c; }\n}  // namespace|two|pass"
    "overloads within one file|namespace {\nint put(int v) { return v; }\nlong put(long v) { return v; }\n}  // namespace|int other();|same|pass"
    "operators and PrintTo of different types|namespace {\nstd::ostream\& operator<<(std::ostream\& os, const A\& a);\nvoid PrintTo(const A\& a, std::ostream* os);\n}  // namespace|namespace {\nstd::ostream\& operator<<(std::ostream\& os, const B\& b);\nvoid PrintTo(const B\& b, std::ostream* os);\n}  // namespace|same|pass"
    "members and functions with external linkage|void Reader::start() {}\nint helper(int a) { return a; }|void Writer::start() {}\nlong helper(long a);|same|pass"
    "test macros and names inside bodies|namespace {\nTEST(Suite, One) {\n    int lowered = 0;\n}\n}  // namespace|namespace {\nTEST(Suite, Two) {\n    int lowered = 1;\n}\nTEST_F(Fixture, Three) {}\n}  // namespace|same|pass"
    "a declaration inside a raw string|namespace {\nconst char* kDoc = R\"(\nint lowered(int c) { return c; }\n)\";\n}  // namespace|namespace {\nint lowered(long c);\n}  // namespace|same|pass"
    "a name after a block comment that closes a namespace-like line|/*\nnamespace {\nint lowered(int c);\n*/\nint x();|namespace {\nint lowered(long c);\n}  // namespace|same|pass"
)

i=0
for entry in "${cases[@]}"; do
    i=$((i + 1))
    IFS='|' read -r name first second targets expected <<<"$entry"
    dir="$scratch/case$i"
    mkdir -p "$dir"
    printf '%b\n' "$first" >"$dir/first.cpp"
    printf '%b\n' "$second" >"$dir/second.cpp"
    second_target=one
    [ "$targets" = two ] && second_target=other
    printf 'one %s\nsecond_target %s\n' "$dir/first.cpp" "$dir/second.cpp" |
        sed "s/^second_target/$second_target/" >"$dir/list.txt"
    out=$(bash "$check" "$dir/list.txt" 2>&1)
    rc=$?
    if [ "$expected" = pass ]; then
        [ $rc -eq 0 ] || fail "$name" "refused (exit $rc): $out"
    else
        [ $rc -eq 1 ] || fail "$name" "not refused (exit $rc): $out"
        case $out in
            *"$expected"*"first.cpp"*"second.cpp"*) ;;
            *) fail "$name" "the report does not name $expected and both files: $out" ;;
        esac
    fi
done

[ $failures -eq 0 ] && echo "all ${#cases[@]} cases and the tree pass"
[ $failures -eq 0 ]
