#!/usr/bin/env node
// Holds the tables of the docs that give figures in short to the records
// they come from (bench/results.json; bench/in-short.js makes them): prints
// one line per figure that is not what its record says, and fails if any.
// Part of `npm run lint`. With --write, writes the tables anew instead.
'use strict';
const fs = require('node:fs');
const path = require('node:path');
const { DOCS, RESULTS, mismatches, writeTables } = require('../bench/in-short.js');

const root = path.resolve(__dirname, '..');

if (process.argv.includes('--write')) {
  writeTables();
} else {
  const results = JSON.parse(fs.readFileSync(RESULTS, 'utf8'));
  const lines = DOCS.flatMap((doc) => mismatches(doc, fs.readFileSync(path.join(root, doc), 'utf8'), results));
  for (const line of lines) console.error(`check-figures: ${line}`);
  if (lines.length > 0) process.exit(1);
}
