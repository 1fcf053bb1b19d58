'use strict';
// The ELF identification of a file and where its structures' fields lie,
// for both classes (32- and 64-bit) and both byte orders, so that a reader
// of any shared object the package ships (armv7l is 32-bit, s390x is
// big-endian) reads it the same way:
//   const elf = elfHeader(bytes); elf.machine; elf.word(elf.layout.header.shoff)
// Used by the loader (load-binary.js) and the floor check (scripts/elf.js).

const MAGIC = 0x7f454c46;
const CLASSES = { 1: 32, 2: 64 };
const BYTE_ORDERS = { 1: 'LE', 2: 'BE' };

// Offsets of the fields the readers use; "word" fields are 4 bytes in a
// 32-bit file and 8 in a 64-bit one, every other field has one size.
const LAYOUT = {
  32: {
    header: { phoff: 28, shoff: 32, phentsize: 42, phnum: 44, shentsize: 46, shnum: 48 },
    program: { type: 0, offset: 4, vaddr: 8, filesz: 16 },
    section: { type: 4, offset: 16, size: 20, link: 24, info: 28 },
    dynamic: { size: 8, tag: 0, value: 4 },
    symbol: { size: 16, name: 0, info: 12, shndx: 14 },
  },
  64: {
    header: { phoff: 32, shoff: 40, phentsize: 54, phnum: 56, shentsize: 58, shnum: 60 },
    program: { type: 0, offset: 8, vaddr: 16, filesz: 32 },
    section: { type: 4, offset: 24, size: 32, link: 40, info: 44 },
    dynamic: { size: 16, tag: 0, value: 8 },
    symbol: { size: 24, name: 0, info: 4, shndx: 6 },
  },
};
const HEADER_BYTES = { 32: 52, 64: 64 };

// null for what is not an ELF file; else its class, byte order, type and
// machine, the layout of its class, and readers in its byte order. A
// reader throws a RangeError past the end of the bytes.
function elfHeader(bytes) {
  if (bytes === null || bytes.length < 20 || bytes.readUInt32BE(0) !== MAGIC) return null;
  const bits = CLASSES[bytes[4]];
  const order = BYTE_ORDERS[bytes[5]];
  const le = order === 'LE';
  const u16 = (at) => (le ? bytes.readUInt16LE(at) : bytes.readUInt16BE(at));
  const u32 = (at) => (le ? bytes.readUInt32LE(at) : bytes.readUInt32BE(at));
  const u64 = (at) => Number(le ? bytes.readBigUInt64LE(at) : bytes.readBigUInt64BE(at));
  const word = bits === 32 ? u32 : u64;
  const complete = bits !== undefined && order !== undefined && bytes.length >= HEADER_BYTES[bits];
  return {
    bits: bits ?? null,
    order: order ?? null,
    // Class and byte order known, and the whole header there.
    complete,
    type: complete ? u16(16) : null,
    machine: complete ? u16(18) : null,
    rawClass: bytes[4],
    rawOrder: bytes[5],
    layout: LAYOUT[bits],
    u8: (at) => bytes[at],
    u16,
    u32,
    word,
  };
}

module.exports = { elfHeader };
