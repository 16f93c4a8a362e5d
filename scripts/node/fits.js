// node fits.js LOCK [VERSION]
// Exits 0 when the Node running it (or VERSION) satisfies every "engines.node"
// range in the package lock LOCK, else names the first range it fails and
// exits 1.
// Reads the range forms npm packages use: "||" alternatives of comparators
// (>=, >, <=, <, =, ^, ~ or none) over full or partial versions. A form it
// cannot read counts as not satisfied, so the pinned Node is used instead.
'use strict';
const fs = require('fs');

function parseVersion(text) {
  const m = /^v?(\d+|[xX*])(?:\.(\d+|[xX*]))?(?:\.(\d+|[xX*]))?$/.exec(text);
  if (!m) return null;
  const parts = [m[1], m[2], m[3]].filter((p) => p !== undefined && !/^[xX*]$/.test(p)).map(Number);
  return parts;
}

function compare(a, b) {
  for (let i = 0; i < 3; i++) {
    const d = (a[i] || 0) - (b[i] || 0);
    if (d !== 0) return d;
  }
  return 0;
}

// The version just above every version that starts with `parts`.
function nextAfter(parts) {
  if (parts.length === 0) return [Infinity];
  const next = parts.slice(0, -1);
  next.push(parts[parts.length - 1] + 1);
  return next;
}

function satisfiesComparator(version, comparator) {
  const m = /^(>=|<=|>|<|=|\^|~)?(.*)$/.exec(comparator);
  const op = m[1] || '';
  const parts = parseVersion(m[2]);
  if (parts === null) return null;
  const c = compare(version, parts);
  switch (op) {
    case '>=': return c >= 0;
    case '>': return c > 0;
    case '<=': return c <= 0;
    case '<': return c < 0;
    case '^': {
      const significant = parts.findIndex((p) => p !== 0);
      const upTo = significant === -1 ? parts.length : significant + 1;
      return c >= 0 && compare(version, nextAfter(parts.slice(0, upTo))) < 0;
    }
    case '~': return c >= 0 && compare(version, nextAfter(parts.slice(0, Math.min(parts.length, 2)))) < 0;
    default: return c >= 0 && compare(version, nextAfter(parts)) < 0;
  }
}

function satisfies(version, range) {
  const trimmed = range.trim();
  if (trimmed === '' || trimmed === '*') return true;
  return trimmed.split('||').some((alternative) => {
    const comparators = alternative.trim().replace(/([<>=^~])\s+/g, '$1').split(/\s+/);
    return comparators.every((comparator) => satisfiesComparator(version, comparator) === true);
  });
}

// Whether npm installs this package here (packages for other systems are
// optional and skipped).
function installsHere(entry) {
  const allows = (list, value) => {
    if (!Array.isArray(list) && typeof list !== 'string') return true;
    const items = [].concat(list);
    if (items.includes(`!${value}`)) return false;
    const positive = items.filter((item) => !item.startsWith('!'));
    return positive.length === 0 || positive.includes(value);
  };
  return allows(entry.os, process.platform) && allows(entry.cpu, process.arch);
}

const lock = JSON.parse(fs.readFileSync(process.argv[2], 'utf8'));
const versionText = process.argv[3] || process.versions.node;
const version = parseVersion(versionText);
for (const [name, entry] of Object.entries(lock.packages || {})) {
  const range = entry.engines && entry.engines.node;
  if (typeof range === 'string' && installsHere(entry) && !satisfies(version, range)) {
    console.log(`Node ${versionText} does not satisfy what ${name || 'the front end'} needs (${range})`);
    process.exit(1);
  }
}
