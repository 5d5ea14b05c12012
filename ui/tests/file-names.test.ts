// The page fits the names it proposes by the native side's rule: at most 255
// bytes of UTF-8, the name cut at a character boundary, the ending whole.
import { describe, expect, it } from 'vitest';
import { MAX_FILE_NAME_BYTES, fitFileName, fitNamePart, utf8Length } from '../src/lib/fileNames';

const A = 'A'.repeat(251);
const EURO = '€'.repeat(85); // 3 bytes each: 255
const NOTES = '🎵'.repeat(64); // 4 bytes each (two UTF-16 units): 256

describe('fitFileName', () => {
  it.each([
    { row: 'a short name stays as it is', name: 'take', ending: '.mid', fitted: 'take.mid' },
    { row: 'a name that fits exactly stays', name: 'A'.repeat(251), ending: '.mid', fitted: A + '.mid' },
    { row: 'one byte over loses one letter', name: A + 'B', ending: '.mid', fitted: A + '.mid' },
    { row: 'the score of a 251-byte name', name: A, ending: '.musicxml', fitted: A.slice(0, 246) + '.musicxml' },
    { row: 'a stem of a 251-byte name', name: A, ending: ' - drums.wav', fitted: A.slice(0, 243) + ' - drums.wav' },
    { row: '3-byte characters are kept whole', name: EURO, ending: '.mid', fitted: '€'.repeat(83) + '.mid' },
    { row: '4-byte characters are kept whole', name: NOTES, ending: '.musicxml', fitted: '🎵'.repeat(61) + '.musicxml' },
    { row: 'a mixed name is cut before the character that passes', name: 'x'.repeat(249) + 'é🎵', ending: '.mid', fitted: 'x'.repeat(249) + 'é.mid' },
    { row: 'an ending of the whole limit is cut itself', name: 'song', ending: '.' + 'e'.repeat(260), fitted: ('song.' + 'e'.repeat(260)).slice(0, 255) },
    { row: 'an empty name', name: '', ending: '.mid', fitted: '.mid' },
  ])('$row', ({ row, name, ending, fitted }) => {
    const got = fitFileName(name, ending);
    expect(got, row).toBe(fitted);
    expect(utf8Length(got), row).toBeLessThanOrEqual(MAX_FILE_NAME_BYTES);
    expect(got.endsWith(ending) || utf8Length(ending) >= MAX_FILE_NAME_BYTES, row).toBe(true);
  });

  it('never leaves half a surrogate pair', () => {
    for (let extra = 0; extra < 8; extra++) {
      const fitted = fitFileName('a'.repeat(extra) + NOTES, '.wav');
      expect(fitted, `extra ${extra}`).not.toMatch(/[\uD800-\uDBFF](?![\uDC00-\uDFFF])|(?<![\uD800-\uDBFF])[\uDC00-\uDFFF]/);
      expect(utf8Length(fitted), `extra ${extra}`).toBeGreaterThan(MAX_FILE_NAME_BYTES - 4);
    }
  });

  it('fitNamePart keeps what fitFileName keeps of the name', () => {
    expect(fitNamePart(A, ' - instrumental.wav')).toBe(A.slice(0, 236));
    expect(fitNamePart('take', '.mid')).toBe('take');
    expect(fitNamePart('take', 'e'.repeat(255))).toBe('');
  });
});
