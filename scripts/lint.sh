#!/usr/bin/env bash
# What the README and the docs say of the tree, held to it
# (scripts/check-docs.js); Biome's format and lint over the JavaScript (check
# only: `npx biome check --write .` makes its fixes); tsc over the hot-restart
# module; clang-format (check only) and clang-tidy over the native sources.
# Prints only what they find. Needs clang-format-19 and clang-tidy-19; older versions cannot parse
# <expected>.
set -euo pipefail
cd "$(dirname "$0")/.."

node scripts/check-docs.js
# Biome, pinned in the devDependencies, with biome.jsonc. Its closing count
# of files is no finding; a warning (an unused name) is printed and does not
# fail the lint.
biome_status=0
# The tracked files only: a matrix's Debian roots, with /proc mounted in them
# during CI, are no place for a walk of the tree.
mapfile -t scripts < <(git ls-files '*.js' '*.cjs' '*.mjs')
biome=$(node_modules/.bin/biome check --colors=off "${scripts[@]}" 2>&1) || biome_status=$?
if ((biome_status != 0)) || grep -q '^Found [0-9]* warning' <<<"$biome"; then printf '%s\n' "$biome" >&2; fi
((biome_status == 0)) || exit 1
# The docs' tables of figures in short, held to their records in bench/results.json.
node scripts/check-figures.js
# The hot-restart module's JavaScript, type-checked against its index.d.ts
# (start() is declared of that type) with TypeScript from the devDependencies.
node_modules/.bin/tsc --noEmit --allowJs --checkJs --strict false --target es2022 --module nodenext --types node --skipLibCheck lib/hot-restart/*.js

format=$(command -v clang-format-19 || true)
tidy=$(command -v clang-tidy-19 || true)
if [[ -z "$format" || -z "$tidy" ]]; then
  echo "lint: clang-format-19 and clang-tidy-19 are needed (Debian packages clang-format-19, clang-tidy-19)" >&2
  exit 1
fi

mapfile -t sources < <(git ls-files 'src/*.cpp' 'src/*.h' 'test/native/*.cpp' 'test/native/*.h')
"$format" --dry-run --Werror "${sources[@]}"

if [[ ! -f build/compile_commands.json ]]; then
  cmake -S . -B build -DCMAKE_BUILD_TYPE=Release >/dev/null
fi
mapfile -t units < <(git ls-files 'src/*.cpp')
# clang-tidy counts, per file, the warnings it suppressed in system headers
# ("N warnings generated."), and numbers the files it reads: neither is a
# finding, so only what it finds is printed. A few files per run, as many
# runs side by side as there are cores.
# Each run's output is filtered whole, so that runs side by side cannot cut
# each other's lines.
tidy_some() {
  local out status
  out=$("$tidy" -p build --quiet "$@" 2>&1)
  status=$?
  grep -Ev '^[0-9]+ warnings? (and [0-9]+ errors? )?generated\.$|^\[[0-9]+/[0-9]+\] Processing file ' <<<"$out"
  return "$status"
}
export -f tidy_some
export tidy
printf '%s\0' "${units[@]}" | xargs -0 -P "$(nproc)" -n 4 bash -c 'tidy_some "$@"' tidy_some
