"""Songs for the page's window tests: the shared chord and melody as a
16-bit stereo WAV at 44100 Hz."""
from lirra_songs import CHORD, MELODY, render_song  # noqa: F401  (the tests read the notes from here)


def chord_and_melody(folder, name="Chord and melody"):
    """Renders the song into `folder` as `<name>.wav` and returns its path."""
    return render_song(folder, name, "wav")
