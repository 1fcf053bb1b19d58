#!/usr/bin/env node
// Holds what the README and the docs say of the tree to the tree: every
// file and folder they name exists (a link, or a path in code), every name
// they import from the package is one of its exports, and the counts they
// give of the binaries are the counts shipped. Prints one line per claim
// that does not hold; fails if any. Part of `npm run lint`.
'use strict';
const { execFileSync } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');
const { SHIPPED } = require('../binaries.js');
const { TARGETS } = require('./targets.js');

const root = path.resolve(__dirname, '..');
const DOCS = [
  'README.md',
  'CONTRIBUTING.md',
  'bench/README.md',
  ...fs
    .readdirSync(path.join(root, 'docs'))
    .filter((f) => f.endsWith('.md'))
    .map((f) => `docs/${f}`),
];

const tracked = execFileSync('git', ['ls-files', '-co', '--exclude-standard'], { cwd: root, encoding: 'utf8' })
  .split('\n')
  .filter(Boolean);
const folders = new Set(
  tracked.flatMap((file) =>
    file
      .split('/')
      .slice(0, -1)
      .map((_, i, parts) => `${parts.slice(0, i + 1).join('/')}/`),
  ),
);
const basenames = new Set(tracked.map((file) => path.basename(file)));

// Made by a build, a pack or a test run, not kept in the tree.
const MADE = /^(build|build-[\w-]+|prebuilds|node_modules|\.matrix|\.toolchain|bench\/\.build|include)(\/|$)/;
const TOP = /^(src|lib|test|bench|scripts|docs|examples|cmake|\.ci)\//;
const FILE = /^[\w@.+-]+(\/[\w@.+-]+)*\.(js|mjs|cjs|ts|md|cpp|h|c|cmake|service|json|txt|sh|map)$/;

// A path named in a doc, from the repository's root or from the doc's own folder.
function exists(name, doc) {
  const clean = name.replace(/^\.\//, '');
  if (MADE.test(clean)) return true;
  if (clean.endsWith('/'))
    return folders.has(clean) || folders.has(`${path.posix.join(path.posix.dirname(doc), clean)}/`);
  if (!clean.includes('/')) return basenames.has(clean);
  return [clean, path.posix.join(path.posix.dirname(doc), clean)].some((file) =>
    tracked.includes(path.posix.normalize(file)),
  );
}

// The names a module exports: its module.exports object (the main entry
// names its own for static analysis) and its types' exports.
function exportsOf(js, dts) {
  const source = fs.readFileSync(path.join(root, js), 'utf8');
  const objects = [...source.matchAll(/module\.exports = \{([^}]*)\}/g)].map((m) => m[1]);
  const names = objects.flatMap((list) =>
    list
      .split(',')
      .map((n) => n.trim().split(':')[0].trim())
      .filter(Boolean),
  );
  const types = fs.readFileSync(path.join(root, dts), 'utf8');
  names.push(
    ...[...types.matchAll(/^export (?:declare )?(?:function|const|class|interface|type) (\w+)/gm)].map((m) => m[1]),
  );
  return new Set(names);
}
const MODULES = {
  'inplace-exec': exportsOf('index.js', 'index.d.ts'),
  'inplace-exec/hot-restart': exportsOf('lib/hot-restart/index.js', 'lib/hot-restart/index.d.ts'),
};

const NUMBERS = { two: 2, three: 3, four: 4, five: 5, six: 6, seven: 7, eight: 8, nine: 9, ten: 10 };
// Counts a doc gives, and what they must be.
const COUNTS = [
  {
    pattern: /binaries for (\w+) architectures/g,
    is: new Set([...SHIPPED.glibc, ...SHIPPED.musl]).size,
    what: 'architectures with a prebuilt binary',
  },
  {
    pattern: /\b(?:all|the|builds and ships all) (\w+) binaries\b/g,
    is: TARGETS.length,
    what: 'binaries a release ships',
  },
];

const problems = [];
for (const doc of DOCS) {
  const text = fs.readFileSync(path.join(root, doc), 'utf8');
  const say = (index, line) => problems.push(`${doc}:${text.slice(0, index).split('\n').length}: ${line}`);
  for (const m of text.matchAll(/\]\(([^)\s]+)\)/g)) {
    const target = m[1].split('#')[0];
    if (target === '' || /^[a-z]+:/.test(target)) continue;
    if (!exists(target, doc)) say(m.index, `links to ${target}, which is not in the tree`);
  }
  // Paths in code: inline spans and fenced blocks alike.
  for (const m of text.matchAll(/`([^`\n]+)`/g)) {
    for (const word of m[1].split(/[\s,;()'"=]+/)) {
      if (/[<>*]|\.\.\./.test(word) || word.startsWith('/') || /^[a-z]+:/.test(word)) continue;
      const named = FILE.test(word) ? word : TOP.test(word) && /^[\w./-]+\/$/.test(word) ? word : null;
      if (named && !exists(named, doc)) say(m.index, `names ${named}, which is not in the tree`);
    }
  }
  for (const m of text.matchAll(
    /(?:const|import)\s+(?:type\s+)?\{([^}]*)\}\s*(?:=\s*require\(|from\s+)'(inplace-exec(?:\/hot-restart)?)'/g,
  )) {
    for (const name of m[1]
      .split(',')
      .map(
        (n) =>
          n
            .trim()
            .replace(/^type\s+/, '')
            .split(/\s*:\s*|\s+as\s+/)[0],
      )
      .filter(Boolean)) {
      if (!MODULES[m[2]].has(name))
        say(m.index, `imports ${name} from ${m[2]}, which exports ${[...MODULES[m[2]]].join(', ')}`);
    }
  }
  for (const { pattern, is, what } of COUNTS) {
    for (const m of text.matchAll(pattern)) {
      const said = NUMBERS[m[1].toLowerCase()] ?? Number(m[1]);
      if (Number.isInteger(said) && said !== is) say(m.index, `says ${m[1]} ${what}; there are ${is}`);
    }
  }
}
// docs/architecture.md names every file of the hot-restart module.
const architecture = fs.readFileSync(path.join(root, 'docs/architecture.md'), 'utf8');
for (const file of tracked.filter((f) => /^lib\/hot-restart\/[^/]+\.js$/.test(f))) {
  if (!architecture.includes(`\`${path.basename(file)}\``)) problems.push(`docs/architecture.md: names no ${file}`);
}
// docs/hot-restart.md lists every code of the module's error registry, and no other.
const { CODES } = require('../lib/hot-restart/errors.js');
const hotRestart = fs.readFileSync(path.join(root, 'docs/hot-restart.md'), 'utf8');
const documented = new Set(hotRestart.match(/\bERR_HOT_RESTART_[A-Z_]+/g));
for (const code of Object.keys(CODES))
  if (!documented.has(code)) problems.push(`docs/hot-restart.md: says nothing of ${code}`);
for (const code of documented)
  if (!(code in CODES))
    problems.push(`docs/hot-restart.md: names ${code}, which lib/hot-restart/errors.js does not have`);
for (const line of problems) console.error(`check-docs: ${line}`);
process.exitCode = problems.length > 0 ? 1 : 0;
