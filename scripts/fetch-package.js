'use strict';
// A package from the npm registry, fetched with npm (so npm's registry,
// cache and proxy settings hold) and unpacked, never run: toolchains, the
// Node-API headers, the runtimes of the test matrices. With an integrity
// (as package-lock.json writes it) the tarball must be exactly that one.
const { execFileSync } = require('node:child_process');
const crypto = require('node:crypto');
const fs = require('node:fs');
const path = require('node:path');

// npm's own words, in one line: the caller decides how loud to be.
function npmWhy(output) {
  const line = `${output}`.split('\n').find((l) => /npm error (code|\d{3}|FetchError|request)/.test(l));
  return line ? `: ${line.replace(/^npm error /, '').trim()}` : '';
}

function sha512(file) {
  return `sha512-${crypto.createHash('sha512').update(fs.readFileSync(file)).digest('base64')}`;
}

// Unpacks spec into dir/package and returns { dir: dir/package, tarball }.
// Made aside and renamed, so that a folder left half-made is never used; a
// process fetching the same package at the same time (test files run side
// by side) works aside too, and the first rename wins.
function fetchPackage(spec, into, { integrity, env = process.env } = {}) {
  const dir = path.resolve(into);
  if (!fs.existsSync(path.join(dir, 'package'))) {
    const partial = `${dir}.partial-${process.pid}`;
    fs.rmSync(partial, { recursive: true, force: true });
    fs.mkdirSync(partial, { recursive: true });
    try {
      unpack(spec, partial, { integrity, env });
      try {
        fs.renameSync(partial, dir);
      } catch (e) {
        if (!fs.existsSync(path.join(dir, 'package'))) throw e;
      }
    } finally {
      fs.rmSync(partial, { recursive: true, force: true });
    }
  }
  const tarball = path.join(
    dir,
    fs.readdirSync(dir).find((name) => name.endsWith('.tgz')),
  );
  return { dir: path.join(dir, 'package'), tarball };
}

function unpack(spec, partial, { integrity, env }) {
  let packed;
  try {
    packed = execFileSync('npm', ['pack', '--json', '--pack-destination', partial, spec], {
      cwd: partial,
      env,
      encoding: 'utf8',
      stdio: ['ignore', 'pipe', 'pipe'],
      maxBuffer: 64 << 20,
    });
  } catch (e) {
    throw new Error(`npm pack ${spec} failed${npmWhy(e.stderr ?? e.message)}`);
  }
  const tarball = path.join(partial, JSON.parse(packed)[0].filename);
  if (integrity && sha512(tarball) !== integrity) {
    throw new Error(`${spec} from the registry is not the one pinned: ${sha512(tarball)}, not ${integrity}`);
  }
  execFileSync('tar', ['-xzf', tarball, '-C', partial], { stdio: ['ignore', 'ignore', 'pipe'] });
}

module.exports = { fetchPackage };
