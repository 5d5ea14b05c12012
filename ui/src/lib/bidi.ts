// Names and texts that come from outside the page (file names, paths, error
// texts quoting them) may hold bidirectional formatting characters, which
// would reorder what is shown: "live\u202Egnp.wav" would read "livevaw.png".
// The page shows every such character as a visible mark instead.

/** Embeddings and overrides (U+202A-202E), isolates (U+2066-2069) and the LRM, RLM and ALM marks. */
const BIDI_CONTROLS = /[\u202A-\u202E\u2066-\u2069\u200E\u200F\u061C]/g;

/** What stands in for a bidirectional formatting character. */
export const BIDI_STAND_IN = '\uFFFD';

/** `text` with each bidirectional formatting character shown as `BIDI_STAND_IN`. */
export function showBidiControls(text: string): string {
  return text.replace(BIDI_CONTROLS, BIDI_STAND_IN);
}

/**
 * A file name the page proposes: a save dialog's suggested name, or the track
 * name that saved stems are named after. Its bidirectional formatting
 * characters are replaced as on screen, so the saved file reads as the page
 * showed its song and never as "livevaw.png".
 */
export function proposedFileName(name: string): string {
  return showBidiControls(name);
}
