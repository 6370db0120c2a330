#!/usr/bin/env node
// Regenerates resources/route/cn_ipv4.txt and cn_ipv6.txt from the country
// table of the npm package @ip-location-db/geo-whois-asn-country (address
// ranges from the regional registries, CC BY 4.0 by the NRO).
//
// Usage:
//   node tools/gen-cn-ranges.mjs [--pkg DIR] [--version V] [--out DIR]
//
// Without --pkg the package is installed with npm into a temporary folder
// that is removed afterwards. The output is deterministic for a given package
// version: the "CN" rows are merged (overlapping and adjacent ranges joined)
// and each merged range is split into the fewest CIDR prefixes, written one a
// line in ascending order, so the lists are disjoint and every prefix is a
// network address.

import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const PKG = '@ip-location-db/geo-whois-asn-country';
// The version the committed lists were generated from; pass --version to move.
const DEFAULT_VERSION = '2.3.2026061719';
const COUNTRY = 'CN';

function parseArgs(argv) {
  const here = path.dirname(fileURLToPath(import.meta.url));
  const opts = { pkg: null, version: DEFAULT_VERSION, out: path.resolve(here, '..', 'resources', 'route') };
  for (let i = 0; i < argv.length; i++) {
    const a = argv[i];
    const val = () => {
      if (i + 1 >= argv.length) throw new Error(`${a} needs a value`);
      return argv[++i];
    };
    if (a === '--pkg') opts.pkg = path.resolve(val());
    else if (a === '--version') opts.version = val();
    else if (a === '--out') opts.out = path.resolve(val());
    else throw new Error(`unknown argument ${a}`);
  }
  return opts;
}

function installPackage(version) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'gen-cn-ranges-'));
  execFileSync('npm', ['install', '--prefix', dir, '--no-save', '--no-audit', '--no-fund',
    '--ignore-scripts', `${PKG}@${version}`], { stdio: ['ignore', 'inherit', 'inherit'] });
  return { dir, pkgDir: path.join(dir, 'node_modules', ...PKG.split('/')) };
}

// ---- address text <-> BigInt ----

function parseV4(s) {
  const parts = s.split('.');
  if (parts.length !== 4) throw new Error(`bad IPv4 address ${s}`);
  let v = 0n;
  for (const p of parts) {
    if (!/^\d{1,3}$/.test(p) || Number(p) > 255) throw new Error(`bad IPv4 address ${s}`);
    v = (v << 8n) | BigInt(p);
  }
  return v;
}

function parseV6(s) {
  let head = s, tail = '';
  const dbl = s.indexOf('::');
  if (dbl >= 0) { head = s.slice(0, dbl); tail = s.slice(dbl + 2); }
  const toGroups = (t) => {
    if (t === '') return [];
    const out = [];
    const items = t.split(':');
    items.forEach((g, i) => {
      if (i === items.length - 1 && g.includes('.')) {
        const v4 = parseV4(g);
        out.push(Number(v4 >> 16n), Number(v4 & 0xffffn));
      } else {
        if (!/^[0-9a-fA-F]{1,4}$/.test(g)) throw new Error(`bad IPv6 address ${s}`);
        out.push(parseInt(g, 16));
      }
    });
    return out;
  };
  const h = toGroups(head), t = toGroups(tail);
  let groups;
  if (dbl >= 0) {
    if (h.length + t.length > 7) throw new Error(`bad IPv6 address ${s}`);
    groups = [...h, ...new Array(8 - h.length - t.length).fill(0), ...t];
  } else {
    if (h.length !== 8) throw new Error(`bad IPv6 address ${s}`);
    groups = h;
  }
  return groups.reduce((acc, g) => (acc << 16n) | BigInt(g), 0n);
}

function formatV4(v) {
  return [24n, 16n, 8n, 0n].map((sh) => String((v >> sh) & 0xffn)).join('.');
}

// RFC 5952 text: lower case, no leading zeros, the longest run (first on a
// tie) of two or more zero groups written as "::".
function formatV6(v) {
  const g = [];
  for (let i = 7; i >= 0; i--) g.push(Number((v >> BigInt(i * 16)) & 0xffffn));
  let best = -1, bestLen = 1;
  for (let i = 0; i < 8;) {
    if (g[i] !== 0) { i++; continue; }
    let j = i;
    while (j < 8 && g[j] === 0) j++;
    if (j - i > bestLen) { best = i; bestLen = j - i; }
    i = j;
  }
  const hex = (a) => a.map((x) => x.toString(16)).join(':');
  if (best < 0) return hex(g);
  return `${hex(g.slice(0, best))}::${hex(g.slice(best + bestLen))}`;
}

// ---- ranges ----

function readCountryRanges(file, parse) {
  const ranges = [];
  for (const raw of fs.readFileSync(file, 'utf8').split('\n')) {
    const line = raw.trim();
    if (line === '') continue;
    const [a, b, cc] = line.split(',');
    if (cc !== COUNTRY) continue;
    const start = parse(a), end = parse(b);
    if (end < start) throw new Error(`${file}: range ends before it starts: ${line}`);
    ranges.push([start, end]);
  }
  return ranges;
}

function merge(ranges) {
  ranges.sort((x, y) => (x[0] < y[0] ? -1 : x[0] > y[0] ? 1 : 0));
  const out = [];
  for (const [s, e] of ranges) {
    const last = out[out.length - 1];
    if (last && s <= last[1] + 1n) {
      if (e > last[1]) last[1] = e;
    } else {
      out.push([s, e]);
    }
  }
  return out;
}

// Largest aligned blocks from the left: the block at `s` may be as big as the
// lowest set bit of `s` allows and must not run past `e`.
function toCidrs(start, end, bits) {
  const out = [];
  let s = start;
  while (s <= end) {
    let host = 0n;
    while (host < bits) {
      const size = 1n << (host + 1n);
      if (s % size !== 0n || s + size - 1n > end) break;
      host++;
    }
    out.push([s, Number(bits - host)]);
    s += 1n << host;
  }
  return out;
}

function isV4Mapped(v) {
  return (v >> 32n) === 0xffffn;
}

function build(file, parse, format, bits, skip) {
  const merged = merge(readCountryRanges(file, parse));
  const lines = [];
  for (const [s, e] of merged) {
    for (const [net, len] of toCidrs(s, e, bits)) {
      if (skip && skip(net)) continue;
      lines.push(`${format(net)}/${len}`);
    }
  }
  return lines;
}

function main() {
  const opts = parseArgs(process.argv.slice(2));
  let tmp = null;
  let pkgDir = opts.pkg;
  if (!pkgDir) {
    tmp = installPackage(opts.version);
    pkgDir = tmp.pkgDir;
  }
  try {
    const meta = JSON.parse(fs.readFileSync(path.join(pkgDir, 'package.json'), 'utf8'));
    const v4 = build(path.join(pkgDir, 'geo-whois-asn-country-ipv4.csv'), parseV4, formatV4, 32n, null);
    // IPv4-mapped IPv6 addresses are looked up through the IPv4 list.
    const v6 = build(path.join(pkgDir, 'geo-whois-asn-country-ipv6.csv'), parseV6, formatV6, 128n, isV4Mapped);
    fs.mkdirSync(opts.out, { recursive: true });
    fs.writeFileSync(path.join(opts.out, 'cn_ipv4.txt'), v4.map((l) => l + '\n').join(''));
    fs.writeFileSync(path.join(opts.out, 'cn_ipv6.txt'), v6.map((l) => l + '\n').join(''));
    const lens = (ls) => {
      const n = ls.map((l) => Number(l.split('/')[1]));
      return `${Math.min(...n)}..${Math.max(...n)}`;
    };
    console.log(`${meta.name} ${meta.version}: ${v4.length} IPv4 prefixes (/${lens(v4)}), ` +
      `${v6.length} IPv6 prefixes (/${lens(v6)}) written to ${opts.out}`);
  } finally {
    if (tmp) fs.rmSync(tmp.dir, { recursive: true, force: true });
  }
}

main();
