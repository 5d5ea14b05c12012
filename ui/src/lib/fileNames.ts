// File names the page proposes (a save dialog's suggested name, the song name
// that saved stems are named after) must fit the file system, or the save
// dialog refuses them and nothing is written. The rule is the native side's,
// the one its job files are named by: a file name holds at most
// MAX_FILE_NAME_BYTES bytes of UTF-8; the song's part is cut at a character
// boundary until it fits, and everything after it (" - drums.wav", ".mid")
// stays whole.

/** The longest file name, in UTF-8 bytes, that the file systems take (Linux's NAME_MAX). */
export const MAX_FILE_NAME_BYTES = 255;

const encoder = new TextEncoder();

/** Bytes of `text` as UTF-8 (a lone surrogate counts as the U+FFFD it is written as). */
export function utf8Length(text: string): number {
  return encoder.encode(text).length;
}

/** The longest start of `text` whose UTF-8 takes at most `bytes` bytes, ending on a whole character. */
function utf8Prefix(text: string, bytes: number): string {
  if (utf8Length(text) <= bytes) return text;
  let used = 0;
  let end = 0;
  for (const ch of text) {
    const size = utf8Length(ch);
    if (used + size > bytes) break;
    used += size;
    end += ch.length;
  }
  return text.slice(0, end);
}

/**
 * The part of `name` that is kept when `name + ending` becomes one file name:
 * `name` itself when the whole fits, else its longest start that leaves room
 * for `ending`; empty when `ending` alone takes the whole limit.
 */
export function fitNamePart(name: string, ending: string): string {
  const room = MAX_FILE_NAME_BYTES - utf8Length(ending);
  return room <= 0 ? '' : utf8Prefix(name, room);
}

/**
 * `name + ending` as one file name of at most MAX_FILE_NAME_BYTES bytes: `name`
 * cut at a character boundary, `ending` whole; a name that fits stays exactly
 * as it is. An `ending` that alone reaches the limit is cut itself.
 */
export function fitFileName(name: string, ending: string): string {
  if (utf8Length(ending) >= MAX_FILE_NAME_BYTES) return utf8Prefix(name + ending, MAX_FILE_NAME_BYTES);
  return fitNamePart(name, ending) + ending;
}
